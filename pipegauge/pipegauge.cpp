/*
 * pipegauge: copy standard input to standard output unchanged, 8 KiB at a
 * time, and report on standard error how far the copy has come against the
 * expected size that the fourth argument gives in KiB.
 *
 * A progress line goes out at most once per wall-clock second that is a
 * multiple of five, looked at after every 512 reads; a final line and "100"
 * close the run.
 *
 * Exit status: 0 when the whole stream was copied, 1 when a read or a write
 * failed, 2 when the expected size is missing or not a number.
 */
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

enum { block_size = 8192, reads_per_check = 512, seconds_per_day = 86400 };

static const char usage_text[] =
	"usage: pipegauge A B C SIZE_KIB (the fourth argument is the expected size in KiB)\n";

/* Waits until a non-blocking descriptor is ready for events. */
static int wait_for(int fd, short events)
{
	struct pollfd p = { fd, events, 0 };

	while (poll(&p, 1, -1) < 0)
		if (errno != EINTR)
			return -1;
	return 0;
}

/* One read of up to a block from standard input: its length, 0 at the end, -1 on failure. */
static ssize_t read_block(char *buffer)
{
	ssize_t length;

	while ((length = read(0, buffer, block_size)) < 0) {
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN || wait_for(0, POLLIN) < 0)
			return -1;
	}
	return length;
}

/*
 * Hands the whole block to standard output, adding to *copied each byte a
 * write took; NULL, or the text of what went wrong.
 */
static const char *write_block(const char *buffer, size_t length, uint64_t *copied)
{
	ssize_t written;

	while (length > 0) {
		if ((written = write(1, buffer, length)) > 0) {
			buffer += written;
			length -= (size_t)written;
			*copied += (uint64_t)written;
		} else if (written == 0) {
			return "no bytes written";
		} else if (errno == EAGAIN) {
			if (wait_for(1, POLLOUT) < 0)
				return strerror(errno);
		} else if (errno != EINTR) {
			return strerror(errno);
		}
	}
	return NULL;
}

/* Seconds from the start to now, modulo 2^32; a clock behind the start sets the day correction. */
static uint32_t elapsed_since(const struct timeval *start, const struct timeval *now,
			      uint32_t *day_correction)
{
	if (now->tv_sec < start->tv_sec)
		*day_correction = seconds_per_day;
	return (uint32_t)(now->tv_sec - start->tv_sec + *day_correction);
}

static void print_line(bool progress, float percentage, uint64_t bytes_copied,
		       double expected_mb, uint32_t elapsed)
{
	double copied_mb = (double)bytes_copied / 1048576.0;
	float throughput = bytes_copied == 0 ? 0.0f : (float)(copied_mb / (double)elapsed);

	fprintf(stderr, progress ?
		"%.2f%% \t%12.2fMB of %.2fMB \ttime: %u:%02u:%02u  %.2fMB/sec\n" :
		"%.2f%%\t%12.2fMB of %.2fMB \ttime: %u:%02u:%02u  %.2fMB/sec\n",
		(double)percentage, copied_mb, expected_mb,
		elapsed / 3600, elapsed / 60 % 60, elapsed % 60, (double)throughput);
}

int main(int argc, char **argv)
{
	char copy_buffer[block_size];
	struct timeval start_time, check_time;
	float expected_kib;
	double expected_mb;
	uint64_t bytes_copied = 0;
	int32_t reads_since_check = 0;
	int64_t last_report_second;
	uint32_t day_correction = 0, elapsed;
	const char *failed = NULL, *error = NULL;
	ssize_t length;

	if (argc < 5 || sscanf(argv[4], "%f", &expected_kib) != 1) {
		fputs(usage_text, stderr);
		return 2;
	}
	gettimeofday(&start_time, NULL);
	expected_mb = (double)(expected_kib * 0.0009765625f);
	last_report_second = start_time.tv_sec;

	for (;;) {
		if ((length = read_block(copy_buffer)) == 0)
			break;
		if (length < 0) {
			failed = "read";
			error = strerror(errno);
			break;
		}
		if ((error = write_block(copy_buffer, (size_t)length, &bytes_copied)) != NULL) {
			failed = "write";
			break;
		}
		if (++reads_since_check < reads_per_check)
			continue;

		/* Clock check: a line on each new second that is a multiple of five. */
		reads_since_check = 0;
		gettimeofday(&check_time, NULL);
		if (check_time.tv_sec % 5 != 0 || check_time.tv_sec == last_report_second)
			continue;
		elapsed = elapsed_since(&start_time, &check_time, &day_correction);
		print_line(true, (float)((double)bytes_copied / 1024.0 * 100.0 / (double)expected_kib),
			   bytes_copied, expected_mb, elapsed);
		last_report_second = check_time.tv_sec;
	}

	gettimeofday(&check_time, NULL);
	elapsed = elapsed_since(&start_time, &check_time, &day_correction);
	print_line(false, 100.0f, bytes_copied, expected_mb, elapsed);
	fwrite("100\n", 1, 4, stderr);
	if (failed) {
		fprintf(stderr, "pipegauge: %s error: %s\n", failed, error);
		return 1;
	}
	return 0;
}
