"""Prints call-stack fingerprints from chosen call sites as one JSON object."""

import ctypes
import json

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


def main():
    a1, a2 = [caller_a() for _ in range(2)]  # the same call site, the same callers
    b = caller_b()
    print(json.dumps({
        "a_first": [a1[0], a2[0]],
        "a_second": [a1[1], a2[1]],
        "b_first": b[0],
        "loop": same_site_in_a_loop(),
    }))


main()
