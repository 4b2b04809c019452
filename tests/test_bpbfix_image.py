"""bpbfix on image files, loop devices, a read-only mount and a pipe: every
road's exact output, and the whole device before and after. Only the two
geometry blocks may change, and only on the write-back road."""

import contextlib
import errno
import os
import subprocess

import harness
from bpbfix_cases import (ANNOUNCED, BPBFIX_VERSION, DONE, NO_BACKUP, NO_GEOMETRY,
                          NO_GEOMETRY_NO_START, NO_INFO, NOT_NTFS, SAME, UNPAIRED,
                          WHOLE_DISK, perror, report, too_far, usage)

BPBFIX = harness.program("bpbfix")
DEVICE = "<device>"  # in a case's arguments: the path of the image or of its loop device

# Rows are (heads, sectors per track, start), as the report prints them.
RECORDED = (255, 63, 2048)  # both boot-sector copies of the default image
KERNEL = (16, 32, 4096)     # what the interposer's kernel answers, where a case asks for it
NO_IOCTL = perror("ioctl", errno.ENOTTY)


def case(args, status, out=b"", err=b"", image=None, kernel=None, fail_write=None,
         written=None, primary=None, backup=None, on="file", closed=None, inject=None,
         shared=False, no_dev=False, early=False):
    """out and err: what the run prints after the version line. written: the
    block both copies hold afterwards; primary/backup: one copy alone. Every
    other byte of the device must stay as it was.
    on: where the image lies: "file", "loop", "read-only loop", "read-only
    mount", or "pipe" (the image fed through a pipe on /dev/stdin).
    closed: the standard descriptor that is closed when bpbfix starts; that
    stream receives nothing. inject: an strace fault for the calls on the
    image. shared: both streams on one pipe, out holding all it receives.
    no_dev: run where /dev is empty, without /dev/null. early: the run ends
    before the version line."""
    return dict(args=args, status=status, out=out, err=err, image=image or {},
                kernel=kernel, fail_write=fail_write, on=on, closed=closed,
                inject=inject, shared=shared, no_dev=no_dev, early=early,
                primary=primary or written, backup=backup or written)


def invalid(letter):
    return b"ERROR: Invalid size specified for option -%s\n" % letter + usage(BPBFIX.encode())


