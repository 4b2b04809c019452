"""pipegauge: the stream arrives unchanged, the progress and final lines show
the figures of a controlled clock (tests/interpose/fakeclock.c), and reads,
writes and command lines that fail end the run as they should."""

import fcntl
import hashlib
import os
import signal
import subprocess
import termios
import threading
import time

from harness import Result, TestCase, environment, program, run, scratch_dir

PIPEGAUGE = program("pipegauge")
MIB = 1 << 20

PROGRESS = "{}% \t{:>12}MB of {}MB \ttime: {}  {}MB/sec\n"
FINAL = "{}%\t{:>12}MB of {}MB \ttime: {}  {}MB/sec\n100\n"
USAGE = b"usage: pipegauge A B C SIZE_KIB (the fourth argument is the expected size in KiB)\n"


def final(mb, of, elapsed, rate):
    return FINAL.format("100.00", mb, of, elapsed, rate)


def gauge_env(clock, io=None):
    """The environment of a run on the fake clock, with the shortio
    misbehaviours of io (a dict of SHORTIO_* settings) when given."""
    return environment(dict(FAKECLOCK=clock, **(io or {})),
                       ["fakeclock"] + (["shortio"] if io else []))


def gauge(stdin, size="1024", clock="1000", io=None, stdout=subprocess.PIPE,
          signals=signal.SIG_DFL):
    """Runs pipegauge a b c SIZE with stdin a file or descriptor, under the
    given SIGPIPE disposition."""
    return run([PIPEGAUGE, "a", "b", "c", size], stdin=stdin, stdout=stdout,
               env=gauge_env(clock, io),
               preexec_fn=lambda: signal.signal(signal.SIGPIPE, signals))


def feed_unevenly(fd, data, process):
    """Writes data into a pipe in short writes of uneven lengths, each one
    only once the pipe is empty, so that every read finds one of them (or
    the first 8 KiB of it) or nothing. Stops when the process has gone."""
    lengths = [1, 5000, 8191, 100, 8193, 12000, 3, 4096, 777]
    at = i = 0
    with os.fdopen(fd, "wb", buffering=0) as f:
        while at < len(data):
            while fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0") != b"\0\0\0\0":
                if process.poll() is not None:
                    return
                time.sleep(0.00002)
            n = lengths[i % len(lengths)]
            try:
                f.write(data[at:at + n])
            except BrokenPipeError:
                return
            at += n
            i += 1


def drain(fd, slow):
    """Reads a pipe to its end; a slow reader takes small bites and pauses so
    that the writer keeps finding the pipe full."""
    parts = []
    with os.fdopen(fd, "rb", buffering=0) as f:
        while True:
            part = f.read(1000 if slow else 65536)
            if not part:
                return b"".join(parts)
            parts.append(part)
            if slow and len(parts) % 200 == 0:
                time.sleep(0.001)


def through_pipes(data, path, source, sink, io=None):
    """Copies data through pipegauge: from the regular file at path
    ("file") or from a non-blocking pipe fed unevenly ("pipe"), into a pipe
    drained at once ("pipe") or into a non-blocking pipe drained slowly
    ("slow")."""
    if source == "file":
        stdin = open(path, "rb")
    else:
        stdin, w = os.pipe()
        os.set_blocking(stdin, False)
    out_r, out_w = os.pipe()
    os.set_blocking(out_w, sink == "pipe")
    p = subprocess.Popen([PIPEGAUGE, "a", "b", "c", "40960"], stdin=stdin,
                         stdout=out_w, stderr=subprocess.PIPE,
                         env=gauge_env("1000", io))
    os.close(out_w)
    threads = [threading.Timer(120, p.kill)]
    if source == "file":
        stdin.close()
    else:
        os.close(stdin)
        threads.append(threading.Thread(target=feed_unevenly, args=(w, data, p)))
    for t in threads:
        t.start()
    out = drain(out_r, sink == "slow")
    err = p.stderr.read()
    p.stderr.close()
    p.wait()
    threads[0].cancel()
    for t in threads:
        t.join()
    return Result(p.returncode, out, err)


class StreamTest(TestCase):
    SIZES = [0, 1, 8191, 8192, 8193, 4 * MIB - 1, 4 * MIB, 4 * MIB + 1, 40 * MIB]
    ROADS = [
        ("file", "pipe", None),
        ("pipe", "pipe", None),
        ("file", "slow", None),
        ("file", "pipe", {"SHORTIO_WRITE": "3000", "SHORTIO_EINTR": "1"}),
    ]

    def test_stream_arrives_unchanged(self):
        data = os.urandom(max(self.SIZES))
        with scratch_dir() as d:
            for size in self.SIZES:
                path = os.path.join(d, "in")
                with open(path, "wb") as f:
                    f.write(data[:size])
                want = hashlib.sha256(data[:size]).hexdigest()
                # Elapsed time 0 on the fake clock: infinite throughput,
                # 0.00 when nothing was copied.
                rate = "inf" if size else "0.00"
                for source, sink, io in self.ROADS:
                    with self.subTest(size=size, source=source, sink=sink, io=io):
                        r = through_pipes(data[:size], path, source, sink, io)
                        self.assertEqual(r.status, 0, r.err)
                        self.assertEqual(hashlib.sha256(r.out).hexdigest(), want)
                        self.assertEqual(r.err.decode(), final(
                            "%.2f" % (size / MIB), "40.00", "0:00:00", rate))


