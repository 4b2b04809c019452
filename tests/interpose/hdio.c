/*
 * Test-only preload library: answers HDIO_GETGEO with the geometry in
 * FAKE_GEOMETRY ("heads sectors start") and makes the Nth write to a file
 * descriptor above 2 fail with EIO when FAIL_WRITE=N. Everything else goes
 * to the C library.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/hdreg.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

int ioctl(int fd, unsigned long request, ...)
{
	static int (*real_ioctl)(int, unsigned long, ...);
	const char *fake = getenv("FAKE_GEOMETRY");
	va_list ap;
	void *arg;

	va_start(ap, request);
	arg = va_arg(ap, void *);
	va_end(ap);
	if (request == HDIO_GETGEO && fake) {
		struct hd_geometry *geo = arg;
		unsigned heads, sectors;
		unsigned long start;

		if (sscanf(fake, "%u %u %lu", &heads, &sectors, &start) != 3)
			abort();
		geo->heads = (unsigned char)heads;
		geo->sectors = (unsigned char)sectors;
		geo->cylinders = 0;
		geo->start = start;
		return 0;
	}
	if (!real_ioctl)
		real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
	return real_ioctl(fd, request, arg);
}

ssize_t write(int fd, const void *buf, size_t n)
{
	static ssize_t (*real_write)(int, const void *, size_t);
	static int writes;
	const char *fail = getenv("FAIL_WRITE");

	if (fd > 2 && fail && ++writes == atoi(fail)) {
		errno = EIO;
		return -1;
	}
	if (!real_write)
		real_write = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
	return real_write(fd, buf, n);
}
