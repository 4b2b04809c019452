"""A small Linux guest under qemu for tests that need a real kernel's view of
a disk: sparse disk images with a partition table and an NTFS volume, an
initramfs of busybox, the disk drivers and the built programs, and one boot
that runs a list of commands and reports each one's exact results.

The guest's /init (tests/qemu/init) sources a per-boot /script of lines
`step NAME COMMAND...` and prints one line per step on the serial console:
"@@ step NAME STATUS out:BASE64 err:BASE64"."""

import base64
import glob
import lzma
import os
import re
import shutil
import subprocess
from collections import namedtuple

HERE = os.path.dirname(os.path.abspath(__file__))
SECTOR = 512
CHUNK = 1 << 20

# The drivers of a virtio disk, of a disk on a virtio SCSI controller, of an
# NVMe disk and of a disk on the PC's IDE controller; a driver built into the
# kernel needs no module.
DRIVERS = ["virtio_pci", "virtio_blk", "virtio_scsi", "nvme", "ata_piix", "sd_mod"]

# GPT type of a Windows data partition; type 7 in an MBR.
GPT_DATA = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"

Step = namedtuple("Step", "status out err")


def kernel():
    """(vmlinuz path, version) of the newest readable kernel in /boot that
    has the disk drivers as modules, or None."""
    found = []
    for path in glob.glob("/boot/vmlinuz-*"):
        version = path[len("/boot/vmlinuz-"):]
        if os.access(path, os.R_OK) and module_paths(version) is not None:
            found.append((path, version))
    return max(found, key=lambda k: [int(n) for n in re.findall(r"\d+", k[1])],
               default=None)


def module_paths(version, names=DRIVERS):
    """The module files that the modules names need, in load order; None
    when modprobe cannot resolve them for this kernel."""
    paths = []
    for name in names:
        p = subprocess.run(["modprobe", "-S", version, "--show-depends", name],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           text=True)
        if p.returncode != 0:
            return None
        for line in p.stdout.splitlines():
            words = line.split()
            if words[:1] == ["insmod"] and words[1] not in paths:
                paths.append(words[1])
    return paths


