/*
 * spacewipe: overwrite the free space of the file system that holds the
 * current directory with zero bytes. Fill files of 2 GiB each (TEST100.TMP,
 * TEST101.TMP, ...) are written one byte at a time through a buffered stream
 * until a write fails; then every one of them is deleted again. All output is
 * on standard error. Arguments are ignored.
 *
 * Exit status: 0 when the filling ended for want of room (the free space is
 * cleared), 1 when it ended for any other reason or a fill file could not be
 * deleted.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#endif

#ifdef _WIN32
#include <io.h>
#define CLEAR_COMMAND "cls"
#define put_byte putc
#define sync_file(stream) _commit(_fileno(stream))
#else
#define CLEAR_COMMAND "clear"
/* One thread only: the stream needs no lock per byte. */
#define put_byte putc_unlocked
#define sync_file(stream) fsync(fileno(stream))
static_assert(sizeof(off_t) == 8, "fill files grow past 2 GiB: build with 64-bit file offsets");
#endif

static const long block_size = 33554432; /* 32 MiB */
static const int blocks_per_file = 64;   /* 2 GiB per fill file */

/* "TEST", the number, ".TMP": the same for filling and deletion. */
static void build_name(char *name, int number)
{
	sprintf(name, "TEST%3d.TMP", number);
}

/* In place of an errno: a fill file's name holds no regular file. */
static const int not_regular = -1;

/*
 * The open was refused for what stands under the name: it is not the run's
 * own, and it stays.
 */
static bool refused(int error)
{
	return error == not_regular || error == ELOOP || error == EISDIR;
}

/*
 * Creates or truncates a fill file. NULL when it cannot, with the reason in
 * *error: an errno, or not_regular.
 */
static FILE *open_fill(const char *name, int *error)
{
#ifdef _WIN32
	FILE *stream;

	if ((stream = fopen(name, "wb")) == NULL)
		*error = errno;
	return stream;
#else
	struct stat st;
	FILE *stream;
	int fd, flags;

	/*
	 * Whatever stands under the name and is not a regular file is left
	 * unopened: opening a device node runs its driver, and a FIFO waits
	 * for a reader.
	 */
	if (fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
		if (!S_ISREG(st.st_mode)) {
			*error = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : not_regular;
			return NULL;
		}
	} else if (errno != ENOENT) {
		*error = errno;
		return NULL;
	}
	/*
	 * For a name swapped in since: never through a link, and never waiting
	 * for a reader of a FIFO (without one the open fails at once with
	 * ENXIO, as for a device node without its device). A lease on a
	 * regular file fails the open with EWOULDBLOCK: it is tried again until
	 * the holder lets the lease go or the kernel breaks it, each time
	 * without blocking, for the name may hold something else by then.
	 */
	const struct timespec lease_wait = { 0, 100000000 }; /* 0.1 s */
	flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK;
	while ((fd = open(name, flags, 0666)) < 0 && errno == EWOULDBLOCK)
		nanosleep(&lease_wait, NULL);
	if (fd < 0) {
		*error = errno == ENXIO ? not_regular : errno;
		return NULL;
	}
	if (fstat(fd, &st) < 0)
		*error = errno;
	else if (!S_ISREG(st.st_mode))
		*error = not_regular;
	else if ((flags = fcntl(fd, F_GETFL)) < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
		*error = errno;
	else if ((stream = fdopen(fd, "wb")) == NULL)
		*error = errno;
	else
		return stream;
	close(fd);
	return NULL;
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

/* Makes reason the run's, unless it only says the disk is full or the run failed before. */
static void note_failure(int *error, int reason)
{
	if (!no_room(reason) && (*error == 0 || no_room(*error)))
		*error = reason;
}

/*
 * Puts what the file system took of a fill file on the disk, then closes
 * it: the dirty pages of a file that is deleted are dropped unwritten.
 * False when a call failed for another reason than want of room.
 */
static bool close_fill(FILE *stream, int *error)
{
	if (fflush(stream) != 0)
		note_failure(error, errno);
	if (sync_file(stream) != 0)
		note_failure(error, errno);
	if (fclose(stream) != 0)
		note_failure(error, errno);
	return *error == 0 || no_room(*error);
}

/*
 * Deletes a fill file: on Linux with unlink, so that a directory standing in
 * its place stays. False when something is still under the name, with the
 * reason in *reason.
 */
static bool delete_fill(const char *name, int *reason)
{
#ifdef _WIN32
	if (remove(name) == 0 || errno == ENOENT)
		return true;
	*reason = errno;
	return false;
#else
	struct stat st;

	if (unlink(name) == 0 || errno == ENOENT)
		return true;
	*reason = errno;
	/* A read-only file system refuses even a name that is not there. */
	return fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
#endif
}

int main()
{
	char fill_name[sizeof "TEST-2147483648.TMP"];
	FILE *fill_stream;
	int file_number, error = 0, undeleted = 0, delete_error = 0;

#ifndef _WIN32
	/*
	 * A closed standard descriptor must not lend its number to a fill
	 * file: /dev/null takes its place, and only there, since a rescue
	 * system may have no /dev/null at all.
	 */
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) < 0) {
			fprintf(stderr, "Clearing failed: /dev/null: %s\n", strerror(errno));
			return 1;
		}
	}
#endif

	system(CLEAR_COMMAND);

	for (file_number = 100;; file_number++) {
		build_name(fill_name, file_number);
		fill_stream = open_fill(fill_name, &error);
		fprintf(stderr, "\n%s  2GB FILE 64 BLOCKS OF 32MB EACH\n[%64s]\r[", fill_name, " ");
		if (fill_stream == NULL || !fill(fill_stream, &error)) {
			/* The mark of the block in progress. */
			fputc('>', stderr);
			if (fill_stream != NULL)
				close_fill(fill_stream, &error);
			break;
		}
		/* A complete file that could not be put on the disk for want of room goes on. */
		if (!close_fill(fill_stream, &error))
			break;
	}
	fwrite("\n\nDONE\n", 1, 7, stderr);

	/* What the last open refused is not the run's: it gets no deletion line. */
	for (int number = refused(error) ? file_number - 1 : file_number; number >= 100; number--) {
		int reason;

		build_name(fill_name, number);
		fprintf(stderr, "\nDeleting File - %s", fill_name);
		if (!delete_fill(fill_name, &reason)) {
			fprintf(stderr, ": %s", strerror(reason));
			if (undeleted == 0) {
				undeleted = number;
				delete_error = reason;
			}
		}
	}

	if (error == not_regular) {
		build_name(fill_name, file_number);
		fprintf(stderr, "\n\nClearing failed: %s is not a regular file\n", fill_name);
		return 1;
	}
	if (!no_room(error)) {
		fprintf(stderr, "\n\nClearing failed: %s\n", strerror(error));
		return 1;
	}
	if (undeleted != 0) {
		build_name(fill_name, undeleted);
		fprintf(stderr, "\n\nClearing failed: %s: %s\n", fill_name, strerror(delete_error));
		return 1;
	}
	fwrite("\n\nClearing completed\n", 1, 21, stderr);
	return 0;
}
