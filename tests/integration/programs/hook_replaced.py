"""Allocates after the frame hook was replaced by other code, removed by the profiler itself, or
left alone. Usage: hook_replaced.py replaced | broken | untouched.

"broken" expects the debug deliverable with KESTROVIN_FAILPOINT=python_eval_wrapper: the first
identity assignment breaks profiling, and the program waits until the profiler has put the
default evaluator back before it allocates.
"""

import ctypes
import sys
import time

import _testinternalcapi

import evaluator

LIB = ctypes.PyDLL(None)  # the preloaded profiler
LIB.kestrovin_get_callstack_fingerprint.restype = ctypes.c_uint64


def work():
    kept = []
    for _ in range(16):
        kept.append(bytearray(1 << 20))  # each one is sampled
    LIB.kestrovin_get_callstack_fingerprint()
    return len(kept)


mode = sys.argv[1]
print("hooked before", not evaluator.is_default(), flush=True)
if mode == "replaced":
    _testinternalcapi.set_eval_frame_default()
elif mode == "broken":
    while not evaluator.is_default():  # the profiler's one-shot thread puts it back
        time.sleep(0.001)
print("worked", work(), work(), flush=True)
