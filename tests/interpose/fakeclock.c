/*
 * Test-only gettimeofday: each call returns the next whole second of
 * FAKECLOCK, a list such as "1000 1001*99 1065" (a value, optionally "*n"
 * for n calls in a row); once the list is used up its last value stays.
 * Without FAKECLOCK the real clock answers.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>

static const char *next;
static long current, left;

int gettimeofday(struct timeval *restrict tv, void *restrict tz)
{
	char *end;
	long value;

	if (!next && !(next = getenv("FAKECLOCK"))) {
		int (*real)(struct timeval *, void *) =
			(int (*)(struct timeval *, void *))dlsym(RTLD_NEXT, "gettimeofday");
		return real(tv, tz);
	}
	if (left == 0) {
		value = strtol(next, &end, 10);
		if (end != next) {
			current = value;
			left = 1;
			if (*end == '*')
				left = strtol(end + 1, &end, 10);
			next = end;
		}
	}
	if (left > 0)
		left--;
	tv->tv_sec = current;
	tv->tv_usec = 0;
	return 0;
}
