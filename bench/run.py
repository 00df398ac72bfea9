#!/usr/bin/env python3
"""Times splicant against GNU dd doing the same copy; see bench/README.md.

    python3 bench/run.py [--splicant PATH] [--base PATH] [--dir DIR] [--rounds N] [--cases KEYS]
                         [--quick]
    python3 bench/run.py --list

The cases are one table, CASES: each row a setup that lays out the files, splicant's command,
its peer's command on the same work, the goals, and columns for what kind of case it is (a floor
program timed beside, sparse, sharing blocks, needing root, standard error on a terminal);
run_case is the one timing loop for all.

Each case runs splicant and its peer (GNU dd; cp --reflink=always in case g; splicant itself with
standard error piped in case m) on the same input, first once untimed to check that their
destinations come out byte for byte the same and to read each tool's peak resident memory, then
for a number of timed rounds that alternate between the tools. Some cases also time a floor in
the same rounds, a small static C program built here: for the small cases an empty one, what
starting a process costs; for cases i, o and p one that keeps the replaced bytes in a journal
beside the destination as splicant does, writes the run and removes the journal (in o and p
with the same flushes as splicant's durable runs). A case may set variables in splicant's
environment (o and p: SPLICANT_DURABLE=1); no run inherits one of the shell's SPLICANT_
variables. With --base, a second build of splicant is timed in the same rounds too. The
cases that mount file systems of their own (loop devices, tmpfs) need root; without
it they are skipped.
"""

import argparse
import collections
import contextlib
import ctypes
import fcntl
import itertools
import os
import random
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

KIB = 1 << 10
MIB = 1 << 20
GIB = 1 << 30
CHUNK = MIB
EXTENT = MIB  # the size of one data extent in the sparse files
LIMIT = 1 << 63  # the largest file offset, plus one
PR_SET_CHILD_SUBREAPER = 36
DD = shutil.which("dd") or "/bin/dd"
CAT = shutil.which("cat") or "/bin/cat"
CP = shutil.which("cp") or "/bin/cp"
SH = "/bin/sh"
# How each file system of the mounted cases is made, and the package that has the tool.
MKFS = {
    "xfs": (["mkfs.xfs", "-q", "-m", "reflink=1"], "xfsprogs"),
    "btrfs": (["mkfs.btrfs", "-q"], "btrfs-progs"),
    # The inode tables and the journal are zeroed now, not by a kernel thread during the rounds.
    "ext4": (["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"],
             "e2fsprogs"),
}

# Goals besides each case's own time goal (in CASES). Times are ratios of medians; memory and
# allocation are in bytes.
ALLOC_SLACK = MIB  # a sparse destination may hold at most the run's data and this much more;
# a copy that shares the source's extents may take this much of the file system
RSS_GOAL = 4 * MIB


def parse_size(text):
    """A byte count such as 64, 4K, 1M or 4G (powers of 1024)."""
    units = {"K": KIB, "M": MIB, "G": GIB}
    text = text.strip().upper()
    if text and text[-1] in units:
        return int(text[:-1]) * units[text[-1]]
    return int(text)


def parse_cases(text):
    """Case keys, as a run of letters (`abc`), separated by commas or blanks, or `all`."""
    if text.strip().lower() == "all":
        return CASE_KEYS
    keys = text.replace(",", "").replace(" ", "").lower()
    unknown = sorted(set(keys) - set(CASE_KEYS))
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown case {', '.join(unknown)}; the cases are "
                                         f"{', '.join(CASE_KEYS)}")
    return "".join(key for key in CASE_KEYS if key in keys)


def show_size(n):
    for unit, size in (("GiB", GIB), ("MiB", MIB), ("KiB", KIB)):
        if n >= size and n % size == 0:
            return f"{n // size} {unit}"
    return f"{n} B"


def mib(n):
    return f"{n / MIB:.1f} MiB"


# Running the tools ------------------------------------------------------------------------------

def environment(settings=""):
    """The environment of a run: this script's, less every variable whose name begins with
    SPLICANT_ (a shell's leftover SPLICANT_DURABLE=1 would turn every case into a durable one),
    plus `settings`, words NAME=VALUE, which a case sets for splicant."""
    env = {name: value for name, value in os.environ.items() if not name.startswith("SPLICANT_")}
    env.update(word.split("=", 1) for word in settings.split())
    return env


def answer_pipe():
    """A pipe holding the answer to the overwrite prompt, ready to read."""
    read_end, write_end = os.pipe()
    os.write(write_end, b"y\n")
    os.close(write_end)
    return read_end


def feeding_pipe(source):
    """A pipe that `cat` fills with the source; returns its reading end and cat's process id."""
    read_end, write_end = os.pipe()
    null = os.open(os.devnull, os.O_RDWR)
    cat = os.posix_spawn(CAT, [CAT, source], os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, null, 0),
                                       (os.POSIX_SPAWN_DUP2, write_end, 1)])
    os.close(write_end)
    os.close(null)
    return read_end, cat


def tool_input(feed):
    """The standard input of a tool: a pipe fed the file `feed`, or the answer to the prompt."""
    return feeding_pipe(feed) if feed else (answer_pipe(), None)


class ErrorOutput:
    """A tool's standard error: /dev/null, a pipe, or a pseudo-terminal of 80 columns, made
    before the clock starts. What the tool wrote to a pipe or a terminal is read and dropped
    after the clock stops, so that neither fills up over the rounds."""

    def __init__(self, kind):
        self.kind = kind
        self.reader = None
        if kind == "tty":
            self.reader, self.fd = os.openpty()
            fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        elif kind == "pipe":
            self.reader, self.fd = os.pipe()
        else:
            self.fd = os.open(os.devnull, os.O_WRONLY)

    def close(self):
        os.close(self.fd)
        if self.reader is not None:
            os.set_blocking(self.reader, False)
            with contextlib.suppress(OSError):  # EAGAIN: all read; EIO: a terminal's other end
                while os.read(self.reader, 65536):
                    pass
            os.close(self.reader)


def end_feeder(feeder):
    if feeder:
        _, status = os.waitpid(feeder, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("cat, which fed the pipe, failed")


def timed_run(argv, feed=None, stderr="null", env=None):
    """Runs argv straight from here, with the answer on stdin (or the file `feed` through a pipe),
    stdout to /dev/null, stderr to what `stderr` names (see ErrorOutput) and the environment env
    (None: environment()).

    Returns the wall time of spawning the process and waiting for it, in nanoseconds. The pipe,
    its feeder, /dev/null and standard error are set up before the clock starts and closed after
    it stops.
    """
    stdin, feeder = tool_input(feed)
    null = os.open(os.devnull, os.O_WRONLY)
    error = ErrorOutput(stderr)
    actions = [(os.POSIX_SPAWN_DUP2, stdin, 0), (os.POSIX_SPAWN_DUP2, null, 1),
               (os.POSIX_SPAWN_DUP2, error.fd, 2)]
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env or environment(), file_actions=actions)
    _, status, _ = os.wait4(pid, 0)
    elapsed = time.perf_counter_ns() - start
    os.close(stdin)
    os.close(null)
    error.close()
    end_feeder(feeder)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed in a timed run: {' '.join(argv)}")
    return elapsed


