"""What idle connections on its channel cost a profiled parent: the program sleeps while another
process holds N connections to its socket (connected, never sending a byte), as a buggy or
runaway client might. Budget: 2,000 idle connections add at most 5 % of a core and 32 MiB of
resident memory to the parent, and the memory goes when they close.

    scripts/build && $(scripts/find-python) bench/ipc/idle_connections.py [--connections 0,2000]
                     [--rounds 5] [--window 5] [--baseline DIR]

Per build and number of connections, the medians over the rounds (builds interleaved in every
round, so load from the rest of the machine falls on all alike) of:
  kept     connections the parent holds open (sockets in its threads' descriptor tables)
  cpu %    the parent's CPU time (all its threads) over a window of --window seconds with the
           connections held, as a share of one core
  rss MiB  the parent's resident memory with the connections held, less what it was before they
           were made
  after    the same, one second after they have closed
`--baseline DIR` adds another build (DIR/lib and DIR/python, copies of build/lib and python/
taken before a change). The program runs with the automatic job and no report, so the sampler
runs (and asks every connection it holds for a sample, 21 times a second).
"""

import argparse
import os
import statistics
import subprocess
import tempfile
import textwrap

from builds import add_build_arguments, environments, find_python, interleaved_rounds, result_of

CLIENT = textwrap.dedent("""
    import os, resource, socket, sys
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    path = os.path.join(os.environ["__KESTROVIN_IPC_DIRECTORY"], "memory.sock")
    held = []
    for _ in range(int(sys.argv[1])):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        held.append(s)
    print("held", flush=True)
    sys.stdin.readline()
    for s in held:
        s.close()
    print("closed", flush=True)
    sys.stdin.readline()
""")

PROGRAM = textwrap.dedent("""
    import json, os, resource, subprocess, sys, time

    def cpu():
        r = resource.getrusage(resource.RUSAGE_SELF)
        return r.ru_utime + r.ru_stime

    def rss():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024

    def sockets():
        # In every thread's table (the channel's are its own), each socket once.
        found = set()
        for tid in os.listdir("/proc/self/task"):
            try:
                numbers = os.listdir(f"/proc/self/task/{tid}/fd")
            except OSError:
                continue
            for fd in numbers:
                try:
                    link = os.readlink(f"/proc/self/task/{tid}/fd/{fd}")
                except OSError:
                    continue
                if link.startswith("socket:"):
                    found.add(link)
        return len(found)

    client_source, connections, window = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    time.sleep(1)
    before = rss()
    base_sockets = sockets()
    client = subprocess.Popen([sys.executable, "-c", client_source, str(connections)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    assert client.stdout.readline().strip() == "held"
    time.sleep(1)  # accepted (or refused) by now
    kept = sockets() - base_sockets
    start_cpu, start = cpu(), time.monotonic()
    time.sleep(window)
    used = (cpu() - start_cpu) / (time.monotonic() - start)
    held_rss = rss()
    client.stdin.write("\\n"); client.stdin.flush()
    assert client.stdout.readline().strip() == "closed"
    time.sleep(1)
    after_rss = rss()
    client.stdin.write("\\n"); client.stdin.close(); client.wait()
    print("RESULT " + json.dumps({"kept": kept, "cpu": 100 * used, "rss": (held_rss - before) / 2**20,
                                  "after": (after_rss - before) / 2**20}))
""")


def run_once(py, env, program, connections, window):
    return result_of(subprocess.run(
        [py, "-m", "kestrovin", "run", "--no-report", program, CLIENT, str(connections), str(window)], env=env,
        capture_output=True, text=True, timeout=600))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--connections", default="0,2000", help="comma-separated counts of idle connections")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--window", type=float, default=5.0, help="seconds over which CPU time is measured")
    add_build_arguments(parser, several_baselines=False)
    args = parser.parse_args()

    py = find_python()
    builds = environments(args.build, [args.baseline] if args.baseline else [], baseline_name="baseline")
    counts = [int(c) for c in args.connections.split(",")]

    with tempfile.TemporaryDirectory() as scratch:
        program = os.path.join(scratch, "idle_parent.py")
        with open(program, "w") as f:
            f.write(PROGRAM)
        results = interleaved_rounds([(b, n) for b in builds for n in counts], args.rounds,
                                     lambda case: run_once(py, builds[case[0]], program, case[1], args.window))

    print(f"{'build':10} {'connections':>11} {'kept':>6} {'cpu %':>7} {'rss MiB':>8} {'after':>7}")
    for (b, n), runs in results.items():
        med = {k: statistics.median(run[k] for run in runs) for k in ("kept", "cpu", "rss", "after")}
        print(f"{b:10} {n:11d} {med['kept']:6.0f} {med['cpu']:7.1f} {med['rss']:8.1f} {med['after']:7.1f}")


if __name__ == "__main__":
    main()
