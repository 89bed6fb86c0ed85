"""A Python process that the profiled program starts through the launcher finds the parent's IPC
directory and initialises as a child, whose tracking commands go to the parent over the channel.
Its local queue is forwarded and keeps nothing of 400,000 commands once they are sent (how far
it falls behind while they are made depends on the machine's load), and the child does not
behave differently."""

import unittest

import support

CHILD = """
import ctypes, os, sys

libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
PAGE = os.sysconf("SC_PAGE_SIZE")

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE

print("child sees the parent's IPC directory:", "__KESTROVIN_IPC_DIRECTORY" in os.environ, flush=True)
for _ in range(1000):  # warm up: interpreter caches, the allocator's own growth
    libc.free(libc.malloc(1 << 20))
libc.malloc_trim(0)
before = resident()
for _ in range(200000):  # each one sampled, and its block large enough for its free to report
    libc.free(libc.malloc(1 << 20))
marker = bytearray(64 << 20)  # queued behind every command of the loop
print("marker", flush=True)
sys.stdin.readline()  # the parent counts the marker: the queue has been forwarded up to it
del marker
libc.malloc_trim(0)
print("GROWTH", resident() - before)
print("child args", sys.argv[1:])
sys.exit(3)
"""

# Runs the child in a job of its own, and tells it when the job's peak counts the child's marker.
PARENT = """
import os, subprocess, sys, time
from kestrovin.api import _load_module

jobs = _load_module("_kestrovin_jobs")
jobs.start_job("child", None)
start = jobs.job_status()["peak_memory_kb"]
options, program = sys.argv[1].split(","), sys.argv[2]
child = subprocess.Popen([sys.executable, "-m", "kestrovin", "run", *options, program, "a", "b"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
while (line := child.stdout.readline()) not in ("marker\\n", ""):
    print(line, end="")
deadline = time.monotonic() + 120
while jobs.job_status()["peak_memory_kb"] - start < 64 * 1024 and time.monotonic() < deadline:
    time.sleep(0.02)
out, err = child.communicate("\\n")
print(out, end="")
print("child stderr:", err)
print("child status", child.returncode)
jobs.finish_job()
"""


class LauncherChild(support.LauncherTestCase):
    def test_launcher_started_child_runs_normally_and_does_not_grow(self):
        child = self.write("child.py", CHILD)
        parent = self.write("parent.py", PARENT)
        for debug in (False, True):
            with self.subTest(debug=debug):
                options = ["--debug"] if debug else []
                result = self.run_program(parent, ",".join([*options, "--no-report"]), child,
                                          options=[*options, "--jobs-api", "--no-report"], timeout=300)
                self.assertEqual(result.status, 0, result.stderr[-3000:])
                out = result.stdout
                self.assertIn("child sees the parent's IPC directory: True", out)
                self.assertIn("child args ['a', 'b']", out)
                self.assertIn("child status 3", out)
                self.assertIn("child stderr: \n", out)
                growth = int(next(line.split()[1] for line in out.splitlines() if line.startswith("GROWTH")))
                # 400,000 commands kept after they were forwarded would be tens of MiB.
                self.assertLess(growth, 8 << 20, out)


if __name__ == "__main__":
    unittest.main()
