"""Memory profiling end to end: real programs run through the launcher with the debug
deliverable, read back through the tracker's own totals and the command trace."""

import collections
import os
import textwrap
import re
import unittest

import support

MiB = 1 << 20

# Shared by the programs: the tracker's totals through the debug deliverable's read-out, and
# result lines written to their own file. Stdout is no place for them: with the command trace on,
# the state thread's trace lines share it and a buffered line of the program can be cut in two.
TOTALS = """
import ctypes
import os
_results = open(os.environ["KESTROVIN_TEST_RESULTS"], "w")
def result(key, value):
    _results.write(f"{key} {value}\\n")
    _results.flush()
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
        results = os.path.join(self.dir, "results.txt")
        env = {"KESTROVIN_TEST_RESULTS": results}
        if trace:
            env["KESTROVIN_TRACE"] = "1"
        result = self.run_program(program, options=["--debug", "--jobs-api", "--no-report"], env=env,
                                  timeout=timeout)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertNotIn("panicked", result.stderr)
        values = {}
        with open(results) as f:
            for line in f:
                key, value = line.split()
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
            result("peak", peak - start)
            result("after_free", after_free - start)

            def hold_small():
                return [bytes(500) for _ in range(100000)]

            small = hold_small()
            _, with_small = totals()
            result("small", with_small - after_free)
            result("small_expected", sum(sys.getsizeof(b) for b in small) + sys.getsizeof(small))
            del small
            _, base = totals()

            m = mmap.mmap(-1, 64 * MiB)
            _, mapped = totals()
            result("mmap", mapped - base)
            m.close()
            _, unmapped = totals()
            result("mmap_closed", unmapped - base)

            libc = ctypes.CDLL(None)
            libc.mmap.restype = ctypes.c_void_p
            libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
            libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
            addr = libc.mmap(None, 64 * MiB, mmap.PROT_READ | mmap.PROT_WRITE, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
            _, whole = totals()
            libc.munmap(addr + 16 * MiB, 16 * MiB)  # a hole in the middle
            _, holed = totals()
            result("partial_removed", whole - holed)
            libc.munmap(addr, 64 * MiB)  # the rest, and the hole again (nothing left there)
            _, gone = totals()
            result("partial_rest", holed - gone)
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
            result("done", 1)
            """,
            trace=True,
        )
        trace = Trace(result.stdout)
        self.assertGreaterEqual(trace.bytes_under("compress_it"), 8 * MiB)
        self.assertGreaterEqual(trace.bytes_under("fill_table"), 10 * MiB)

    def test_failures_remaps_and_fixed_mappings(self):
        values, _ = self.run_debug(
            """
            import mmap, os, tempfile
            MiB = 1 << 20
            libc = ctypes.CDLL(None)
            for name in ("malloc", "aligned_alloc", "memalign", "valloc", "pvalloc", "realloc", "mmap"):
                getattr(libc, name).restype = ctypes.c_void_p
            libc.malloc.argtypes = [ctypes.c_size_t]
            libc.aligned_alloc.argtypes = libc.memalign.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
            libc.valloc.argtypes = libc.pvalloc.argtypes = [ctypes.c_size_t]
            libc.realloc.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
            libc.free.argtypes = [ctypes.c_void_p]
            libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
            libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]

            report = result

            # Requests no allocator can meet: nothing may be recorded.
            base_peak, base = totals()
            try:
                bytearray(1 << 50)
            except MemoryError:
                pass
            report("aligned_alloc_null", int(libc.aligned_alloc(64, 1 << 50) is None))
            peak, now = totals()
            report("failed_peak", peak - base_peak)
            report("failed_current", now - base)

            # glibc's older aligned allocators are seen like the others.
            for name in ("memalign", "valloc", "pvalloc"):
                _, before = totals()
                block = libc.memalign(4096, 8 * MiB) if name == "memalign" else getattr(libc, name)(8 * MiB)
                _, held = totals()
                libc.free(block)
                _, after = totals()
                report(name + "_held", held - before)
                report(name + "_freed", after - before)

            # A sampled block that fails to grow is still there, and still counted, until freed.
            _, before = totals()
            block = libc.malloc(8 * MiB)
            report("realloc_null", int(libc.realloc(block, 1 << 50) is None))
            _, kept = totals()
            libc.free(block)
            _, after = totals()
            report("failed_realloc_kept", kept - before)
            report("failed_realloc_freed", after - before)

            # mremap: an anonymous mapping resized, then closed; a file mapping resized.
            _, before = totals()
            m = mmap.mmap(-1, 64 * MiB)
            m.resize(128 * MiB)
            _, grown = totals()
            m.close()
            _, closed = totals()
            report("anonymous_resized", grown - before)
            report("anonymous_closed", closed - before)
            with tempfile.TemporaryFile() as f:
                f.truncate(64 * MiB)
                fm = mmap.mmap(f.fileno(), 64 * MiB)
                fm.resize(128 * MiB)
                _, file_grown = totals()
                fm.close()
            _, file_closed = totals()
            report("file_resized", file_grown - closed)
            report("file_closed", file_closed - closed)

            # A reservation with part of it committed in place is counted once.
            MAP_FIXED, MAP_NORESERVE = 0x10, 0x4000  # PROT_NONE is 0
            private = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS
            _, before = totals()
            reserved = libc.mmap(None, 256 * MiB, 0, private | MAP_NORESERVE, -1, 0)
            committed = libc.mmap(reserved + 64 * MiB, 64 * MiB, mmap.PROT_READ | mmap.PROT_WRITE, private | MAP_FIXED, -1, 0)
            report("fixed_inside", int(committed == reserved + 64 * MiB))
            _, both = totals()
            libc.munmap(reserved, 256 * MiB)
            _, gone = totals()
            report("reserved_and_committed", both - before)
            report("reservation_unmapped", gone - before)
            """
        )
        MiB = 1 << 20
        self.assertEqual(values["aligned_alloc_null"], 1)
        self.assertEqual(values["realloc_null"], 1)
        self.assertEqual(values["fixed_inside"], 1)
        # Small allocations of the interpreter between two readings stay far below a MiB.
        for key in ("failed_peak", "failed_current", "memalign_freed", "valloc_freed", "pvalloc_freed",
                    "failed_realloc_freed", "file_resized", "file_closed"):
            self.assertLess(abs(values[key]), 2 * MiB, key)
        for key in ("memalign_held", "valloc_held", "pvalloc_held", "failed_realloc_kept"):
            self.assertAlmostEqual(values[key] / (8 * MiB), 1, delta=0.15, msg=key)
        self.assertEqual(values["anonymous_resized"], 128 * MiB)
        self.assertEqual(values["anonymous_closed"], 0)
        self.assertEqual(values["reserved_and_committed"], 256 * MiB)
        self.assertEqual(values["reservation_unmapped"], 0)

    def test_many_threads_allocating_and_freeing(self):
        values, _ = self.run_debug(
            """
            import random, threading, time
            _, start = totals()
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
            del threads
            peak, current = totals()
            result("peak", peak - start)
            result("left", current - start)
            """
        )
        # The state thread survived every command with its invariants checked after each one,
        # and once every thread has freed what it held, (almost) nothing is left: a removal that
        # got lost would leave its block counted.
        self.assertGreater(values["peak"], 16 << 20)
        self.assertLess(abs(values["left"]), 4 << 20)


if __name__ == "__main__":
    unittest.main()
