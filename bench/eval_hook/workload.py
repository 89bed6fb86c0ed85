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
    # --small: one short round, for instruction-counting tools.
    small = "--small" in sys.argv
    best = float("inf")
    for _ in range(1 if small else 5):
        start = time.perf_counter()
        fib(20 if small else 30)
        method_calls(10000 if small else 1000000)
        best = min(best, time.perf_counter() - start)
    print("BEST", best)


main()
