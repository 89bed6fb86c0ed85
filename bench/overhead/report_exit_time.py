"""How long a user waits at exit for the report of a large program: the time from the program's
last line to the report line ("kestrovin: report: ...") on standard error.

Budget: for 4 s of 20-thread work (workloads/many_paths.py) at most 1.0 s on the development
machine (8 logical CPUs), and the wait grows no faster than the report's size: from 4 s to 16 s
of work the wait per MiB of report stays within 1.5 times its value at 4 s.

    scripts/build && $(scripts/find-python) bench/overhead/report_exit_time.py [--baseline DIR]
        [--runs N] [--seconds 1,4,16] [--threads 20] [--build DIR]

DIR holds another build to compare with, as for report_exit.py: DIR/lib (the deliverables) and
DIR/python (the companion package), e.g. copies of build/lib and python/ taken before a change.

Each run is `python3.12 -m kestrovin run -o TMP/report workloads/many_paths.py S T TMP` with no
report-service credentials (the report is written locally only), in a fresh interpreter; the
builds alternate run by run. The program prints "last line <time.monotonic()>" as it ends; this
script notes the monotonic time at which the report line arrives on the pipe of the program's
standard error (the same clock across processes). The report's size is that of the report
directory's files. Medians of N runs (default 5) per build and length; the machine is shared and
noisy: differences under about 10 % are noise.
"""

import argparse
import os
import selectors
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import run as overhead  # the whole-program runner beside this file

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PROGRAM = os.path.join(HERE, "workloads", "many_paths.py")

BUDGET_S = 1.0
BUDGET_SECONDS_OF_WORK = 4.0
GROWTH_BUDGET = 1.5


def directory_size(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            total += os.path.getsize(os.path.join(root, name))
    return total


def run_once(py, env, seconds, threads, scratch):
    """(seconds from the program's last line to the report line, report bytes)"""
    report = os.path.join(scratch, "report")
    cmd = [py, "-m", "kestrovin", "run", "-o", report, PROGRAM, str(seconds), str(threads), scratch]
    process = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    last_line = report_line = None
    pending = {process.stdout.fileno(): b"", process.stderr.fileno(): b""}
    output = []
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        selector.register(process.stderr, selectors.EVENT_READ)
        while selector.get_map():
            for key, _ in selector.select():
                data = os.read(key.fd, 65536)
                arrived = time.monotonic()
                if not data:
                    selector.unregister(key.fileobj)
                    continue
                pending[key.fd] += data
                *lines, pending[key.fd] = pending[key.fd].split(b"\n")
                for line in lines:
                    text = line.decode(errors="replace")
                    output.append(text)
                    if text.startswith("last line "):
                        last_line = float(text.split()[2])
                    elif text.startswith("kestrovin: report: ") and report_line is None:
                        report_line = arrived
    process.wait()
    if process.returncode != 0 or last_line is None or report_line is None:
        raise SystemExit(f"failed ({process.returncode}): {' '.join(cmd)}\n" + "\n".join(output))
    size = directory_size(report)
    overhead.clean(scratch)
    return report_line - last_line, size


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", metavar="DIR", help="DIR/lib and DIR/python of the build to compare with")
    parser.add_argument("--runs", type=int, default=5, help="runs per build and length (default 5)")
    parser.add_argument("--seconds", default="1,4,16", help="lengths of the work, comma-separated (default 1,4,16)")
    parser.add_argument("--threads", type=int, default=20)
    parser.add_argument("--build", default=os.path.join(REPO, "build"), help="build directory (default: <repo>/build)")
    args = parser.parse_args()

    py = overhead.find_python()
    builds = overhead.build_environments(args.build, args.baseline)
    lengths = [float(s) for s in args.seconds.split(",") if s]

    results = {(b, s): [] for b in builds for s in lengths}
    order = list(builds)
    started = time.monotonic()
    scratch = tempfile.mkdtemp(prefix="kestrovin-report-exit-time-")
    try:
        for n in range(args.runs):
            for s in lengths:
                for b in (order if n % 2 == 0 else order[::-1]):
                    results[(b, s)].append(run_once(py, builds[b], s, args.threads, scratch))
            print(f"run {n + 1}/{args.runs} done", file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"from the program's last line to the report line, {args.threads} threads, medians of {args.runs} runs")
    print(f"{'work s':>6} {'build':<9} {'wait s':>7} {'report MiB':>10} {'s per MiB':>9}   each run (s)")
    per_mib = {}
    for s in lengths:
        for b in builds:
            runs = results[(b, s)]
            wait = statistics.median(w for w, _ in runs)
            mib = statistics.median(size for _, size in runs) / 1048576
            per_mib[(b, s)] = wait / mib if mib > 0 else float("nan")
            print(f"{s:>6g} {b:<9} {wait:>7.2f} {mib:>10.1f} {per_mib[(b, s)]:>9.3f}   "
                  + ", ".join(f"{w:.2f}" for w, _ in runs))
    if BUDGET_SECONDS_OF_WORK in lengths:
        wait = statistics.median(w for w, _ in results[("this", BUDGET_SECONDS_OF_WORK)])
        print(f"{BUDGET_SECONDS_OF_WORK:g} s of work: the report line comes {wait:.2f} s after the last line; "
              f"budget {BUDGET_S:.1f} s: " + ("within" if wait <= BUDGET_S else "OVER"))
        longest = max(lengths)
        if longest > BUDGET_SECONDS_OF_WORK:
            growth = per_mib[("this", longest)] / per_mib[("this", BUDGET_SECONDS_OF_WORK)]
            print(f"wait per MiB of report at {longest:g} s against {BUDGET_SECONDS_OF_WORK:g} s: x{growth:.2f}; "
                  f"budget x{GROWTH_BUDGET}: " + ("within" if growth <= GROWTH_BUDGET else "OVER"))
    print(f"({time.monotonic() - started:.0f} s)", file=sys.stderr)


if __name__ == "__main__":
    main()
