"""Checks the profiler's frame mirror against the interpreter from many kinds of frames.

Every probe site calls the profiler's exported functions on the same line as it reads
sys._getframe().f_lineno, so the line the profiler reports must be that line. A mismatch in
kestrovin_assert_frame_correct aborts the process; a line mismatch is collected and printed.
Prints the places checked (JSON), "CHECKS <n>" and "MISMATCHES []" at the end.
"""

import asyncio
import ctypes
import functools
import json
import sys
import threading

LIB = ctypes.PyDLL(None)  # the preloaded profiler; PyDLL keeps the interpreter lock held
LIB.kestrovin_assert_frame_correct.restype = None
LIB.kestrovin_get_current_line_number.restype = ctypes.c_int
LIB.kestrovin_get_callstack_fingerprint.restype = ctypes.c_uint64
assert_frame = LIB.kestrovin_assert_frame_correct
line_number = LIB.kestrovin_get_current_line_number

CHECKS = 0
MISMATCHES = []
PLACES = set()
COUNT_LOCK = threading.Lock()


def at(reported, expected, where):
    global CHECKS
    with COUNT_LOCK:
        CHECKS += 1
        PLACES.add(where)
        if reported != expected:
            MISMATCHES.append((where, expected, reported))


def check(where):
    """A helper frame: the top frame during the calls below is this one."""
    at((assert_frame(), line_number())[1], sys._getframe().f_lineno, where)


def plain():
    at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "plain")
    x = 1
    at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "plain 2")
    return x


class Widget:
    at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "class body")

    def method(self):
        at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "method")

    @staticmethod
    def static():
        at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "staticmethod")

    @property
    def prop(self):
        at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "property")
        return 1


def generator():
    at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "generator start")
    yield 1
    at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "generator resumed")
    yield from inner_generator()
    at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "generator end")


def inner_generator():
    at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "yield from")
    yield 2


async def leaf():
    at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "awaited coroutine")
    await asyncio.sleep(0)
    at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "awaited coroutine resumed")
    return 3


async def coroutine():
    at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "coroutine")
    value = await leaf()
    at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "coroutine after await")
    results = await asyncio.gather(leaf(), leaf())
    at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "coroutine after gather")
    return value + sum(results)


def comprehensions():
    # Inlined into this frame since 3.12: the top frame stays comprehensions().
    [at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "list comprehension") for _ in range(3)]
    {k: at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "dict comprehension") for k in range(2)}
    # A generator expression has a frame of its own.
    list(at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "genexpr") for _ in range(2))


def lambdas():
    f = lambda: at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "lambda")  # noqa: E731
    f()
    list(map(lambda _: at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "lambda via map"), [1, 2]))
    sorted([3, 1, 2], key=lambda v: (check("key function via C"), v)[1])


def exceptions():
    try:
        at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "try")
        raise ValueError("x")
    except ValueError:
        at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "except")
    finally:
        at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "finally")
    try:
        plain_raise()
    except KeyError:
        at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "after unwinding a callee")
    with Manager():
        at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "with body")


def plain_raise():
    at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "raising callee")
    raise KeyError("k")


class Manager:
    def __enter__(self):
        at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "__enter__")

    def __exit__(self, *exc):
        at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "__exit__")


def decorator(fn):
    @functools.wraps(fn)
    def wrapper(*args):
        at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "decorator wrapper")
        return fn(*args)
    return wrapper


@decorator
def decorated(x):
    at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "decorated")
    return x


def multiline_call():
    # The call instruction starts a location entry on another line than the instruction before.
    value = (
        1 +
        line_number()
    )
    at(value - 1, sys._getframe().f_lineno - 2, "multi-line call")
    assert_frame()


def stack_depth():
    depth, frame = 0, sys._getframe(1)
    while frame is not None:
        depth += 1
        frame = frame.f_back
    return depth


def recurse(n, depth):
    # The mirror holds 2,000 frames; deeper frames are only counted, so assert_frame_correct
    # has no mirrored identity to compare there and only the line is checked. The interpreter's
    # depth bounds the mirror's (frames that began before the hook are not mirrored), so up to
    # 2,000 interpreter frames both checks apply.
    if depth <= 2000:
        at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "recursion within slots")
    else:
        at(line_number(), sys._getframe().f_lineno, "recursion beyond slots")
    if n:
        recurse(n - 1, depth + 1)
        if depth <= 2000:
            at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "recursion unwinding")
        else:
            at(line_number(), sys._getframe().f_lineno, "recursion unwinding beyond slots")


class _ThreadStatePrefix(ctypes.Structure):
    # The leading fields of CPython 3.12's PyThreadState (Include/cpython/pystate.h).
    _fields_ = [("prev", ctypes.c_void_p), ("next", ctypes.c_void_p), ("interp", ctypes.c_void_p),
                ("status", ctypes.c_uint), ("py_recursion_remaining", ctypes.c_int),
                ("py_recursion_limit", ctypes.c_int), ("c_recursion_remaining", ctypes.c_int)]


def raise_c_recursion_budget(extra):
    """CPython 3.12.1 allows 1,500 units of C recursion per thread, and every frame that runs
    through a frame-evaluation hook costs 2 of them (the interpreter no longer inlines the call),
    so about 740 nested Python calls are the most any hook allows. The deep recursion below needs
    more; it runs on a thread with a large C stack whose budget is raised."""
    get = ctypes.pythonapi.PyThreadState_Get
    get.restype = ctypes.c_void_p
    _ThreadStatePrefix.from_address(get()).c_recursion_remaining += extra


def deep_recursion_body():
    raise_c_recursion_budget(10000)
    recurse(3000, stack_depth() + 1)
    # Back from 3,000 deep, the mirror's depth has come down with every return.
    at((assert_frame(), line_number())[1], sys._getframe().f_lineno, "after deep recursion")


def deep_recursion():
    previous = threading.stack_size(512 * 1024 * 1024)
    t = threading.Thread(target=deep_recursion_body)
    threading.stack_size(previous)
    t.start()
    t.join()


def worker(index, barrier):
    barrier.wait()
    for _ in range(200):
        plain()
        Widget().method()
        list(generator())
        decorated(index)
        check("thread %d" % index)


def threads():
    barrier = threading.Barrier(6)
    workers = [threading.Thread(target=worker, args=(i, barrier)) for i in range(6)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()


def main():
    plain()
    w = Widget()
    w.method()
    Widget.static()
    _ = w.prop
    list(generator())
    asyncio.run(coroutine())
    comprehensions()
    lambdas()
    exceptions()
    decorated(1)
    multiline_call()
    deep_recursion()
    threads()
    print("PLACES", json.dumps(sorted(PLACES)))
    print("CHECKS", CHECKS)
    print("MISMATCHES", MISMATCHES)


if __name__ == "__main__":
    sys.setrecursionlimit(20000)
    main()
