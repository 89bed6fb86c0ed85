"""Start-up and exit of an empty program under the profiler, taken apart.

    scripts/build && $(scripts/find-python) bench/overhead/startup.py [--rounds 21] [--build DIR]
                                                [--package DIR]

Runs, interleaved round by round, the empty workload (workloads/empty.py) as:
  plain          python3.12 empty.py
  preloaded      LD_PRELOAD=<release library> python3.12 empty.py   (the library loaded, never started)
  second stage   what the launcher's re-executed interpreter does: LD_PRELOAD set, the launcher's
                 marker set, python3.12 -m kestrovin run --no-report empty.py
  launcher       python3.12 -m kestrovin run --no-report empty.py   (both stages)
  with report    python3.12 -m kestrovin run -o TMP empty.py
  script         scripts/kestrovin run --no-report empty.py   (this checkout's script and package
                 on --build: the launcher plus the script's finding of the interpreter and check of
                 the library against the sources; budget: within 30 ms of "launcher")
  script, linked the same script reached through a symbolic link (as ~/bin/kestrovin)
and prints the medians, what each stage adds, the time after the program's end (exit handlers
and finalisation, from the workload's exit mark) and the medians of the start-up routine's own
steps (its debug log lines at KESTROVIN_LOG=kestrovin::setup=debug, taken in the second-stage
runs). The machine is shared and noisy: differences of a few milliseconds are noise.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
EMPTY = os.path.join(HERE, "workloads", "empty.py")
STEP = re.compile(r"start-up step (.*): (\d+) us$")
TOTAL = re.compile(r"start-up took (\d+) us$")


def run(cmd, env, scratch):
    mark = os.path.join(scratch, "mark")
    env = dict(env, OVERHEAD_EXIT_MARK=mark)
    start = time.monotonic()
    done = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True)
    end = time.monotonic()
    if done.returncode != 0:
        raise SystemExit(f"failed ({done.returncode}): {' '.join(cmd)}\n{done.stderr}")
    with open(mark) as f:
        exit_time = end - float(f.read())
    os.unlink(mark)
    return end - start, exit_time, done.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--package", default=os.path.join(REPO, "python"))
    args = parser.parse_args()

    py = subprocess.run([os.path.join(REPO, "scripts", "find-python")], check=True, capture_output=True,
                        text=True).stdout.strip()
    lib_dir = os.path.join(os.path.abspath(args.build), "lib")
    suffix = subprocess.run([py, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
                            check=True, capture_output=True, text=True).stdout.strip()
    library = os.path.join(lib_dir, "_kestrovin" + suffix)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROVIN_") and k != "LD_PRELOAD"}
    # The script checks the library against the sources and sets the rest itself.
    script_env = dict(env, KESTROVIN_BUILD_DIR=os.path.abspath(args.build))
    env.update(PYTHONPATH=os.path.abspath(args.package), KESTROVIN_LIBRARY_DIR=lib_dir)
    second = dict(env, LD_PRELOAD=library, __KESTROVIN_LAUNCHER_PRELOADED=library,
                  KESTROVIN_NO_REPORT="1", KESTROVIN_LOG="kestrovin::setup=debug")
    with tempfile.TemporaryDirectory(prefix="kestrovin-startup-") as scratch:
        configs = {
            "plain": ([py, EMPTY], env),
            "preloaded": ([py, EMPTY], dict(env, LD_PRELOAD=library)),
            "second stage": ([py, "-m", "kestrovin", "run", "--no-report", EMPTY], second),
            "launcher": ([py, "-m", "kestrovin", "run", "--no-report", EMPTY], env),
            "with report": ([py, "-m", "kestrovin", "run", "-o", os.path.join(scratch, "report"), EMPTY], env),
            "script": ([os.path.join(REPO, "scripts", "kestrovin"), "run", "--no-report", EMPTY], script_env),
            "script, linked": ([os.path.join(scratch, "kestrovin"), "run", "--no-report", EMPTY], script_env),
        }
        os.symlink(os.path.join(REPO, "scripts", "kestrovin"), os.path.join(scratch, "kestrovin"))
        # The script's first run finds the interpreter (and builds a stale library); the rounds
        # measure the runs after it.
        run(*configs["script"], scratch)
        times = {name: [] for name in configs}
        exits = {name: [] for name in configs}
        steps = {}
        for _ in range(args.rounds):
            for name, (cmd, environment) in configs.items():
                wall, exit_time, stderr = run(cmd, environment, scratch)
                times[name].append(wall)
                exits[name].append(exit_time)
                if name == "second stage":
                    for line in stderr.splitlines():
                        if m := STEP.search(line):
                            steps.setdefault(m.group(1), []).append(int(m.group(2)))
                        elif m := TOTAL.search(line):
                            steps.setdefault("(all of start-up)", []).append(int(m.group(1)))
                subprocess.run(["rm", "-rf", os.path.join(scratch, "report")], check=True)

    ms = {name: statistics.median(t) * 1000 for name, t in times.items()}
    print(f"empty program, medians of {args.rounds} interleaved rounds (ms)")
    for name in configs:
        print(f"  {name:<14} {ms[name]:7.1f}   after the program's end {statistics.median(exits[name]) * 1000:6.1f}")
    print(f"launcher - plain:            {ms['launcher'] - ms['plain']:6.1f} ms")
    print(f"  first stage (launcher - second stage):   {ms['launcher'] - ms['second stage']:6.1f}")
    print(f"  loading the library (preloaded - plain): {ms['preloaded'] - ms['plain']:6.1f}")
    print(f"  the rest of the second stage:            {ms['second stage'] - ms['preloaded']:6.1f}")
    print(f"report at exit (with report - launcher):   {ms['with report'] - ms['launcher']:6.1f}")
    print(f"script - launcher:                         {ms['script'] - ms['launcher']:6.1f}")
    print(f"script, linked - launcher:                 {ms['script, linked'] - ms['launcher']:6.1f}")
    if steps:
        print("start-up routine steps (us, medians):")
        for name, values in steps.items():
            print(f"  {name:<40} {statistics.median(values):8.0f}")


if __name__ == "__main__":
    main()
