"""How many of its ticks a busy forked child is sampled in, on a machine whose cores are all busy.
Budget: the children's share stays what it was before the threads' run states were read on a
thread of their own (within the noise of about 10 %).

    scripts/build && $(scripts/find-python) bench/ipc/children_samples.py [--children 12]
                     [--seconds 6] [--rounds 5] [--load N] [--baseline DIR ...]

The program forks --children children that each spin for --seconds; meanwhile --load processes
(one per CPU by default) spin beside it. Per build, interleaved round by round, the median over
the rounds of
  share   the children's samples (their spinning call stack in performance.prof) over what they
          would have had if every child answered every tick the parent took (the parent's own
          samples of its main thread, which waits for them)
A child's answer counts only when it arrives within the parent's reply limit (5 ms), so answers
that are slow to come under load lower the share. `--baseline DIR` (repeatable) adds another
build: DIR/lib and DIR/python, copies of build/lib and python/ taken elsewhen.

Measured on a shared 8-core machine (load 11 to 24 besides the 8 spinning processes), with
`bench/ipc/children_samples.py --rounds 7 --baseline A --baseline B` (A: the build before a child
read its threads' run states itself and before its socket was in non-blocking mode; B: the build
before the run states were read on a thread of their own), median shares (rounds vary by about
±5 %):

    this       0.902
    A          0.896
    B          0.891
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap

from builds import add_build_arguments, environments, find_python, interleaved_rounds

PROGRAM = textwrap.dedent("""
    import os, sys, time

    def spin_in_child(seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            pass

    children, seconds = int(sys.argv[1]), float(sys.argv[2])
    pids = []
    for _ in range(children):
        pid = os.fork()
        if pid == 0:
            spin_in_child(seconds)
            os._exit(0)
        pids.append(pid)
    for pid in pids:
        os.waitpid(pid, 0)
""")


def share(report, children):
    child = parent = 0
    with open(os.path.join(report, "performance.prof"), encoding="utf-8") as f:
        for line in f:
            stack, _, count = line.rstrip("\n").rpartition(" ")
            if "(spin_in_child)" in stack:
                child += int(count)
            elif stack.count(";") == 2 and "(<module>)" in stack:  # the parent's main thread, waiting
                parent += int(count)
    return child / (children * parent) if parent else 0.0


def run_once(py, env, program, args, scratch):
    report = tempfile.mkdtemp(dir=scratch)
    out = subprocess.run([py, "-m", "kestrovin", "run", "-o", report, program, str(args.children), str(args.seconds)],
                         env=env, capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise SystemExit(f"run failed ({out.returncode}):\n{out.stdout}\n{out.stderr}")
    return share(report, args.children)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--children", type=int, default=12)
    parser.add_argument("--seconds", type=float, default=6.0)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--load", type=int, default=os.cpu_count(), help="spinning processes beside the program")
    add_build_arguments(parser)
    args = parser.parse_args()

    py = find_python()
    builds = environments(args.build, args.baseline)

    load = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.load)]
    try:
        with tempfile.TemporaryDirectory() as scratch:
            program = os.path.join(scratch, "busy_children.py")
            with open(program, "w") as f:
                f.write(PROGRAM)
            results = interleaved_rounds(builds, args.rounds,
                                         lambda b: run_once(py, builds[b], program, args, scratch))
    finally:
        for p in load:
            p.kill()
            p.wait()

    print(f"{'build':28} {'share':>6}   (rounds)")
    for b, runs in results.items():
        print(f"{b:28} {statistics.median(runs):6.3f}   ({' '.join(f'{x:.3f}' for x in runs)})")


if __name__ == "__main__":
    main()
