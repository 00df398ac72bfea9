#!/usr/bin/env python3
"""Times splicant against GNU dd doing the same copy; see bench/README.md.

    python3 bench/run.py [--splicant PATH] [--dir DIR] [--rounds N]

Each case runs both tools on the same input, first once untimed to check that their
destinations come out byte for byte the same and to read each tool's peak resident memory, then
for a number of timed rounds that alternate between the two tools.
"""

import argparse
import ctypes
import os
import shutil
import statistics
import sys
import tempfile
import time

MIB = 1 << 20
CHUNK = MIB
RSS_GOAL_KIB = 16 * 1024
PR_SET_CHILD_SUBREAPER = 36
DD = shutil.which("dd") or "/bin/dd"
SH = "/bin/sh"


def parse_size(text):
    """A byte count such as 64, 4K, 1M or 4G (powers of 1024)."""
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.strip().upper()
    if text and text[-1] in units:
        return int(text[:-1]) * units[text[-1]]
    return int(text)


def show_size(n):
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= size and n % size == 0:
            return f"{n // size} {unit}"
    return f"{n} B"


class Case:
    def __init__(self, key, title, src, src_pos, make_dst, dst_pos, length, block, target,
                 rounds):
        self.key = key
        self.title = title
        self.src = src
        self.src_pos = src_pos
        self.make_dst = make_dst  # makes a destination as it is before the copy, given its path
        self.dst_pos = dst_pos
        self.length = length
        self.block = block
        self.target = target  # the largest splicant/dd time ratio that meets the goal
        self.rounds = rounds

    def splicant_argv(self, splicant, dst):
        numbers = [f"{n:X}" for n in (self.src_pos, self.dst_pos, self.length)]
        return [splicant, self.src, numbers[0], dst, numbers[1], numbers[2]]

    def dd_argv(self, dst):
        return [DD, f"if={self.src}", f"of={dst}", "iflag=skip_bytes,count_bytes",
                "oflag=seek_bytes", "conv=notrunc", f"skip={self.src_pos}",
                f"seek={self.dst_pos}", f"count={self.length}", f"bs={self.block}",
                "status=none"]


# Running the tools ------------------------------------------------------------------------------

def answer_pipe():
    """A pipe holding the answer to the overwrite prompt, ready to read."""
    read_end, write_end = os.pipe()
    os.write(write_end, b"y\n")
    os.close(write_end)
    return read_end


def timed_run(argv):
    """Runs argv with the answer on stdin and stdout, stderr to /dev/null; returns wall seconds."""
    stdin = answer_pipe()
    null = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, stdin, 0), (os.POSIX_SPAWN_DUP2, null, 1),
               (os.POSIX_SPAWN_DUP2, null, 2)]
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status, _ = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    os.close(stdin)
    os.close(null)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed in a timed run: {' '.join(argv)}")
    return elapsed


