/*
 * Test-only fsync that first appends to the file named by FSYNCLOG the size
 * of the file behind the descriptor, one line a call: how much of the file
 * the sync puts on the disk.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

int fsync(int fd)
{
	int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
	const char *log = getenv("FSYNCLOG");
	struct stat st;
	int out;

	if (log && fstat(fd, &st) == 0 && (out = open(log, O_WRONLY | O_APPEND | O_CREAT, 0644)) >= 0) {
		dprintf(out, "%lld\n", (long long)st.st_size);
		close(out);
	}
	return real(fd);
}
