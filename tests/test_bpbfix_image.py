"""bpbfix on image files and loop devices: every road's exact output, and
the whole image before and after. Only the two geometry blocks may change,
and only on the write-back road."""

import errno
import os
import subprocess

import harness
from bpbfix_cases import (ANNOUNCED, BPBFIX_VERSION, DONE, NO_BACKUP, NO_GEOMETRY,
                          NO_GEOMETRY_NO_START, NO_INFO, NOT_NTFS, SAME, UNPAIRED,
                          WHOLE_DISK, perror, report, too_far)

BPBFIX = harness.program("bpbfix")
IMG = "<image>"  # stands for the image's path in a case's arguments

G = (63, 255, 2048)            # spt, heads, start of the default image
KERNEL = "16 32 4096"           # heads, sectors, start as the kernel reports them
K = (32, 16, 4096)
NO_IOCTL = perror("ioctl", errno.ENOTTY)


def case(args, status, out=b"", err=b"", image=None, kernel=None, fail_write=None,
         written=None, primary=None, backup=None):
    """written: the block both copies hold afterwards; primary/backup: one
    copy alone. Every other byte of the image must stay as it was."""
    return dict(args=args, status=status, out=out, err=err, image=image or {},
                kernel=kernel, fail_write=fail_write,
                primary=primary or written, backup=backup or written)


# -b on an image file: the kernel has no geometry for it.
WITHOUT_KERNEL = [
    case(["-b", IMG], 0, SAME),
    case(["-b", "-p", IMG], 0, report(filesystem=G, backup=G, target=G) + SAME),
    case(["-b", "-w", IMG], 2, err=NO_GEOMETRY_NO_START + NO_IOCTL),
    case(["-b", "-w", "-h", "16", "-t", "32", IMG], 2, err=NO_GEOMETRY_NO_START + NO_IOCTL),
    case(["-b", "-s", "4096", IMG], 0, ANNOUNCED),
    case(["-b", "-w", "-s", "4096", "-p", IMG], 1,
         report(filesystem=G, backup=G, target=(63, 255, 4096)) + DONE,
         written=(63, 255, 4096)),
    case([IMG, "-w", "-b", "-s", "2048", "-h", "16", "-t", "32"], 1, DONE,
         written=(32, 16, 2048)),
    case([IMG], 2, err=NO_GEOMETRY + NO_IOCTL),
    case(["-w", "-s", "1", IMG], 2, err=NO_GEOMETRY + NO_IOCTL),
    case(["-b", "-f", IMG], 0, ANNOUNCED),
    case(["-b", "-f", "-w", "-s", "2048", IMG], 1, DONE, written=G),
    # The backup copy differs from the primary one.
    case(["-b", "-p", IMG], 0, report(filesystem=G, backup=(17, 4, 63), target=G) + ANNOUNCED,
         image=dict(backup=(17, 4, 63))),
    case(["-b", "-w", "-s", "2048", IMG], 1, DONE, image=dict(backup=(17, 4, 63)), written=G),
    # A backup boot sector past the end of the image, or no room for one.
    case(["-b", IMG], 2, err=NO_INFO, image=dict(total_sectors=4096, size=1 << 20)),
    case(["-b", "-w", "-s", "1", IMG], 2, err=NO_INFO, image=dict(size=(2047 << 9) + 20)),
    # 4096-byte sectors.
    case(["-b", "-w", "-s", "63", "-p", IMG], 1,
         report(filesystem=G, backup=G, target=(63, 255, 63)) + DONE,
         image=dict(bytes_per_sector=4096, total_sectors=255), written=(63, 255, 63)),
    # The signature.
    case(["-b", IMG], 2, err=NOT_NTFS, image=dict(signature=b"FAT3")),
    case(["-b", "-w", "-s", "1", IMG], 2, err=NOT_NTFS, image=dict(signature=b"NTF")),
    case(["-b", "-f", "-w", "-s", "1", IMG], 1, DONE, image=dict(signature=b"FAT3"),
         written=(63, 255, 1)),
    # Images too short for the fields.
    case(["-b", IMG], 2, err=NOT_NTFS, image=dict(size=6)),
    case(["-b", "-f", IMG], 2, err=NO_INFO, image=dict(size=31)),
    case(["-b", IMG], 2, err=NO_INFO, image=dict(size=47)),
    # No backup position: a field of 0, or a product past a 64-bit position.
    case(["-b", IMG], 2, err=NO_BACKUP, image=dict(bytes_per_sector=0)),
    case(["-b", "-w", "-s", "1", IMG], 2, err=NO_BACKUP, image=dict(total_sectors=0)),
    case(["-b", IMG], 2, err=NO_BACKUP,
         image=dict(bytes_per_sector=0xFFFF, total_sectors=1 << 63, size=4096)),
    case(["-b", "-w", "-s", "1", IMG], 2, err=NO_BACKUP,
         image=dict(bytes_per_sector=512, total_sectors=1 << 55, size=4096)),
    case(["-b", IMG], 2, err=NO_BACKUP,
         image=dict(bytes_per_sector=1, total_sectors=(1 << 63) - 24, size=4096)),
    # Heads and sectors per track go together, checked after both reads.
    case(["-b", "-h", "255", IMG], 2, err=UNPAIRED),
    case(["-b", "-h", "0", "-t", "63", IMG], 2, err=UNPAIRED),
    case(["-b", "-t", "63", "-w", "-s", "5", "-p", IMG], 2, err=UNPAIRED),
    case(["-b", "-h", "255", IMG], 2, err=NO_INFO, image=dict(size=40)),
    # Widest values print as numbers.
    case(["-b", "-p", IMG], 0,
         report(filesystem=(0xFFFF, 0xFFFF, 0xFFFFFFFF), backup=(0xFFFF, 0xFFFF, 0xFFFFFFFF),
                target=(0xFFFF, 0xFFFF, 0xFFFFFFFF)) + SAME,
         image=dict(spt=0xFFFF, heads=0xFFFF, start=0xFFFFFFFF)),
]

