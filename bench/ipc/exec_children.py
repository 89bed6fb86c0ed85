"""What the profiler's start in a forked child costs a child that executes another program at once:
`subprocess.run` with a preexec_fn (Python's fork hooks run in such a child, and so does the
profiler's start-up there), and os.fork followed by os.execv. Budget: a profiled child of either
kind takes at most 2 ms more than a plain one.

    scripts/build && $(scripts/find-python) bench/ipc/exec_children.py [--children 200]
                     [--rounds 5] [--baseline DIR ...]

Each run starts --children children of each kind one after the other, each executing /bin/true,
and times each from the start to the parent's wait returning. Per build (and plain Python),
interleaved round by round: the median time of one child of each kind, the median over the
rounds. `--baseline DIR` (repeatable) adds another build: DIR/lib and DIR/python, copies of
build/lib and python/ taken elsewhen.

Measured on a shared 8-core machine (load 10 to 17), with
`bench/ipc/exec_children.py --rounds 7 --baseline DIR` (DIR: the build before the channel lived
in descriptor tables of its own and before a forked child stopped waiting for its channel's
threads), medians in ms:

    build          preexec_fn  fork+execv
    plain                1.97        1.69
    this                 3.31        3.16
    before               5.56        5.65
"""

import argparse
import os
import statistics
import subprocess
import tempfile
import textwrap

from builds import add_build_arguments, environments, find_python, interleaved_rounds, result_of

PROGRAM = textwrap.dedent("""
    import json, os, statistics, subprocess, sys, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # os.fork in a process with threads

    def before_exec():
        pass

    def preexec_fn():
        subprocess.run(["/bin/true"], preexec_fn=before_exec)

    def fork_execv():
        pid = os.fork()
        if pid == 0:
            os.execv("/bin/true", ["/bin/true"])
        os.waitpid(pid, 0)

    children = int(sys.argv[1])
    times = {}
    for name, start in (("preexec_fn", preexec_fn), ("fork+execv", fork_execv)):
        taken = []
        for _ in range(children):
            t = time.perf_counter()
            start()
            taken.append(time.perf_counter() - t)
        times[name] = statistics.median(taken) * 1000
    print("RESULT " + json.dumps(times))
""")


def run_once(py, env, program, children):
    command = [py, program, str(children)] if env is None else \
        [py, "-m", "kestrovin", "run", "--no-report", program, str(children)]
    return result_of(subprocess.run(command, env=env, capture_output=True, text=True, timeout=600))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--children", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    add_build_arguments(parser)
    args = parser.parse_args()

    py = find_python()
    builds = {"plain": None, **environments(args.build, args.baseline)}

    with tempfile.TemporaryDirectory() as scratch:
        program = os.path.join(scratch, "exec_children.py")
        with open(program, "w") as f:
            f.write(PROGRAM)
        results = interleaved_rounds(builds, args.rounds, lambda b: run_once(py, builds[b], program, args.children))

    print(f"{'build':28} {'preexec_fn ms':>14} {'fork+execv ms':>14}")
    for b, runs in results.items():
        med = {k: statistics.median(run[k] for run in runs) for k in ("preexec_fn", "fork+execv")}
        print(f"{b:28} {med['preexec_fn']:14.2f} {med['fork+execv']:14.2f}")


if __name__ == "__main__":
    main()
