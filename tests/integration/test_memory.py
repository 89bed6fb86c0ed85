"""Memory profiling end to end: real programs run through the launcher with the debug
deliverable, read back through the tracker's own totals and the command trace."""

import collections
import textwrap
import re
import unittest

import support

MiB = 1 << 20

# Shared by the programs: the tracker's totals through the debug deliverable's read-out.
TOTALS = """
import ctypes
from kestrovin.api import preloaded_library
_lib = ctypes.CDLL(preloaded_library())
def totals():
    peak, current = ctypes.c_uint64(), ctypes.c_uint64()
    if _lib.kestrovin_debug_allocated_memory(ctypes.byref(peak), ctypes.byref(current)) != 1:
        raise SystemExit("no answer from the state thread")
    return peak.value, current.value
"""

COMMAND = re.compile(r"^COMMAND: (\w+)\((.*)\)$")


class Trace:
    """What the state thread received, decoded from the debug deliverable's command trace."""

    def __init__(self, stdout):
        self.functions = {}
        self.callstacks = {}
        self.added = collections.Counter()  # fingerprint -> bytes added by sampled allocations
        for line in stdout.splitlines():
            m = COMMAND.match(line)
            if not m:
                continue
            kind, body = m.groups()
            if kind == "RegisterFunctionCommand":
                fid = re.search(r"id: FunctionId\((\d+)\)", body).group(1)
                self.functions[fid] = re.search(r'function: "([^"]*)"', body).group(1)
            elif kind == "RegisterCallstackCommand":
                fp = re.search(r"hash1: (\d+), hash2: (\d+)", body).groups()
                self.callstacks[fp] = re.findall(r"function: FunctionId\((\d+)\)", body)
            elif kind == "AddAllocationCommand":
                fp = re.search(r"hash1: (\d+), hash2: (\d+)", body).groups()
                self.added[fp] += int(re.search(r"size: (\d+)", body).group(1))

    def bytes_under(self, function):
        """Sampled bytes whose call stack contains `function`."""
        total = 0
        for fp, size in self.added.items():
            names = [self.functions.get(f, "?") for f in self.callstacks.get(fp, [])]
            if function in names:
                total += size
        return total


class MemoryProfiling(support.LauncherTestCase):
    def run_debug(self, source, trace=False, timeout=300):
        program = self.write("prog.py", TOTALS + textwrap.dedent(source))
        env = {"KESTROVIN_TRACE": "1"} if trace else {}
        result = self.run_program(program, options=["--debug", "--jobs-api", "--no-report"], env=env,
                                  timeout=timeout)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertNotIn("panicked", result.stderr)
        values = {}
        for line in result.stdout.splitlines():
            if line.startswith("RESULT "):
                _, key, value = line.split()
                values[key] = int(value)
        return values, result

    def test_peak_small_objects_and_mappings(self):
        values, result = self.run_debug(
            """
            import mmap, sys
            MiB = 1 << 20
            _, start = totals()

            def hold_big():
                return [bytearray(MiB) for _ in range(200)]

            blocks = hold_big()
            del blocks
            peak, after_free = totals()
            print("RESULT peak", peak - start)
            print("RESULT after_free", after_free - start)

            def hold_small():
                return [bytes(500) for _ in range(100000)]

            small = hold_small()
            _, with_small = totals()
            print("RESULT small", with_small - after_free)
            print("RESULT small_expected", sum(sys.getsizeof(b) for b in small) + sys.getsizeof(small))
            del small
            _, base = totals()

            m = mmap.mmap(-1, 64 * MiB)
            _, mapped = totals()
            print("RESULT mmap", mapped - base)
            m.close()
            _, unmapped = totals()
            print("RESULT mmap_closed", unmapped - base)

            libc = ctypes.CDLL(None)
            libc.mmap.restype = ctypes.c_void_p
            libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
            libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
            addr = libc.mmap(None, 64 * MiB, mmap.PROT_READ | mmap.PROT_WRITE, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
            _, whole = totals()
            libc.munmap(addr + 16 * MiB, 16 * MiB)  # a hole in the middle
            _, holed = totals()
            print("RESULT partial_removed", whole - holed)
            libc.munmap(addr, 64 * MiB)  # the rest, and the hole again (nothing left there)
            _, gone = totals()
            print("RESULT partial_rest", holed - gone)
            """,
            trace=True,
        )
        self.assertAlmostEqual(values["peak"] / (200 * MiB), 1, delta=0.03)
        self.assertLess(values["after_free"], 10 * MiB)
        self.assertAlmostEqual(values["small"] / values["small_expected"], 1, delta=0.10)
        self.assertEqual(values["mmap"], 64 * MiB)
        self.assertEqual(values["mmap_closed"], 0)
        self.assertEqual(values["partial_removed"], 16 * MiB)
        self.assertEqual(values["partial_rest"], 48 * MiB)
        trace = Trace(result.stdout)
        # The 200 MiB are charged to the call stack of the allocating function.
        self.assertAlmostEqual(trace.bytes_under("hold_big") / (200 * MiB), 1, delta=0.03)

    def test_native_library_memory_goes_to_the_calling_line(self):
        _, result = self.run_debug(
            """
            import os, sqlite3, zlib

            def compress_it():
                data = os.urandom(8 << 20)
                return zlib.compress(data, 1)

            def fill_table():
                db = sqlite3.connect(":memory:")
                db.execute("create table t (a integer, b text)")
                db.executemany("insert into t values (?, ?)", ((i, "x" * 200) for i in range(100000)))
                return db

            packed = compress_it()
            db = fill_table()
            print("RESULT done 1")
            """,
            trace=True,
        )
        trace = Trace(result.stdout)
        self.assertGreaterEqual(trace.bytes_under("compress_it"), 8 * MiB)
        self.assertGreaterEqual(trace.bytes_under("fill_table"), 10 * MiB)

    def test_many_threads_allocating_and_freeing(self):
        values, _ = self.run_debug(
            """
            import random, threading, time
            stop = time.monotonic() + 3

            def churn(seed):
                rng = random.Random(seed)
                held = []
                while time.monotonic() < stop:
                    held.append(bytearray(rng.choice((100, 5000, 20000, 300000, 2 << 20))))
                    if len(held) > 20:
                        held.pop(rng.randrange(len(held)))
                del held

            threads = [threading.Thread(target=churn, args=(i,)) for i in range(16)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            peak, current = totals()
            print("RESULT peak", peak)
            print("RESULT current", current)
            """
        )
        # The state thread survived every command with its invariants checked after each one.
        self.assertGreaterEqual(values["peak"], values["current"])


if __name__ == "__main__":
    unittest.main()
