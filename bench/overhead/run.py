"""Whole-program overhead: each workload in workloads/ run plain, under kestrovin, under
tracemalloc and under cProfile, interleaved run by run; prints one table of median time ratios
(against plain Python) and median peak resident memory.

    scripts/build && $(scripts/find-python) bench/overhead/run.py [--rounds N] [--workloads a,b]
                                           [--configs plain,kestrovin,...] [--build DIR] [--debug]
                                           [--package DIR] [--baseline DIR] [--json FILE]

Configurations (each a fresh interpreter, the same environment):
  plain        python3.12 workload.py
  kestrovin    python3.12 -m kestrovin run --no-report workload.py   (the launcher, release
               deliverable unless --debug: profiling on, automatic job, no report at exit)
  report       python3.12 -m kestrovin run -o TMP workload.py        (the same with the report
               written at exit: only its exit time is shown, see below)
  tracemalloc  python3.12 -X tracemalloc=1 workload.py
  cProfile     python3.12 -m cProfile -o TMP workload.py             (statistics dumped to a file)
  baseline     as kestrovin, with the library and companion package of another tree (--baseline
               DIR: DIR/lib and DIR/python, e.g. copies of build/lib and python/ taken before a
               change), to compare two versions in the same interleaved rounds

Each round runs every workload in every configuration once, in an order that rotates from round
to round, so that load from the rest of the machine falls on all of them alike. Times are wall
times from spawning the interpreter to reaping it; peak RSS is ru_maxrss of wait4 for that run,
which covers the interpreter and the processes it waited for (the largest single process of the
tree, not their sum). "exit" is the time from the end of the program's own work (an exit
handler of the workload, registered after the profiler's, writes the moment) to the reaping of
the process: the interpreter's finalisation, plus the report writing in the `report` runs.

The machine is shared and noisy: differences under about 10 % are noise.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
WORKLOADS_DIR = os.path.join(HERE, "workloads")

CONFIGS = ("plain", "kestrovin", "report", "tracemalloc", "cProfile", "baseline")
WORKLOADS = ("empty", "recursion", "alloc_churn", "json_roundtrip", "sqlite_zlib", "threads", "fork_pool")


def find_python():
    return subprocess.run([os.path.join(REPO, "scripts", "find-python")], check=True, capture_output=True,
                          text=True).stdout.strip()


def command(config, py, script, scratch, debug):
    if config == "plain":
        return [py, script]
    if config in ("kestrovin", "report", "baseline"):
        launcher = [py, "-m", "kestrovin", "run"]
        if debug:
            launcher.append("--debug")
        if config in ("kestrovin", "baseline"):
            launcher.append("--no-report")
        else:
            launcher += ["-o", os.path.join(scratch, "report")]
        return launcher + [script]
    if config == "tracemalloc":
        return [py, "-X", "tracemalloc=1", script]
    if config == "cProfile":
        return [py, "-m", "cProfile", "-o", os.path.join(scratch, "profile.out"), script]
    raise ValueError(config)


def run_once(cmd, env, scratch):
    """One run: (wall seconds, seconds after the program's own work, peak RSS in KiB)."""
    mark = os.path.join(scratch, "exit-mark")
    env = dict(env, OVERHEAD_EXIT_MARK=mark)
    with open(os.path.join(scratch, "stderr"), "w+b") as err:
        start = time.monotonic()
        process = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(process.pid, 0)
        end = time.monotonic()
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            err.seek(0)
            raise SystemExit(f"failed ({process.returncode}): {' '.join(cmd)}\n{err.read().decode(errors='replace')}")
    try:
        with open(mark) as f:
            exit_time = end - float(f.read())
    except (OSError, ValueError):
        exit_time = float("nan")
    return end - start, exit_time, usage.ru_maxrss


def build_environments(build, baseline=None):
    """{"this": env, "baseline": env}: the environment without KESTROVIN_ settings, with the library
    of `build` (its lib/) and this tree's companion package, and with those of a baseline build
    (DIR/lib, DIR/python) when one is given."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROVIN_")}
    builds = {"this": dict(env, PYTHONPATH=os.path.join(REPO, "python"),
                           KESTROVIN_LIBRARY_DIR=os.path.join(os.path.abspath(build), "lib"))}
    if baseline:
        base = os.path.abspath(baseline)
        builds["baseline"] = dict(env, PYTHONPATH=os.path.join(base, "python"),
                                  KESTROVIN_LIBRARY_DIR=os.path.join(base, "lib"))
    return builds


def clean(scratch):
    for name in os.listdir(scratch):
        path = os.path.join(scratch, name)
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def measure(workloads, configs, rounds, py, envs, debug):
    results = {(w, c): [] for w in workloads for c in configs}
    pairs = [(w, c) for w in workloads for c in configs]
    with tempfile.TemporaryDirectory(prefix="kestrovin-overhead-") as scratch:
        for r in range(rounds):
            # Rotate the order each round: no configuration always runs right after another.
            shift = r % len(configs)
            order = [(w, configs[(configs.index(c) + shift) % len(configs)]) for w, c in pairs]
            for w, c in order:
                script = os.path.join(WORKLOADS_DIR, w + ".py")
                env = envs["baseline" if c == "baseline" else "default"]
                results[(w, c)].append(run_once(command(c, py, script, scratch, debug), env, scratch))
                clean(scratch)
            print(f"round {r + 1}/{rounds} done", file=sys.stderr, flush=True)
    return results


def median(values):
    values = [v for v in values if v == v]  # without NaN
    return statistics.median(values) if values else float("nan")


def table(results, workloads, configs, rounds):
    med = {key: (median([t for t, _, _ in runs]), median([e for _, e, _ in runs]), median([m for _, _, m in runs]))
           for key, runs in results.items()}
    ratio_configs = [c for c in configs if c not in ("plain", "report")]
    head = ["workload", "plain s"] + [f"{c} x" for c in ratio_configs]
    head += [f"RSS {c} MiB" for c in configs if c != "report"]
    if "report" in configs:
        head.append("report at exit s")
    rows = []
    for w in workloads:
        plain = med[(w, "plain")][0] if "plain" in configs else float("nan")
        row = [w, f"{plain:.3f}"]
        row += [f"{med[(w, c)][0] / plain:.2f}" for c in ratio_configs]
        row += [f"{med[(w, c)][2] / 1024:.0f}" for c in configs if c != "report"]
        if "report" in configs:
            row.append(f"{med[(w, 'report')][1]:.2f}")
        rows.append(row)
    widths = [max(len(r[i]) for r in [head] + rows) for i in range(len(head))]
    lines = [f"medians of {rounds} interleaved rounds; x = time / plain time (differences under ~10 % are noise)"]
    lines.append("  ".join(h.ljust(widths[i]) if i == 0 else h.rjust(widths[i]) for i, h in enumerate(head)))
    for r in rows:
        lines.append("  ".join(v.ljust(widths[i]) if i == 0 else v.rjust(widths[i]) for i, v in enumerate(r)))
    if "empty" in workloads:
        plain = med[("empty", "plain")][0] * 1000
        extra = [f"{c} +{med[('empty', c)][0] * 1000 - plain:.0f} ms" for c in configs if c not in ("plain", "report")]
        lines.append(f"empty program: plain {plain:.0f} ms; " + ", ".join(extra))
        exits = [f"{c} {med[('empty', c)][1] * 1000:.0f} ms" for c in configs]
        lines.append("  of which after the program's end (exit handlers, finalisation): " + ", ".join(exits))
    return "\n".join(lines), med


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7, help="interleaved rounds (default 7)")
    parser.add_argument("--workloads", default=",".join(WORKLOADS), help="comma-separated, from: " + ", ".join(WORKLOADS))
    parser.add_argument("--configs", default=",".join(c for c in CONFIGS if c != "baseline"), help="comma-separated, from: " + ", ".join(CONFIGS))
    parser.add_argument("--build", default=os.path.join(REPO, "build"), help="build directory (default: <repo>/build)")
    parser.add_argument("--package", default=os.path.join(REPO, "python"),
                        help="directory holding the companion package (default: <repo>/python)")
    parser.add_argument("--baseline", metavar="DIR",
                        help="add the configuration `baseline`: DIR/lib and DIR/python instead of ours")
    parser.add_argument("--debug", action="store_true", help="profile with the debug deliverable")
    parser.add_argument("--json", metavar="FILE", help="also write every run's figures there")
    args = parser.parse_args()

    workloads = [w for w in args.workloads.split(",") if w]
    configs = [c for c in args.configs.split(",") if c]
    for w in workloads:
        if w not in WORKLOADS:
            parser.error(f"unknown workload {w!r}")
    for c in configs:
        if c not in CONFIGS:
            parser.error(f"unknown configuration {c!r}")
    if "plain" not in configs:
        configs.insert(0, "plain")
    if args.baseline and "baseline" not in configs:
        configs.append("baseline")
    if "baseline" in configs and not args.baseline:
        parser.error("the configuration baseline needs --baseline DIR")

    py = find_python()
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROVIN_")}
    env["PYTHONPATH"] = os.path.abspath(args.package)
    env["KESTROVIN_LIBRARY_DIR"] = os.path.join(os.path.abspath(args.build), "lib")
    envs = {"default": env}
    if args.baseline:
        base = os.path.abspath(args.baseline)
        envs["baseline"] = dict(env, PYTHONPATH=os.path.join(base, "python"), KESTROVIN_LIBRARY_DIR=os.path.join(base, "lib"))
    print(f"python: {py}; library: {env['KESTROVIN_LIBRARY_DIR']} ({'debug' if args.debug else 'release'}); "
          f"package: {env['PYTHONPATH']}", file=sys.stderr)
    results = measure(workloads, configs, args.rounds, py, envs, args.debug)
    text, _ = table(results, workloads, configs, args.rounds)
    print(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({f"{w}/{c}": [{"seconds": t, "exit_seconds": e, "max_rss_kib": m} for t, e, m in runs]
                       for (w, c), runs in results.items()}, f, indent=1)


if __name__ == "__main__":
    main()