# The kernel's answer, from the test-only interposer.
WITH_KERNEL = [
    case(["-p", IMG], 0, report(partition=K, filesystem=G, backup=G, target=K) + ANNOUNCED,
         kernel=KERNEL),
    case(["-w", IMG], 1, DONE, kernel=KERNEL, written=K),
    case(["-w", "-p", IMG], 0, report(partition=G, filesystem=G, backup=G, target=G) + SAME,
         kernel="255 63 2048"),
    case(["-s", "100", "-p", IMG], 0,
         report(partition=K, filesystem=G, backup=G, target=(63, 255, 100)) + ANNOUNCED,
         kernel=KERNEL),
    case(["-h", "16", "-t", "32", "-w", IMG], 1, DONE, kernel=KERNEL, written=(32, 16, 2048)),
    case(["-b", "-w", IMG], 1, DONE, kernel=KERNEL, written=K),
    case([IMG], 0, ANNOUNCED, kernel="0 0 2048"),
    # A whole disk.
    case(["-p", IMG], 0,
         report(partition=(63, 255, 0), filesystem=G, backup=G, target=(63, 255, 0)) + ANNOUNCED,
         err=WHOLE_DISK, kernel="255 63 0"),
    case(["-w", IMG], 2, err=WHOLE_DISK, kernel="255 63 0"),
    case(["-w", "-s", "2048", "-b", IMG], 2, err=WHOLE_DISK, kernel="255 63 0",
         image=dict(signature=b"FAT3")),
    case(["-f", "-w", IMG], 1, DONE, kernel="255 63 0", written=(63, 255, 0)),
    # A start that does not fit the boot sector.
    case(["-p", "-w", IMG], 2, err=too_far(1 << 32), kernel="255 63 4294967296"),
    case([IMG], 2, err=too_far(18446744073709551615), kernel="255 63 18446744073709551615"),
    case(["-s", "2048", "-p", IMG], 0,
         report(partition=(63, 255, 1 << 32), filesystem=G, backup=G, target=G) + SAME,
         kernel="255 63 4294967296"),
    case(["-p", IMG], 0,
         report(partition=(63, 255, 0xFFFFFFFF), filesystem=G, backup=G,
                target=(63, 255, 0xFFFFFFFF)) + ANNOUNCED,
         kernel="255 63 4294967295"),
    # A failing write: no rollback.
    case(["-w", IMG], 2, err=perror("write", errno.EIO), kernel=KERNEL, fail_write=1),
    case(["-w", IMG], 2, err=perror("write", errno.EIO), kernel=KERNEL, fail_write=2, primary=K),
]


def patched(image, offset, block):
    image[offset + 24:offset + 32] = harness.GEOMETRY.pack(*block)


