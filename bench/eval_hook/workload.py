"""Call-heavy Python: recursive fib, timed inside the process (start-up excluded).

Prints the best of several runs in seconds. With --noop-hook, installs the do-nothing frame hook
first (the module is found on sys.path).
"""

import sys
import time


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def method_calls(n):
    class Counter:
        def __init__(self):
            self.total = 0

        def add(self, v):
            self.total += v

    c = Counter()
    for i in range(n):
        c.add(i)
    return c.total


def main():
    if "--noop-hook" in sys.argv:
        import _noop_eval_hook
        _noop_eval_hook.install()
    # --small [N]: N short rounds (default 1), for instruction-counting tools (run.py knows how
    # many frames a round evaluates: keep the two in step).
    small = "--small" in sys.argv
    rounds = 5
    if small:
        at = sys.argv.index("--small")
        rounds = int(sys.argv[at + 1]) if at + 1 < len(sys.argv) and sys.argv[at + 1].isdigit() else 1
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fib(20 if small else 30)
        method_calls(10000 if small else 1000000)
        best = min(best, time.perf_counter() - start)
    print("BEST", best)


main()
