"""bpbfix's command line: each case's exit status and exact output."""

import errno
import os

import harness
from bpbfix_cases import BPBFIX_VERSION, perror, usage

BPBFIX = harness.program("bpbfix")
NAME = BPBFIX.encode()
MISSING = "no-such-device"  # relative to a scratch directory: never there
OPEN_FAILS = (2, perror("open", errno.ENOENT))


def refused(message, status=1):
    return (status, message + usage(NAME))


def invalid(letter):
    return refused(b"ERROR: Invalid size specified for option -%s\n" % letter)


def unknown(word):
    return refused(b"Unknown option '%s'\n" % word)


CASES = [
    # arguments, (exit status, standard error)
    ([], (2, usage(NAME))),
    (["-w"], refused(b"No device name specified\n")),
    (["--"], refused(b"No device name specified\n")),
    (["-p", "-f", "-b"], refused(b"No device name specified\n")),
    (["-s"], refused(b"ERROR: Size must be specified for option -s\n")),
    (["-w", "-h"], refused(b"ERROR: Size must be specified for option -h\n")),
    ([MISSING, "-t"], refused(b"ERROR: Size must be specified for option -t\n")),
    (["-s", "", MISSING], invalid(b"s")),
    (["-h", "-w", MISSING], invalid(b"h")),
    (["-hx", MISSING], invalid(b"h")),
    (["-hello", MISSING], invalid(b"h")),
    (["-h16x", MISSING], invalid(b"h")),
    (["-h", "16 ", MISSING], invalid(b"h")),
    (["-h", " ", MISSING], invalid(b"h")),
    (["-h", "+", MISSING], invalid(b"h")),
    (["-h", "0x10", MISSING], invalid(b"h")),
    (["-h", "65536", MISSING], invalid(b"h")),
    (["-t", "99999999999999999999999", MISSING], invalid(b"t")),
    (["-t", "-1", MISSING], invalid(b"t")),
    (["-s", "4294967296", MISSING], invalid(b"s")),
    (["-s", "-1", MISSING], invalid(b"s")),
    (["-s", "18446744073709551616", MISSING], invalid(b"s")),
    # A minus sign, which strtoul would wrap around (to 1 here), after any
    # leading white space.
    (["-s", "-18446744073709551615", MISSING], invalid(b"s")),
    (["-h", "-18446744073709551615", MISSING], invalid(b"h")),
    (["-t", " \t\n-18446744073709551615", MISSING], invalid(b"t")),
    (["-s", " -1", MISSING], invalid(b"s")),
    (["-s-0", MISSING], invalid(b"s")),
    (["-wf", MISSING], unknown(b"-wf")),
    (["-wx", MISSING], unknown(b"-wx")),
    (["--x", MISSING], unknown(b"--x")),
    (["-H", MISSING], unknown(b"-H")),
    (["-x", MISSING], unknown(b"-x")),
    (["-", MISSING], unknown(b"-")),
    ([MISSING, "other", "-x"], refused(b"Only one device may be specified\n")),
    ([MISSING, "-x", "other"], unknown(b"-x")),
    (["--", MISSING, "--"], refused(b"Only one device may be specified\n")),
    # Accepted command lines reach the open of the device word.
    ([MISSING], OPEN_FAILS),
    ([""], OPEN_FAILS),
    (["--", "-w"], OPEN_FAILS),
    (["--", "--"], OPEN_FAILS),
    ([MISSING, "-w", "-f", "-p", "-b", "-w"], OPEN_FAILS),
    (["-h16", "-t63", MISSING], OPEN_FAILS),
    (["-h", " 16", "-t", "+63", MISSING], OPEN_FAILS),
    (["-h", "65535", "-t", "010", MISSING], OPEN_FAILS),
    (["-s", "4294967295", "-b", MISSING], OPEN_FAILS),
    (["-h", "0", MISSING], OPEN_FAILS),      # refused later, after the reads
    (["-h", "16", "-h", "255", MISSING], OPEN_FAILS),
]


class CommandLine(harness.TestCase):
    def test_cases(self):
        with harness.scratch_dir() as cwd:
            for args, (status, err) in CASES:
                with self.subTest(args=args):
                    r = harness.run([BPBFIX] + args, cwd=cwd)
                    self.assertEqual(r.err, err)
                    self.assertEqual(r.out, BPBFIX_VERSION)
                    self.assertEqual(r.status, status)

    def test_invocation_name_is_data(self):
        for name in [b"bpbfix", b"./bin/bpbfix", b"", b"%s%n%%d\tx\n"]:
            with self.subTest(name=name):
                r = harness.run([name], executable=BPBFIX)
                self.assertEqual(r.err, usage(name))
                self.assertEqual(r.status, 2)

    def test_a_rejected_command_line_opens_nothing(self):
        # A FIFO with no writer: opening it for reading would never return.
        with harness.scratch_dir() as cwd:
            fifo = os.path.join(cwd, "fifo")
            os.mkfifo(fifo)
            for args, message in ((["-p", fifo, "-x"], b"Unknown option '-x'\n"),
                                  (["-p", fifo, fifo], b"Only one device may be specified\n")):
                with self.subTest(args=args):
                    r = harness.run([BPBFIX] + args, cwd=cwd, timeout=10)
                    self.assertEqual((r.status, r.out, r.err),
                                     (1, BPBFIX_VERSION, message + usage(NAME)))


if __name__ == "__main__":
    import unittest
    unittest.main()
