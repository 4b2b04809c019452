"""spacewipe in its three builds, run in tmpfs file systems of chosen sizes:
the exact text on standard error, the exit status, and the fill files while
they exist and after they are gone. A fake `clear` early on PATH prints
"<clear>" on standard output, so a run's standard output shows that the
screen clearing ran and that the program itself wrote nothing there."""

import os
import re
import resource
import signal
import subprocess
import time

from harness import (TestCase, environment, need_root, need_tools, program,
                     run, scratch_dir, tmpfs)

MiB = 1 << 20
FILL_FILE = 1 << 31  # bytes in a complete fill file
LINUX_BUILDS = ("spacewipe", "spacewipe32")
COMPLETED = "\n\nClearing completed\n"


def failed(reason):
    return "\n\nClearing failed: %s\n" % reason


def expected(marks, ending=COMPLETED):
    """The standard-error text of a run whose fill files 100, 101, ...
    showed marks[0], marks[1], ... marks in their bars."""
    text = ""
    for i, count in enumerate(marks):
        text += "\nTEST%d.TMP  2GB FILE 64 BLOCKS OF 32MB EACH\n[%s]\r[" % (100 + i, " " * 64)
        text += ">" * count
    text += "\n\nDONE\n"
    for number in range(99 + len(marks), 99, -1):
        text += "\nDeleting File - TEST%d.TMP" % number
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

    def wipe(self, build, cwd, args=(), **kw):
        return run([program(build)] + list(args), cwd=cwd, env=self.env, **kw)

    def check_run(self, result, marks, ending=COMPLETED, status=0):
        self.assertEqual(result.err, expected(marks, ending))
        self.assertEqual(result.out, b"<clear>")
        self.assertEqual(result.status, status)

    def test_normal_end_leaves_nothing(self):
        # The write fails in the first block, in the second block, or the
        # first file cannot even be created for want of an inode.
        cases = (("1M", "", [1]), ("48M", "", [2]), ("1M", "nr_inodes=1", [1]))
        for build in LINUX_BUILDS:
            for size, options, marks in cases:
                with self.subTest(build=build, size=size, options=options), \
                        tmpfs(size, options) as mnt:
                    before = free_blocks(mnt)
                    self.check_run(self.wipe(build, mnt), marks)
                    self.assertEqual(os.listdir(mnt), [])
                    self.assertEqual(free_blocks(mnt), before)

    def test_arguments_change_nothing(self):
        for build in LINUX_BUILDS:
            with self.subTest(build=build), tmpfs("1M") as mnt:
                plain = self.wipe(build, mnt)
                for args in (["-w"], ["--help"], ["TEST100.TMP", "x y", ""]):
                    self.assertEqual(self.wipe(build, mnt, args), plain)

    def test_other_ends_are_failures(self):
        def file_size_limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (MiB, MiB))

        cases = (("ro", {}, "Read-only file system"),
                 ("", {"preexec_fn": file_size_limit}, "File too large"))
        for build in LINUX_BUILDS:
            for options, kw, reason in cases:
                with self.subTest(build=build, reason=reason), tmpfs("8M", options) as mnt:
                    before = free_blocks(mnt)
                    self.check_run(self.wipe(build, mnt, **kw), [1], failed(reason), 1)
                    self.assertEqual(os.listdir(mnt), [])
                    self.assertEqual(free_blocks(mnt), before)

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

    def test_link_in_place_of_a_fill_file(self):
        for build in LINUX_BUILDS:
            for target_exists in (True, False):
                with self.subTest(build=build, target_exists=target_exists), \
                        tmpfs("8M") as mnt:
                    target = os.path.join(mnt, "target")
                    if target_exists:
                        write_file(target, b"keep")
                    os.symlink(target, os.path.join(mnt, "TEST100.TMP"))
                    self.check_run(self.wipe(build, mnt), [1],
                                   failed("Too many levels of symbolic links"), 1)
                    if target_exists:
                        with open(target, "rb") as f:
                            self.assertEqual(f.read(), b"keep")
                    else:
                        self.assertFalse(os.path.exists(target))

    def test_complete_fill_file(self):
        # TEST100.TMP is looked at while the run stands stopped, as soon as
        # TEST101.TMP exists; TEST101.TMP then fills the last 48 MiB.
        for build in LINUX_BUILDS:
            with self.subTest(build=build), tmpfs(FILL_FILE + 48 * MiB) as mnt, \
                    scratch_dir() as scratch:
                first = os.path.join(mnt, "TEST100.TMP")
                second = os.path.join(mnt, "TEST101.TMP")
                err_path = os.path.join(scratch, "err")
                with open(err_path, "wb") as err:
                    p = subprocess.Popen([program(build)], cwd=mnt,
                                         env=environment(self.env),
                                         stdout=subprocess.DEVNULL, stderr=err)
                try:
                    deadline = time.monotonic() + 600
                    while not os.path.exists(second) and p.poll() is None \
                            and time.monotonic() < deadline:
                        time.sleep(0.01)
                    p.send_signal(signal.SIGSTOP)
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
        # Windows knows no read-only file system error: the create is refused.
        cases = (("1M", "", [1], COMPLETED, 0), ("48M", "", [2], COMPLETED, 0),
                 ("1M", "ro", [1], failed("Permission denied"), 1))
        for size, options, marks, ending, status in cases:
            with self.subTest(size=size, options=options), tmpfs(size, options) as mnt:
                before = free_blocks(mnt)
                result = run(["wine", self.exe], env=self.env, cwd=mnt, timeout=600)
                # Standard error is a text stream: each "\n" reaches the file
                # as "\r\n", the "\r" before each bar stays alone.
                self.assertEqual(result.err, expected(marks, ending).replace(b"\n", b"\r\n"))
                self.assertEqual(result.status, status)
                self.assertEqual(os.listdir(mnt), [])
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
