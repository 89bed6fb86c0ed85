"""Threads that compute and sleep: eight threads, each alternating pure-Python work and short
sleeps (the profiler's sampler sees running and waiting threads)."""

import threading
import time

import _exit_mark  # noqa: F401


def worker(rounds):
    total = 0
    for r in range(rounds):
        for i in range(20_000):
            total += i * r % 11
        time.sleep(0.005)
    return total


if __name__ == "__main__":
    threads = [threading.Thread(target=worker, args=(40,)) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
