"""Frame-hook overhead on call-heavy Python: no hook, a do-nothing hook, the profiler's hook.

Usage: run.py [BUILD_DIR] [--rounds N] [--instructions]
       (BUILD_DIR default: <repo>/build; the release deliverable is used)
Builds the do-nothing hook module with the C compiler into a temporary directory, runs the
workload in each configuration N times (default 7), interleaved, and prints the median and best
times and the two ratios (of the medians). The profiler's run goes through the launcher without a
report, as a user runs it.

--instructions: counts instructions per Python frame instead (valgrind's cachegrind, which is
steady where wall time on a shared machine is not): each configuration runs the workload's
small rounds once with 1 and once with 5 rounds, and the difference of the two counts divided by
the frames of 4 rounds is what one frame costs, start-up and exit cancelled out. The profiler
runs as the launcher's second stage with --jobs-api: no job, so no sampler thread, whose ticks
would count with the run's (valgrind-slowed) length.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import sysconfig
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def python():
    return subprocess.run([os.path.join(REPO, "scripts", "find-python")], check=True, capture_output=True,
                          text=True).stdout.strip()


def build_noop_hook(py, directory):
    include, suffix = subprocess.run(
        [py, "-c", "import sysconfig as s; print(s.get_paths()['include']); print(s.get_config_var('EXT_SUFFIX'))"],
        check=True, capture_output=True, text=True).stdout.split()
    target = os.path.join(directory, "_noop_eval_hook" + suffix)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-I", include, os.path.join(HERE, "noop_hook.c"), "-o", target],
                   check=True)
    return directory


def best_time(command, env):
    out = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
    return float([l for l in out.splitlines() if l.startswith("BEST ")][-1].split()[1])


def interleaved(configurations, rounds=7):
    """Runs the configurations in turn, round after round, so load on the machine falls on all of
    them alike; returns each one's times."""
    times = [[] for _ in configurations]
    for _ in range(rounds):
        for i, (command, env) in enumerate(configurations):
            times[i].append(best_time(command, env))
    return times


def instructions(command, env):
    done = subprocess.run(["valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=/dev/null",
                           *command], env=env, capture_output=True, text=True)
    found = re.search(r"I\s+refs:\s+([\d,]+)", done.stderr)
    if done.returncode != 0 or not found:
        raise SystemExit(f"failed: {' '.join(command)}\n{done.stderr}")
    return int(found.group(1).replace(",", ""))


# Python frames one small round of workload.py evaluates: fib(20) makes 21,891 calls;
# method_calls(10000) is one frame, its class body and __init__ two more, and 10,000 calls of add.
SMALL_ROUND_FRAMES = 21_891 + 3 + 10_000


def per_frame(configurations):
    small_round_frames = SMALL_ROUND_FRAMES
    counts = {}
    for name, (command, env) in configurations.items():
        one = instructions(command + ["--small", "1"], env)
        five = instructions(command + ["--small", "5"], env)
        counts[name] = (five - one) / (4 * small_round_frames)
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(REPO, "build"))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--instructions", action="store_true")
    args = parser.parse_args()
    py = python()
    workload = os.path.join(HERE, "workload.py")
    lib_dir = os.path.join(os.path.abspath(args.build), "lib")
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROVIN_")}
    package = dict(env, PYTHONPATH=os.path.join(REPO, "python"), KESTROVIN_LIBRARY_DIR=lib_dir)
    with tempfile.TemporaryDirectory() as tmp:
        hook_dir = build_noop_hook(py, tmp)
        noop_env = dict(env, PYTHONPATH=hook_dir)
        if args.instructions:
            suffix = subprocess.run([py, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
                                    check=True, capture_output=True, text=True).stdout.strip()
            library = os.path.join(lib_dir, "_kestrovin" + suffix)
            counts = per_frame({
                "no hook": ([py, workload], env),
                "do-nothing hook": ([py, workload, "--noop-hook"], noop_env),
                "profiler's hook": ([py, "-m", "kestrovin", "run", "--jobs-api", workload],
                                    dict(package, LD_PRELOAD=library, __KESTROVIN_LAUNCHER_PRELOADED=library)),
            })
            print("instructions per Python frame (cachegrind; 5 small rounds minus 1)")
            for name, count in counts.items():
                print(f"  {name:<17} {count:7.1f}")
            extra = counts["profiler's hook"] - counts["do-nothing hook"]
            print(f"profiler's hook - do-nothing hook: {extra:.1f}")
            return
        timed = interleaved([
            ([py, workload], env),
            ([py, workload, "--noop-hook"], noop_env),
            ([py, "-m", "kestrovin", "run", "--no-report", workload], package),
        ], args.rounds)
    none, noop, ours = (statistics.median(t) for t in timed)
    best = [min(t) for t in timed]
    print(f"medians of {len(timed[0])} runs (best in brackets)")
    print(f"no hook:          {none:.4f} s [{best[0]:.4f}]")
    print(f"do-nothing hook:  {noop:.4f} s [{best[1]:.4f}]  ({noop / none:.2f}x no hook)")
    print(f"profiler's hook:  {ours:.4f} s [{best[2]:.4f}]  ({ours / none:.2f}x no hook, {ours / noop:.2f}x do-nothing hook)")


main()
