"""Runs CPython's regression tests in this one process (as `python -m test` without -j does) and
prints this process's own peak resident size at exit, children excluded. Used by rss.py, plainly
and under the profiler."""

import atexit
import os
import resource
import sys

MAIN_PID = os.getpid()


def report():
    if os.getpid() != MAIN_PID:  # a child that a test forked runs the exit handlers too
        return
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"\nMAXRSS_KIB {peak_kib}", file=sys.__stderr__, flush=True)


atexit.register(report)

if __name__ == "__main__":
    from test.libregrtest.main import main

    main()
