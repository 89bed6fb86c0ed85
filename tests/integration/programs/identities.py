"""Writes the call-stack fingerprints of a few call sites, as one JSON object, to the file named
by its argument (standard output carries the command trace).

Run it in two separately started interpreters: every process of a profiled tree must compute
the same function identities and fingerprints for the same code.
"""

import ctypes
import json
import sys

_fingerprint = ctypes.PyDLL(None).kestrovin_get_callstack_fingerprint
_fingerprint.restype = ctypes.c_uint64


def leaf():
    return _fingerprint()


class Holder:
    def method(self):
        return leaf()


def outer():
    def inner():
        return _fingerprint()
    return inner(), Holder().method()


prints = {"leaf": leaf(), "outer": list(outer()), "module": _fingerprint()}
with open(sys.argv[1], "w", encoding="utf-8") as out:
    json.dump(prints, out)