class Images(harness.TestCase):
    def check(self, c, cwd, device=None):
        kw = dict(spt=G[0], heads=G[1], start=G[2])
        kw.update(c["image"])
        path = harness.write_boot_sector(os.path.join(cwd, "image"), **kw)
        before = harness.read_all(path)
        env = {}
        if c["kernel"]:
            env["FAKE_GEOMETRY"] = c["kernel"]
        if c["fail_write"]:
            env["FAIL_WRITE"] = str(c["fail_write"])
        args = [device or path if a == IMG else a for a in c["args"]]
        r = harness.run([BPBFIX] + args, env=env, preload=["hdio"] if env else None)
        self.assertEqual(r.err, c["err"])
        self.assertEqual(r.out, BPBFIX_VERSION + c["out"])
        self.assertEqual(r.status, c["status"])
        expected = bytearray(before)
        if c["primary"]:
            patched(expected, 0, c["primary"])
        if c["backup"]:
            patched(expected, kw.get("bytes_per_sector", 512) * kw.get("total_sectors", 2047),
                    c["backup"])
        self.assertEqual(harness.read_all(path), bytes(expected))
        os.unlink(path)

    def run_table(self, table):
        with harness.scratch_dir() as cwd:
            for c in table:
                with self.subTest(args=c["args"], image=c["image"], kernel=c["kernel"]):
                    self.check(c, cwd)

    def test_without_the_kernel(self):
        self.run_table(WITHOUT_KERNEL)

    def test_with_the_kernel(self):
        self.run_table(WITH_KERNEL)


# A read-only block device refuses the open for writing on some kernels and
# the first write on others (EPERM, as this one does); either way nothing
# reaches the disk.
READ_ONLY = (perror("open", errno.EROFS), perror("write", errno.EPERM))


class LoopDevices(harness.TestCase):
    """A loop device answers the geometry query with ENOTTY."""

    def test_loop_device(self):
        harness.need_root(self)
        cases = [
            (False, case([IMG], 2, err=NO_GEOMETRY + NO_IOCTL)),
            (False, case(["-b", "-w", "-s", "4096", IMG], 1, DONE, written=(63, 255, 4096))),
            (True, case(["-b", IMG], 0, SAME)),
            (True, case(["-b", "-w", "-s", "4096", IMG], 2, err=READ_ONLY)),
        ]
        with harness.scratch_dir() as cwd:
            for read_only, c in cases:
                with self.subTest(read_only=read_only, args=c["args"]):
                    image = harness.write_boot_sector(os.path.join(cwd, "image"), *G)
                    with harness.loop_device(image, read_only) as dev:
                        r = harness.run([BPBFIX] + [dev if a == IMG else a for a in c["args"]])
                    err = r.err if c["err"] is READ_ONLY and r.err in READ_ONLY else c["err"]
                    self.assertEqual((r.status, r.out, r.err),
                                     (c["status"], BPBFIX_VERSION + c["out"], err))
                    self.assertEqual(harness.read_geometry(image, 0), c["primary"] or G)
                    self.assertEqual(harness.read_geometry(image, 2047 * 512), c["backup"] or G)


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
            made = (17, 32, 4096)
            self.assertEqual((r.status, r.out, r.err), (
                0, BPBFIX_VERSION + report(filesystem=made, backup=made, target=made) + SAME, b""))

            r = harness.run([BPBFIX, "-b", "-w", "-s", "63", "-h", "255", "-t", "63", image])
            self.assertEqual((r.status, r.out, r.err), (1, BPBFIX_VERSION + DONE, b""))
            expected = bytearray(before)
            patched(expected, 0, (63, 255, 63))
            patched(expected, backup_at, (63, 255, 63))
            self.assertEqual(harness.read_all(image), bytes(expected))
            self.assertEqual(harness.read_geometry(image, (16 << 20) - 512), (63, 255, 63))

            for tool in (["ntfsfix", "--no-action", image], ["ntfsinfo", "-m", image]):
                with self.subTest(tool=tool[0]):
                    p = subprocess.run(tool, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    self.assertEqual(p.returncode, 0, p.stdout.decode(errors="replace"))
            r = harness.run([BPBFIX, "-b", "-s", "63", image])
            self.assertEqual((r.status, r.out), (0, BPBFIX_VERSION + SAME))


if __name__ == "__main__":
    import unittest
    unittest.main()
