"""Prints call-stack fingerprints from chosen call sites as one JSON object."""

import ctypes
import json
import os
import time

LIB = ctypes.PyDLL(None)
LIB.kestrovin_get_callstack_fingerprint.restype = ctypes.c_uint64
fingerprint = LIB.kestrovin_get_callstack_fingerprint


def two_sites():
    first = fingerprint()
    second = fingerprint()
    return first, second


def same_site_in_a_loop():
    return [fingerprint() for _ in range(3)]


def caller_a():
    return two_sites()


def caller_b():
    return two_sites()


def forked_pair():
    """caller_a's fingerprints from the same call site in this process and in a child forked
    here by native code, which the profiler's fork handling leaves untouched (its stack mirror
    still holds every frame). Fingerprints are fixed-seed hashes of the call stack, so they must
    be equal."""
    # The child keeps the parent's profiler state as it was: fork while the state thread is idle,
    # so that it holds no lock the child would need.
    native_fork = ctypes.PyDLL(None).fork
    read_end, write_end = os.pipe()
    time.sleep(0.3)
    pid = native_fork()
    values = caller_a()  # the same line in both processes
    if pid == 0:
        os.close(read_end)
        os.write(write_end, json.dumps(values).encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        child = json.loads(f.read())
    os.waitpid(pid, 0)
    return list(values), child


def main():
    a1, a2 = [caller_a() for _ in range(2)]  # the same call site, the same callers
    b = caller_b()
    parent, child = forked_pair()
    print(json.dumps({
        "a_first": [a1[0], a2[0]],
        "a_second": [a1[1], a2[1]],
        "b_first": b[0],
        "loop": same_site_in_a_loop(),
        "fork_parent": parent,
        "fork_child": child,
    }))


main()
