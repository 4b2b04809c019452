/*
 * spacewipe: overwrite the free space of the file system that holds the
 * current directory with zero bytes. Fill files of 2 GiB each (TEST100.TMP,
 * TEST101.TMP, ...) are written one byte at a time through a buffered stream
 * until a write fails; then every one of them is deleted again. All output is
 * on standard error. Arguments are ignored.
 *
 * Exit status: 0 when the filling ended for want of room (the free space is
 * cleared), 1 when it ended for any other reason.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#ifdef _WIN32
#define CLEAR_COMMAND "cls"
#define put_byte putc
#else
#define CLEAR_COMMAND "clear"
/* One thread only: the stream needs no lock per byte. */
#define put_byte putc_unlocked
static_assert(sizeof(off_t) == 8, "fill files grow past 2 GiB: build with 64-bit file offsets");
#endif

static const long block_size = 33554432; /* 32 MiB */
static const int blocks_per_file = 64;   /* 2 GiB per fill file */

/* "TEST", the number, ".TMP": the same for filling and deletion. */
static void build_name(char *name, int number)
{
	sprintf(name, "TEST%3d.TMP", number);
}

/* Creates or truncates a fill file; NULL, with errno set, when it cannot. */
static FILE *open_fill(const char *name)
{
#ifdef _WIN32
	return fopen(name, "wb");
#else
	FILE *stream;
	int fd, saved;

	/* Never through a link planted in the file's place. */
	if ((fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666)) < 0)
		return NULL;
	if ((stream = fdopen(fd, "wb")) == NULL) {
		saved = errno;
		close(fd);
		errno = saved;
	}
	return stream;
#endif
}

/*
 * Writes the 64 blocks of zero bytes, one mark per block. False at the first
 * byte the stream fails to take, with that write's error in *error.
 */
static bool fill(FILE *stream, int *error)
{
	for (int block = 0; block < blocks_per_file; block++) {
		for (long i = 0; i < block_size; i++) {
			if (put_byte(0, stream) == EOF) {
				*error = errno;
				return false;
			}
		}
		fputc('>', stderr);
	}
	return true;
}

/* A full disk or quota: the free space is taken, the normal end. */
static bool no_room(int error)
{
#ifdef EDQUOT
	if (error == EDQUOT)
		return true;
#endif
	return error == ENOSPC;
}

int main()
{
	char fill_name[sizeof "TEST-2147483648.TMP"];
	FILE *fill_stream;
	int file_number, error = 0;

	system(CLEAR_COMMAND);

	for (file_number = 100;; file_number++) {
		build_name(fill_name, file_number);
		if ((fill_stream = open_fill(fill_name)) == NULL)
			error = errno;
		fprintf(stderr, "\n%s  2GB FILE 64 BLOCKS OF 32MB EACH\n[%64s]\r[", fill_name, " ");
		if (fill_stream == NULL || !fill(fill_stream, &error))
			break;
		fclose(fill_stream);
	}
	/* The mark of the block in progress. */
	fputc('>', stderr);
	if (fill_stream != NULL)
		fclose(fill_stream);
	fwrite("\n\nDONE\n", 1, 7, stderr);

	for (; file_number >= 100; file_number--) {
		build_name(fill_name, file_number);
		fprintf(stderr, "\nDeleting File - %s", fill_name);
		remove(fill_name);
	}

	if (!no_room(error)) {
		fprintf(stderr, "\n\nClearing failed: %s\n", strerror(error));
		return 1;
	}
	fwrite("\n\nClearing completed\n", 1, 21, stderr);
	return 0;
}
