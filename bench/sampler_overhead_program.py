"""Single-threaded, CPU-bound pure Python: call-heavy recursion and a tight arithmetic loop.

`work(rounds)` does a fixed amount of work (150 rounds take about a second and a half on the build
machine); run as a script it does 150 rounds and prints the time they took.
"""

import time


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def arithmetic(n):
    total = 0
    for i in range(n):
        total += (i * i) % 7
    return total


def work(rounds):
    result = 0
    for _ in range(rounds):
        result += fib(20) + arithmetic(100_000)
    return result


if __name__ == "__main__":
    start = time.perf_counter()
    work(150)
    print(f"{time.perf_counter() - start:.3f} s")
