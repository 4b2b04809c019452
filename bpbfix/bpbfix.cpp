/*
 * bpbfix: bring the geometry block of an NTFS boot sector and of its backup
 * copy (sectors per track, heads, hidden sectors) into line with the
 * partition the volume lives on.
 *
 * Exit status: 0 when nothing was written, 1 after a write and on a malformed
 * command line, 2 without arguments and on every refusal or error.
 */
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* The 8 bytes at offset 24 of a boot sector, little-endian on disk. */
struct BootGeometry {
	uint16_t sectors_per_track;
	uint16_t heads;
	uint32_t start; /* hidden sectors */
};
static_assert(sizeof(BootGeometry) == 8, "the geometry block is 8 bytes");
static_assert(sizeof(unsigned long) == 8, "option values and the kernel's start are 64-bit");

static bool start_given;
static bool geometry_given;
static bool write_flag;
static bool not_partition_flag;
static bool force_flag;
static bool debug_flag;
static const char *device_path;
static BootGeometry option_geometry;

static const char usage_text[] =
	"adjust filesystem geometry for a NTFS partition\n"
	"Usage: %s [-h # -t #] [-s start [-b]] [-w] [-f] [-p] device\n"
	"where device points to an NTFS partition\n"
	"\n"
	"Options:\n"
	"-w:\t\tWrite new start sector to the partition.\n"
	"-h # -t #:\tSpecify number of heads and number of sectors per track\n"
	"\t\tIf omitted, determined via ioctl.\n"
	"-s start:\tNew start sector to write.\n"
	"\t\tIf omitted, determined via ioctl.\n"
	"-b:\t\tProceed even if the specified device is not a\n"
	"\t\tpartition (e.g. a regular file)\n"
	"-f:\t\tForce the operation to occur even if device does not look\n"
	"\t\tlike a valid NTFS partition or values are equal.\n"
	"-p:\t\tPrint debug information (values read, values requested etc.)\n"
	"\n"
	"This utility displays the current starting sector as defined by the\n"
	"the filesystem.  No change will actually be made without the -w\n"
	"option.\n"
	"\n"
	"Exit status is 2 if an error occured, 1 if a change was made or is needed\n"
	"or 0 if the filesystem already has the correct values.\n";

[[noreturn]] static void die(const char *message)
{
	fputs(message, stderr);
	exit(2);
}

[[noreturn]] static void die_errno(const char *call)
{
	perror(call);
	exit(2);
}

static int print_usage(const char *name)
{
	fprintf(stderr, usage_text, name);
	return 0;
}

/*
 * Reads a decimal value of at most limit; false when the text is no such
 * number. strtoul would turn a minus sign into a wrap-around (-1 becomes
 * 2^64 - 1), so a minus sign is refused after the blanks that strtoul skips.
 */
static bool read_number(const char *text, unsigned long limit, unsigned long *value)
{
	const char *digits = text;
	char *end;

	while (isspace((unsigned char)*digits))
		digits++;
	if (*digits == '-')
		return false;
	*value = strtoul(text, &end, 10);
	return end != text && *end == '\0' && *value <= limit;
}

static int parse_arguments(int argc, char **argv)
{
	const char *name = argc > 0 ? argv[0] : "bpbfix";
	bool options = true;
	unsigned long value;

	if (argc <= 1) {
		print_usage(name);
		return 2;
	}
	for (int i = 1; i < argc; i++) {
		const char *word = argv[i];
		char letter = word[0] == '-' ? word[1] : '\0';

		if (!options || word[0] != '-') {
			if (device_path) {
				fputs("Only one device may be specified\n", stderr);
				print_usage(name);
				return 1;
			}
			device_path = word;
		} else if (letter == 'h' || letter == 't' || letter == 's') {
			const char *text = word + 2;

			if (*text == '\0') {
				if (i + 1 == argc) {
					fprintf(stderr, "ERROR: Size must be specified for option -%c\n", letter);
					print_usage(name);
					return 1;
				}
				text = argv[++i];
			}
			if (!read_number(text, letter == 's' ? UINT32_MAX : UINT16_MAX, &value)) {
				fprintf(stderr, "ERROR: Invalid size specified for option -%c\n", letter);
				print_usage(name);
				return 1;
			}
			if (letter == 's') {
				option_geometry.start = (uint32_t)value;
				start_given = true;
			} else {
				if (letter == 'h')
					option_geometry.heads = (uint16_t)value;
				else
					option_geometry.sectors_per_track = (uint16_t)value;
				geometry_given = true;
			}
		} else if (letter != '\0' && word[2] == '\0' && strchr("-bwfp", letter)) {
			switch (letter) {
			case '-': options = false; break;
			case 'b': not_partition_flag = true; break;
			case 'w': write_flag = true; break;
			case 'f': force_flag = true; break;
			case 'p': debug_flag = true; break;
			}
		} else {
			fprintf(stderr, "Unknown option '%s'\n", word);
			print_usage(name);
			return 1;
		}
	}
	if (!device_path) {
		fputs("No device name specified\n", stderr);
		print_usage(name);
		return 1;
	}
	return 0;
}

