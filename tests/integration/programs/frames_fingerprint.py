"""Prints call-stack fingerprints from chosen call sites as one JSON object."""

import ctypes
import json
import os
import threading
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


def wait_until_the_other_threads_wait():
    """Returns once every other thread of this process is asleep (state S in /proc). The only
    other thread is the profiler's state thread, and this thread sends it nothing meanwhile, so
    asleep means waiting for its next command with no lock held. The wait reads into one buffer
    and allocates (next to) nothing, so that it can't make this thread report memory, which
    would wake the state thread again."""
    me = threading.get_native_id()
    stats = [os.open(f"/proc/self/task/{tid}/stat", os.O_RDONLY)
             for tid in os.listdir("/proc/self/task") if int(tid) != me]
    buffer = bytearray(4096)

    def asleep(stat):
        os.lseek(stat, 0, os.SEEK_SET)
        length = os.readv(stat, [buffer])
        return buffer[buffer.rindex(b")", 0, length) + 2] == ord("S")

    deadline = time.monotonic() + 30
    while not all(asleep(stat) for stat in stats):
        if time.monotonic() > deadline:
            raise RuntimeError("the profiler's state thread stays busy")
        os.sched_yield()
    for stat in stats:
        os.close(stat)


def forked_pair():
    """caller_a's fingerprints from the same call site in this process and in a child forked
    here by native code, which the profiler's fork handling leaves untouched (its stack mirror
    still holds every frame). Fingerprints are fixed-seed hashes of the call stack, so they must
    be equal."""
    # The child keeps the parent's profiler state as it was: fork while the state thread waits
    # for its next command, so that it holds no lock the child would need.
    native_fork = ctypes.PyDLL(None).fork
    read_end, write_end = os.pipe()
    wait_until_the_other_threads_wait()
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
