"""Daemon threads that still run Python code when the main thread returns.

Usage: daemons_at_exit.py SHAPE...   (spin, poll, sleep, recursion, sort_key, profiler_api)

Each daemon thread of the shapes named tells the main thread once it runs its shape, and the main
thread then returns. As the interpreter finalises, it ends every such thread the moment the thread
wants the interpreter lock again (in CPython 3.12 with pthread_exit, from inside the thread's
Python frames). An object whose finalizer runs while the interpreter empties its module table,
after it has started finalising, wakes the threads that wait (the queue poller) and
waits until the kernel has ended every one of them, so the threads end during finalisation on
every run rather than when the process exits. It then prints one line: whether the interpreter
was finalising and how many daemon threads were still running.
"""

import os
import queue
import sys
import threading
import time
import types

WAKE = queue.Queue()


def spin(ready):
    ready.set()
    while True:
        pass


def poll(ready):
    ready.set()
    while True:
        try:
            WAKE.get(timeout=0.05)
        except queue.Empty:
            pass


def sleep(ready):
    ready.set()
    while True:
        time.sleep(0.001)


def recursion(ready, depth=400):
    if depth:
        return recursion(ready, depth - 1) + 1
    spin(ready)


def sort_key(ready):
    def key(value):
        # Called back from the C code of sorted(): the thread runs here for good.
        spin(ready)
        return value

    return sorted([3, 1, 2], key=key)


def profiler_api(ready):
    # While a job runs, the profiler's job status waits for the profiler with the interpreter lock
    # released and takes the lock back afterwards. Under the launcher's --jobs-api the program
    # starts that job here and leaves it running; the automatic job ends before finalisation.
    # Without the profiler the thread sleeps instead.
    try:
        from kestrovin.api import _load_module

        jobs = _load_module("_kestrovin_jobs")
        if not jobs.job_status()["in_job"]:
            jobs.start_job("daemons", None)
        status = jobs.job_status
    except ImportError:
        def status():
            time.sleep(0.001)
    ready.set()
    while True:
        status()


SHAPES = {"spin": spin, "poll": poll, "sleep": sleep, "recursion": recursion, "sort_key": sort_key,
          "profiler_api": profiler_api}


class WaitForDaemons:
    """Its finalizer runs as the interpreter clears `__main__`. What it calls is bound here: module
    globals may already be gone by then."""

    def __init__(self, tids, write=os.write, exists=os.path.exists, monotonic=time.monotonic,
                 finalizing=sys.is_finalizing, put=WAKE.put):
        self.tids = tids
        self.write, self.exists, self.monotonic, self.finalizing, self.put = write, exists, monotonic, finalizing, put

    def __del__(self):
        finalizing = self.finalizing()
        for _ in self.tids:
            self.put(None)
        # Bounded, so that a thread that never ends fails the run rather than hanging it.
        deadline = self.monotonic() + 120
        running = self.tids
        while running and self.monotonic() < deadline:
            running = [tid for tid in running if self.exists(f"/proc/self/task/{tid}")]
        self.write(1, f"finalizing={finalizing} daemon threads still running={len(running)}\n".encode())


def main():
    tids = []
    for name in sys.argv[1:]:
        ready = threading.Event()
        found = {}

        def run(shape=SHAPES[name], ready=ready, found=found):
            found["tid"] = threading.get_native_id()
            shape(ready)

        threading.Thread(target=run, name=name, daemon=True).start()
        ready.wait()
        tids.append(found["tid"])
    print("main returns with", len(tids), "daemon threads running:", " ".join(sys.argv[1:]), flush=True)
    return tids


# Not kept in this module's globals: the daemon threads' frames keep those alive past
# finalisation. A module of its own is freed as the interpreter empties sys.modules.
holder = types.ModuleType("_daemons_at_exit_waiter")
holder.waiter = WaitForDaemons(main())
sys.modules[holder.__name__] = holder
del holder