# -b on an image file: the kernel has no geometry for it.
WITHOUT_KERNEL = [
    case(["-b", DEVICE], 0, SAME),
    case(["-b", "-p", DEVICE], 0,
         report(filesystem=RECORDED, backup=RECORDED, target=RECORDED) + SAME),
    case(["-b", "-w", DEVICE], 2, err=NO_GEOMETRY_NO_START + NO_IOCTL),
    case(["-b", "-w", "-h", "16", "-t", "32", DEVICE], 2, err=NO_GEOMETRY_NO_START + NO_IOCTL),
    case(["-b", "-s", "4096", DEVICE], 0, ANNOUNCED),
    case(["-b", "-w", "-s", "4096", "-p", DEVICE], 1,
         report(filesystem=RECORDED, backup=RECORDED, target=(255, 63, 4096)) + DONE,
         written=(255, 63, 4096)),
    case([DEVICE, "-w", "-b", "-s", "2048", "-h", "16", "-t", "32"], 1, DONE,
         written=(16, 32, 2048)),
    case([DEVICE], 2, err=NO_GEOMETRY + NO_IOCTL),
    case(["-w", "-s", "1", DEVICE], 2, err=NO_GEOMETRY + NO_IOCTL),
    case(["-b", "-f", DEVICE], 0, ANNOUNCED),
    case(["-b", "-f", "-w", "-s", "2048", DEVICE], 1, DONE, written=RECORDED),
    # The backup copy differs from the primary one.
    case(["-b", "-p", DEVICE], 0,
         report(filesystem=RECORDED, backup=(4, 17, 63), target=RECORDED) + ANNOUNCED,
         image=dict(backup=(4, 17, 63))),
    case(["-b", "-w", "-s", "2048", DEVICE], 1, DONE, image=dict(backup=(4, 17, 63)),
         written=RECORDED),
    # The copies differ in the start alone; either copy may already hold the target.
    case(["-b", "-p", DEVICE], 0,
         report(filesystem=RECORDED, backup=(255, 63, 4096), target=RECORDED) + ANNOUNCED,
         image=dict(backup=(255, 63, 4096))),
    case(["-b", "-w", "-s", "4096", DEVICE], 1, DONE, image=dict(backup=(255, 63, 4096)),
         written=(255, 63, 4096)),
    # A backup boot sector past the end of the image, or no room for one.
    case(["-b", DEVICE], 2, err=NO_INFO, image=dict(total_sectors=4096, size=1 << 20)),
    case(["-b", "-w", "-s", "1", DEVICE], 2, err=NO_INFO, image=dict(size=(2047 << 9) + 20)),
    # 4096-byte sectors.
    case(["-b", "-w", "-s", "63", "-p", DEVICE], 1,
         report(filesystem=RECORDED, backup=RECORDED, target=(255, 63, 63)) + DONE,
         image=dict(bytes_per_sector=4096, total_sectors=255), written=(255, 63, 63)),
    # The signature.
    case(["-b", DEVICE], 2, err=NOT_NTFS, image=dict(signature=b"FAT3")),
    case(["-b", "-w", "-s", "1", DEVICE], 2, err=NOT_NTFS, image=dict(signature=b"NTF")),
    case(["-b", "-f", "-w", "-s", "1", DEVICE], 1, DONE, image=dict(signature=b"FAT3"),
         written=(255, 63, 1)),
    # Images too short for the fields.
    case(["-b", DEVICE], 2, err=NOT_NTFS, image=dict(size=6)),
    case(["-b", "-f", DEVICE], 2, err=NO_INFO, image=dict(size=31)),
    case(["-b", DEVICE], 2, err=NO_INFO, image=dict(size=47)),
    # No backup position: a field of 0, or a product past a 64-bit position.
    case(["-b", DEVICE], 2, err=NO_BACKUP, image=dict(bytes_per_sector=0)),
    case(["-b", "-w", "-s", "1", DEVICE], 2, err=NO_BACKUP, image=dict(total_sectors=0)),
    case(["-b", DEVICE], 2, err=NO_BACKUP,
         image=dict(bytes_per_sector=0xFFFF, total_sectors=1 << 63, size=4096)),
    case(["-b", "-w", "-s", "1", DEVICE], 2, err=NO_BACKUP,
         image=dict(bytes_per_sector=512, total_sectors=1 << 55, size=4096)),
    case(["-b", DEVICE], 2, err=NO_BACKUP,
         image=dict(bytes_per_sector=1, total_sectors=(1 << 63) - 24, size=4096)),
    # Heads and sectors per track go together, checked after both reads:
    # a short read of the primary copy's fields or of the backup comes first.
    case(["-b", "-h", "255", DEVICE], 2, err=UNPAIRED),
    case(["-b", "-h", "0", "-t", "63", DEVICE], 2, err=UNPAIRED),
    case(["-b", "-t", "63", "-w", "-s", "5", "-p", DEVICE], 2, err=UNPAIRED),
    case(["-b", "-h", "255", DEVICE], 2, err=NO_INFO, image=dict(size=40)),
    case(["-b", "-h", "255", DEVICE], 2, err=NO_INFO,
         image=dict(total_sectors=4096, size=1 << 20)),
    # A minus sign is no number, however strtoul would wrap it.
    case(["-b", "-w", "-s", "-18446744073709551615", DEVICE], 1, err=invalid(b"s")),
    case(["-b", "-w", "-s", "2048", "-t", "63", "-h", "-18446744073709551615", DEVICE], 1,
         err=invalid(b"h")),
    # Widest values print as numbers.
    case(["-b", "-p", DEVICE], 0,
         report(filesystem=(0xFFFF, 0xFFFF, 0xFFFFFFFF), backup=(0xFFFF, 0xFFFF, 0xFFFFFFFF),
                target=(0xFFFF, 0xFFFF, 0xFFFFFFFF)) + SAME,
         image=dict(spt=0xFFFF, heads=0xFFFF, start=0xFFFFFFFF)),
]

