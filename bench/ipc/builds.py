"""What the channel's benchmarks share: the interpreter, and the builds they compare (this
checkout's, given by --build, and any --baseline DIR, whose DIR/lib and DIR/python are copies of
build/lib and python/ taken elsewhen), each as the environment a profiled run gets."""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def find_python():
    return subprocess.run([os.path.join(REPO, "scripts", "find-python")], check=True, capture_output=True,
                          text=True).stdout.strip()


def add_build_arguments(parser, several_baselines=True):
    parser.add_argument("--build", default=os.path.join(REPO, "build"), help="build directory (its lib/)")
    parser.add_argument("--baseline", metavar="DIR", action="append" if several_baselines else "store",
                        default=[] if several_baselines else None,
                        help="also DIR/lib and DIR/python, in the same rounds")


def environments(build, baselines, baseline_name=None):
    """Name -> environment of a profiled run: "this" for `build`, then each baseline, named
    `baseline_name` or after its directory."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KESTROVIN_", "__KESTROVIN_"))}
    env.pop("LD_PRELOAD", None)
    found = {"this": dict(env, PYTHONPATH=os.path.join(REPO, "python"),
                          KESTROVIN_LIBRARY_DIR=os.path.join(os.path.abspath(build), "lib"))}
    for base in baselines:
        base = os.path.abspath(base)
        found[baseline_name or os.path.basename(base)] = dict(env, PYTHONPATH=os.path.join(base, "python"),
                                                              KESTROVIN_LIBRARY_DIR=os.path.join(base, "lib"))
    return found


def interleaved_rounds(cases, rounds, run):
    """`run(case)` for every case of `cases` in every round, each round starting one case further
    on, so that a drift of the machine's load falls on every case alike; case -> its results."""
    results = {case: [] for case in cases}
    order = list(cases)
    for r in range(rounds):
        for case in order[r % len(order):] + order[:r % len(order)]:
            results[case].append(run(case))
        print(f"round {r + 1}/{rounds} done", file=sys.stderr)
    return results


def result_of(out):
    """The JSON a run printed after "RESULT "; ends the benchmark when the run failed."""
    line = next((l for l in out.stdout.splitlines() if l.startswith("RESULT ")), None)
    if out.returncode != 0 or line is None:
        raise SystemExit(f"run failed ({out.returncode}):\n{out.stdout}\n{out.stderr}")
    return json.loads(line[len("RESULT "):])