def is_static(path):
    """True when the ELF file at path has no program interpreter."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:5] != b"\x7fELF\x02":
            return False
        phoff = int.from_bytes(head[32:40], "little")
        phentsize = int.from_bytes(head[54:56], "little")
        phnum = int.from_bytes(head[56:58], "little")
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    return all(int.from_bytes(table[i:i + 4], "little") != 3  # PT_INTERP
               for i in range(0, len(table), phentsize))


def accelerator():
    """kvm where the CPU shows hardware virtualisation and /dev/kvm is
    usable; tcg otherwise (nested KVM without vmx/svm is slower than TCG)."""
    with open("/proc/cpuinfo") as f:
        flags = set(f.read().split())
    if flags & {"vmx", "svm"} and os.access("/dev/kvm", os.R_OK | os.W_OK):
        return "kvm"
    return "tcg"


def cpio(root, archive):
    """Packs the directory root into a newc archive owned by root."""
    names = []
    for top, dirs, files in os.walk(root):
        for name in sorted(dirs) + sorted(files):
            names.append(os.path.relpath(os.path.join(top, name), root))
    with open(archive, "wb") as out:
        subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0"],
                       input="\n".join(names).encode(), stdout=out,
                       cwd=root, check=True)


def shared_libraries(path):
    """The shared libraries that the program at path loads, the dynamic
    loader among them; none for a static program."""
    p = subprocess.run(["ldd", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       text=True)
    return [word for line in p.stdout.splitlines() for word in line.split()
            if word.startswith("/")]


def build_initramfs(workdir, version, busybox, programs, modules=DRIVERS):
    """Writes the shared part of the initramfs (init, busybox, programs
    under /bin with the shared libraries they load, and the modules of
    kernel version, loaded in this order) and returns its path."""
    root = os.path.join(workdir, "root")
    for d in ("bin", "dev", "proc", "sys", "tmp", "modules"):
        os.makedirs(os.path.join(root, d))
    shutil.copy(os.path.join(HERE, "init"), os.path.join(root, "init"))
    shutil.copy(busybox, os.path.join(root, "bin", "busybox"))
    for name, path in programs.items():
        shutil.copy(path, os.path.join(root, "bin", name))
        for library in shared_libraries(path):
            os.makedirs(root + os.path.dirname(library), exist_ok=True)
            shutil.copy(os.path.realpath(library), root + library)
    for i, path in enumerate(module_paths(version, modules)):
        name = os.path.basename(path)
        with open(path, "rb") as f:
            data = f.read()
        if name.endswith(".xz"):
            data, name = lzma.decompress(data), name[:-3]
        with open(os.path.join(root, "modules", "%02d-%s" % (i, name)), "wb") as f:
            f.write(data)
    archive = os.path.join(workdir, "base.cpio")
    cpio(root, archive)
    return archive


# One disk of a boot: bus "virtio" (geometry = (cyls, heads, secs) or None),
# "nvme", "scsi" (on a virtio SCSI controller) or "ide".
Disk = namedtuple("Disk", "image bus geometry")


def boot(vmlinuz, base, script, disks, workdir, name, timeout=240, memory=256):
    """Boots the kernel vmlinuz with the initramfs base plus /script and
    the disks attached in order (virtio ones become vda, vdb, ...; the NVMe
    one nvme0n1; the SCSI and the IDE one, at most one each, /dev/scsi and
    /dev/ide, see init) in a machine of memory MiB. Returns the steps by
    name; raises AssertionError with qemu's messages and the serial log
    when the guest did not reach the end of its script."""
    run_root = os.path.join(workdir, name)
    os.makedirs(run_root)
    with open(os.path.join(run_root, "script"), "w") as f:
        f.write(script)
    initrd = os.path.join(workdir, name + ".cpio")
    cpio(run_root, initrd + ".run")
    with open(initrd, "wb") as out:
        for part in (base, initrd + ".run"):
            with open(part, "rb") as f:
                shutil.copyfileobj(f, out)
    log = os.path.join(workdir, name + ".log")
    argv = ["timeout", "-k", "5", str(timeout), "qemu-system-x86_64",
            "-nodefaults", "-display", "none", "-no-reboot",
            "-serial", "file:" + log, "-machine", "pc",
            "-accel", accelerator(), "-m", str(memory),
            "-kernel", vmlinuz, "-initrd", initrd,
            "-append", "console=ttyS0 quiet loglevel=1 panic=-1"]
    for i, disk in enumerate(disks):
        argv += ["-drive", "if=none,format=raw,id=d%d,file=%s" % (i, disk.image)]
        if disk.bus == "ide":
            argv += ["-device", "ide-hd,drive=d%d" % i]
        elif disk.bus == "nvme":
            argv += ["-device", "nvme,drive=d%d,serial=d%d" % (i, i)]
        elif disk.bus == "scsi":
            argv += ["-device", "virtio-scsi-pci,id=scsi",
                     "-device", "scsi-hd,drive=d%d,bus=scsi.0" % i]
        else:
            chs = ",cyls=%d,heads=%d,secs=%d" % disk.geometry if disk.geometry else ""
            argv += ["-device", "virtio-blk-pci,drive=d%d%s" % (i, chs)]
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    text = ""
    if os.path.exists(log):
        with open(log, "rb") as f:
            text = f.read().decode("latin-1").replace("\r", "")
    steps = {}
    ended = False
    for line in text.splitlines():
        words = line.split(" ")
        if words[:2] == ["@@", "step"] and len(words) == 6:
            steps[words[2]] = Step(int(words[3]), base64.b64decode(words[4][4:]),
                                   base64.b64decode(words[5][4:]))
        ended = ended or line == "@@ end"
    problems = [line for line in text.splitlines()
                if line.startswith("@@ ") and not line.startswith(("@@ step", "@@ end"))]
    assert ended and not problems, "guest %s did not finish (qemu status %d):\n%s\n%s" % (
        name, p.returncode, p.stdout.decode("latin-1"), text[-3000:])
    return steps


def make_disk(path, size, start, sectors, label, ntfs):
    """A sparse disk image of size bytes with one partition of sectors at
    start (a type 7 MBR entry, or a GPT data partition), and inside it (or
    over the whole disk when start is None) an NTFS volume made by mkntfs
    with ntfs = (heads, sectors per track, hidden sectors)."""
    with open(path, "wb") as f:
        f.truncate(size)
    if start is not None:
        kind = "7" if label == "dos" else GPT_DATA
        table = "label: %s\nstart=%d, size=%d, type=%s\n" % (label, start, sectors, kind)
        subprocess.run(["sfdisk", "-q", path], input=table.encode(), check=True,
                       stdout=subprocess.DEVNULL)
    volume = path + ".ntfs" if start is not None else path
    if start is not None:
        with open(volume, "wb") as f:
            f.truncate(sectors * SECTOR)
    heads, spt, hidden = ntfs
    subprocess.run(["mkntfs", "-F", "-Q", "-q", "-H", str(heads), "-S", str(spt),
                    "-p", str(hidden), volume], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if start is not None:
        copy_data(volume, 0, path, start * SECTOR, sectors * SECTOR)
        os.unlink(volume)
    return path


def copy_data(source, source_at, target, target_at, length):
    """Copies length bytes of source from source_at into the existing file
    target at target_at, reading and writing only source's data regions, so
    that a sparse volume of gigabytes copies in a moment. Holes in the
    source leave the target's bytes as they were."""
    end = source_at + length
    with open(source, "rb") as src, open(target, "r+b") as dst:
        at = source_at
        while at < end:
            try:
                data = os.lseek(src.fileno(), at, os.SEEK_DATA)
            except OSError:  # no data after at
                return
            if data >= end:
                return
            hole = min(os.lseek(src.fileno(), data, os.SEEK_HOLE), end)
            src.seek(data)
            dst.seek(target_at + data - source_at)
            while data < hole:
                block = src.read(min(CHUNK, hole - data))
                dst.write(block)
                data += len(block)
            at = hole


def extract(image, start, sectors, path):
    """Copies a partition's sectors out of image into a sparse file at path."""
    with open(path, "wb") as f:
        f.truncate(sectors * SECTOR)
    copy_data(image, start * SECTOR, path, 0, sectors * SECTOR)
    return path
