"""A small Linux guest under qemu for tests that need a real kernel's view of
a disk: sparse disk images with a partition table and an NTFS volume, an
initramfs of busybox, the disk drivers and the built programs, and one boot
that runs a list of commands and reports each one's exact results.

The guest's /init (tests/qemu/init) sources a per-boot /script of lines
`step NAME COMMAND...` and prints one line per step on the serial console:
"@@ step NAME STATUS out:BASE64 err:BASE64"."""

import base64
import glob
import hashlib
import lzma
import os
import re
import shutil
import subprocess
from collections import namedtuple

HERE = os.path.dirname(os.path.abspath(__file__))
SECTOR = 512

# The drivers of a virtio disk and of a disk on the PC's IDE controller.
DRIVERS = ["virtio_pci", "virtio_blk", "ata_piix", "sd_mod"]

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


def module_paths(version):
    """The module files that DRIVERS need, in load order; None when
    modprobe cannot resolve them for this kernel."""
    paths = []
    for name in DRIVERS:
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


def build_initramfs(workdir, version, busybox, programs):
    """Writes the shared part of the initramfs (init, busybox, the drivers
    of kernel version, programs under /bin) and returns its path."""
    root = os.path.join(workdir, "root")
    for d in ("bin", "dev", "proc", "sys", "tmp", "modules"):
        os.makedirs(os.path.join(root, d))
    shutil.copy(os.path.join(HERE, "init"), os.path.join(root, "init"))
    shutil.copy(busybox, os.path.join(root, "bin", "busybox"))
    for name, path in programs.items():
        shutil.copy(path, os.path.join(root, "bin", name))
    for i, path in enumerate(module_paths(version)):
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


# One disk of a boot: "virtio" (geometry = (cyls, heads, secs) or None) or "ide".
Disk = namedtuple("Disk", "image bus geometry")


def boot(vmlinuz, base, script, disks, workdir, name, timeout=240):
    """Boots the kernel vmlinuz with the initramfs base plus /script and
    the disks attached in order (virtio ones become vda, vdb, ...; the IDE
    one sda). Returns the steps by name; raises AssertionError with qemu's
    messages and the serial log when the guest did not reach the end of
    its script."""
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
            "-accel", accelerator(), "-m", "256",
            "-kernel", vmlinuz, "-initrd", initrd,
            "-append", "console=ttyS0 quiet loglevel=1 panic=-1"]
    for i, disk in enumerate(disks):
        argv += ["-drive", "if=none,format=raw,id=d%d,file=%s" % (i, disk.image)]
        if disk.bus == "ide":
            argv += ["-device", "ide-hd,drive=d%d" % i]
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



def make_disk(path, size, start=None, sectors=None, label="dos", ntfs=None):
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
    if ntfs is None:
        return path
    volume = path + ".ntfs" if start is not None else path
    if start is not None:
        with open(volume, "wb") as f:
            f.truncate(sectors * SECTOR)
    heads, spt, hidden = ntfs
    subprocess.run(["mkntfs", "-F", "-Q", "-q", "-H", str(heads), "-S", str(spt),
                    "-p", str(hidden), volume], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if start is not None:
        copy_sparse(volume, path, start * SECTOR)
        os.unlink(volume)
    return path


CHUNK = 1 << 20


def copy_sparse(source, target, offset):
    """Writes source's non-zero MiB blocks into target at offset."""
    with open(source, "rb") as src, open(target, "r+b") as dst:
        at = 0
        while True:
            block = src.read(CHUNK)
            if not block:
                return
            if block.count(0) != len(block):
                dst.seek(offset + at)
                dst.write(block)
            at += len(block)


def content_digest(path, mask=()):
    """A digest of the file's bytes that is the same for every file of the
    same length and contents, however its holes lie; reads only the data
    regions, so it serves a sparse image of terabytes. The byte ranges
    (offset, length) in mask count as zero."""
    digest = hashlib.sha256()
    size = os.path.getsize(path)
    digest.update(b"%d;" % size)
    with open(path, "rb") as f:
        fd = f.fileno()
        at = 0
        while at < size:
            try:
                data = os.lseek(fd, at, os.SEEK_DATA)
            except OSError:
                break
            hole = os.lseek(fd, data, os.SEEK_HOLE)
            chunk = data - data % CHUNK
            while chunk < hole:
                f.seek(chunk)
                block = bytearray(f.read(CHUNK))
                for offset, length in mask:
                    lo, hi = max(offset, chunk), min(offset + length, chunk + len(block))
                    if lo < hi:
                        block[lo - chunk:hi - chunk] = bytes(hi - lo)
                if block.count(0) != len(block):
                    digest.update(b"%d:" % chunk + bytes(block))
                chunk += CHUNK
            at = max(hole, chunk)
    return digest.hexdigest()


def extract(image, start, sectors, path):
    """Copies a partition's sectors out of image into the file at path."""
    with open(image, "rb") as src, open(path, "wb") as dst:
        src.seek(start * SECTOR)
        left = sectors * SECTOR
        while left:
            block = src.read(min(CHUNK, left))
            dst.write(block)
            left -= len(block)
    return path
