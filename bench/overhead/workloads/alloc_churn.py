"""Allocation churn: many small short-lived objects, and a 200 MiB peak of 1 MiB buffers."""

import _exit_mark  # noqa: F401


def churn_small(rounds):
    total = 0
    for i in range(rounds):
        d = {"key": i, "name": "item-%d" % i, "payload": b"x" * (i % 300)}
        s = str(d) + "-" * (i % 50)
        total += len(s) + len(d["payload"])
    return total


def hold_buffers():
    buffers = [bytearray(1 << 20) for _ in range(200)]
    return sum(len(b) for b in buffers)


if __name__ == "__main__":
    for _ in range(3):
        churn_small(100_000)
        hold_buffers()
