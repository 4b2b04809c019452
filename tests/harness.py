"""Helpers shared by the test suites: the process runner, the skip rule,
scratch directories, tmpfs mounts, a mount namespace without /dev, loop
devices, file system images (marked ones among them, with readers of their
free space), the boot-sector image builder and a digest of sparse images.
Every suite runs the built programs as a user would."""

import contextlib
import hashlib
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import unittest
from collections import namedtuple

BUILD_DIR = os.path.abspath(os.environ.get("BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "build"))
IN_CI = os.environ.get("CI") == "true"


def program(name):
    """Path of a built program under build/bin."""
    return os.path.join(BUILD_DIR, "bin", name)


def library(name):
    """Path of a test-only preload library built from tests/interpose/NAME.c."""
    return os.path.join(BUILD_DIR, "lib", "lib%s.so" % name)


Result = namedtuple("Result", "status out err")


def environment(env=None, preload=None):
    """The current environment with env's entries added and LD_PRELOAD set
    to the named libraries from tests/interpose."""
    full = dict(os.environ)
    full.update(env or {})
    if preload:
        full["LD_PRELOAD"] = " ".join(library(n) for n in preload)
    return full


def run(argv, stdin=b"", env=None, preload=None, cwd=None, timeout=120,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw):
    """Runs argv to its end; returns its exit status (negative: the signal
    that ended it) and the exact bytes of standard output and error
    (stderr=subprocess.STDOUT: both in out, in the order written).
    stdin is the bytes to feed, or a file or descriptor to hand over; env
    and preload as for environment(). The run has a process group of its
    own: at the timeout the whole group is killed, so that nothing it
    started (a program under strace, say) outlives the test, and
    subprocess.TimeoutExpired is raised."""
    feed = isinstance(stdin, bytes)
    with subprocess.Popen(argv, stdin=subprocess.PIPE if feed else stdin, stdout=stdout,
                          stderr=stderr, env=environment(env, preload), cwd=cwd,
                          process_group=0, **kw) as p:
        try:
            out, err = p.communicate(stdin if feed else None, timeout=timeout)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            raise
    return Result(p.returncode, out, err)


def need(test, condition, why):
    """Skips test unless condition holds; under CI=true a skip is a failure,
    since CI runs as root and installs everything the suites need."""
    if condition:
        return
    if IN_CI:
        test.fail("cannot run under CI: " + why)
    test.skipTest(why)


def need_root(test):
    need(test, os.geteuid() == 0, "needs root (mounts, loop devices)")


def need_tools(test, *tools):
    missing = [t for t in tools if shutil.which(t) is None]
    need(test, not missing, "needs " + ", ".join(missing) + " (see .ci/setup)")


@contextlib.contextmanager
def scratch_dir():
    path = tempfile.mkdtemp(prefix="diskutils-test-")
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


@contextlib.contextmanager
def tmpfs(size, options=""):
    """A fresh tmpfs of size (bytes or a suffixed text) mounted on a scratch
    directory; unmounted again at the end."""
    with scratch_dir() as path:
        opts = "size=%s" % size + ("," + options if options else "")
        subprocess.run(["mount", "-t", "tmpfs", "-o", opts, "tmpfs", path],
                       check=True)
        try:
            yield path
        finally:
            subprocess.run(["umount", "-l", path], check=False)


def remount_read_only(path):
    """Makes the file system mounted on path read-only."""
    subprocess.run(["mount", "-o", "remount,ro", path], check=True)


@contextlib.contextmanager
def loop_device(image, read_only=False):
    """Attaches image to a free loop device and yields the device path."""
    argv = ["losetup", "--find", "--show"] + (["-r"] if read_only else []) + [image]
    dev = subprocess.run(argv, check=True, stdout=subprocess.PIPE,
                         text=True).stdout.strip()
    try:
        yield dev
    finally:
        subprocess.run(["losetup", "-d", dev], check=False)


def without_dev(closed=()):
    """The command line to put before a program's so that it runs, as
    root, in a mount namespace of its own whose /dev is an empty tmpfs, as
    in a rescue system that has no /dev/null; with the descriptors in
    closed closed. The program does not start when the mount fails."""
    close = "".join(" %d<&-" % fd for fd in closed)
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount -t tmpfs tmpfs /dev && exec "$@"' + close, "sh"]


CHUNK = 1 << 20

# The byte that a marked image holds wherever its file system has put
# nothing; a wipe of the free space must leave none of it there.
MARK = 0xAA
MARK_CHUNK = bytes([MARK]) * CHUNK


def make_file_system(path, mkfs, size, marked=False):
    """Writes an image of size bytes at path and makes a file system in it
    with the mkfs command line (argv; the path is added at its end). The
    image is sparse, or when marked holds MARK in every byte, written out,
    so that whatever mkfs does not write over still holds it (see
    still_marked). Returns the path."""
    with open(path, "wb") as f:
        if marked:
            for at in range(0, size, CHUNK):
                f.write(MARK_CHUNK[:min(CHUNK, size - at)])
        else:
            f.truncate(size)
    subprocess.run(mkfs + [path], check=True, stdout=subprocess.DEVNULL)
    return path


@contextlib.contextmanager
def mounted(device):
    """Mounts device on a fresh scratch directory and yields its path;
    unmounted again at the end (lazily when it is still busy). A failed
    mount raises, so that nothing runs in the empty directory instead."""
    with scratch_dir() as path:
        subprocess.run(["mount", device, path], check=True)
        try:
            yield path
        finally:
            if subprocess.run(["umount", path]).returncode != 0:
                subprocess.run(["umount", "-l", path], check=False)


class FreeSpace(namedtuple("FreeSpace", "unit extents")):
    """The free space of a file system image as its own records give it, in
    units of allocation (clusters, blocks) of unit bytes: byte ranges
    (offset, length) of whole units, in order."""

    @property
    def units(self):
        return sum(length for _, length in self.extents) // self.unit

    def share(self, count):
        """count units as a text for a failure message."""
        return "%d of %d free units of %d bytes (%.1f MiB)" % (
            count, self.units, self.unit, count * self.unit / (1 << 20))


def fat32_free_space(image):
    """The clusters that the first FAT of the FAT32 volume at the start of
    image marks free (entry 0, the upper four bits aside)."""
    with open(image, "rb") as f:
        boot = f.read(512)
        bytes_per_sector, = struct.unpack_from("<H", boot, 11)
        sectors_per_cluster = boot[13]
        reserved, = struct.unpack_from("<H", boot, 14)
        fats = boot[16]
        total, = struct.unpack_from("<I", boot, 32)
        fat_sectors, = struct.unpack_from("<I", boot, 36)
        assert boot[510:512] == b"\x55\xaa" and fat_sectors > 0, "no FAT32 boot sector"
        data_start = reserved + fats * fat_sectors
        clusters = (total - data_start) // sectors_per_cluster
        f.seek(reserved * bytes_per_sector)
        fat = f.read(4 * (clusters + 2))
    unit = bytes_per_sector * sectors_per_cluster
    extents = []
    for cluster, entry in enumerate(struct.unpack("<%dI" % (clusters + 2), fat)):
        if cluster < 2 or entry & 0x0FFFFFFF:
            continue
        at = data_start * bytes_per_sector + (cluster - 2) * unit
        if extents and sum(extents[-1]) == at:
            extents[-1] = (extents[-1][0], extents[-1][1] + unit)
        else:
            extents.append((at, unit))
    return FreeSpace(unit, extents)


def ext4_free_space(image):
    """The blocks that the bitmaps of the ext2/3/4 file system in image
    mark free, as dumpe2fs lists them for each block group."""
    text = subprocess.run(["dumpe2fs", image], check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout
    unit = int(re.search(r"^Block size:\s+(\d+)$", text, re.M).group(1))
    extents = []
    # "  Free blocks: 1234-5678, 9000" in each group; the superblock's own
    # "Free blocks:" line, a count, is not indented.
    for ranges in re.findall(r"^[ \t]+Free blocks: (.*)$", text, re.M):
        for first, _, last in re.findall(r"(\d+)(-(\d+))?", ranges):
            last = last or first
            extents.append((int(first) * unit, (int(last) - int(first) + 1) * unit))
    return FreeSpace(unit, extents)


def still_marked(image, space):
    """How many units of space (a FreeSpace of image) hold nothing but
    MARK."""
    count = 0
    pattern = MARK_CHUNK[:space.unit]
    whole = CHUNK - CHUNK % space.unit
    with open(image, "rb") as f:
        for offset, length in space.extents:
            f.seek(offset)
            while length > 0:
                data = f.read(min(whole, length))
                length -= len(data)
                if data == MARK_CHUNK[:len(data)]:
                    count += len(data) // space.unit
                elif MARK in data:
                    count += sum(data[at:at + space.unit] == pattern
                                 for at in range(0, len(data), space.unit))
    return count


# The geometry block of an NTFS boot sector: sectors per track, heads and
# hidden sectors, little-endian, at byte 24 of the primary and the backup copy.
# The helpers below take and return a block as a row (heads, sectors per
# track, start), the order in which bpbfix's report prints it.
GEOMETRY = struct.Struct("<HHI")


def pack_geometry(row):
    """The 8 bytes on disk of the row (heads, sectors per track, start)."""
    heads, spt, start = row
    return GEOMETRY.pack(spt, heads, start)


def write_boot_sector(path, heads, spt, start, bytes_per_sector=512,
                      total_sectors=2047, signature=b"NTFS", size=None,
                      backup=None):
    """Writes a sparse image holding an NTFS boot sector at byte 0 with the
    given fields, and its backup copy's geometry block at total_sectors x
    bytes_per_sector (backup=(heads, spt, start), default the same; False
    for none). size defaults to one sector past the backup. Every other
    byte is 0, except a marker pattern in both boot sectors so that a stray
    write shows. Returns the image path."""
    backup_at = bytes_per_sector * total_sectors
    if size is None:
        size = backup_at + max(bytes_per_sector, 32)
    boot = bytearray(b"\xeb\x52\x90") + bytearray(509)
    boot[3:7] = signature.ljust(4, b"\0")[:4]
    boot[11:13] = struct.pack("<H", bytes_per_sector)
    boot[40:48] = struct.pack("<Q", total_sectors)
    for i in range(48, 510):
        boot[i] = i & 0xFF
    boot[510:512] = b"\x55\xaa"
    with open(path, "wb") as f:
        f.truncate(size)
        f.write(bytes(boot[:size]))
        f.seek(24)
        f.write(pack_geometry((heads, spt, start))[:max(0, size - 24)])
        if backup is not False and backup_at + 32 <= size:
            f.seek(backup_at)
            f.write(bytes(boot))
            f.seek(backup_at + 24)
            f.write(pack_geometry(backup or (heads, spt, start)))
    return path


def read_geometry(path, offset):
    """The row (heads, spt, start) of the boot sector at offset."""
    with open(path, "rb") as f:
        f.seek(offset + 24)
        spt, heads, start = GEOMETRY.unpack(f.read(8))
    return heads, spt, start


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


def read_all(path):
    with open(path, "rb") as f:
        return f.read()


class TestCase(unittest.TestCase):
    maxDiff = None
