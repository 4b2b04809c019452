"""bpbfix on real partitions: a Linux kernel under qemu answers HDIO_GETGEO
for virtio, NVMe, virtio SCSI and IDE disks. Two guests boot in parallel,
each with several disk images: one runs only commands that must not write,
the other the write-backs. Every image is checked on the host after its
guest powered off."""

import concurrent.futures
import contextlib
import os
import shutil
from collections import namedtuple

from harness import (TestCase, content_digest, need, need_tools, pack_geometry, program,
                     read_geometry, run, scratch_dir)
from qemu import guest

from bpbfix_cases import (ANNOUNCED, BPBFIX_VERSION, DONE, NOT_NTFS, SAME, WHOLE_DISK,
                          report, too_far)

MiB = 1 << 20
GiB = 1 << 30

# A disk: its bus ("virtio", "nvme", "scsi" or "ide"), the geometry qemu
# gives a virtio disk (cyls, heads, secs), its size, one partition (start
# and length in sectors; no start: the volume fills the whole disk) and the
# volume's geometry block as mkntfs writes it, as a row (heads, sectors per
# track, start). backup, when set, overwrites the backup copy's block
# afterwards. answer: the heads and sectors per track that a SCSI disk
# gets from the kernel (see kernel_row).
Layout = namedtuple("Layout", "bus geometry size start sectors label ntfs backup answer",
                    defaults=(MiB * 64, 2048, 32768, "dos", (255, 63, 63), None, None))