# The kernel's answer, from the test-only interposer.
WITH_KERNEL = [
    case(["-p", DEVICE], 0,
         report(partition=KERNEL, filesystem=RECORDED, backup=RECORDED, target=KERNEL)
         + ANNOUNCED, kernel=KERNEL),
    case(["-w", DEVICE], 1, DONE, kernel=KERNEL, written=KERNEL),
    case(["-w", "-p", DEVICE], 0,
         report(partition=RECORDED, filesystem=RECORDED, backup=RECORDED, target=RECORDED)
         + SAME, kernel=RECORDED),
    case(["-s", "100", "-p", DEVICE], 0,
         report(partition=KERNEL, filesystem=RECORDED, backup=RECORDED, target=(255, 63, 100))
         + ANNOUNCED, kernel=KERNEL),
    case(["-h", "16", "-t", "32", "-w", DEVICE], 1, DONE, kernel=KERNEL, written=(16, 32, 2048)),
    case(["-b", "-w", DEVICE], 1, DONE, kernel=KERNEL, written=KERNEL),
    case([DEVICE], 0, ANNOUNCED, kernel=(0, 0, 2048)),
    # A whole disk.
    case(["-p", DEVICE], 0,
         report(partition=(255, 63, 0), filesystem=RECORDED, backup=RECORDED,
                target=(255, 63, 0)) + ANNOUNCED,
         err=WHOLE_DISK, kernel=(255, 63, 0)),
    case(["-w", DEVICE], 2, err=WHOLE_DISK, kernel=(255, 63, 0)),
    case(["-w", "-s", "2048", "-b", DEVICE], 2, err=WHOLE_DISK, kernel=(255, 63, 0),
         image=dict(signature=b"FAT3")),
    case(["-f", "-w", DEVICE], 1, DONE, kernel=(255, 63, 0), written=(255, 63, 0)),
    # A start that does not fit the boot sector.
    case(["-p", "-w", DEVICE], 2, err=too_far(1 << 32), kernel=(255, 63, 1 << 32)),
    case([DEVICE], 2, err=too_far((1 << 64) - 1), kernel=(255, 63, (1 << 64) - 1)),
    case(["-s", "2048", "-p", DEVICE], 0,
         report(partition=(255, 63, 1 << 32), filesystem=RECORDED, backup=RECORDED,
                target=RECORDED) + SAME, kernel=(255, 63, 1 << 32)),
    case(["-p", DEVICE], 0,
         report(partition=(255, 63, 0xFFFFFFFF), filesystem=RECORDED, backup=RECORDED,
                target=(255, 63, 0xFFFFFFFF)) + ANNOUNCED,
         kernel=(255, 63, 0xFFFFFFFF)),
    # A failing write: no rollback.
    case(["-w", DEVICE], 2, err=perror("write", errno.EIO), kernel=KERNEL, fail_write=1),
    case(["-w", DEVICE], 2, err=perror("write", errno.EIO), kernel=KERNEL, fail_write=2,
         primary=KERNEL),
]

# Standard output and error on one pipe, as in a log or `2>&1 | less`: the
# version line comes first, and every line where the run wrote it.
SHARED_STREAM = [
    case(["-x", DEVICE], 1, b"Unknown option '-x'\n" + usage(BPBFIX.encode()), shared=True),
    case(["-p", "-b", DEVICE + ".missing"], 2, perror("open", errno.ENOENT), shared=True),
    case(["-p", DEVICE], 0,
         WHOLE_DISK + report(partition=(255, 63, 0), filesystem=RECORDED, backup=RECORDED,
                             target=(255, 63, 0)) + ANNOUNCED,
         kernel=(255, 63, 0), shared=True),
    case(["-p", "-w", DEVICE], 2,
         report(partition=KERNEL, filesystem=RECORDED, backup=RECORDED, target=KERNEL)
         + perror("write", errno.EIO), kernel=KERNEL, fail_write=1, shared=True),
]

