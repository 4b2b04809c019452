"""spacewipe in its three builds, run in tmpfs file systems of chosen sizes,
on ext4 in a loop device and on FAT32 in a qemu guest: the exact text on
standard error, the exit status, the fill files while they exist and after
they are gone, and on ext4 and FAT32 whether the free space of the
unmounted disk, marked before the run, still holds the mark. A fake
`clear` early on PATH prints "<clear>" on standard output, so a run's
standard output shows that the screen clearing ran and that the program
itself wrote nothing there. Errors that no file system here gives on
demand (EIO, EDQUOT) are injected by strace, which also shows which calls
a run makes on a planted name."""

import fcntl
import os
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import time

from harness import (Result, TestCase, environment, ext4_free_space, fat32_free_space, loop_device,
                     make_file_system, mounted, need, need_root, need_tools, program, read_all,
                     run, scratch_dir, still_marked, tmpfs, without_dev)
from qemu import guest

KiB = 1 << 10
MiB = 1 << 20
BLOCK = 32 * MiB  # bytes between two marks
FILL_FILE = 1 << 31  # bytes in a complete fill file
LINUX_BUILDS = ("spacewipe", "spacewipe32")
COMPLETED = "\n\nClearing completed\n"


def failed(reason):
    return "\n\nClearing failed: %s\n" % reason


def not_regular(number):
    return failed("TEST%d.TMP is not a regular file" % number)


def expected(marks, ending=COMPLETED, refused=False, reasons=None):
    """The standard-error text of a run whose fill files 100, 101, ...
    showed marks[0], marks[1], ... marks in their bars. A refused last name
    gets no deletion line; reasons maps the number of a file that could not
    be deleted to the reason."""
    text = ""
    for i, count in enumerate(marks):
        text += "\nTEST%d.TMP  2GB FILE 64 BLOCKS OF 32MB EACH\n[%s]\r[" % (100 + i, " " * 64)
        text += ">" * count
    text += "\n\nDONE\n"
    for number in range(99 + len(marks) - (1 if refused else 0), 99, -1):
        text += "\nDeleting File - TEST%d.TMP" % number
        if reasons and number in reasons:
            text += ": " + reasons[number]
    return (text + ending).encode()


def free_blocks(path):
    return os.statvfs(path).f_bfree


def all_zero(path):
    with open(path, "rb") as f:
        while True:
            data = f.read(16 * MiB)
            if not data:
                return True
            if data.count(0) != len(data):
                return False


def write_file(path, data, at=0):
    with open(path, "r+b" if os.path.exists(path) else "wb") as f:
        f.seek(at)
        f.write(data)


def tree(*directories):
    """What stands below the directories, to compare before and after a
    run: each name's type and mode, inode, device numbers, size, times and
    contents (a link's target text, a file's bytes), links not followed."""
    state = {}
    for top in directories:
        for at, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(at, name)
                st = os.lstat(path)
                content = (os.readlink(path) if stat.S_ISLNK(st.st_mode) else
                           read_all(path) if stat.S_ISREG(st.st_mode) else None)
                state[path] = (st.st_mode, st.st_ino, st.st_rdev, st.st_size,
                               st.st_mtime_ns, st.st_ctime_ns, content)
    return state


# What can be planted under a fill file's name, with a link's target in the
# directory elsewhere; each returns a descriptor that the test closes
# afterwards, or None.
def fifo(path, elsewhere):
    os.mkfifo(path)


def fifo_with_reader(path, elsewhere):
    os.mkfifo(path)
    return os.open(path, os.O_RDONLY | os.O_NONBLOCK)


def device(path, elsewhere):  # the numbers of /dev/null
    os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))


def socket_file(path, elsewhere):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(path)


def link(path, elsewhere):
    target = os.path.join(elsewhere, "target")
    write_file(target, b"keep")
    os.symlink(target, path)


def dangling_link(path, elsewhere):
    os.symlink(os.path.join(elsewhere, "target"), path)


def directory(path, elsewhere):
    os.mkdir(path)
    write_file(os.path.join(path, "keep"), b"keep")


def empty_directory(path, elsewhere):
    os.mkdir(path)


def descriptor_flags(pid, path):
    """The open flags of process pid's descriptor for path (from /proc), or
    None when it has none."""
    for fd in os.listdir("/proc/%d/fd" % pid):
        if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                return int(re.search(r"^flags:\s*(\d+)", f.read(), re.M).group(1), 8)
    return None