class FiguresTest(TestCase):
    # (input bytes of zeros, SIZE_KIB, clock script: start, each clock check,
    # end; SHORTIO settings; standard error)
    CASES = [
        ("worked values", 400 * MIB, "1024000", "1000 1001*99 1065 1065", None,
         "40.00% \t      400.00MB of 1000.00MB \ttime: 0:01:05  6.15MB/sec\n"
         "100.00%\t      400.00MB of 1000.00MB \ttime: 0:01:05  6.15MB/sec\n100\n"),
        ("single precision of throughput and size", 12 * MIB, "16777217",
         "1000 1001 1002 1160 1160", None,
         PROGRESS.format("0.07", "12.00", "16384.00", "0:02:40", "0.08")
         + final("12.00", "16384.00", "0:02:40", "0.08")),
        ("no line in the start's second, one per second", 20 * MIB, "20480",
         "1000 1000 1003 1005 1005 1010 1012", None,
         PROGRESS.format("60.00", "12.00", "20.00", "0:00:05", "2.40")
         + PROGRESS.format("100.00", "20.00", "20.00", "0:00:10", "2.00")
         + final("20.00", "20.00", "0:00:12", "1.67")),
        ("a clock behind the start adds a day", 12 * MIB, "12288",
         "1000 900 1001 1005 1010", None,
         PROGRESS.format("33.33", "4.00", "12.00", "23:58:20", "0.00")
         + PROGRESS.format("100.00", "12.00", "12.00", "24:00:05", "0.00")
         + final("12.00", "12.00", "24:00:10", "0.00")),
        ("hours past a day", 4 * MIB, "4096", "1000 91000 91000", None,
         PROGRESS.format("100.00", "4.00", "4.00", "25:00:00", "0.00")
         + final("4.00", "4.00", "25:00:00", "0.00")),
        ("percentages are not capped", 8 * MIB, "4096", "1000 1003 1005 1005", None,
         PROGRESS.format("200.00", "8.00", "4.00", "0:00:05", "1.60")
         + final("8.00", "4.00", "0:00:05", "1.60")),
        ("final time read at the end, before any check", 3 * MIB, "4096",
         "1000 1004", None, final("3.00", "4.00", "0:00:04", "0.75")),
        ("empty input", 0, "1024", "1000 1003", None,
         final("0.00", "1.00", "0:00:03", "0.00")),
        ("final clock behind the start", 0, "1024", "1000 900", None,
         final("0.00", "1.00", "23:58:20", "0.00")),
        ("short reads count their bytes", 3000000, "8192", "1000 1005 1010",
         {"SHORTIO_READ": "4096"},
         PROGRESS.format("25.00", "2.00", "8.00", "0:00:05", "0.40")
         + final("2.86", "8.00", "0:00:10", "0.29")),
        ("interrupted calls are retried, not counted", 3000000, "8192",
         "1000 1005 1010", {"SHORTIO_READ": "4096", "SHORTIO_EINTR": "1"},
         PROGRESS.format("25.00", "2.00", "8.00", "0:00:05", "0.40")
         + final("2.86", "8.00", "0:00:10", "0.29")),
        # 1,280 clock checks; a count of 32 bits would wrap at 4 GiB.
        ("a stream past 4 GiB", 5 << 30, "5242880", "1000 1001*1279 1005 1005", None,
         PROGRESS.format("100.00", "5120.00", "5120.00", "0:00:05", "1024.00")
         + final("5120.00", "5120.00", "0:00:05", "1024.00")),
        ("lines on the wall clock's multiples of five, not the elapsed time's", 12 * MIB,
         "12288", "1001 1005 1006 1010 1010", None,
         PROGRESS.format("33.33", "4.00", "12.00", "0:00:04", "1.00")
         + PROGRESS.format("100.00", "12.00", "12.00", "0:00:09", "1.33")
         + final("12.00", "12.00", "0:00:09", "1.33")),
        ("the day correction is set once, never added again", 12 * MIB, "12288",
         "1000 900 950 1005 1005", None,
         PROGRESS.format("33.33", "4.00", "12.00", "23:58:20", "0.00")
         + PROGRESS.format("66.67", "8.00", "12.00", "23:59:10", "0.00")
         + PROGRESS.format("100.00", "12.00", "12.00", "24:00:05", "0.00")
         + final("12.00", "12.00", "24:00:05", "0.00")),
        ("a check that prints nothing sets no day correction", 8 * MIB, "8192",
         "1000 901 1005 1005", None,
         PROGRESS.format("100.00", "8.00", "8.00", "0:00:05", "1.60")
         + final("8.00", "8.00", "0:00:05", "1.60")),
        ("single precision of the percentage", 4 * MIB, "4266", "1000 1005 1005", None,
         PROGRESS.format("96.01", "4.00", "4.17", "0:00:05", "0.80")
         + final("4.00", "4.17", "0:00:05", "0.80")),
    ]

    def test_lines(self):
        for name, size, kib, clock, io, err in self.CASES:
            with self.subTest(name):
                # A sparse file in memory: gigabytes of zeros read fast.
                fd = os.memfd_create("zeros")
                try:
                    os.ftruncate(fd, size)
                    r = gauge(fd, kib, clock, io, stdout=subprocess.DEVNULL)
                finally:
                    os.close(fd)
                self.assertEqual((r.status, r.err.decode()), (0, err))

    def test_size_argument(self):
        # Read as a floating-point number; what follows it is ignored, and so
        # are the first three arguments and any after the fourth.
        for argv, of in [(["a", "b", "c", "1024"], "1.00"),
                         (["-x", "", "-", " 1.5e3"], "1.46"),
                         (["a", "b", "c", "2048KiB", "e"], "2.00")]:
            with self.subTest(argv=argv):
                r = run([PIPEGAUGE] + argv, stdin=b"", env={"FAKECLOCK": "1000"},
                        preload=["fakeclock"])
                self.assertEqual((r.status, r.out, r.err.decode()),
                                 (0, b"", final("0.00", of, "0:00:00", "0.00")))