def measured_run(argv, log, feed=None, stderr="log", env=None):
    """Runs argv once, untimed, so that its peak resident memory can be read; returns it in bytes.
    The environment is env (None: environment()).

    A child that the spawning process forks or vfork()s starts from the spawner's memory, and
    ru_maxrss keeps that peak across exec: run straight from here, every tool would show at least
    this interpreter's size. So /bin/sh forks the tool in the background and exits, the tool
    falls to this process as child subreaper, and os.wait4 then reads the tool's own peak.
    """
    stdin, feeder = tool_input(feed)
    out = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    error = None if stderr == "log" else ErrorOutput(stderr)
    actions = [(os.POSIX_SPAWN_DUP2, stdin, 0), (os.POSIX_SPAWN_DUP2, stdin, 3),
               (os.POSIX_SPAWN_DUP2, out, 1),
               (os.POSIX_SPAWN_DUP2, out if error is None else error.fd, 2)]
    shell = os.posix_spawn(SH, [SH, "-c", '"$@" <&3 3<&- &', SH, *argv], env or environment(),
                           file_actions=actions)
    os.close(stdin)
    os.close(out)
    os.waitpid(shell, 0)
    # The tool is the one child left besides a feeder, whichever of the two ends first.
    while True:
        pid, status, usage = os.wait4(-1, 0)
        if pid != feeder:
            break
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("cat, which fed the pipe, failed")
        feeder = None
    end_feeder(feeder)
    if error is not None:
        error.close()
    if os.waitstatus_to_exitcode(status) != 0:
        with open(log, errors="replace") as f:
            sys.exit(f"{argv[0]} failed: {' '.join(argv)}\n{f.read()}")
    return usage.ru_maxrss * KIB


def installed_copy(path, work, name=None):
    """A copy of the program at `path` in work/bin, written in one piece, as installing it would.

    The same bytes started 0.1 to 0.2 ms slower, on the development machine, from the file a
    linker had just written (in pieces, seeking back to fill in headers) than from a copy written
    whole. dd starts from an installed file, so both programs built here are started the same
    way."""
    folder = os.path.join(work, "bin")
    os.makedirs(folder, exist_ok=True)
    copy = os.path.join(folder, name or os.path.basename(path))
    with open(path, "rb") as f:
        data = f.read()
    with open(copy, "wb") as f:
        f.write(data)
    os.chmod(copy, 0o755)
    return copy


# The floors: small C programs built here and timed in the same rounds as the tools. Each is
# (what it is, its source, its command as a template like the tools' below; None: no arguments).
EMPTY_C = "int main(void){return 0;}\n"
# What a splice over data costs at least where blocks cannot be shared: the writes of a journal
# laid out as splicant lays out its own, in a named file beside the destination, created anew
# (O_CREAT | O_EXCL): the bytes the run replaces at 1 MiB + start mod 1 MiB, a table of 16 bytes
# for each 4 KiB piece of the run from the first 1 MiB boundary past them, the head and header at
# 0; then the run over the destination, then the journal closed and unlinked. Copies go through one page-aligned buffer of
# 1 MiB, as dd's do; the table and the header hold whatever the buffer holds, as nothing is
# checked here. With --durable first, it flushes where splicant's durable runs do: the journal
# (fdatasync) and its directory (fsync) before the run, the destination after it, the directory
# once the journal is unlinked.
JOURNAL_C = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define BLOCK 4096LL
#define ALIGNMENT (1LL << 20)

static char buffer[1 << 20] __attribute__((aligned(4096)));

static int copy(int from, long long from_pos, int to, long long to_pos, long long length) {
  for (long long done = 0; done < length;) {
    size_t n = length - done < (long long)sizeof buffer ? (size_t)(length - done) : sizeof buffer;
    ssize_t got = pread(from, buffer, n, from_pos + done);
    if (got <= 0 || pwrite(to, buffer, (size_t)got, to_pos + done) != got)
      return -1;
    done += got;
  }
  return 0;
}

static int fill(int to, long long pos, long long length) {
  for (long long done = 0; done < length;) {
    size_t n = length - done < (long long)sizeof buffer ? (size_t)(length - done) : sizeof buffer;
    if (pwrite(to, buffer, n, pos + done) != (ssize_t)n)
      return -1;
    done += (long long)n;
  }
  return 0;
}