# Each volume records a geometry and a start that the disk does not have,
# as after a partition was moved or cloned.
VIRTIO = Layout("virtio", (100, 200, 50))
ODD_START = Layout("virtio", (100, 15, 17), start=10007, ntfs=(255, 63, 2048))
IDE = Layout("ide", None, ntfs=(64, 32, 4096))
OPTIONS = Layout("virtio", (100, 240, 60), start=4096, ntfs=(128, 32, 63), backup=(5, 17, 777))
WHOLE = Layout("virtio", (100, 32, 48), size=MiB * 16, start=None, ntfs=(255, 63, 2048))
BEYOND = Layout("virtio", (65535, 255, 63), size=3 << 40, start=5000000000, label="gpt")
# A volume of 5 GiB and a sector, on a sparse image: its backup boot sector
# lies 5 GiB into the partition, above what 32 bits can address.
NVME = Layout("nvme", None, size=6 * GiB, sectors=5 * GiB // 512 + 1, ntfs=(128, 32, 2048))
SCSI = Layout("scsi", None, label="gpt", ntfs=(16, 63, 4096), answer=(3, 43))


def kernel_row(layout):
    """The partition's row as HDIO_GETGEO gives it: the start is the
    partition's, the heads and sectors per track each driver's own, as a
    boot shows them. virtio-blk passes on the geometry that qemu gives the
    disk; libata (IDE) answers 255 and 63 and the NVMe driver 64 and 32,
    whatever the disk. sd on virtio SCSI has no answer of its host's: the
    kernel takes one from the MBR only when its largest partition ends on
    a cylinder boundary, which neither an aligned partition nor a GPT
    disk's protective entry does, and else picks at most 1024 cylinders of
    at most 62 sectors for the disk's capacity (3 heads of 43 sectors for
    64 MiB); the layout gives that answer."""
    if layout.bus == "virtio":
        heads, spt = layout.geometry[1:]
    elif layout.bus == "ide":
        heads, spt = 255, 63
    elif layout.bus == "nvme":
        heads, spt = 64, 32
    else:
        heads, spt = layout.answer
    return (heads, spt, layout.start or 0)


def partition(disk):
    """The guest's name of a disk's first partition."""
    return disk + ("p1" if disk[-1].isdigit() else "1")


# The two guests: their disks in the order they are attached, by the
# names the guest gives them (virtio ones vda, vdb, ...; the IDE and the
# SCSI one by their controller, see tests/qemu/init) and their steps
# (name, device, arguments).
LOOK = {
    "disks": {"vda": VIRTIO, "vdb": ODD_START, "vdc": OPTIONS, "vdd": WHOLE,
              "vde": BEYOND, "ide": IDE, "nvme0n1": NVME, "scsi": SCSI},
    "steps": [
        ("vda1", "/dev/vda1", "-p"),
        ("vdb1", "/dev/vdb1", "-p"),
        ("ide1", "/dev/ide1", "-p"),
        ("nvme0n1p1", "/dev/nvme0n1p1", "-p"),
        ("scsi1", "/dev/scsi1", "-p"),
        ("start", "/dev/vdc1", "-p -s 999999"),
        ("heads-sectors", "/dev/vdc1", "-p -h 99 -t 33"),
        ("whole", "/dev/vdd", "-p"),
        ("whole-write", "/dev/vdd", "-w"),
        ("whole-table", "/dev/ide", ""),
        ("whole-table-write", "/dev/ide", "-w"),
        ("beyond", "/dev/vde1", "-p"),
        ("beyond-write", "/dev/vde1", "-w"),
        ("beyond-options", "/dev/vde1", "-p -h 16 -t 32"),
    ],
}
WRITE = {
    "disks": {"vda": VIRTIO, "vdb": ODD_START, "vdc": OPTIONS, "vdd": OPTIONS, "ide": IDE,
              "nvme0n1": NVME, "scsi": SCSI},
    "steps": [
        ("vda1", "/dev/vda1", "-w"),
        ("vda1-again", "/dev/vda1", ""),
        ("vdb1", "/dev/vdb1", "-w"),
        ("vdb1-again", "/dev/vdb1", ""),
        ("ide1", "/dev/ide1", "-w"),
        ("ide1-again", "/dev/ide1", ""),
        ("nvme0n1p1", "/dev/nvme0n1p1", "-w"),
        ("nvme0n1p1-again", "/dev/nvme0n1p1", ""),
        ("scsi1", "/dev/scsi1", "-w"),
        ("scsi1-again", "/dev/scsi1", ""),
        ("start", "/dev/vdc1", "-w -s 999999"),
        ("heads-sectors", "/dev/vdd1", "-w -h 99 -t 33"),
    ],
}

# A disk image: its path, the byte positions of the two boot sectors, and
# its content digests before the boot, of all bytes and of all but the two
# geometry blocks.
Image = namedtuple("Image", "path layout boot backup before others")


def blocks(boot, backup):
    return [(boot + 24, 8), (backup + 24, 8)]


def make_image(path, layout):
    guest.make_disk(path, layout.size, layout.start, layout.sectors, layout.label, layout.ntfs)
    boot = (layout.start or 0) * guest.SECTOR
    with open(path, "r+b") as f:
        f.seek(boot + 11)
        bytes_per_sector = int.from_bytes(f.read(2), "little")
        f.seek(boot + 40)
        backup = boot + bytes_per_sector * int.from_bytes(f.read(8), "little")
        if layout.backup:
            f.seek(backup + 24)
            f.write(pack_geometry(layout.backup))
    return Image(path, layout, boot, backup, content_digest(path),
                 content_digest(path, blocks(boot, backup)))


def run_guest(kernel, base, workdir, name, plan):
    images = {}
    disks = []
    for device, layout in plan["disks"].items():
        images[device] = make_image(os.path.join(workdir, "%s-%s.img" % (name, device)), layout)
        disks.append(guest.Disk(images[device].path, layout.bus, layout.geometry))
    waits = sorted({dev for _, dev, _ in plan["steps"]})
    script = "wait_for %s\n" % " ".join(waits) + "".join(
        "step %s bpbfix %s %s\n" % step for step in plan["steps"])
    return guest.boot(kernel, base, script, disks, workdir, name), images


class BpbfixUnderQemu(TestCase):
    results = None

    @classmethod
    def setUpClass(cls):
        stack = contextlib.ExitStack()
        cls.addClassCleanup(stack.close)
        cls.scratch = stack.enter_context(scratch_dir())

    def boots(self):
        """Boots both guests once, the first time a test asks; returns
        {"look": (steps, images), "write": (steps, images)}."""
        need_tools(self, "qemu-system-x86_64", "timeout", "busybox", "cpio",
                   "modprobe", "sfdisk", "mkntfs", "ntfsfix", "ntfsinfo")
        need(self, os.path.exists(program("bpbfix-static")), "needs the build's bpbfix-static")
        need(self, guest.is_static(shutil.which("busybox")),
             "needs a statically linked busybox (busybox-static)")
        kernel = guest.kernel()
        need(self, kernel is not None,
             "needs a readable /boot/vmlinuz-* with its disk driver modules")
        cls = type(self)
        if cls.results is None:
            cls.results = self.start(kernel)
        if isinstance(cls.results, BaseException):
            raise cls.results
        return cls.results

    def start(self, kernel):
        try:
            base = guest.build_initramfs(self.scratch, kernel[1], shutil.which("busybox"),
                                         {"bpbfix": program("bpbfix-static")})
            with concurrent.futures.ThreadPoolExecutor() as pool:
                jobs = {name: pool.submit(run_guest, kernel[0], base, self.scratch, name, plan)
                        for name, plan in (("look", LOOK), ("write", WRITE))}
                return {name: job.result() for name, job in jobs.items()}
        except Exception as e:  # every test reports the same failure
            return e

    def step(self, boot, name, status, out, err):
        steps, _ = self.boots()[boot]
        self.assertEqual(steps[name], guest.Step(status, BPBFIX_VERSION + out, err), name)

    def assertUnchanged(self, boot, device):
        image = self.boots()[boot][1][device]
        self.assertEqual(content_digest(image.path), image.before, image.path)

    def assertWritten(self, device, row):
        """Both geometry blocks of the write guest's image hold row, no
        other byte changed, and ntfs-3g still accepts the volume."""
        image = self.boots()["write"][1][device]
        for offset in (image.boot, image.backup):
            self.assertEqual(read_geometry(image.path, offset), row)
        self.assertEqual(content_digest(image.path, blocks(image.boot, image.backup)),
                         image.others, image.path)
        volume = guest.extract(image.path, image.layout.start, image.layout.sectors,
                               image.path + ".volume")
        for argv in (["ntfsfix", "--no-action", volume], ["ntfsinfo", "-m", volume]):
            result = run(argv)
            self.assertEqual(result.status, 0, result)

    def test_partition_report_and_write_back(self):
        """The kernel's row is the target; -w writes it into both copies,
        and a second run finds nothing to do."""
        for device, layout in (("vda", VIRTIO), ("ide", IDE), ("vdb", ODD_START),
                               ("nvme0n1", NVME), ("scsi", SCSI)):
            with self.subTest(device=device):
                name = partition(device)
                row = kernel_row(layout)
                self.step("look", name, 0,
                          report(row, layout.ntfs, layout.ntfs, row) + ANNOUNCED, b"")
                self.assertUnchanged("look", device)
                self.step("write", name, 1, DONE, b"")
                self.step("write", name + "-again", 0, SAME, b"")
                self.assertWritten(device, row)

    def test_start_option(self):
        """-s alone keeps the primary copy's heads and sectors per track."""
        heads, spt, _ = OPTIONS.ntfs
        target = (heads, spt, 999999)
        self.step("look", "start", 0,
                  report(kernel_row(OPTIONS), OPTIONS.ntfs, OPTIONS.backup, target) + ANNOUNCED, b"")
        self.assertUnchanged("look", "vdc")
        self.step("write", "start", 1, DONE, b"")
        self.assertWritten("vdc", target)

    def test_heads_and_sectors_options(self):
        """-h and -t keep the primary copy's start."""
        target = (99, 33, OPTIONS.ntfs[2])
        self.step("look", "heads-sectors", 0,
                  report(kernel_row(OPTIONS), OPTIONS.ntfs, OPTIONS.backup, target) + ANNOUNCED, b"")
        self.step("write", "heads-sectors", 1, DONE, b"")
        self.assertWritten("vdd", target)

    def test_whole_disk(self):
        """Start 0: the warning; with -w the run ends before the NTFS
        signature is read, so a partitioned disk gets no signature message."""
        row = kernel_row(WHOLE)
        self.step("look", "whole", 0, report(row, WHOLE.ntfs, WHOLE.ntfs, row) + ANNOUNCED,
                  WHOLE_DISK)
        self.step("look", "whole-write", 2, b"", WHOLE_DISK)
        self.assertUnchanged("look", "vdd")
        self.step("look", "whole-table", 2, b"",
                  WHOLE_DISK + NOT_NTFS)
        self.step("look", "whole-table-write", 2, b"", WHOLE_DISK)
        self.assertUnchanged("look", "ide")

    def test_start_beyond_32_bits(self):
        """A GPT partition beyond 2 TiB: the kernel's start does not fit the
        boot sector, so it is refused; -h -t with the primary copy's start
        still report the kernel's 64-bit start."""
        refusal = too_far(5000000000)
        self.step("look", "beyond", 2, b"", refusal)
        self.step("look", "beyond-write", 2, b"", refusal)
        self.step("look", "beyond-options", 0,
                  report(kernel_row(BEYOND), BEYOND.ntfs, BEYOND.ntfs, (16, 32, 63)) + ANNOUNCED,
                  b"")
        self.assertUnchanged("look", "vde")