class FailureTest(TestCase):
    def test_output_refuses(self):
        # The first write fails: with SIGPIPE ignored, a reader that has gone
        # and a full device take nothing of the first block, and the final
        # line shows nothing copied; at the default SIGPIPE ends the process
        # before any line.
        with scratch_dir() as d:
            path = os.path.join(d, "in")
            with open(path, "wb") as f:
                f.write(os.urandom(MIB))
            for output, disposition, status, err in [
                    ("pipe", signal.SIG_IGN, 1, final("0.00", "1.00", "0:00:00", "0.00")
                     + "pipegauge: write error: Broken pipe\n"),
                    ("pipe", signal.SIG_DFL, -signal.SIGPIPE, ""),
                    ("/dev/full", signal.SIG_IGN, 1, final("0.00", "1.00", "0:00:00", "0.00")
                     + "pipegauge: write error: No space left on device\n")]:
                with self.subTest(output=output, disposition=disposition):
                    if output == "pipe":
                        r_end, w_end = os.pipe()
                        os.close(r_end)
                    else:
                        w_end = os.open(output, os.O_WRONLY)
                    try:
                        with open(path, "rb") as f:
                            r = gauge(f, stdout=w_end, signals=disposition)
                    finally:
                        os.close(w_end)
                    self.assertEqual((r.status, r.err.decode()), (status, err))

    def test_read_error(self):
        # A directory on standard input fails its first read, which counts nothing.
        with scratch_dir() as d:
            fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
            try:
                r = gauge(fd)
            finally:
                os.close(fd)
        self.assertEqual((r.status, r.out, r.err.decode()),
                         (1, b"", final("0.00", "1.00", "0:00:00", "0.00")
                          + "pipegauge: read error: Is a directory\n"))

    def test_write_takes_nothing(self):
        # The output takes so many bytes and then nothing: the final line
        # counts what went out, not the block that was read. 6,000 bytes
        # show as 0.01 MB, where the full blocks alone would be 0.00; 10,000
        # bytes as 0.01 MB, where the two blocks read would be 0.02.
        data = os.urandom(MIB)
        with scratch_dir() as d:
            path = os.path.join(d, "in")
            with open(path, "wb") as f:
                f.write(data)
            for taken, mb in [(6000, "0.01"), (10000, "0.01")]:
                with self.subTest(taken=taken), open(path, "rb") as f:
                    r = gauge(f, io={"SHORTIO_WRITE_ZERO": str(taken)})
                    self.assertEqual((r.status, r.out, r.err.decode()),
                                     (1, data[:taken], final(mb, "1.00", "0:00:00", "inf")
                                      + "pipegauge: write error: no bytes written\n"))

    def test_usage(self):
        # Nothing is read from standard input: its file offset stays at 0.
        with scratch_dir() as d:
            path = os.path.join(d, "in")
            with open(path, "wb") as f:
                f.write(b"data")
            for argv in [[], ["a", "b", "c"], ["a", "b", "c", ""],
                         ["a", "b", "c", "KiB"], ["a", "b", "c", "-"]]:
                with self.subTest(argv=argv), open(path, "rb") as f:
                    p = subprocess.run([PIPEGAUGE] + argv, stdin=f,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.assertEqual((p.returncode, p.stdout, p.stderr), (2, b"", USAGE))
                    self.assertEqual(os.lseek(f.fileno(), 0, os.SEEK_CUR), 0)
