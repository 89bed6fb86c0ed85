"""Whole-program overhead: runs a Python program plainly and under the profiler (frame hook,
allocator hooks, tracker and state thread on; no report) and prints the median times and their
ratio.

    scripts/build && $(scripts/find-python) bench/overhead.py [program.py] [--runs N] [--debug]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def timed(command, env):
    start = time.perf_counter()
    subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program", nargs="?", default=os.path.join(HERE, "programs", "allocation_heavy.py"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--debug", action="store_true")
    args = parser.parse_args()

    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(REPO, "python")
    env.setdefault("KESTROVIN_LIBRARY_DIR", os.path.join(REPO, "build", "lib"))
    plain = [sys.executable, args.program]
    profiled = [sys.executable, "-m", "kestrovin", "run", "--jobs-api", "--no-report"]
    if args.debug:
        profiled.append("--debug")
    profiled.append(args.program)

    plain_times, profiled_times = [], []
    for _ in range(args.runs):
        plain_times.append(timed(plain, env))
        profiled_times.append(timed(profiled, env))
    p, q = statistics.median(plain_times), statistics.median(profiled_times)
    print(f"plain    {p:.3f} s (median of {args.runs})")
    print(f"profiled {q:.3f} s (median of {args.runs})")
    print(f"ratio    {q / p:.3f}")


if __name__ == "__main__":
    main()