int main(int argc, char **argv) {
  int durable = argc > 1 && strcmp(argv[1], "--durable") == 0;
  argc -= durable;
  argv += durable;
  if (argc != 6)
    return 2;
  long long src_pos = atoll(argv[2]), start = atoll(argv[4]), length = atoll(argv[5]);
  char *dir = dirname(strdup(argv[3])), *base = basename(strdup(argv[3]));
  size_t name_size = strlen(dir) + strlen(base) + 32;
  char *name = malloc(name_size);
  snprintf(name, name_size, "%s/.%s.floor-journal", dir, base);
  struct stat st;
  int src = open(argv[1], O_RDONLY), dst = open(argv[3], O_RDWR);
  int folder = open(dir, O_RDONLY | O_DIRECTORY);
  if (src < 0 || dst < 0 || folder < 0 || fstat(dst, &st) != 0)
    return 1;
  long long old_size = st.st_size, end = start + length;
  long long kept_length = start >= old_size ? 0 : (end < old_size ? end : old_size) - start;
  long long kept_offset = ALIGNMENT + start % ALIGNMENT;
  long long table_offset = (kept_offset + kept_length + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
  /* The run's 4 KiB blocks, one more where the old size splits one of them. */
  long long pieces = (end + BLOCK - 1) / BLOCK - start / BLOCK;
  if (start < old_size && old_size < end && old_size % BLOCK)
    pieces++;
  int journal = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (journal < 0 || copy(dst, start, journal, kept_offset, kept_length) != 0 ||
      fill(journal, table_offset, pieces * 16) != 0 || fill(journal, 0, 4096 + 200) != 0)
    return 1;
  if (durable && (fdatasync(journal) != 0 || fsync(folder) != 0))
    return 1;
  if (copy(src, src_pos, dst, start, length) != 0 || (durable && fdatasync(dst) != 0))
    return 1;
  if (close(journal) != 0 || unlink(name) != 0 || (durable && fsync(folder) != 0))
    return 1;
  return close(folder) | close(dst) | close(src) ? 1 : 0;
}
"""
FLOORS = {
    "empty": ("int main(void){return 0;}", EMPTY_C, None),
    "journal": ("writes a journal of the replaced bytes beside the destination as splicant lays "
                "it out (head, header, kept bytes, table), then the run, then unlinks it; "
                "1 MiB reads and writes", JOURNAL_C,
                "{floor} {src} {src_pos} {dst} {dst_pos} {length}"),
    "durable": ("the journal program with splicant's four flushes: fdatasync of the journal and "
                "fsync of its directory before the run, fdatasync of the destination after it, "
                "fsync of the directory after the unlink", JOURNAL_C,
                "{floor} --durable {src} {src_pos} {dst} {dst_pos} {length}"),
}


def build_floor(work, name):
    """Builds the floor `name` (of FLOORS) into work; returns (path, how it is linked) or None."""
    source = os.path.join(work, f"{name}.c")
    binary = os.path.join(work, name)
    with open(source, "w") as f:
        f.write(FLOORS[name][1])
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        print(f"no C compiler (cc): the cases are timed without the {name} program\n")
        return None

    def compile(*flags):
        return subprocess.run([cc, "-O2", *flags, "-o", binary, source],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    static = compile("-static")
    if static.returncode == 0:
        return installed_copy(binary, work), "static"
    dynamic = compile()
    if dynamic.returncode == 0:
        print(f"cc -O2 -static failed, so the {name} program is linked dynamically and its time "
              f"includes the dynamic loader's work:\n{static.stderr.strip()}\n")
        return installed_copy(binary, work), "dynamic"
    print(f"cannot build the {name} program with {cc}, so its cases are timed without it:"
          f"\n{dynamic.stderr.strip()}\n")
    return None


# Files ------------------------------------------------------------------------------------------

def write_random(path, size, seed=None):
    """A file of random data; a 16 MiB random block repeated keeps this quick. With a seed the
    bytes are the same every time."""
    n = min(size, 16 * MIB)
    block = memoryview(os.urandom(n) if seed is None else random.Random(seed).randbytes(n))
    with open(path, "wb") as f:
        for offset in range(0, size, len(block)):
            f.write(block[:size - offset])


def write_allocated(path, size):
    """A file of zero bytes whose blocks are all allocated, so that a copy overwrites in place."""
    with open(path, "wb") as f:
        try:
            os.posix_fallocate(f.fileno(), 0, size)
        except OSError:
            zeros = bytes(CHUNK)
            for offset in range(0, size, CHUNK):
                f.write(zeros[:size - offset])


def write_sparse(path, size, extents=()):
    """A file of `size` bytes that is one hole, but for the (offset, bytes) extents given."""
    remove(path)
    with open(path, "wb") as f:
        f.truncate(size)
        for offset, data in extents:
            f.seek(offset)
            f.write(data)


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def spread(count, start, end):
    """`count` extent offsets spread evenly through [start, end), the last one ending at end.

    Offsets are multiples of EXTENT from start, so that dd's 1 MiB blocks each hold either a
    whole extent or none of one. The first extent does not start at `start`: the range begins
    with a hole and ends with data.
    """
    slots = (end - start) // EXTENT
    return [start + (slots * (i + 1) // count - 1) * EXTENT for i in range(count)]


def next_data(fd, pos, end):
    """The first offset at or after pos that is not in a hole (end when there is none)."""
    try:
        return min(os.lseek(fd, pos, os.SEEK_DATA), end)
    except OSError:  # ENXIO: only a hole from pos to the end of the file
        return end


def next_hole(fd, pos, end):
    try:
        return min(os.lseek(fd, pos, os.SEEK_HOLE), end)
    except OSError:
        return end


def data_bytes(path, pos, length):
    """How many bytes of [pos, pos + length) of the file are not in a hole."""
    fd = os.open(path, os.O_RDONLY)
    try:
        total, at, end = 0, pos, pos + length
        while at < end:
            start = next_data(fd, at, end)
            if start >= end:
                break
            at = next_hole(fd, start, end)
            total += at - start
        return total
    finally:
        os.close(fd)


def allocated(path):
    """The bytes of disk the file holds, st_blocks * 512, once its data is written back."""
    os.sync()  # some file systems count blocks reserved for dirty data only once they are placed
    return os.stat(path).st_blocks * 512


def free_bytes(path):
    """The free bytes of the file system that holds path, once dirty data is written back."""
    os.sync()
    stats = os.statvfs(path)
    return stats.f_bfree * stats.f_frsize


def same_bytes(path_a, pos_a, path_b, pos_b, length):
    """Whether the two files hold the same bytes over the two ranges; holes read as zeros.

    Only what is data in at least one of the files is read: SEEK_DATA skips what is a hole in
    both, so a large sparse file costs what its data costs.
    """
    fd_a = os.open(path_a, os.O_RDONLY)
    fd_b = os.open(path_b, os.O_RDONLY)
    try:
        done = 0
        while done < length:
            skip = min(next_data(fd_a, pos_a + done, pos_a + length) - pos_a,
                       next_data(fd_b, pos_b + done, pos_b + length) - pos_b)
            done = max(done, skip)
            if done >= length:
                break
            n = min(CHUNK, length - done)
            if os.pread(fd_a, n, pos_a + done) != os.pread(fd_b, n, pos_b + done):
                return False
            done += n
        return True
    finally:
        os.close(fd_a)
        os.close(fd_b)


# Mounted file systems --------------------------------------------------------------------------

class Skip(Exception):
    """A case cannot run on this machine; the message says why, in one line."""


def memory_available():
    """MemAvailable from /proc/meminfo, in bytes (0 when it cannot be read)."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * KIB
    except OSError:
        pass
    return 0


def system(argv, what):
    """Runs a system tool; returns its standard output, or raises Skip with its last error line."""
    try:
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    except OSError as error:
        raise Skip(f"{what}: {error.strerror}") from None
    if done.returncode != 0:
        lines = [line.strip() for line in done.stderr.splitlines() if line.strip()]
        raise Skip(f"{what} failed: {lines[-1] if lines else f'exit status {done.returncode}'}")
    return done.stdout.strip()


def filesystem_of(path):
    """The type of the file system that holds path, as findmnt names it ("" when unknown)."""
    try:
        return system(["findmnt", "--noheadings", "--output", "FSTYPE", "--target", path],
                      "findmnt")
    except Skip:
        return ""


@contextlib.contextmanager
def folder_of_own(folder):
    """A folder in the work folder, for a case that needs no file system of its own."""
    os.makedirs(folder, exist_ok=True)
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def need_root():
    if os.geteuid() != 0:
        raise Skip("mounting a file system needs root")


def unmount(mountpoint):
    """Unmounts; when the file system stays busy, detaches it from the tree all the same.

    It is busy when the run is ended while a tool still works on it: the tool is not waited for
    then, and goes on for up to the length of one copy.
    """
    for attempt in range(20):
        if attempt:
            time.sleep(0.5)
        if subprocess.run(["umount", mountpoint], stderr=subprocess.DEVNULL).returncode == 0:
            return
    print(f"  cannot unmount {mountpoint} now; detaching it lazily", flush=True)
    subprocess.run(["umount", "--lazy", mountpoint])


@contextlib.contextmanager
def loop_mount(fs, image, size, mountpoint):
    """Mounts on mountpoint a fresh `fs` file system in an image of `size` bytes, through a loop
    device. Raises Skip when that cannot be done here. On every way out, including a failure
    half-way, the file system is unmounted, the loop device detached and the image removed.

    The loop device does direct I/O on the image, so that a sync writes the file system's data to
    the disk below rather than leaving it dirty in the page cache of the image, to be written
    back during a later timed run.
    """
    need_root()
    mkfs, package = MKFS[fs]
    if not shutil.which(mkfs[0]):
        raise Skip(f"no {mkfs[0]} (package {package})")
    if not shutil.which("losetup"):
        raise Skip("no losetup (package mount or util-linux)")
    device = None
    mounted = False
    try:
        write_sparse(image, size)
        system([*mkfs, image], mkfs[0])
        device = system(["losetup", "--find", "--show", "--direct-io=on", image],
                        "setting up a loop device")
        os.makedirs(mountpoint, exist_ok=True)
        system(["mount", "-t", fs, device, mountpoint], f"mounting {fs}")
        mounted = True
        yield mountpoint
    finally:
        if mounted:
            unmount(mountpoint)
        if device:
            subprocess.run(["losetup", "--detach", device])
        remove(image)
        with contextlib.suppress(OSError):
            os.rmdir(mountpoint)


@contextlib.contextmanager
def tmpfs_mount(size, mountpoint):
    """Mounts on mountpoint a tmpfs of `size` bytes, unmounted on every way out."""
    need_root()
    mounted = False
    try:
        os.makedirs(mountpoint, exist_ok=True)
        system(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", mountpoint],
               "mounting tmpfs")
        mounted = True
        yield mountpoint
    finally:
        if mounted:
            unmount(mountpoint)
        with contextlib.suppress(OSError):
            os.rmdir(mountpoint)


# The cases --------------------------------------------------------------------------------------

# The commands both tools run, as templates filled from the case (each word on its own, so that a
# path with a blank stays one argument). Numbers are hexadecimal for splicant, decimal for dd.
SPLICE = "{splicant} {src} {src_pos:X} {dst} {dst_pos:X} {length:X}"
SPLICE_STDIN = "{splicant} /dev/stdin 0 {dst} 0 {length:X}"
DD_COPY = ("{dd} if={src} of={dst} iflag=skip_bytes,count_bytes oflag=seek_bytes conv=notrunc "
           "skip={src_pos} seek={dst_pos} count={length} bs={block} status=none")
DD_SPARSE = DD_COPY.replace("conv=notrunc", "conv=notrunc,sparse")
DD_SYNC = DD_COPY.replace("conv=notrunc", "conv=notrunc,fdatasync")
DD_STDIN = "{dd} of={dst} bs={block} status=none"
CP_REFLINK = "{cp} --reflink=always {src} {dst}"


class Case:
    """One copy that both tools make, as a setup lays it out.

    make_dst(path) puts a destination as it stands before the copy (None: there is none, the
    copy creates it). With fresh_each_run, every run gets a fresh destination made that way,
    before the clock starts; otherwise every run writes the same bytes over the one before.
    mounts are functions that each return a context manager mounting a file system the case
    works on; the destinations then go to dst_dir. With feed, each tool reads the source from a
    pipe on its standard input that `cat` fills, started before the clock.
    """

    def __init__(self, title, src, src_pos, dst_pos, length, *, block, make_dst, dst_size,
                 rounds, disk, fresh_each_run=False, src_disk=0, make_src=None, dst_dir=None,
                 mounts=(), memory=0, feed=False):
        self.title = title
        self.src = src
        self.src_pos = src_pos
        self.dst_pos = dst_pos
        self.length = length
        self.block = block
        self.make_dst = make_dst
        self.fresh_each_run = fresh_each_run
        self.dst_size = dst_size  # the destination's size after the copy
        self.rounds = rounds
        self.disk = disk  # worst-case bytes of disk the two destinations need
        self.src_disk = src_disk  # bytes of disk the source needs, when it is still to be made
        self.make_src = make_src  # makes the source when it does not exist yet
        self.dst_dir = dst_dir
        self.mounts = mounts
        self.memory = memory  # bytes of memory a tmpfs of the case may take
        self.feed = feed
        self.row = None  # the case's row of CASES: its commands, goal and kind

    def __getattr__(self, name):  # the row's columns read as the case's own
        row = self.__dict__.get("row")
        if row is None or name not in Row._fields:
            raise AttributeError(name)
        return getattr(row, name)

    def how(self):
        if self.peer == "cp":
            return "cp --reflink=always"
        if self.peer == "piped":
            return "splicant with standard error on a terminal, then piped"
        if self.feed:
            return f"dd bs={self.block} from its own pipe"
        conv = [flag for flag in ("sparse", "fdatasync") if f",{flag}" in self.peer_command]
        return f"dd bs={self.block}" + "".join(f", conv={flag}" for flag in conv)

    def argv(self, template, dst, splicant=None):
        fields = dict(splicant=splicant, dd=DD, cp=CP, src=self.src, src_pos=self.src_pos,
                      dst=dst, dst_pos=self.dst_pos, length=self.length, block=self.block)
        return [word.format(**fields) for word in template.split()]

    def splicant_argv(self, splicant, dst):
        return self.argv(self.splicant, dst, splicant)

    def peer_argv(self, splicant, dst):
        return self.argv(self.peer_command, dst, splicant)

    def floor_argv(self, floor, dst):
        template = FLOORS[self.floor][2]
        return [floor] if template is None else [word.format(
            floor=floor, src=self.src, src_pos=self.src_pos, dst=dst, dst_pos=self.dst_pos,
            length=self.length) for word in template.split()]

    def reset(self, path):
        """Puts a destination as it is before the copy."""
        if self.make_dst:
            self.make_dst(path)
        else:
            remove(path)


def check_size(key, name, length, whole_mib=False):
    if length <= 0 or length >= LIMIT:
        sys.exit(f"case {key}: {name} must be above 0 and below 8 EiB (the largest file offset)")
    if whole_mib and length % MIB:
        sys.exit(f"case {key}: {name} must be a multiple of 1M")


# The setups: each lays out one case's files from the command line's sizes, in `work`.

def small_source(args, work):
    """The source of a, b and n, made by whichever of them runs first."""
    path = os.path.join(work, "small.src")
    return path, lambda: write_random(path, max(args.a_length, args.b_length, args.n_length)
                                      + 0x100)


def small_patch(args, work, key):
    """A few bytes into the middle of an allocated file: the cost of starting up."""
    check_size(key, "--a-length", args.a_length)
    check_size(key, "--a-dest", args.a_dest)
    source, make_source = small_source(args, work)
    return Case(f"{show_size(args.a_length)} into {show_size(args.a_dest)}", source, 0x100,
                args.a_dest // 2, args.a_length, block=args.a_length,
                make_dst=lambda path: write_allocated(path, args.a_dest),
                dst_size=max(args.a_dest, args.a_dest // 2 + args.a_length),
                rounds=args.rounds, disk=2 * args.a_dest, make_src=make_source)


def sparse_patch(args, work, key):
    """A few bytes into a large file that is one hole."""
    check_size(key, "--b-length", args.b_length)
    source, make_source = small_source(args, work)
    return Case(f"{show_size(args.b_length)} into {show_size(args.b_dest)} sparse", source, 0,
                0x1000, args.b_length, block=args.b_length,
                make_dst=lambda path: write_sparse(path, args.b_dest),
                dst_size=max(args.b_dest, 0x1000 + args.b_length), rounds=args.rounds,
                disk=2 * args.b_length, make_src=make_source)


def across_pages(args, work, key):
    """A few KiB over data in the middle of a file, starting 2 KiB into a 4 KiB page, so that the
    run's change spans three pages (8 KiB) rather than lying in one: no single write of a page
    makes it."""
    length, size = args.n_length, args.n_dest
    check_size(key, "--n-length", length)
    check_size(key, "--n-dest", size)
    pos = size // 2 // 4096 * 4096 + 2048
    source, make_source = small_source(args, work)
    # The destination's bytes are the same every time it is made, and differ from the run's.
    return Case(f"{show_size(length)} over data across pages of {show_size(size)}", source,
                0x100, pos, length, block=length,
                make_dst=lambda path: write_random(path, size, seed=1),
                dst_size=max(size, pos + length), rounds=args.rounds, disk=3 * size,
                make_src=make_source)


def big_source(args, work):
    """The random source c and d share, made by whichever of them runs first."""
    path = os.path.join(work, "big.src")
    length = max(args.c_length if "c" in args.cases else 0,
                 args.d_length if "d" in args.cases else 0)

    def make():
        print(f"  making the {show_size(length)} random source ...", flush=True)
        write_random(path, length)

    return path, length, make


def file_to_file(args, work, key):
    """A dense run over an allocated file on the same file system, in place."""
    check_size(key, "--c-length", args.c_length)
    source, source_size, make_source = big_source(args, work)
    return Case(f"{show_size(args.c_length)} file to file", source, 0, 0, args.c_length,
                block=MIB, make_dst=lambda path: write_allocated(path, args.c_length),
                dst_size=args.c_length, rounds=args.big_rounds, disk=2 * args.c_length,
                src_disk=source_size, make_src=make_source)


def to_new_file(args, work, key):
    """A dense run to a file that does not exist yet."""
    check_size(key, "--d-length", args.d_length)
    source, source_size, make_source = big_source(args, work)
    return Case(f"{show_size(args.d_length)} to a new file", source, 0, 0, args.d_length,
                block=MIB, make_dst=None, fresh_each_run=True, dst_size=args.d_length,
                rounds=args.big_rounds, disk=2 * args.d_length, src_disk=source_size,
                make_src=make_source)


def sparse_image(args, work, key):
    """A sparse image, copied whole to a file that does not exist yet. Its last extent ends the
    image, so that dd's last block is a write, not a seek."""
    size, data = args.e_size, args.e_data
    check_size(key, "--e-size", size)
    if data % EXTENT or not 0 < data <= size:
        sys.exit("case e: --e-data must be a multiple of 1M, above 0 and at most --e-size")
    if size % EXTENT:
        sys.exit("case e: --e-size must be a multiple of 1M")
    image = os.path.join(work, "sparse-image.src")
    offsets = spread(data // EXTENT, 0, size)
    return Case(f"{show_size(size)} sparse image to a new file", image, 0, 0, size, block=MIB,
                make_dst=None, fresh_each_run=True, dst_size=size, rounds=args.sparse_rounds,
                disk=2 * size, src_disk=data,
                make_src=lambda: write_sparse(image, size,
                                              [(at, os.urandom(EXTENT)) for at in offsets]))


def sparse_run(args, work, key):
    """A sparse run, out of the middle of a sparse source that holds data on both sides of it,
    into a hole of a sparse image that holds data on both sides of the target range."""
    length, data, dest, pos = args.f_length, args.f_data, args.f_dest, args.f_pos
    check_size(key, "--f-length", length)
    check_size(key, "--f-pos", pos)
    if data % EXTENT or not 0 < data <= length - EXTENT or length % EXTENT:
        sys.exit("case f: --f-length and --f-data must be multiples of 1M, --f-data above 0 "
                 "and below --f-length")
    if pos % EXTENT or pos < EXTENT or pos + length + 2 * EXTENT > dest:
        sys.exit("case f: --f-pos must be a multiple of 1M, at least 1M, and leave 2M of the "
                 "image after the run")
    src_pos = 32 * MIB
    source = os.path.join(work, "sparse-run.src")
    # The run's extents stop one extent short of its end, so the run ends in a hole.
    in_run = spread(data // EXTENT, src_pos, src_pos + length - EXTENT)
    around = [src_pos - 16 * MIB, src_pos + length + 16 * MIB]
    source_extents = [(at, os.urandom(EXTENT)) for at in sorted(around + in_run)]
    image_extents = [(at, os.urandom(EXTENT))
                     for at in (0, pos - EXTENT, pos + length, dest - EXTENT)]
    return Case(f"{show_size(length)} sparse run into a {show_size(dest)} image", source,
                src_pos, pos, length, block=MIB,
                make_dst=lambda path: write_sparse(path, dest, image_extents),
                fresh_each_run=True, dst_size=dest, rounds=args.sparse_rounds,
                disk=2 * (len(image_extents) * EXTENT + length),
                src_disk=len(source_extents) * EXTENT,
                make_src=lambda: write_sparse(source, src_pos + length + 32 * MIB,
                                              source_extents))


def reflink_copy(args, work, key):
    """A whole file copied to a new one on a file system that can share extents between files:
    a copy that lets the kernel share them takes next to no time and no space."""
    length, fs = args.g_length, args.g_fs
    check_size(key, "--g-length", length, whole_mib=True)
    mountpoint = os.path.join(work, f"g-{fs}")
    source = os.path.join(mountpoint, "whole.src")
    # The source and both destinations, should nothing be shared, and room for the file
    # system's own structures (mkfs.xfs wants 300 MiB at least).
    image_size = 3 * length + 512 * MIB
    return Case(f"{show_size(length)} to a new file on {fs} (reflink)", source, 0, 0, length,
                block=MIB, make_dst=None, fresh_each_run=True, dst_size=length,
                rounds=args.reflink_rounds, disk=image_size,
                make_src=lambda: write_random(source, length), dst_dir=mountpoint,
                mounts=[lambda: loop_mount(fs, mountpoint + ".img", image_size, mountpoint)])


def tmpfs_to_ext4(args, work, key):
    """A dense run from a file in memory to a file on a disk file system: two different file
    systems, so the kernel cannot share or remap blocks and has to copy."""
    length = args.h_length
    check_size(key, "--h-length", length, whole_mib=True)
    memory = os.path.join(work, "h-tmpfs")
    disk = os.path.join(work, "h-ext4")
    source = os.path.join(memory, "dense.src")
    # Both destinations allocated in full, and room for the file system's own structures.
    image_size = 2 * length + 512 * MIB
    return Case(f"{show_size(length)} tmpfs to ext4, in place", source, 0, 0, length,
                block=MIB, make_dst=lambda path: write_allocated(path, length),
                dst_size=length, rounds=args.big_rounds, disk=image_size,
                memory=length + 16 * MIB, make_src=lambda: write_random(source, length),
                dst_dir=disk,
                mounts=[lambda: tmpfs_mount(length + 16 * MIB, memory),
                        lambda: loop_mount("ext4", disk + ".img", image_size, disk)])


def overwrite_on(fs, small=False, note=""):
    """A dense run over data in the middle of a large file, on `fs`, the source beside it: what
    replacing bytes that hold data costs there. With `small`, a patch of a few bytes into a small
    file instead (--durable-length, --durable-file), for as many rounds as the small cases. The
    work folder serves when it is on `fs`; otherwise a file system of its own is mounted. `note`
    ends the title."""

    def setup(args, work, key):
        options = ("--durable-length", "--durable-file") if small else ("--overwrite-length",
                                                                         "--overwrite-file")
        length_option, size_option = options
        length, size = (getattr(args, option[2:].replace("-", "_")) for option in options)
        check_size(key, length_option, length, whole_mib=not small)
        check_size(key, size_option, size, whole_mib=True)
        if length > size:
            sys.exit(f"case {key}: {length_option} must be at most {size_option}")
        folder = os.path.join(work, f"{key}-{fs}")
        source = os.path.join(folder, "run.src")
        # Two destinations, the one made to compare them with, the source, and room for the file
        # system's own structures (btrfs keeps two copies of its metadata and wants the most).
        image_size = 3 * size + length + GIB
        if filesystem_of(work) == fs:
            mounts, disk = [lambda: folder_of_own(folder)], 3 * size
        else:
            mounts = [lambda: loop_mount(fs, folder + ".img", image_size, folder)]
            disk = image_size
        title = f"{show_size(length)} over data of a {show_size(size)} file on {fs}"
        # The destination's bytes are the same every time it is made, and differ from the run's.
        return Case(title + (f", {note}" if note else ""), source, 0, size // 2, length,
                    block=length if small else MIB,
                    make_dst=lambda path: write_random(path, size, seed=1), dst_size=size,
                    rounds=args.rounds if small else args.big_rounds, disk=disk,
                    src_disk=length,
                    make_src=lambda: write_random(source, length, seed=2), dst_dir=folder,
                    mounts=mounts)

    return setup


def from_pipe(args, work, key):
    """A run read from a pipe into a file that does not exist yet: no question is asked."""
    length = args.l_length
    check_size(key, "--l-length", length, whole_mib=True)
    source = os.path.join(work, "pipe.src")
    return Case(f"{show_size(length)} from a pipe to a new file", source, 0, 0, length,
                block=MIB, make_dst=None, fresh_each_run=True, dst_size=length,
                rounds=args.big_rounds, disk=2 * length, src_disk=length,
                make_src=lambda: write_random(source, length), feed=True)


def small_patch_on_terminal(args, work, key):
    """Case a's patch, run with standard error on a terminal against the same run with it piped:
    what the lines for a person at a terminal cost."""
    case = small_patch(args, work, key)
    case.title = f"{show_size(args.a_length)} into {show_size(args.a_dest)}, stderr a terminal"
    return case


# Every case, one row each. The columns:
#   key, setup (lays out the files), splicant's command, the peer's name and command on the same
#   work, and the goal: splicant's median time over the peer's at most (None: no goal, the ratio
#   is only shown);
#   floor: the program of FLOORS timed in the same rounds, and floor_goal: splicant's median time
#          over the floor's at most;
#   sparse: the source has holes; dd seeks over zeros, and the allocation of the destination
#           has a goal (ALLOC_SLACK over the run's data);
#   shared: the copy should share the source's blocks: how much of the file system's free
#           space it took has a goal (ALLOC_SLACK);
#   root: "yes" where the case mounts file systems of its own, "off ext4" where it mounts one
#         only when the work folder is not on ext4, "" where it needs no root;
#   tty: splicant runs with standard error on a pseudo-terminal (else /dev/null; the peer
#        "piped" is splicant with standard error on a pipe);
#   env: variables set for splicant, words NAME=VALUE ("": none; see environment()).
# Besides, every case has a goal for splicant's peak memory (RSS_GOAL).
Row = collections.namedtuple(
    "Row", "key setup splicant peer peer_command goal floor floor_goal sparse shared root tty env")
DURABLE = "SPLICANT_DURABLE=1"
CASES = [Row(*row) for row in [
    # key setup                    splicant      peer     command     goal  floor      goal  sparse shared root        tty    env
    ("a", small_patch,             SPLICE,       "dd",    DD_COPY,     0.6, "empty",   1.15, False, False, "",         False, ""),
    ("b", sparse_patch,            SPLICE,       "dd",    DD_COPY,     0.6, "empty",   1.15, False, False, "",         False, ""),
    ("c", file_to_file,            SPLICE,       "dd",    DD_COPY,     1.0, "",        None, False, False, "",         False, ""),
    ("d", to_new_file,             SPLICE,       "dd",    DD_COPY,     1.0, "",        None, False, False, "",         False, ""),
    ("e", sparse_image,            SPLICE,       "dd",    DD_SPARSE,   0.5, "",        None, True,  False, "",         False, ""),
    ("f", sparse_run,              SPLICE,       "dd",    DD_SPARSE,   0.5, "",        None, True,  False, "",         False, ""),
    ("g", reflink_copy,            SPLICE,       "cp",    CP_REFLINK,  1.0, "",        None, False, True,  "yes",      False, ""),
    ("h", tmpfs_to_ext4,           SPLICE,       "dd",    DD_COPY,     1.0, "",        None, False, False, "yes",      False, ""),
    ("i", overwrite_on("ext4"),    SPLICE,       "dd",    DD_COPY,    None, "journal", 1.2,  False, False, "off ext4", False, ""),
    ("j", overwrite_on("xfs"),     SPLICE,       "dd",    DD_COPY,     1.1, "",        None, False, False, "yes",      False, ""),
    ("k", overwrite_on("btrfs"),   SPLICE,       "dd",    DD_COPY,     1.1, "",        None, False, False, "yes",      False, ""),
    ("l", from_pipe,               SPLICE_STDIN, "dd",    DD_STDIN,    1.1, "",        None, False, False, "",         False, ""),
    ("m", small_patch_on_terminal, SPLICE,       "piped", SPLICE,      1.1, "",        None, False, False, "",         True,  ""),
    ("n", across_pages,            SPLICE,       "dd",    DD_COPY,     0.7, "",        None, False, False, "",         False, ""),
    ("o", overwrite_on("ext4", small=True, note="durable"),
                                   SPLICE,       "dd",    DD_SYNC,    None, "durable", 1.1,  False, False, "off ext4", False, DURABLE),
    ("p", overwrite_on("ext4", note="durable"),
                                   SPLICE,       "dd",    DD_SYNC,    None, "durable", 1.1,  False, False, "off ext4", False, DURABLE),
]]
CASE_KEYS = "".join(row.key for row in CASES)


def make_cases(args, work):
    cases = []
    for row in CASES:
        if row.key not in args.cases:
            continue
        case = setup_case(row, args, work)
        if case.shared:  # cp copies a whole file to a new one, nothing else
            assert case.src_pos == 0 and case.dst_pos == 0 and case.make_dst is None
        cases.append(case)
    return cases


def setup_case(row, args, work):
    case = row.setup(args, work, row.key)
    case.row = row
    return case


def goals_of(row):
    """Every goal of a case, in words: its time against the peer and the floor, what it may
    allocate, its peak memory."""
    goals = []
    if row.goal is not None:
        goals.append(f"time <= {row.goal:.1f}x {row.peer}")
    if row.floor:
        goals.append(f"time <= {row.floor_goal:.2f}x {row.floor}")
    if row.sparse:
        goals.append(f"allocates <= its data + {show_size(ALLOC_SLACK)}")
    if row.shared:
        goals.append(f"takes <= {show_size(ALLOC_SLACK)} of the file system")
    goals.append(f"peak memory <= {show_size(RSS_GOAL)}")
    return goals


def list_cases(args):
    """Prints the cases as the command line's sizes make them, with every goal and what each
    needs (--list), as a Markdown table."""
    print("| case | what is copied | peer | floor | goals | root | stderr | environment |")
    print("|---|---|---|---|---|---|---|---|")
    for row in CASES:
        case = setup_case(row, args, "WORK")
        cells = [row.key, case.title, case.how(), row.floor or "", ", ".join(goals_of(row)),
                 row.root or "no", "terminal" if row.tty else "", row.env]
        print(f"| {' | '.join(cells)} |")
    print("\nfloor: a program timed in the same rounds; "
          + "; ".join(f"{name}: {floor[0]}" for name, floor in FLOORS.items()))
    print("environment: variables set for splicant; no run gets any other whose name begins "
          "with SPLICANT_")


# The benchmark ----------------------------------------------------------------------------------

class Result:
    def __init__(self, case):
        self.case = case
        self.time = {}  # tool: median wall nanoseconds
        self.rss = {}  # tool: peak resident bytes
        self.alloc = {}  # tool: allocated bytes of its destination (sparse and reflink cases)
        self.alloc_before = 0  # allocated bytes of the destination before the copy
        self.run_data = 0  # bytes of the run that are not in a hole of the source


def journal_of(dst, program="splicant"):
    """The journal the program (splicant, or the journal floors: "floor") keeps beside dst."""
    folder, name = os.path.split(dst)
    return os.path.join(folder, f".{name}.{program}-journal")


def check_no_journal(case, dst, program="splicant"):
    """A run that ended well has removed its journal."""
    if os.path.lexists(journal_of(dst, program)):
        sys.exit(f"case {case.key}: {program} left its journal {journal_of(dst, program)}")


def check_results(case, splicant_dst, peer_dst, folder):
    """The two destinations must be the same, the run must have landed where asked, the rest
    of the destination must be as it was, and no journal must be left beside it."""
    for dst in (splicant_dst, peer_dst):  # the peer is splicant itself in m
        check_no_journal(case, dst)
    for dst in (splicant_dst, peer_dst):
        size = os.path.getsize(dst)
        if size != case.dst_size:
            tool = "splicant" if dst == splicant_dst else case.peer
            sys.exit(f"case {case.key}: {tool}'s destination holds {size} bytes, not "
                     f"{case.dst_size}")
    if not same_bytes(splicant_dst, 0, peer_dst, 0, case.dst_size):
        sys.exit(f"case {case.key}: splicant's destination differs from {case.peer}'s")
    if not same_bytes(case.src, case.src_pos, peer_dst, case.dst_pos, case.length):
        sys.exit(f"case {case.key}: the run is not in the destination")
    if case.make_dst and (case.dst_pos > 0 or case.dst_pos + case.length < case.dst_size):
        before = os.path.join(folder, f"{case.key}-before.dst")
        case.make_dst(before)
        end = case.dst_pos + case.length
        untouched = (same_bytes(before, 0, peer_dst, 0, case.dst_pos)
                     and same_bytes(before, end, peer_dst, end, os.path.getsize(before) - end))
        remove(before)
        if not untouched:
            sys.exit(f"case {case.key}: bytes outside the run changed")


def rounds_order(tools, rounds):
    """The order of the tools in each round: every order in turn, so that none is always first."""
    orders = itertools.cycle(itertools.permutations(tools))
    return [next(orders) for _ in range(rounds)]


def run_case(case, splicant, floors, base, work):
    result = Result(case)
    peer = case.peer
    folder = case.dst_dir or work
    splicant_dst = os.path.join(folder, f"{case.key}-splicant.dst")
    peer_dst = os.path.join(folder, f"{case.key}-{peer}.dst")
    if case.make_src and not os.path.exists(case.src):
        case.make_src()
    result.run_data = data_bytes(case.src, case.src_pos, case.length)

    # The untimed run: the destinations must agree, and each tool's peak memory is read.
    case.reset(splicant_dst)
    case.reset(peer_dst)
    if case.make_dst:
        result.alloc_before = allocated(peer_dst)
    log = os.path.join(work, "run.log")
    stderr = {"splicant": "tty" if case.tty else "null", peer: "pipe" if peer == "piped" else
              "null", "floor": "null"}
    stderr["base"] = stderr["splicant"]
    # The case's variables are set for splicant only, whichever build or role it runs in.
    env = {name: environment() for name in ("floor", peer)}
    env.update({name: environment(case.env) for name in ("splicant", "base")})
    if peer == "piped":
        env[peer] = env["splicant"]
    floor = floors.get(case.floor) if case.floor else None
    for tool, argv in (("splicant", case.splicant_argv(splicant, splicant_dst)),
                       (peer, case.peer_argv(splicant, peer_dst))):
        free = free_bytes(folder) if case.shared else 0
        result.rss[tool] = measured_run(argv, log, case.src if case.feed else None,
                                        "log" if stderr[tool] == "null" else stderr[tool],
                                        env[tool])
        if case.shared:
            result.alloc[tool] = free - free_bytes(folder)
    check_results(case, splicant_dst, peer_dst, folder)
    if floor and FLOORS[case.floor][2] is not None:
        # A floor that writes the destination must leave what the tools leave.
        floor_dst = os.path.join(folder, f"{case.key}-floor.dst")
        case.reset(floor_dst)
        measured_run(case.floor_argv(floor[0], floor_dst), log)
        check_no_journal(case, floor_dst, "floor")
        if not same_bytes(floor_dst, 0, peer_dst, 0, case.dst_size):
            sys.exit(f"case {case.key}: the {case.floor} program's destination differs from "
                     f"{peer}'s")
        remove(floor_dst)
    print("  same bytes in both destinations: yes", flush=True)
    if case.sparse:
        result.alloc = {"splicant": allocated(splicant_dst), peer: allocated(peer_dst)}
    remove(peer_dst)

    # The timed rounds. Both tools write the same destination file, so that where its blocks lie
    # on the disk favours neither.
    dst = splicant_dst
    runs = {"splicant": case.splicant_argv(splicant, dst), peer: case.peer_argv(splicant, dst)}
    if base:
        runs["base"] = case.splicant_argv(base, dst)
    if floor:
        runs["floor"] = case.floor_argv(floor[0], dst)
    # The empty program touches no file: it is fed nothing and needs no fresh destination.
    idle = {"floor"} if floor and FLOORS[case.floor][2] is None else set()
    times = {name: [] for name in runs}
    for order in rounds_order(list(runs), case.rounds):
        for name in order:
            feed = case.src if case.feed and name not in idle else None
            if case.fresh_each_run and name not in idle:
                # What removing the run before's destination leaves to the next run (its freed
                # page cache, which a virtual machine may be handing back to its host; its
                # blocks, which the file system may be discarding) is the same tool's own: an
                # untimed run of it comes first.
                case.reset(dst)
                os.sync()
                timed_run(runs[name], feed, stderr[name], env[name])
                case.reset(dst)
            os.sync()  # no dirty data of the run before is written back during this one
            times[name].append(timed_run(runs[name], feed, stderr[name], env[name]))
    for program in ("splicant", "floor"):
        check_no_journal(case, dst, program)
    remove(dst)
    result.time = {name: statistics.median(values) for name, values in times.items()}
    return result


def run_all(args, splicant, floors, base, work):
    print(f"splicant: {splicant}\ndd:       {DD}\ncp:       {CP}\nwork dir: {work}", flush=True)
    if base:
        print(f"base:     {base} (another build of splicant, timed in the same rounds)")
    for name, (path, linkage) in floors.items():
        print(f"{name + ':':<9} {path} ({linkage}ally linked)")
    print(flush=True)
    results = []
    for case in make_cases(args, work):
        free = shutil.disk_usage(work).free
        # The worst case: both destinations allocated in full over the run.
        need = case.disk + (0 if os.path.exists(case.src) else case.src_disk) + 64 * MIB
        if free < need:
            print(f"case {case.key} skipped: it needs up to {need // MIB} MiB of disk under "
                  f"{work}, only {free // MIB} MiB is free\n", flush=True)
            continue
        memory = memory_available()
        if case.memory and memory < case.memory + 256 * MIB:
            print(f"case {case.key} skipped: its tmpfs needs {case.memory // MIB} MiB of memory "
                  f"and more to spare, only {memory // MIB} MiB is available\n", flush=True)
            continue
        if case.root == "yes" and os.geteuid() != 0:
            print(f"case {case.key} skipped: mounting a file system needs root\n", flush=True)
            continue
        with contextlib.ExitStack() as mounts:
            try:
                for mount in case.mounts:
                    mounts.enter_context(mount())
            except Skip as reason:
                print(f"case {case.key} skipped: {reason}\n", flush=True)
                continue
            settings = f", {case.env} for splicant" if case.env else ""
            print(f"case {case.key}: {case.title}, {case.rounds} rounds, {case.how()}{settings} "
                  "...", flush=True)
            started = time.monotonic()
            results.append(run_case(case, splicant, floors, base, work))
            print(f"  done in {time.monotonic() - started:.0f} s", flush=True)
    return results


# The report -------------------------------------------------------------------------------------

def ms(ns):
    return f"{ns / 1e6:.2f}ms"


def print_table(results, floors, base):
    width = max([42] + [len(f"{result.case.key} {result.case.title}") for result in results])
    columns = [("case", "<", width), ("splicant", ">", 10), ("peer", ">", 10), ("s/peer", ">", 6),
               ("floor", ">", 9), ("s/floor", ">", 7), ("p/floor", ">", 7)]
    if base:
        columns += [("base", ">", 10), ("s/base", ">", 6)]
    columns += [("alloc s", ">", 10), ("alloc p", ">", 10), ("RSS s", ">", 8), ("RSS p", ">", 8)]

    def line(cells):
        return "  ".join(f"{cell:{align}{width}}" for cell, (_, align, width)
                         in zip(cells, columns))

    header = line([name for name, _, _ in columns])
    print(f"\n{header}\n{'-' * len(header)}")
    goals = []
    for result in results:
        case, t, peer = result.case, result.time, result.case.peer
        ratio = t["splicant"] / t[peer]
        cells = [f"{case.key} {case.title}", ms(t["splicant"]), ms(t[peer]), f"{ratio:.2f}"]
        if case.goal is not None:
            goals.append((case.key, f"time splicant/{peer}", f"<= {case.goal:.1f}",
                          f"{ratio:.2f}", ratio <= case.goal))
        if "floor" in t:
            to_floor = t["splicant"] / t["floor"]
            cells += [ms(t["floor"]), f"{to_floor:.2f}", f"{t[peer] / t['floor']:.2f}"]
            linkage = floors[case.floor][1]
            what = f"time splicant/{case.floor}" + ("" if linkage == "static" else " (dyn.)")
            goals.append((case.key, what, f"<= {case.floor_goal:.2f}",
                          f"{to_floor:.2f}", to_floor <= case.floor_goal))
        else:
            cells += ["", "", ""]
        if base:
            cells += [ms(t["base"]), f"{t['splicant'] / t['base']:.2f}"]
        if case.sparse:
            limit = result.alloc_before + result.run_data + ALLOC_SLACK
        elif case.shared:
            limit = ALLOC_SLACK
        if case.sparse or case.shared:
            cells += [mib(result.alloc["splicant"]), mib(result.alloc[peer])]
            goals.append((case.key, "allocated by splicant", f"<= {mib(limit)}",
                          mib(result.alloc["splicant"]), result.alloc["splicant"] <= limit))
        else:
            cells += ["", ""]
        cells += [mib(result.rss["splicant"]), mib(result.rss[peer])]
        goals.append((case.key, "peak RSS of splicant", f"<= {mib(RSS_GOAL)}",
                      mib(result.rss["splicant"]), result.rss["splicant"] <= RSS_GOAL))
        print(line(cells))

    print("\nsplicant, peer, floor: median wall time of one run, spawn to exit, as seen from here")
    print("peer: GNU dd (conv=notrunc,fdatasync in o and p); cp --reflink=always in case g; in "
          "case m (piped)\n      splicant itself, with standard error on a pipe while "
          "splicant's is on a terminal")
    print("floor: in a and b the empty program, in i the journal program, in o and p the durable "
          "one (see --list);\n       built with cc -O2, statically linked unless the goal says "
          "(dyn.)")
    durable = [r.case.key for r in results if r.case.env]
    if durable:
        print(f"environment: {', '.join(sorted({r.case.env for r in results if r.case.env}))} "
              f"for splicant in {', '.join(durable)}; no SPLICANT_ variable in any other run")
    missing = sorted({r.case.floor for r in results if r.case.floor and "floor" not in r.time})
    if missing:
        print(f"       not built, so not timed: {', '.join(missing)}")
    if base:
        print(f"base: {base[1]}, another build of splicant, timed in the same rounds")
    print("alloc: st_blocks * 512 of each tool's destination after the copy (sparse cases); in "
          "case g how much\n       the file system's free space fell over each tool's copy "
          "(statfs)")
    print("RSS: peak resident memory of the process (ru_maxrss), from a separate untimed run")

    print(f"\n{'case':<4}  {'goal':<28}  {'target':>14}  {'measured':>10}  verdict")
    for key, what, target, measured, met in goals:
        print(f"{key:<4}  {what:<28}  {target:>14}  {measured:>10}  {'PASS' if met else 'MISS'}")
    missed = sum(1 for goal in goals if not goal[4])
    print(f"\n{len(goals) - missed} of {len(goals)} goals met")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Time splicant against GNU dd.")
    parser.add_argument("--splicant", default=os.path.join(os.path.dirname(here), "build",
                                                           "splicant"),
                        help="the binary to time (default: %(default)s)")
    parser.add_argument("--base", help="another build of splicant to time in the same rounds, "
                        "to compare two builds in one sitting")
    parser.add_argument("--dir", help="where to make the work files (default: bench/out/)")
    parser.add_argument("--rounds", type=int, default=100,
                        help="timed rounds of the small cases a, b, m, n and o "
                        "(default: %(default)s)")
    parser.add_argument("--big-rounds", type=int, default=5,
                        help="timed rounds of the large cases c, d, h, i, j, k, l and p "
                        "(default: %(default)s)")
    parser.add_argument("--sparse-rounds", type=int, default=5,
                        help="timed rounds of the sparse cases e and f (default: %(default)s)")
    parser.add_argument("--reflink-rounds", type=int, default=25,
                        help="timed rounds of the reflink case g (default: %(default)s)")
    parser.add_argument("--cases", type=parse_cases, default=CASE_KEYS,
                        help=f"which cases to run, e.g. abc or a,e,f (default: all, {CASE_KEYS})")
    parser.add_argument("--quick", action="store_true",
                        help="3 timed rounds of every case, to see that the cases run")
    parser.add_argument("--list", action="store_true",
                        help="list the cases, their goals and what they need, and run none")
    parser.add_argument("--a-length", type=parse_size, default="64",
                        help="case a: bytes patched (default: 64)")
    parser.add_argument("--a-dest", type=parse_size, default="1M",
                        help="case a: destination size (default: 1M)")
    parser.add_argument("--b-length", type=parse_size, default="4K",
                        help="case b: bytes patched (default: 4K)")
    parser.add_argument("--b-dest", type=parse_size, default="4G",
                        help="case b: sparse destination size (default: 4G)")
    parser.add_argument("--c-length", type=parse_size, default="1G",
                        help="case c: bytes copied (default: 1G)")
    parser.add_argument("--d-length", type=parse_size, default="1G",
                        help="case d: bytes copied to a new file (default: 1G)")
    parser.add_argument("--e-size", type=parse_size, default="1G",
                        help="case e: size of the sparse image (default: 1G)")
    parser.add_argument("--e-data", type=parse_size, default="10M",
                        help="case e: data in the image, in 1M extents (default: 10M)")
    parser.add_argument("--f-length", type=parse_size, default="256M",
                        help="case f: length of the sparse run (default: 256M)")
    parser.add_argument("--f-data", type=parse_size, default="2M",
                        help="case f: data in the run, in 1M extents (default: 2M)")
    parser.add_argument("--f-dest", type=parse_size, default="4G",
                        help="case f: size of the sparse destination image (default: 4G)")
    parser.add_argument("--f-pos", type=parse_size, default="1G",
                        help="case f: where the run goes in the image (default: 1G)")
    parser.add_argument("--g-length", type=parse_size, default="1G",
                        help="case g: size of the file copied (default: 1G)")
    parser.add_argument("--g-fs", choices=("xfs", "btrfs"), default="xfs",
                        help="case g: the file system that shares extents (default: xfs)")
    parser.add_argument("--h-length", type=parse_size, default="1G",
                        help="case h: bytes copied from tmpfs to ext4 (default: 1G)")
    parser.add_argument("--overwrite-length", type=parse_size, default="64M",
                        help="cases i, j, k, p: bytes copied over data (default: 64M)")
    parser.add_argument("--overwrite-file", type=parse_size, default="1G",
                        help="cases i, j, k, p: size of the file they go into (default: 1G)")
    parser.add_argument("--l-length", type=parse_size, default="256M",
                        help="case l: bytes read from the pipe (default: 256M)")
    parser.add_argument("--n-length", type=parse_size, default="8K",
                        help="case n: bytes patched, from 2K into a 4K page (default: 8K)")
    parser.add_argument("--n-dest", type=parse_size, default="1M",
                        help="case n: destination size (default: 1M)")
    parser.add_argument("--durable-length", type=parse_size, default="64",
                        help="case o: bytes patched (default: 64)")
    parser.add_argument("--durable-file", type=parse_size, default="1M",
                        help="case o: size of the file they go into (default: 1M)")
    args = parser.parse_args()
    if args.list:
        list_cases(args)
        return
    if args.quick:
        args.rounds = args.big_rounds = args.sparse_rounds = args.reflink_rounds = 3
    for name in ("rounds", "big_rounds", "sparse_rounds", "reflink_rounds"):
        if getattr(args, name) < 1:
            parser.error(f"--{name.replace('_', '-')} must be at least 1")

    splicant = os.path.abspath(args.splicant)
    if not os.access(splicant, os.X_OK):
        sys.exit(f"no splicant binary at {splicant}; build it first (see bench/README.md)")
    base_path = os.path.abspath(args.base) if args.base else None
    if base_path and not os.access(base_path, os.X_OK):
        sys.exit(f"no binary at {base_path} (--base)")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("cannot become child subreaper (Linux only), so cannot read peak memory")

    # A kill ends the run through the clean-up below too, which unmounts what the cases mounted.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda number, _: sys.exit(128 + number))

    parent = args.dir or os.path.join(here, "out")
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix="splicant-bench-", dir=parent)
    started = time.monotonic()
    try:
        floors = {}
        for name in sorted({row.floor for row in CASES if row.key in args.cases and row.floor}):
            built = build_floor(work, name)
            if built:
                floors[name] = built
        print(f"splicant is run from a copy of {splicant}, written whole as installing it would")
        base = installed_copy(base_path, work, "base-splicant") if args.base else None
        results = run_all(args, installed_copy(splicant, work), floors, base, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if not args.dir:
            try:
                os.rmdir(parent)  # only when nothing else was left there
            except OSError:
                pass
    print_table(results, floors, base and (base, base_path))
    print(f"the whole run took {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
