"""What bpbfix prints, built once for the bpbfix suites."""

import os

BPBFIX_VERSION = b"bpbfix version 0.7\n"

USAGE = (
    b"adjust filesystem geometry for a NTFS partition\n"
    b"Usage: %s [-h # -t #] [-s start [-b]] [-w] [-f] [-p] device\n"
    b"where device points to an NTFS partition\n"
    b"\n"
    b"Options:\n"
    b"-w:\t\tWrite new start sector to the partition.\n"
    b"-h # -t #:\tSpecify number of heads and number of sectors per track\n"
    b"\t\tIf omitted, determined via ioctl.\n"
    b"-s start:\tNew start sector to write.\n"
    b"\t\tIf omitted, determined via ioctl.\n"
    b"-b:\t\tProceed even if the specified device is not a\n"
    b"\t\tpartition (e.g. a regular file)\n"
    b"-f:\t\tForce the operation to occur even if device does not look\n"
    b"\t\tlike a valid NTFS partition or values are equal.\n"
    b"-p:\t\tPrint debug information (values read, values requested etc.)\n"
    b"\n"
    b"This utility displays the current starting sector as defined by the\n"
    b"the filesystem.  No change will actually be made without the -w\n"
    b"option.\n"
    b"\n"
    b"Exit status is 2 if an error occured, 1 if a change was made or is needed\n"
    b"or 0 if the filesystem already has the correct values.\n"
)
assert len(USAGE) == 917 and USAGE.count(b"\t") == 18 and USAGE.count(b"\n") == 22


def usage(name):
    return USAGE.replace(b"%s", name)


def perror(call, errno):
    return b"%s: %s\n" % (call.encode(), os.strerror(errno).encode())


NO_GEOMETRY = (b"Failed to read disk geometry.  Perhaps this is not a partition?\n"
               b"Verify that you are using the correct device or use the -b option.\n"
               b"The exact error was:\n")
NO_GEOMETRY_NO_START = (b"Failed to read disk geometry, and -s option was not specified.\n"
                        b"No update can be made without this information.\n"
                        b"The exact error was:\n")
WHOLE_DISK = (b"This looks like an entire disk (start=0) instead of a single partition.\n"
              b"It will not be modified without the -f (force) option.\n")
NOT_NTFS = b"This device does not appear to be a real NTFS volume.\n"
NO_INFO = b"Unable to read filesystem info.\n"
NO_BACKUP = b"Unable to determine last (backup) sector!\n"
UNPAIRED = b"Must specify both heads and sectors per track or none!\n"
SAME = b"No changes neccessary.\n"
ANNOUNCED = b"Changes will be written to disk only with -w flag\n"
DONE = b"done!\n"


def too_far(start):
    return b"Start sector %d does not fit the boot sector's 32-bit start field.\n" % start


def report(partition=None, filesystem=None, backup=None, target=None):
    """The -p table; each row is (heads, sectors per track, start)."""
    out = b"\t\tHeads\tSectors\tStart\n"
    for label, row in ((b"partition:\t", partition), (b"filesystem:\t", filesystem),
                       (b"backup sector\t", backup), (b"target:\t\t", target)):
        if row is not None:
            out += label + b"%d\t%d\t%d\n" % tuple(row)
    return out