# Started with descriptor 0, 1 or 2 closed: the device must not take its
# number, or a message, or standard output's buffer at the exit, would be
# written into the boot sector.
CLOSED = [
    case(["-w", "-b", DEVICE], 2, err=NO_GEOMETRY_NO_START + NO_IOCTL, closed=2),
    case(["-w", "-b", "-s", "5", DEVICE], 2, err=NOT_NTFS, image=dict(signature=b"NTFZ"),
         closed=2),
    case(["-w", "-b", "-s", "2048", DEVICE], 0, SAME, closed=1),
    case(["-w", "-b", "-s", "4096", "-p", DEVICE], 1,
         report(filesystem=RECORDED, backup=RECORDED, target=(255, 63, 4096)) + DONE,
         written=(255, 63, 4096), closed=1),
    case(["-w", "-b", "-s", "4096", DEVICE], 1, DONE, written=(255, 63, 4096), closed=0),
    case(["-w", "-b", DEVICE], 2, err=NO_GEOMETRY_NO_START + NO_IOCTL, closed=2, on="loop"),
    case(["-w", "-b", "-s", "2048", DEVICE], 0, SAME, closed=1, on="loop"),
]

# Where there is no /dev/null: a run with every standard descriptor open
# needs none; one with a closed descriptor cannot cover it and ends at once.
NO_DEV_NULL = [
    case(["-b", "-p", DEVICE], 0,
         report(filesystem=RECORDED, backup=RECORDED, target=RECORDED) + SAME, no_dev=True),
    case(["-b", "-w", "-s", "4096", DEVICE], 1, DONE, written=(255, 63, 4096), no_dev=True),
    case(["-b", "-w", "-s", "4096", DEVICE], 2, err=perror("open", errno.ENOENT), closed=0,
         no_dev=True, early=True),
]

# A read-only block device refuses the open for writing on some kernels and
# the first write on others (EPERM, as this one does); either way nothing
# reaches the disk.
READ_ONLY = (perror("open", errno.EROFS), perror("write", errno.EPERM))

# A loop device answers the geometry query with ENOTTY.
LOOP = [
    case([DEVICE], 2, err=NO_GEOMETRY + NO_IOCTL, on="loop"),
    case(["-b", "-w", "-s", "4096", DEVICE], 1, DONE, written=(255, 63, 4096), on="loop"),
    case(["-b", DEVICE], 0, SAME, on="read-only loop"),
    case(["-b", "-w", "-s", "4096", DEVICE], 2, err=READ_ONLY, on="read-only loop"),
]

# A run without -w opens the device read-only, so it works on a read-only
# file system; with -w the open is refused.
READ_ONLY_MOUNT = [
    case(["-b", "-p", DEVICE], 0,
         report(filesystem=RECORDED, backup=RECORDED, target=RECORDED) + SAME,
         on="read-only mount"),
    case(["-b", "-s", "4096", DEVICE], 0, ANNOUNCED, on="read-only mount"),
    case(["-b", "-w", "-s", "4096", DEVICE], 2, err=perror("open", errno.EROFS),
         on="read-only mount"),
]


def failing(call, when=None, error=errno.EINVAL):
    """An strace fault: the when-th call (every one when None) on the image fails."""
    fault = "%s:error=%s" % (call, errno.errorcode[error])
    return fault + (":when=%d" % when if when else "")


# Each call on the device that can fail, failing: the seeks in the order of
# the run, then those of the write-back, the writes, fsync and close.
WRITE_BACK = ["-b", "-w", "-s", "4096", DEVICE]
FAILING_CALLS = [
    case(["-b", "-p", DEVICE], 2, err=perror("lseek", errno.EINVAL),
         inject=failing("lseek", when)) for when in (1, 2, 3, 4)
] + [
    case(["-b", "-p", DEVICE], 2, err=perror("lseek64", errno.EINVAL), inject=failing("lseek", 5)),
    case(WRITE_BACK, 2, err=perror("lseek", errno.EINVAL), inject=failing("lseek", 6)),
    case(WRITE_BACK, 2, err=perror("lseek64", errno.EINVAL), inject=failing("lseek", 7),
         primary=(255, 63, 4096)),
    case(WRITE_BACK, 2, err=perror("write", errno.ENOSPC),
         inject=failing("write", 2, errno.ENOSPC), primary=(255, 63, 4096)),
    # A short write sets no errno: perror shows the one that the failed
    # geometry query left.
    case(WRITE_BACK, 2, err=perror("write", errno.ENOTTY), inject="write:retval=7:when=1"),
    case(WRITE_BACK, 2, err=perror("fsync", errno.EIO), inject=failing("fsync", None, errno.EIO),
         written=(255, 63, 4096)),
    case(WRITE_BACK, 2, err=perror("close", errno.EIO), inject=failing("close", None, errno.EIO),
         written=(255, 63, 4096)),
]


