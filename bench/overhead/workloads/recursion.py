"""Call-heavy pure Python: recursion and method calls (about 7.4 million Python calls)."""

import _exit_mark  # noqa: F401


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


class Counter:
    def __init__(self):
        self.total = 0

    def add(self, value):
        self.total += value


def method_calls(n):
    counter = Counter()
    for i in range(n):
        counter.add(i)
    return counter.total


if __name__ == "__main__":
    for _ in range(2):
        fib(30)
    method_calls(2_000_000)