def measured_run(argv, log):
    """Runs argv once so that its peak resident memory can be read; returns it in KiB.

    A child that the spawning process forks or vfork()s starts from the spawner's memory, and
    ru_maxrss keeps that peak across exec: run straight from here, every tool would show at least
    this interpreter's size. So /bin/sh forks the tool in the background and exits, the tool
    falls to this process as child subreaper, and os.wait4 then reads the tool's own peak.
    """
    stdin = answer_pipe()
    out = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    actions = [(os.POSIX_SPAWN_DUP2, stdin, 0), (os.POSIX_SPAWN_DUP2, stdin, 3),
               (os.POSIX_SPAWN_DUP2, out, 1), (os.POSIX_SPAWN_DUP2, out, 2)]
    shell = os.posix_spawn(SH, [SH, "-c", '"$@" <&3 3<&- &', SH, *argv], os.environ,
                           file_actions=actions)
    os.close(stdin)
    os.close(out)
    os.waitpid(shell, 0)
    _, status, usage = os.wait4(-1, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        with open(log, errors="replace") as f:
            sys.exit(f"{argv[0]} failed: {' '.join(argv)}\n{f.read()}")
    return usage.ru_maxrss


# Files ------------------------------------------------------------------------------------------

def write_random(path, size):
    """A file of random, non-zero data; a 16 MiB random block repeated keeps this quick."""
    block = memoryview(os.urandom(min(size, 16 * MIB)))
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


def write_sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def next_data(fd, pos, end):
    """The first offset at or after pos that is not in a hole (end when there is none)."""
    try:
        return os.lseek(fd, pos, os.SEEK_DATA)
    except OSError:
        return end


def same_bytes(path_a, pos_a, path_b, pos_b, length):
    """Whether the two files hold the same bytes over the two ranges; holes read as zeros."""
    fd_a = os.open(path_a, os.O_RDONLY)
    fd_b = os.open(path_b, os.O_RDONLY)
    try:
        done = 0
        while done < length:
            # Skip what is a hole in both files: there both read as zeros.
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


def check_results(case, splicant_dst, dd_dst):
    """The two destinations must be the same, and the run must have landed where asked."""
    size = os.path.getsize(dd_dst)
    if os.path.getsize(splicant_dst) != size:
        sys.exit(f"case {case.key}: the destinations differ in size")
    if not same_bytes(splicant_dst, 0, dd_dst, 0, size):
        sys.exit(f"case {case.key}: splicant's destination differs from dd's")
    if not same_bytes(case.src, case.src_pos, dd_dst, case.dst_pos, case.length):
        sys.exit(f"case {case.key}: the run is not in the destination")


# The benchmark ----------------------------------------------------------------------------------

def run_case(case, splicant, work):
    """Returns {tool: (median wall seconds, peak RSS in KiB)}."""
    splicant_dst = os.path.join(work, f"{case.key}-splicant.dst")
    dd_dst = os.path.join(work, f"{case.key}-dd.dst")
    case.make_dst(splicant_dst)
    case.make_dst(dd_dst)
    runs = {"splicant": case.splicant_argv(splicant, splicant_dst), "dd": case.dd_argv(dd_dst)}

    log = os.path.join(work, "run.log")
    rss = {name: measured_run(argv, log) for name, argv in runs.items()}
    check_results(case, splicant_dst, dd_dst)

    # Every round patches the same bytes again, so each run does the same work. Both tools write
    # the same destination file, so that where its blocks lie on the disk favours neither, and the
    # tool that goes first changes from round to round.
    runs = {"splicant": case.splicant_argv(splicant, splicant_dst),
            "dd": case.dd_argv(splicant_dst)}
    times = {name: [] for name in runs}
    order = list(runs)
    for _ in range(case.rounds):
        for name in order:
            os.sync()  # no dirty data of the run before is written back during this one
            times[name].append(timed_run(runs[name]))
        order.reverse()
    return {name: (statistics.median(times[name]), rss[name]) for name in runs}


def start_up_time(rounds):
    """Median wall time to start and end a process that does nothing, as a floor."""
    true = shutil.which("true") or "/bin/true"
    return statistics.median(timed_run([true]) for _ in range(rounds))


def make_cases(args, work):
    small_src = os.path.join(work, "small.src")
    write_random(small_src, max(args.a_length, args.b_length) + 0x100)
    cases = []
    if "a" in args.cases:
        cases.append(Case("a", f"{show_size(args.a_length)} into {show_size(args.a_dest)}",
                          small_src, 0x100, lambda path: write_allocated(path, args.a_dest),
                          args.a_dest // 2, args.a_length, args.a_length, 1.2, args.rounds))
    if "b" in args.cases:
        cases.append(Case("b", f"{show_size(args.b_length)} into {show_size(args.b_dest)} sparse",
                          small_src, 0, lambda path: write_sparse(path, args.b_dest), 0x1000,
                          args.b_length, args.b_length, 1.2, args.rounds))
    if "c" in args.cases:
        need = 3 * args.c_length + 64 * MIB  # the source and two destinations, with some room
        free = shutil.disk_usage(work).free
        if free < need:
            print(f"case c skipped: it needs {need // MIB} MiB of disk under {work}, "
                  f"only {free // MIB} MiB is free\n")
        else:
            print(f"making the {show_size(args.c_length)} source of case c ...", flush=True)
            big_src = os.path.join(work, "big.src")
            write_random(big_src, args.c_length)
            cases.append(Case("c", f"{show_size(args.c_length)} file to file", big_src, 0,
                              lambda path: write_allocated(path, args.c_length), 0,
                              args.c_length, MIB, 1.0, args.big_rounds))
    return cases


def run_all(args, splicant, work):
    print(f"splicant: {splicant}\ndd:       {DD}\nwork dir: {work}\n", flush=True)
    results = []
    for case in make_cases(args, work):
        print(f"case {case.key}: {case.title}, {case.rounds} rounds, dd bs={case.block} ...",
              flush=True)
        results.append((case, run_case(case, splicant, work)))
        print("  same bytes in both destinations: yes", flush=True)
    return results, start_up_time(args.rounds)


def print_table(results, start_up):
    header = (f"{'case':<26} {'splicant':>10} {'dd':>10} {'ratio':>6} {'goal':>6}  "
              f"{'splicant RSS':>12} {'dd RSS':>9}  verdict")
    print(f"\n{header}\n{'-' * len(header)}")
    for case, result in results:
        (s_time, s_rss), (d_time, d_rss) = result["splicant"], result["dd"]
        ratio = s_time / d_time
        verdict = "ok" if ratio <= case.target else "MISSED time"
        if s_rss >= RSS_GOAL_KIB:
            verdict += ", MISSED memory"
        print(f"{case.key + ' ' + case.title:<26} {s_time * 1e3:>8.2f}ms {d_time * 1e3:>8.2f}ms "
              f"{ratio:>6.2f} {'<=' + format(case.target, '.1f'):>6}  "
              f"{s_rss / 1024:>8.1f} MiB {d_rss / 1024:>5.1f} MiB  {verdict}")
    print(f"\nsplicant, dd: median wall time of one run, start to end as seen from here")
    print(f"RSS: peak resident memory of the process (ru_maxrss); the goal for splicant is "
          f"under {RSS_GOAL_KIB // 1024} MiB")
    print(f"for scale, starting and ending a process that does nothing (true) takes "
          f"{start_up * 1e3:.2f}ms")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Time splicant against GNU dd.")
    parser.add_argument("--splicant", default="/tmp/bench-build/splicant",
                        help="the binary to time (default: %(default)s)")
    parser.add_argument("--dir", help="where to make the work files (default: bench/out/)")
    parser.add_argument("--rounds", type=int, default=25,
                        help="timed rounds of the small cases a and b (default: %(default)s)")
    parser.add_argument("--big-rounds", type=int, default=5,
                        help="timed rounds of the large case c (default: %(default)s)")
    parser.add_argument("--cases", default="abc", help="which cases to run (default: abc)")
    parser.add_argument("--a-length", type=parse_size, default="64",
                        help="case a: bytes patched (default: 64)")
    parser.add_argument("--a-dest", type=parse_size, default="1M",
                        help="case a: destination size (default: 1M)")
    parser.add_argument("--b-length", type=parse_size, default="4K",
                        help="case b: bytes patched (default: 4K)")
    parser.add_argument("--b-dest", type=parse_size, default="4G",
                        help="case b: sparse destination size (default: 4G)")
    parser.add_argument("--c-length", type=parse_size, default="1G",
                        help="case c: bytes copied, below 2G (default: 1G)")
    args = parser.parse_args()

    splicant = os.path.abspath(args.splicant)
    if not os.access(splicant, os.X_OK):
        sys.exit(f"no splicant binary at {splicant}; build it first (see bench/README.md)")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("cannot become child subreaper (Linux only), so cannot read peak memory")

    parent = args.dir or os.path.join(here, "out")
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix="splicant-bench-", dir=parent)
    try:
        results, start_up = run_all(args, splicant, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if not args.dir:
            try:
                os.rmdir(parent)  # only when nothing else was left there
            except OSError:
                pass
    print_table(results, start_up)


if __name__ == "__main__":
    main()