def patched(image, offset, row):
    image[offset + 24:offset + 32] = harness.pack_geometry(row)


class Images(harness.TestCase):
    def check(self, c, cwd):
        fields = dict(zip(("heads", "spt", "start"), RECORDED))
        fields.update(c["image"])
        with contextlib.ExitStack() as stack:
            if c["on"] not in ("file", "pipe"):
                harness.need_root(self)
            where = cwd
            if c["on"] == "read-only mount":
                where = stack.enter_context(harness.tmpfs("4M"))
            path = harness.write_boot_sector(os.path.join(where, "image"), **fields)
            device = path
            if c["on"] == "read-only mount":
                harness.remount_read_only(where)
            elif c["on"] in ("loop", "read-only loop"):
                device = stack.enter_context(
                    harness.loop_device(path, read_only=c["on"] == "read-only loop"))
            before = harness.read_all(device)
            r = self.run_bpbfix(c, device, path)
            after = harness.read_all(device)

        out = b"" if c["closed"] == 1 or c["early"] else BPBFIX_VERSION + c["out"]
        err = None if c["shared"] else b"" if c["closed"] == 2 else c["err"]
        if err is READ_ONLY and r.err in READ_ONLY:
            err = r.err
        self.assertEqual(r.err, err)
        self.assertEqual(r.out, out)
        self.assertEqual(r.status, c["status"])
        expected = bytearray(before)
        backup_at = fields.get("bytes_per_sector", 512) * fields.get("total_sectors", 2047)
        if c["primary"]:
            patched(expected, 0, c["primary"])
        if c["backup"]:
            patched(expected, backup_at, c["backup"])
        self.assertEqual(after, bytes(expected))

    def run_bpbfix(self, c, device, path):
        env = {}
        if c["kernel"]:
            env["FAKE_GEOMETRY"] = "%d %d %d" % c["kernel"]
        if c["fail_write"]:
            env["FAIL_WRITE"] = str(c["fail_write"])
        argv = [BPBFIX] + [a.replace(DEVICE, device) for a in c["args"]]
        if c["inject"]:
            harness.need_tools(self, "strace")
            argv = ["strace", "-qq", "-o", "/dev/null", "-P", device,
                    "-e", "inject=" + c["inject"]] + argv
        kw = {}
        if c["no_dev"]:
            harness.need_root(self)
            argv = harness.without_dev([c["closed"]] if c["closed"] is not None else []) + argv
        elif c["closed"] is not None:
            kw["preexec_fn"] = lambda: os.close(c["closed"])
        if c["on"] == "pipe":
            argv = [a.replace(device, "/dev/stdin") for a in argv]
            kw["stdin"] = harness.read_all(path)
        return harness.run(argv, env=env, preload=["hdio"] if env else None,
                           stderr=subprocess.STDOUT if c["shared"] else subprocess.PIPE, **kw)

    def run_table(self, table):
        with harness.scratch_dir() as cwd:
            for c in table:
                with self.subTest(args=c["args"], image=c["image"], kernel=c["kernel"],
                                  on=c["on"], closed=c["closed"], inject=c["inject"],
                                  no_dev=c["no_dev"]):
                    self.check(c, cwd)

    def test_without_the_kernel(self):
        self.run_table(WITHOUT_KERNEL)

    def test_with_the_kernel(self):
        self.run_table(WITH_KERNEL)

    def test_one_stream_for_both(self):
        self.run_table(SHARED_STREAM)

    def test_closed_standard_descriptor(self):
        self.run_table(CLOSED)

    def test_without_dev_null(self):
        self.run_table(NO_DEV_NULL)

    def test_loop_device(self):
        self.run_table(LOOP)

    def test_read_only_mount(self):
        self.run_table(READ_ONLY_MOUNT)

    def test_device_that_cannot_seek(self):
        self.run_table([
            case(["-b", DEVICE], 2, err=perror("lseek", errno.ESPIPE), on="pipe"),
            case(["-b", "-f", "-w", "-s", "1", DEVICE], 2, err=perror("lseek", errno.ESPIPE),
                 on="pipe"),
        ])

    def test_failing_calls(self):
        self.run_table(FAILING_CALLS)

    def test_open_flags(self):
        """The device is opened with O_SYNC, so that each write has reached
        it when the write returns; for writing only with -w."""
        harness.need_tools(self, "strace")
        with harness.scratch_dir() as cwd:
            path = harness.write_boot_sector(os.path.join(cwd, "image"), *RECORDED)
            trace = os.path.join(cwd, "trace")
            for args, flags in ((["-b", "-p"], b"O_RDONLY|O_SYNC"),
                                (["-b", "-w", "-s", "2048"], b"O_RDWR|O_SYNC")):
                with self.subTest(args=args):
                    r = harness.run(["strace", "-qq", "-o", trace, "-e", "trace=open,openat",
                                     "-P", path, BPBFIX] + args + [path])
                    self.assertEqual(r.status, 0, r)
                    self.assertEqual(harness.read_all(trace),
                                     b'openat(AT_FDCWD, "%s", %s) = 3\n' % (path.encode(), flags))

    def test_backup_above_4_gib(self):
        """A 5 GiB volume: its backup boot sector lies at byte 5,368,708,608,
        where a 32-bit position would wrap around to 1,073,741,312, into the
        volume's data. A marker sector lies there."""
        total_sectors = (5 << 30) // 512 - 1
        backup_at = total_sectors * 512
        wrapped = backup_at % (1 << 32)
        target = (255, 63, 4096)
        with harness.scratch_dir() as cwd:
            path = harness.write_boot_sector(os.path.join(cwd, "image"), *RECORDED,
                                             total_sectors=total_sectors)
            with open(path, "r+b") as f:
                f.seek(wrapped)
                f.write(b"\xa5" * 512)
            blocks = [(24, 8), (backup_at + 24, 8)]
            others = harness.content_digest(path, blocks)
            r = harness.run([BPBFIX, "-b", "-p", "-w", "-s", "4096", path])
            self.assertEqual((r.status, r.out, r.err), (
                1, BPBFIX_VERSION + report(filesystem=RECORDED, backup=RECORDED, target=target)
                + DONE, b""))
            self.assertEqual(harness.read_geometry(path, 0), target)
            self.assertEqual(harness.read_geometry(path, backup_at), target)
            self.assertEqual(harness.content_digest(path, blocks), others)


