/*
 * Test-only read and write on descriptors 0 and 1 that misbehave the way a
 * pipe or a device may:
 *   SHORTIO_READ=n        a read hands out at most n bytes
 *   SHORTIO_WRITE=n       a write takes at most n bytes
 *   SHORTIO_EINTR=1       every other read and write fails with EINTR first
 *   SHORTIO_WRITE_ZERO=n  once n bytes were written, a write returns 0
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

static size_t limit(const char *name, size_t count)
{
	const char *text = getenv(name);
	size_t most = text ? strtoul(text, NULL, 10) : 0;

	return most && most < count ? most : count;
}

static int interrupted(void)
{
	static int toggle;

	if (!getenv("SHORTIO_EINTR") || (toggle ^= 1) == 0)
		return 0;
	errno = EINTR;
	return 1;
}

ssize_t read(int fd, void *buf, size_t count)
{
	ssize_t (*real)(int, void *, size_t) =
		(ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");

	if (fd != 0)
		return real(fd, buf, count);
	if (interrupted())
		return -1;
	return real(fd, buf, limit("SHORTIO_READ", count));
}

ssize_t write(int fd, const void *buf, size_t count)
{
	ssize_t (*real)(int, const void *, size_t) =
		(ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
	static size_t written;
	const char *zero = getenv("SHORTIO_WRITE_ZERO");
	ssize_t n;

	if (fd != 1)
		return real(fd, buf, count);
	if (interrupted())
		return -1;
	count = limit("SHORTIO_WRITE", count);
	if (zero) {
		size_t room = strtoul(zero, NULL, 10) - written;
		if (room == 0)
			return 0;
		if (count > room)
			count = room;
	}
	if ((n = real(fd, buf, count)) > 0)
		written += (size_t)n;
	return n;
}
