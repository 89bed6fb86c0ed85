"""Frame-hook overhead on call-heavy Python: no hook, a do-nothing hook, the profiler's hook.

Usage: run.py [BUILD_DIR]   (default: <repo>/build; the release deliverable is used)
Builds the do-nothing hook module with the C compiler into a temporary directory, runs the
workload in each configuration a few times and prints the median and best times and the two
ratios (of the medians).
The profiler's run goes through the launcher without a report, as a user runs it.
"""

import os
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


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build")
    py = python()
    workload = os.path.join(HERE, "workload.py")
    with tempfile.TemporaryDirectory() as tmp:
        hook_dir = build_noop_hook(py, tmp)
        env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROVIN_")}
        timed = interleaved([
            ([py, workload], env),
            ([py, workload, "--noop-hook"], dict(env, PYTHONPATH=hook_dir)),
            ([py, "-m", "kestrovin", "run", "--no-report", workload],
             dict(env, PYTHONPATH=os.path.join(REPO, "python"), KESTROVIN_LIBRARY_DIR=os.path.join(build, "lib"))),
        ])
    none, noop, ours = (statistics.median(t) for t in timed)
    best = [min(t) for t in timed]
    print(f"medians of {len(timed[0])} runs (best in brackets)")
    print(f"no hook:          {none:.4f} s [{best[0]:.4f}]")
    print(f"do-nothing hook:  {noop:.4f} s [{best[1]:.4f}]  ({noop / none:.2f}x no hook)")
    print(f"profiler's hook:  {ours:.4f} s [{best[2]:.4f}]  ({ours / none:.2f}x no hook, {ours / noop:.2f}x do-nothing hook)")


main()
