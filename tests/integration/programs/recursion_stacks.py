"""Recursion far deeper than the stack allows, on one kind of thread, under the profiler.

Usage: recursion_stacks.py main | thread SIZE | native SIZE FIXTURE_LIBRARY
("native": a thread started by a native library, which calls back into Python through ctypes).
The program's recursion limit is raised far beyond what any stack holds, so only the C stack
bounds the depth. Prints one JSON line: the depth reached, whether RecursionError ended it, and
whether the thread carried on normally afterwards (the frame mirror agrees with the interpreter,
calls work). A crash prints nothing.
"""

import ctypes
import json
import sys
import threading

LIB = ctypes.PyDLL(None)  # the preloaded profiler
LIB.kestrovin_assert_frame_correct.restype = None

sys.setrecursionlimit(1_000_000)
TARGET = 200_000
deepest = 0


def down(n):
    global deepest
    deepest = n
    if n < TARGET:
        down(n + 1)


def probe():
    outcome = {}
    try:
        down(1)
        outcome["error"] = None
    except RecursionError:
        outcome["error"] = "RecursionError"
    outcome["depth"] = deepest
    # A refused frame leaves the mirror and the interpreter in step, and the thread works on.
    LIB.kestrovin_assert_frame_correct()
    outcome["after"] = sum(map(lambda k: k, range(10))) + (lambda: len([f() for f in [lambda: 1] * 3]))()
    print(json.dumps(outcome), flush=True)


kind = sys.argv[1]
if kind == "main":
    probe()
elif kind == "thread":
    threading.stack_size(int(sys.argv[2]))
    t = threading.Thread(target=probe)
    t.start()
    t.join()
elif kind == "native":
    fixture = ctypes.CDLL(sys.argv[3])
    CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
    callback = CALLBACK(lambda _: probe())
    fixture.fixture_run_thread_with_stack.argtypes = [CALLBACK, ctypes.c_void_p, ctypes.c_size_t]
    rc = fixture.fixture_run_thread_with_stack(callback, None, int(sys.argv[2]))
    assert rc == 0, rc
