"""Peak resident size of a process plainly and under the profiler (no report), interleaved run
by run, medians: the growth the profiler adds and its share of the plain figure.

    scripts/build && $(scripts/find-python) bench/memory/rss.py functions [--runs 3]
    $(scripts/find-python) bench/memory/rss.py regrtest test_json test_re test_ast ...

`functions [N ...]`: many_functions.py with each N (default 20000 and 100000), and the growth
per function between the two. `regrtest TESTS...`: CPython's regression tests in one process
(regrtest_in_one_process.py); without TESTS, the whole suite (long).
"""

import argparse
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def peak_kib(command, env):
    result = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    found = re.findall(r"MAXRSS_KIB (\d+)", result.stderr)
    if not found:
        sys.exit(f"no MAXRSS_KIB line from {command}:\n{result.stderr[-2000:]}")
    return int(found[-1])


def measure(program, runs, env):
    plain, profiled = [], []
    for _ in range(runs):
        plain.append(peak_kib([sys.executable, *program], env))
        profiled.append(peak_kib([sys.executable, "-m", "kestrovin", "run", "--no-report", *program], env))
    return statistics.median(plain) / 1024, statistics.median(profiled) / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["functions", "regrtest"])
    parser.add_argument("args", nargs="*")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(REPO, "python")
    env.setdefault("KESTROVIN_LIBRARY_DIR", os.path.join(REPO, "build", "lib"))

    if args.what == "functions":
        counts = [int(a) for a in args.args] or [20000, 100000]
        rows = []
        for n in counts:
            plain, profiled = measure([os.path.join(HERE, "many_functions.py"), str(n)], args.runs, env)
            rows.append((n, plain, profiled))
            print(f"{n:>8} functions  plain {plain:8.1f} MiB  profiled {profiled:8.1f} MiB  growth {profiled - plain:7.1f} MiB")
        if len(rows) >= 2:
            (n0, p0, q0), (n1, p1, q1) = rows[0], rows[-1]
            per = ((q1 - p1) - (q0 - p0)) * 1024 * 1024 / (n1 - n0)
            print(f"profiler bytes per function: {per:.0f}")
    else:
        program = [os.path.join(HERE, "regrtest_in_one_process.py"), *args.args]
        plain, profiled = measure(program, args.runs, env)
        growth = profiled - plain
        print(f"plain {plain:.1f} MiB  profiled {profiled:.1f} MiB  growth {growth:.1f} MiB "
              f"({100 * growth / plain:.1f} %); budget 10 % + 30 MiB = {0.1 * plain + 30:.1f} MiB")


if __name__ == "__main__":
    main()