/* Turns a little-endian field into host order in place; the same call turns it back. */
static int32_t to_host_order(void *field, int32_t size)
{
	uint16_t probe = 1;
	unsigned char *bytes = (unsigned char *)field;

	if (size & 1)
		return 1;
	if (*(unsigned char *)&probe)
		return 0;
	for (int32_t i = 0; i < size / 2; i++) {
		unsigned char t = bytes[i];
		bytes[i] = bytes[size - 1 - i];
		bytes[size - 1 - i] = t;
	}
	return 0;
}

static void geometry_to_host(BootGeometry *g)
{
	to_host_order(&g->heads, 2);
	to_host_order(&g->sectors_per_track, 2);
	to_host_order(&g->start, 4);
}

static void read_info(int fd, void *buf, size_t n)
{
	if (read(fd, buf, n) != (ssize_t)n)
		die("Unable to read filesystem info.\n");
}

/*
 * Byte position of the backup boot sector: total sectors times bytes per
 * sector of the primary boot sector. 0 when either is 0, or when the position
 * of its geometry block would not fit a signed 64-bit file offset.
 */
static uint64_t backup_sector_offset(int fd)
{
	uint16_t bytes_per_sector;
	uint64_t total_sectors, offset;

	if (lseek(fd, 11, SEEK_SET) < 0)
		die_errno("lseek");
	read_info(fd, &bytes_per_sector, 2);
	if (lseek(fd, 40, SEEK_SET) < 0)
		die_errno("lseek");
	read_info(fd, &total_sectors, 8);
	to_host_order(&bytes_per_sector, 2);
	to_host_order(&total_sectors, 8);
	if (__builtin_mul_overflow((uint64_t)bytes_per_sector, total_sectors, &offset) ||
	    offset > (uint64_t)INT64_MAX - 24)
		return 0;
	return offset;
}

__attribute__((format(printf, 1, 2)))
static void debug_print(const char *format, ...)
{
	va_list ap;

	if (!debug_flag)
		return;
	va_start(ap, format);
	vprintf(format, ap);
	va_end(ap);
}

static void print_row(const char *format, const BootGeometry *g)
{
	debug_print(format, (int)g->heads, (int)g->sectors_per_track, (unsigned long)g->start);
}