def traced(paths, calls, output="/dev/null"):
    """The strace command line that writes to output the calls (a trace=
    expression) made on one of paths. With seccomp-bpf (which needs -f) a
    program stops only at those calls, not at each of a fill file's
    writes."""
    argv = ["strace", "-f", "--seccomp-bpf", "-e", "quiet=attach,exit,path-resolution,personality",
            "-o", output]
    for path in paths:
        argv += ["-P", path]
    return argv + ["-e", "trace=" + calls]


def injected(paths, *faults, output="/dev/null"):
    """The strace command line that tampers with the calls made on one of
    paths as each fault, a strace inject= text, says:
    "write:error=EIO:when=3" fails the third write with EIO. No faults: no
    strace."""
    if not faults:
        return ()
    argv = traced(paths, ",".join(fault.split(":")[0] for fault in faults), output)
    for fault in faults:
        argv += ["-e", "inject=" + fault]
    return argv


def fill_paths(mnt, number=100):
    """The names under which strace sees fill file number: as the program
    gives it, and as the full path behind a descriptor."""
    name = "TEST%d.TMP" % number
    return [name, os.path.join(mnt, name)]


def marks_for(test, free):
    """The bar of a run whose only fill file can take free bytes. Sizes are
    chosen far from a multiple of 32 MiB, so that the few blocks a file
    system keeps for the file's own records cannot move the count."""
    test.assertTrue(4 * MiB < free % BLOCK < BLOCK - 4 * MiB,
                    "%d bytes free: too near a mark to count on" % free)
    return [free // BLOCK + 1]


class LinuxBuilds(TestCase):
    @classmethod
    def setUpClass(cls):
        bin_dir = cls.enterClassContext(scratch_dir())
        with open(os.path.join(bin_dir, "clear"), "w") as f:
            f.write("#!/bin/sh\nprintf '<clear>'\n")
        os.chmod(os.path.join(bin_dir, "clear"), 0o755)
        cls.env = {"PATH": bin_dir + os.pathsep + os.environ["PATH"]}

    def setUp(self):
        need_root(self)

    def wipe(self, build, cwd, args=(), via=(), **kw):
        """Runs build in cwd; via is a command line to run it under."""
        return run(list(via) + [program(build)] + list(args), cwd=cwd, env=self.env, **kw)

    def watched_wipe(self, build, cwd, number, **kw):
        """Runs build in cwd under strace; returns its result and the names
        of the calls it made on fill file number."""
        need_tools(self, "strace")
        with scratch_dir() as scratch:
            trace = os.path.join(scratch, "trace")
            via = traced(fill_paths(cwd, number), "%file", trace)
            result = self.wipe(build, cwd, via=via, **kw)
            with open(trace) as f:
                calls = re.findall(r"^\d+ +(\w+)\(", f.read(), re.M)
        return result, calls

    def check_run(self, result, marks, ending=COMPLETED, status=0, **shape):
        """The run ended with status and the text of expected(marks, ending,
        **shape), and wrote nothing but the screen clearing's output."""
        self.assertEqual(result.err, expected(marks, ending, **shape))
        self.assertEqual(result.out, b"<clear>")
        self.assertEqual(result.status, status)

    def check_clean_run(self, build, cwd, marks, ending=COMPLETED, status=0, **kw):
        """Runs build in cwd as check_run expects it to end; afterwards the
        directory holds what it held before and the free space is back."""
        before = (sorted(os.listdir(cwd)), free_blocks(cwd))
        self.check_run(self.wipe(build, cwd, **kw), marks, ending, status)
        self.assertEqual((sorted(os.listdir(cwd)), free_blocks(cwd)), before)

    def test_endings(self):
        # A full disk is the normal end; any other reason is a failure, and
        # the files are deleted all the same.
        def file_size_limit(limit):
            def set_up():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            return set_up

        # (tmpfs size, mount options, set-up in the child, marks, ending, status)
        cases = (("1M", "", None, [1], COMPLETED, 0),  # full in the first block
                 ("48M", "", None, [2], COMPLETED, 0),  # in the second block
                 ("1M", "nr_inodes=1", None, [1], COMPLETED, 0),  # no inode for the file
                 ("8M", "ro", None, [1], failed("Read-only file system"), 1),
                 ("8M", "", file_size_limit(MiB), [1], failed("File too large"), 1),
                 # Every byte of a complete file is handed to the stream, but
                 # the last buffer, written out before the sync, fails.
                 (FILL_FILE + 48 * MiB, "", file_size_limit(FILL_FILE - 1), [64],
                  failed("File too large"), 1))
        for build in LINUX_BUILDS:
            for size, options, set_up, marks, ending, status in cases:
                with self.subTest(build=build, size=size, options=options, ending=ending), \
                        tmpfs(size, options) as mnt:
                    self.check_clean_run(build, mnt, marks, ending, status, preexec_fn=set_up)

    def test_injected_errors(self):
        # A quota is as full a disk as any; an input/output error is a
        # failure, at the create as at a write (here the third, in the
        # first block), and so is any failure of the calls around them:
        # the look at the name, the file's type, taking back the
        # non-blocking open (the second fcntl), the sync and the close.
        # In an 8M file system TEST100.TMP is the last file, whose write
        # has failed for want of room already; in the larger one it is
        # complete, and a sync that finds no room goes on with TEST101.TMP.
        need_tools(self, "strace")
        eio = failed("Input/output error")
        # (tmpfs size, fault, marks, ending, status)
        cases = (("8M", "write:error=EIO:when=3", [1], eio, 1),
                 ("8M", "write:error=EDQUOT:when=3", [1], COMPLETED, 0),
                 ("8M", "openat:error=EIO:when=1", [1], eio, 1),
                 ("8M", "openat:error=EDQUOT:when=1", [1], COMPLETED, 0),
                 ("8M", "%fstat:error=EIO:when=1", [1], eio, 1),
                 ("8M", "%fstat:error=EIO:when=2", [1], eio, 1),
                 ("8M", "fcntl,fcntl64:error=EIO:when=2", [1], eio, 1),
                 ("8M", "fsync:error=EIO:when=1", [1], eio, 1),
                 ("8M", "fsync:error=EDQUOT:when=1", [1], COMPLETED, 0),
                 ("8M", "close:error=EIO:when=1", [1], eio, 1),
                 (FILL_FILE + 48 * MiB, "fsync:error=EIO:when=1", [64], eio, 1),
                 (FILL_FILE + 48 * MiB, "fsync:error=ENOSPC:when=1", [64, 2], COMPLETED, 0))
        for build in LINUX_BUILDS:
            for size, fault, marks, ending, status in cases:
                with self.subTest(build=build, size=size, fault=fault), tmpfs(size) as mnt:
                    self.check_clean_run(build, mnt, marks, ending, status,
                                         via=injected(fill_paths(mnt), fault))

    def test_without_dev_null(self):
        # Where /dev is empty, a run with every standard descriptor open
        # needs no /dev/null; one with a closed descriptor cannot cover it,
        # and nothing is begun.
        for build in LINUX_BUILDS:
            with self.subTest(build=build, closed=()), tmpfs("1M") as mnt:
                self.check_clean_run(build, mnt, [1], via=without_dev())
            with self.subTest(build=build, closed=(0,)), tmpfs("1M") as mnt:
                result = self.wipe(build, mnt, via=without_dev([0]))
                self.assertEqual(result, (1, b"", b"Clearing failed: /dev/null: No such file or directory\n"))
                self.assertEqual(os.listdir(mnt), [])

    def test_arguments_change_nothing(self):
        for build in LINUX_BUILDS:
            with self.subTest(build=build), tmpfs("1M") as mnt:
                plain = self.wipe(build, mnt)
                for args in (["-w"], ["--help"], ["TEST100.TMP", "x y", ""]):
                    self.assertEqual(self.wipe(build, mnt, args), plain)

    def test_closed_standard_streams(self):
        # No fill file may take the number of a closed standard stream: on
        # descriptor 2 it would receive the captions and marks. TEST100.TMP
        # has a second name that outlives the run and shows what went in.
        for build in LINUX_BUILDS:
            for closed in ((2,), (0, 2), (1, 2), (0, 1, 2)):
                with self.subTest(build=build, closed=closed), tmpfs("1M") as mnt:
                    old = os.path.join(mnt, "old")
                    write_file(old, b"")
                    os.link(old, os.path.join(mnt, "TEST100.TMP"))
                    result = self.wipe(build, mnt,
                                       preexec_fn=lambda: [os.close(fd) for fd in closed])
                    self.assertEqual(result, (0, b"" if 1 in closed else b"<clear>", b""))
                    self.assertEqual(os.listdir(mnt), ["old"])
                    self.assertGreater(os.path.getsize(old), 0)
                    self.assertTrue(all_zero(old))

    def test_disk_file_system(self):
        # ext4 on a loop device, a fresh image for each build, its free
        # blocks marked. Without blocks reserved for root (-m 0), what
        # statvfs calls available is what the run can take. mke2fs is kept
        # from punching the image (nodiscard) and writes the inode tables
        # itself, so that no kernel thread writes them during the run; it
        # clears the last 64 KiB of the device, free blocks among them.
        need_tools(self, "mkfs.ext4", "dumpe2fs")
        mkfs = ["mkfs.ext4", "-q", "-m", "0", "-b", "4096",
                "-E", "nodiscard,lazy_itable_init=0"]
        for build in LINUX_BUILDS:
            with self.subTest(build=build), scratch_dir() as scratch:
                image = make_file_system(os.path.join(scratch, "ext4.img"), mkfs, 100 * MiB,
                                         marked=True)
                space = ext4_free_space(image)
                self.assertEqual(still_marked(image, space), space.units - 64 * KiB // space.unit)
                with loop_device(image) as dev, mounted(dev) as mnt:
                    st = os.statvfs(mnt)
                    marks = marks_for(self, st.f_bavail * st.f_frsize)
                    # ext4 keeps these blocks (2% of them here) from every
                    # writer, so they keep the mark.
                    with open("/sys/fs/ext4/%s/reserved_clusters" % os.path.basename(dev)) as f:
                        reserved = int(f.read())
                    self.check_clean_run(build, mnt, marks)
                # Unmounted, whatever the run did not put on the disk is
                # lost. As the disk nears full, ext4 writes the fill file
                # back by itself, but the blocks filled last are still in
                # the page cache when a run that syncs nothing deletes the
                # file: about 1.5 MiB of them here. A run that syncs its
                # files leaves the reserve alone.
                space = ext4_free_space(image)
                left = still_marked(image, space)
                self.assertLessEqual(left, reserved + 512 * KiB // space.unit,
                                     "%s still hold the mark, %d reserved"
                                     % (space.share(left), reserved))

    def test_existing_files(self):
        # A sparse TEST100.TMP longer than the disk can hold, and a second
        # name for it that outlives the run and shows what became of it.
        for build in LINUX_BUILDS:
            with self.subTest(build=build), tmpfs("8M") as mnt:
                old = os.path.join(mnt, "old")
                write_file(old, b"\xff" * 4096)
                write_file(old, b"\xff", at=100 * MiB)
                os.link(old, os.path.join(mnt, "TEST100.TMP"))
                write_file(os.path.join(mnt, "TEST105.TMP"), b"keep")
                self.check_run(self.wipe(build, mnt), [1])
                self.assertEqual(sorted(os.listdir(mnt)), ["TEST105.TMP", "old"])
                with open(os.path.join(mnt, "TEST105.TMP"), "rb") as f:
                    self.assertEqual(f.read(), b"keep")
                self.assertTrue(0 < os.path.getsize(old) <= 8 * MiB)
                self.assertTrue(all_zero(old))

    def assert_not_opened(self, calls):
        """The name was looked at (the trace is not empty), never opened."""
        self.assertTrue(calls, "no call on the name traced")
        self.assertEqual([c for c in calls if "open" in c or c == "creat"], [])

    def test_not_a_regular_file(self):
        # Anything but a regular file under a fill file's name ends the
        # filling at once, and is never opened: a FIFO would hold the run
        # for a reader, one with a reader or a device would take the zeros,
        # opening a device runs its driver, and a link leads elsewhere. It
        # was never the run's own: it gets no deletion line and stays as it
        # was, and so does a link's target. The fill files before it are
        # deleted.
        loop = failed("Too many levels of symbolic links")
        is_dir = failed("Is a directory")
        # (what is planted, under which number, tmpfs size, marks, ending)
        cases = ((fifo, 100, "1M", [1], not_regular(100)),
                 (fifo_with_reader, 100, "1M", [1], not_regular(100)),
                 (device, 100, "1M", [1], not_regular(100)),
                 (socket_file, 100, "1M", [1], not_regular(100)),
                 (link, 100, "1M", [1], loop),
                 (dangling_link, 100, "1M", [1], loop),
                 (directory, 100, "1M", [1], is_dir),
                 (empty_directory, 100, "1M", [1], is_dir),
                 (fifo, 101, FILL_FILE + 48 * MiB, [64, 1], not_regular(101)))
        for build in LINUX_BUILDS:
            for plant, number, size, marks, ending in cases:
                with self.subTest(build=build, plant=plant.__name__, number=number), \
                        tmpfs(size) as mnt:
                    reader = plant(os.path.join(mnt, "TEST%d.TMP" % number), mnt)
                    try:
                        before = (tree(mnt), free_blocks(mnt))
                        result, calls = self.watched_wipe(build, mnt, number, timeout=60)
                        self.check_run(result, marks, ending, 1, refused=True)
                        self.assert_not_opened(calls)
                        self.assertEqual((tree(mnt), free_blocks(mnt)), before)
                        if reader is not None:
                            self.assertEqual(os.read(reader, 1), b"")
                    finally:
                        if reader is not None:
                            os.close(reader)

    def test_name_swapped_after_its_look(self):
        # The name held nothing when looked at (strace says so) and holds a
        # FIFO, a device node or a link to a file outside the file system
        # when opened: the open does not wait for a reader or follow the
        # link, and the type check refuses what it opened. What stands there
        # stays, and the link's target is not touched.
        need_tools(self, "strace")
        cases = ((fifo, not_regular(100)), (device, not_regular(100)),
                 (link, failed("Too many levels of symbolic links")))
        for build in LINUX_BUILDS:
            for plant, ending in cases:
                with self.subTest(build=build, plant=plant.__name__), tmpfs("1M") as mnt, \
                        scratch_dir() as elsewhere:
                    plant(os.path.join(mnt, "TEST100.TMP"), elsewhere)
                    before = tree(mnt, elsewhere)
                    result = self.wipe(build, mnt, timeout=60,
                                       via=injected(fill_paths(mnt), "%fstat:error=ENOENT:when=1"))
                    self.check_run(result, [1], ending, 1, refused=True)
                    self.assertEqual(tree(mnt, elsewhere), before)

    def test_lease_on_a_fill_file(self):
        # A file server holds a read lease on TEST100.TMP. Told that the
        # lease is being broken, it lets the lease go: the open waits for
        # that, and the run goes on as on any existing file. Or it first
        # renames a FIFO over the name, while the failed open is held back
        # by strace until it has done so: the next try refuses the FIFO at
        # once, and the FIFO stays.
        def let_go(path, fd):
            fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)

        def fifo_over(path, fd):
            os.mkfifo(path + ".new")
            os.rename(path + ".new", path)
            let_go(path, fd)

        # (what the holder does at the break, strace's part, ending, status,
        # refused)
        cases = ((let_go, (), COMPLETED, 0, False),
                 (fifo_over, ("openat:delay_exit=500000:when=1",), not_regular(100), 1, True))
        for build in LINUX_BUILDS:
            for at_break, faults, ending, status, refused in cases:
                with self.subTest(build=build, at_break=at_break.__name__), tmpfs("1M") as mnt:
                    if faults:
                        need_tools(self, "strace")
                    path = os.path.join(mnt, "TEST100.TMP")
                    write_file(path, b"old")
                    fd = os.open(path, os.O_RDONLY)
                    broken = []

                    def on_break(signum, frame):
                        broken.append(signum)
                        at_break(path, fd)

                    handler = signal.signal(signal.SIGIO, on_break)
                    try:
                        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
                        result = self.wipe(build, mnt, via=injected(fill_paths(mnt), *faults),
                                           timeout=30)
                    finally:
                        signal.signal(signal.SIGIO, handler)
                        os.close(fd)
                    self.check_run(result, [1], ending, status, refused=refused)
                    self.assertEqual(broken, [signal.SIGIO])
                    self.assertEqual(os.listdir(mnt), ["TEST100.TMP"] if refused else [])
                    if refused:
                        self.assertTrue(stat.S_ISFIFO(os.lstat(path).st_mode))

    def test_deletion_fails(self):
        # A fill file that stays keeps the disk full: its deletion line
        # gives the reason, the other fill files are deleted all the same,
        # and the run fails with the first file that could not be deleted,
        # unless the filling had failed already. An append-only directory
        # refuses every deletion; strace fails the others.
        def append_only(mnt):
            subprocess.run(["chattr", "+a", mnt], check=True)

        eperm, erofs = "Operation not permitted", "Read-only file system"
        # (tmpfs size, set-up, numbers strace looks at, faults, marks,
        # numbers that stay with the reason, ending)
        cases = (("8M", append_only, (), (), [1], {100: eperm},
                  failed("TEST100.TMP: " + eperm)),
                 ("8M", None, (100,), ("unlink:error=EROFS",), [1], {100: erofs},
                  failed("TEST100.TMP: " + erofs)),
                 ("8M", None, (100,), ("write:error=EIO:when=3", "unlink:error=EPERM"), [1],
                  {100: eperm}, failed("Input/output error")),
                 (FILL_FILE + 48 * MiB, None, (101,), ("unlink:error=EROFS",), [64, 2],
                  {101: erofs}, failed("TEST101.TMP: " + erofs)),
                 (FILL_FILE + 48 * MiB, None, (100, 101), ("unlink:error=EROFS",), [64, 2],
                  {100: erofs, 101: erofs}, failed("TEST101.TMP: " + erofs)))
        for build in LINUX_BUILDS:
            for size, set_up, numbers, faults, marks, reasons, ending in cases:
                with self.subTest(build=build, size=size, set_up=set_up, numbers=numbers,
                                  faults=faults), tmpfs(size) as mnt:
                    if set_up:
                        need_tools(self, "chattr")
                        set_up(mnt)
                    paths = [p for n in numbers for p in fill_paths(mnt, n)]
                    try:
                        result = self.wipe(build, mnt, via=injected(paths, *faults))
                    finally:
                        if set_up:
                            subprocess.run(["chattr", "-a", mnt], check=True)
                    self.check_run(result, marks, ending, 1, reasons=reasons)
                    self.assertEqual(sorted(os.listdir(mnt)),
                                     ["TEST%d.TMP" % n for n in sorted(reasons)])

    def test_directory_in_place_at_deletion(self):
        # The run is stopped once TEST100.TMP is synced, and an empty
        # directory takes the file's name: the deletion fails on it, and it
        # stays.
        need_tools(self, "strace")
        for build in LINUX_BUILDS:
            with self.subTest(build=build), tmpfs("8M") as mnt, scratch_dir() as scratch:
                path = os.path.join(mnt, "TEST100.TMP")
                trace = os.path.join(scratch, "trace")
                write_file(trace, b"")
                # The fill files are all that the run syncs. strace delivers
                # a signal at the end of the call, and sees no end of a call
                # with seccomp-bpf or with -P.
                argv = ["strace", "-f", "-o", trace, "-e", "trace=fsync",
                        "-e", "inject=fsync:signal=SIGSTOP:when=1"]
                with subprocess.Popen(argv + [program(build)], cwd=mnt, env=environment(self.env),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      process_group=0) as p:
                    try:
                        deadline = time.monotonic() + 60
                        while "stopped by SIGSTOP" not in read_all(trace).decode():
                            self.assertIsNone(p.poll(), "the run ended before its sync")
                            self.assertLess(time.monotonic(), deadline, "no stop at the sync")
                            time.sleep(0.01)
                        os.unlink(path)
                        os.mkdir(path)
                        os.killpg(p.pid, signal.SIGCONT)
                        out, err = p.communicate(timeout=60)
                    finally:
                        if p.poll() is None:
                            os.killpg(p.pid, signal.SIGKILL)
                self.check_run(Result(p.returncode, out, err), [1],
                               failed("TEST100.TMP: Is a directory"), 1,
                               reasons={100: "Is a directory"})
                self.assertEqual(os.listdir(mnt), ["TEST100.TMP"])
                self.assertTrue(os.path.isdir(path))

    def test_complete_fill_file(self):
        # The run is stopped once TEST100.TMP holds data, to look at its
        # descriptor, and again as soon as TEST101.TMP exists, to look at
        # TEST100.TMP; TEST101.TMP then fills the last 48 MiB. Each file is
        # synced whole: the size of each file as the sync finds it is
        # logged (in the dynamically linked build, which the interposer
        # reaches).
        for build in LINUX_BUILDS:
            with self.subTest(build=build), tmpfs(FILL_FILE + 48 * MiB) as mnt, \
                    scratch_dir() as scratch:
                first = os.path.join(mnt, "TEST100.TMP")
                second = os.path.join(mnt, "TEST101.TMP")
                err_path = os.path.join(scratch, "err")
                sync_log = os.path.join(scratch, "fsync")
                with open(err_path, "wb") as err:
                    p = subprocess.Popen([program(build)], cwd=mnt,
                                         env=environment(dict(self.env, FSYNCLOG=sync_log),
                                                         preload=["fsynclog"]),
                                         stdout=subprocess.DEVNULL, stderr=err)

                def stop_when(ready):
                    deadline = time.monotonic() + 600
                    while not ready() and p.poll() is None and time.monotonic() < deadline:
                        time.sleep(0.01)
                    p.send_signal(signal.SIGSTOP)

                try:
                    # Opened without waiting, the file is written blocking.
                    stop_when(lambda: os.path.exists(first) and os.path.getsize(first) > 0)
                    flags = descriptor_flags(p.pid, first)
                    self.assertIsNotNone(flags, "TEST100.TMP is not open")
                    self.assertEqual(flags & os.O_NONBLOCK, 0)
                    p.send_signal(signal.SIGCONT)
                    stop_when(lambda: os.path.exists(second))
                    self.assertTrue(os.path.exists(second), "TEST101.TMP never began")
                    self.assertEqual(os.path.getsize(first), FILL_FILE)
                    self.assertTrue(all_zero(first))
                    p.send_signal(signal.SIGCONT)
                    self.assertEqual(p.wait(timeout=600), 0)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                with open(err_path, "rb") as f:
                    self.assertEqual(f.read(), expected([64, 2]))
                self.assertEqual(os.listdir(mnt), [])
                if build == "spacewipe":
                    with open(sync_log) as f:
                        self.assertEqual(f.read(), "%d\n%d\n" % (FILL_FILE, 48 * MiB))


class Fat32UnderQemu(TestCase):
    """Both Linux builds on FAT32, the kind of disk a Windows user clears.
    The kernel here has no FAT driver: a guest under qemu, booted from
    /boot with the driver among its modules, mounts images made by
    mkfs.vfat as its virtio disks and runs each build in one of its own.
    Every free cluster holds MARK before the run and must hold it no longer
    once the guest has unmounted the disk."""

    MODULES = ["fat", "vfat", "nls_cp437", "nls_ascii", "nls_utf8"]
    # 100,791 free clusters of 512 bytes: 49.2 MiB. The guest's kernel
    # starts writing dirty pages back once they take a tenth of its free
    # memory, and makes a writer wait at a fifth: with 1 GiB, a whole
    # disk's zeros can stay in the page cache, where a deletion drops them
    # unless the run has put them on the disk itself.
    DISK_SIZE = 50 * MiB
    MEMORY = 1024
    DISKS = ("vda", "vdb")  # one for each of LINUX_BUILDS

    @classmethod
    def script(cls):
        """Mounts each build's disk, runs the build in it with the free
        blocks and their size before and after and the names left, and
        unmounts the disk again."""
        free = "stat -f -c '%a %S' ."
        return "mkdir /mnt\n" + "".join(
            "wait_for /dev/{1}\n"
            "if mount -t vfat /dev/{1} /mnt; then\ncd /mnt\n"
            "step {0}-free {2}\nstep {0} {0}\nstep {0}-left ls -A\n"
            "step {0}-free-after {2}\n"
            "cd /\numount /mnt || echo '@@ umount-failed {1}'\n"
            "else\necho '@@ mount-failed {1}'\nfi\n".format(build, disk, free)
            for build, disk in zip(LINUX_BUILDS, cls.DISKS))

    def test_fill_and_clear(self):
        need_tools(self, "qemu-system-x86_64", "timeout", "busybox", "cpio", "modprobe",
                   "ldd", "mkfs.vfat", "fsck.vfat")
        need(self, guest.is_static(shutil.which("busybox")),
             "needs a statically linked busybox (busybox-static)")
        kernel = guest.kernel()
        need(self, kernel is not None,
             "needs a readable /boot/vmlinuz-* with its disk driver modules")
        with scratch_dir() as workdir:
            images = {}
            for build in LINUX_BUILDS:
                images[build] = make_file_system(os.path.join(workdir, build + ".img"),
                                                 ["mkfs.vfat", "-F", "32"], self.DISK_SIZE,
                                                 marked=True)
                # mkfs.vfat writes its boot sectors, FATs and root directory alone.
                space = fat32_free_space(images[build])
                self.assertEqual(still_marked(images[build], space), space.units)
            need(self, guest.module_paths(kernel[1], self.MODULES) is not None,
                 "needs the kernel's FAT driver as modules")
            initramfs = guest.build_initramfs(
                workdir, kernel[1], shutil.which("busybox"),
                {build: program(build) for build in LINUX_BUILDS},
                guest.DRIVERS + self.MODULES)
            steps = guest.boot(kernel[0], initramfs, self.script(),
                               [guest.Disk(images[build], "virtio", None)
                                for build in LINUX_BUILDS],
                               workdir, "fat32", memory=self.MEMORY)
            # What the guest's clear (busybox's) writes on standard output.
            clear = run(["busybox", "clear"], env={"TERM": "dumb"}).out
            for build in LINUX_BUILDS:
                with self.subTest(build=build):
                    free = steps[build + "-free"]
                    blocks, size = map(int, free.out.split())
                    self.assertEqual(steps[build],
                                     guest.Step(0, clear, expected(marks_for(self, blocks * size))))
                    self.assertEqual(steps[build + "-left"], guest.Step(0, b"", b""))
                    self.assertEqual(steps[build + "-free-after"], free)
                    # The volume as the guest left it: sound, with no
                    # cluster lost, and its free clusters cleared.
                    self.assertEqual(run(["fsck.vfat", "-n", images[build]]).status, 0)
                    space = fat32_free_space(images[build])
                    left = still_marked(images[build], space)
                    self.assertEqual(left, 0, space.share(left) + " still hold the mark")


class WindowsBuild(TestCase):
    """spacewipe-win.exe under Wine, in a Wine prefix of its own."""

    @classmethod
    def setUpClass(cls):
        cls.exe = program("spacewipe-win.exe")
        cls.objdump_tool = "i686-w64-mingw32-objdump"
        prefix = cls.enterClassContext(scratch_dir())
        cls.env = {"WINEPREFIX": prefix, "WINEARCH": "win32", "WINEDEBUG": "-all",
                   "WINEDLLOVERRIDES": "mscoree,mshtml="}
        cls.booted = False

    @classmethod
    def tearDownClass(cls):
        if cls.booted:
            run(["wineserver", "-k"], env=cls.env)

    def boot(self):
        """Readies the prefix once, so that no run's output holds Wine's own."""
        need_tools(self, "wine", "wineboot", "wineserver")
        if not type(self).booted:
            type(self).booted = True
            self.assertEqual(run(["wineboot", "-i"], env=self.env, timeout=600).status, 0)

    def test_fill_and_clear(self):
        need_root(self)
        self.boot()
        # Windows knows no read-only file system error: the create is
        # refused. A TEST100.TMP that is there already, read-only, is
        # filled but cannot be deleted, and keeps the disk full.
        def read_only_file(mnt):
            path = os.path.join(mnt, "TEST100.TMP")
            write_file(path, b"old")
            os.chmod(path, 0o444)

        denied = "Permission denied"
        # (tmpfs size, mount options, set-up, marks, numbers that stay with
        # the reason, ending, status)
        cases = (("1M", "", None, [1], {}, COMPLETED, 0),
                 ("48M", "", None, [2], {}, COMPLETED, 0),
                 ("1M", "ro", None, [1], {}, failed(denied), 1),
                 ("8M", "", read_only_file, [1], {100: denied},
                  failed("TEST100.TMP: " + denied), 1))
        for size, options, set_up, marks, reasons, ending, status in cases:
            with self.subTest(size=size, options=options, set_up=set_up), \
                    tmpfs(size, options) as mnt:
                if set_up:
                    set_up(mnt)
                before = free_blocks(mnt)
                result = run(["wine", self.exe], env=self.env, cwd=mnt, timeout=600)
                # Standard error is a text stream: each "\n" reaches the file
                # as "\r\n", the "\r" before each bar stays alone.
                self.assertEqual(result.err, expected(marks, ending, reasons=reasons)
                                 .replace(b"\n", b"\r\n"))
                self.assertEqual(result.status, status)
                self.assertEqual(os.listdir(mnt), ["TEST%d.TMP" % n for n in reasons])
                if not reasons:
                    self.assertEqual(free_blocks(mnt), before)

    def objdump(self):
        need_tools(self, self.objdump_tool)
        return run([self.objdump_tool, "-p", self.exe]).out.decode()

    def test_manifest_as_invoker(self):
        # Resource type 24 (RT_MANIFEST), id 1, holding the manifest text.
        self.assertTrue(re.search(r"Entry: ID: 0x000018,.*\n.*Name Table.*\n.*Entry: ID: 0x000001,",
                                  self.objdump()), "no RT_MANIFEST resource 1")
        with open(self.exe, "rb") as f:
            self.assertIn(b'<requestedExecutionLevel level="asInvoker"', f.read())

    def test_imports_only_system_dlls(self):
        dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", self.objdump())}
        self.assertIn("msvcrt.dll", dlls)
        self.assertLessEqual(dlls, {"kernel32.dll", "msvcrt.dll"})
