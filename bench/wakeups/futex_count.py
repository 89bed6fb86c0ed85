"""Wake-ups of the memory state thread in a real program: counts the futex calls of a JSON
round-trip program run plainly and under the profiler (`strace -f -c -e trace=futex`), and the
tracking commands the profiled run sends (the debug build's command trace), and prints futex
calls per command. Medians of several runs.

    scripts/build && $(scripts/find-python) bench/wakeups/futex_count.py [--runs 5] [--rounds 1500]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PROGRAM = os.path.join(HERE, "json_roundtrip.py")


def futex_calls(command, env):
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as summary:
        subprocess.run(["strace", "-f", "-c", "-e", "trace=futex", "-o", summary.name, *command],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        for line in summary.read().splitlines():
            match = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?futex$", line)
            if match:
                return int(match.group(1))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=1500)
    args = parser.parse_args()

    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(REPO, "python")
    env.setdefault("KESTROVIN_LIBRARY_DIR", os.path.join(REPO, "build", "lib"))
    program = [PROGRAM, str(args.rounds)]
    plain = [sys.executable, *program]
    launcher = [sys.executable, "-m", "kestrovin", "run", "--no-report"]

    traced = subprocess.run([*launcher, "--debug", *program], env={**env, "KESTROVIN_TRACE": "1"},
                            check=True, capture_output=True, text=True).stdout
    commands = sum(1 for line in traced.splitlines() if line.startswith("COMMAND: "))

    plain_calls, profiled_calls = [], []
    for _ in range(args.runs):
        plain_calls.append(futex_calls(plain, env))
        profiled_calls.append(futex_calls([*launcher, *program], env))
    p, q = statistics.median(plain_calls), statistics.median(profiled_calls)
    print(f"tracking commands        {commands}")
    print(f"futex calls, plain       {p:.0f} (median of {args.runs})")
    print(f"futex calls, profiled    {q:.0f} (median of {args.runs}; runs: {sorted(profiled_calls)})")
    print(f"futex calls per command  {(q - p) / max(commands, 1):.4f}")


if __name__ == "__main__":
    main()