class RealVolume(harness.TestCase):
    """A volume made by mkntfs, changed by bpbfix, still accepted by ntfs-3g's tools."""

    def test_mkntfs_volume(self):
        harness.need_tools(self, "mkntfs", "ntfsfix", "ntfsinfo")
        with harness.scratch_dir() as cwd:
            image = os.path.join(cwd, "ntfs.img")
            with open(image, "wb") as f:
                f.truncate(16 << 20)
            subprocess.run(["mkntfs", "-F", "-Q", "-q", "-s", "512", "-p", "4096",
                            "-H", "32", "-S", "17", image],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            before = harness.read_all(image)
            total = int.from_bytes(before[40:48], "little")
            per_sector = int.from_bytes(before[11:13], "little")
            backup_at = total * per_sector

            r = harness.run([BPBFIX, "-b", "-p", image])
            made = (32, 17, 4096)
            self.assertEqual((r.status, r.out, r.err), (
                0, BPBFIX_VERSION + report(filesystem=made, backup=made, target=made) + SAME, b""))

            r = harness.run([BPBFIX, "-b", "-w", "-s", "63", "-h", "255", "-t", "63", image])
            self.assertEqual((r.status, r.out, r.err), (1, BPBFIX_VERSION + DONE, b""))
            expected = bytearray(before)
            patched(expected, 0, (255, 63, 63))
            patched(expected, backup_at, (255, 63, 63))
            self.assertEqual(harness.read_all(image), bytes(expected))
            self.assertEqual(harness.read_geometry(image, (16 << 20) - 512), (255, 63, 63))

            for tool in (["ntfsfix", "--no-action", image], ["ntfsinfo", "-m", image]):
                with self.subTest(tool=tool[0]):
                    p = subprocess.run(tool, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    self.assertEqual(p.returncode, 0, p.stdout.decode(errors="replace"))
            r = harness.run([BPBFIX, "-b", "-s", "63", image])
            self.assertEqual((r.status, r.out), (0, BPBFIX_VERSION + SAME))


if __name__ == "__main__":
    import unittest
    unittest.main()