int main(int argc, char **argv)
{
	struct hd_geometry kernel_geometry = {};
	bool geometry_known = false;
	char signature[4];
	BootGeometry filesystem_geometry, backup_geometry, target_geometry;
	uint64_t backup_offset;
	int fd, status;

	/*
	 * With 0, 1 or 2 closed, the device would get that number and messages
	 * meant for the terminal would be written onto the disk. /dev/null
	 * takes the place of a closed one, and only there: a rescue system may
	 * have no /dev/null at all.
	 */
	for (fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) < 0)
			die_errno("open");
	}
	/* Each line goes out whole and in order, also when both streams share a pipe. */
	setvbuf(stdout, NULL, _IOLBF, 0);

	puts("bpbfix version 0.7");
	if ((status = parse_arguments(argc, argv)) != 0)
		return status;

	if ((fd = open(device_path, (write_flag ? O_RDWR : O_RDONLY) | O_SYNC)) < 0)
		die_errno("open");

	if (ioctl(fd, HDIO_GETGEO, &kernel_geometry) == 0) {
		geometry_known = true;
		if (!force_flag && kernel_geometry.start == 0) {
			fputs("This looks like an entire disk (start=0) instead of a single partition.\n"
			      "It will not be modified without the -f (force) option.\n", stderr);
			if (write_flag)
				exit(2);
		}
	} else if (!not_partition_flag) {
		fputs("Failed to read disk geometry.  Perhaps this is not a partition?\n"
		      "Verify that you are using the correct device or use the -b option.\n"
		      "The exact error was:\n", stderr);
		die_errno("ioctl");
	} else if (write_flag && !start_given) {
		fputs("Failed to read disk geometry, and -s option was not specified.\n"
		      "No update can be made without this information.\n"
		      "The exact error was:\n", stderr);
		die_errno("ioctl");
	}

	if (lseek(fd, 3, SEEK_SET) < 0)
		die_errno("lseek");
	if ((read(fd, signature, 4) != 4 || memcmp(signature, "NTFS", 4) != 0) && !force_flag)
		die("This device does not appear to be a real NTFS volume.\n");

	if (lseek(fd, 24, SEEK_SET) < 0)
		die_errno("lseek");
	read_info(fd, &filesystem_geometry, 8);
	geometry_to_host(&filesystem_geometry);

	if ((backup_offset = backup_sector_offset(fd)) == 0)
		die("Unable to determine last (backup) sector!\n");
	if (lseek64(fd, (off64_t)(backup_offset + 24), SEEK_SET) < 0)
		die_errno("lseek64");
	read_info(fd, &backup_geometry, 8);
	geometry_to_host(&backup_geometry);

	if (geometry_given && (option_geometry.heads == 0 || option_geometry.sectors_per_track == 0))
		die("Must specify both heads and sectors per track or none!\n");

	/* The kernel's view serves only when the command line gives no value. */
	target_geometry = filesystem_geometry;
	if (geometry_given) {
		target_geometry.sectors_per_track = option_geometry.sectors_per_track;
		target_geometry.heads = option_geometry.heads;
	}
	if (start_given)
		target_geometry.start = option_geometry.start;
	if (!geometry_given && !start_given && geometry_known) {
		if (kernel_geometry.start > UINT32_MAX) {
			fprintf(stderr, "Start sector %lu does not fit the boot sector's 32-bit start field.\n",
				kernel_geometry.start);
			exit(2);
		}
		target_geometry.sectors_per_track = kernel_geometry.sectors;
		target_geometry.heads = kernel_geometry.heads;
		target_geometry.start = (uint32_t)kernel_geometry.start;
	}

	debug_print("\t\tHeads\tSectors\tStart\n");
	if (geometry_known)
		debug_print("partition:\t%d\t%d\t%lu\n", (int)kernel_geometry.heads,
			    (int)kernel_geometry.sectors, kernel_geometry.start);
	print_row("filesystem:\t%d\t%d\t%lu\n", &filesystem_geometry);
	print_row("backup sector\t%d\t%d\t%lu\n", &backup_geometry);
	print_row("target:\t\t%d\t%d\t%lu\n", &target_geometry);

	if (memcmp(&target_geometry, &filesystem_geometry, 8) == 0 &&
	    memcmp(&target_geometry, &backup_geometry, 8) == 0 && !force_flag) {
		puts("No changes neccessary.");
		return 0;
	}
	if (!write_flag) {
		puts("Changes will be written to disk only with -w flag");
		return 0;
	}

	geometry_to_host(&target_geometry); /* now in disk order */
	if (lseek(fd, 24, SEEK_SET) < 0)
		die_errno("lseek");
	if (write(fd, &target_geometry, 8) != 8)
		die_errno("write");
	if (lseek64(fd, (off64_t)(backup_offset + 24), SEEK_SET) < 0)
		die_errno("lseek64");
	if (write(fd, &target_geometry, 8) != 8)
		die_errno("write");
	if (fsync(fd) != 0)
		die_errno("fsync");
	if (close(fd) != 0)
		die_errno("close");
	puts("done!");
	return 1;
}
