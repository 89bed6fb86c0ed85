"""Forking a profiled program: children forked without exec, while other threads allocate,
never hang on the parent's profiler state; children that can't reach the parent live on."""

import os
import unittest

import support

PROGRAM = """
import multiprocessing, os, threading, time

stop = threading.Event()

def churn():
    while not stop.is_set():
        blocks = [bytearray(300000) for _ in range(8)]  # sampled: a steady flow of commands
        del blocks

def child_work(i):
    data = [bytes(1000) * (i + 1) for _ in range(200)]
    return sum(len(d) for d in data)

workers = [threading.Thread(target=churn) for _ in range(3)]
for w in workers:
    w.start()

statuses = []
for i in range(30):
    pid = os.fork()
    if pid == 0:
        child_work(i)
        os._exit(7)
    statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
print("forks", len(statuses), set(statuses))

with multiprocessing.get_context("fork").Pool(4) as pool:
    print("pool", sum(pool.map(child_work, range(16))))

stop.set()
for w in workers:
    w.join()
"""


class Fork(support.LauncherTestCase):
    def test_forked_children_run_while_threads_allocate(self):
        program = self.write("forks.py", PROGRAM)
        for options in (["--jobs-api", "--no-report"], ["--debug", "--jobs-api", "--no-report"]):
            with self.subTest(options=options):
                result = self.run_program(program, options=options, timeout=120)
                self.assertEqual(result.status, 0, result.stderr[-2000:])
                self.assertIn("forks 30 {7}", result.stdout)
                self.assertIn("pool %d" % sum(sum(len(bytes(1000) * (i + 1)) for _ in range(200)) for i in range(16)),
                              result.stdout)
                self.assertNotIn("panicked", result.stderr)


# The parent's socket is gone, so every forked child fails to connect at once and stops
# profiling. A fork handler of the fixture, run after the profiler's, holds each child for a
# moment before the interpreter rebuilds its state after the fork.
UNREACHABLE_PARENT = """
import ctypes, os, sys
sys.path.insert(0, sys.argv[2])
from evaluator import is_default as evaluator_restored
ctypes.CDLL(sys.argv[1]).slow_fork_child_register()
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
ipc_directory = libc.getenv(b"__KESTROVIN_IPC_DIRECTORY").decode()
for name in os.listdir(ipc_directory):
    os.unlink(os.path.join(ipc_directory, name))
import time
failed = []
for i in range(20):
    pid = os.fork()
    if pid == 0 and i % 2:
        # Ends at once, through the interpreter's exit, as the frame hook is being removed.
        sys.exit(3)
    if pid == 0:
        # Profiling has stopped here: the interpreter gets its own evaluator back.
        deadline = time.monotonic() + 10
        while not evaluator_restored() and time.monotonic() < deadline:
            time.sleep(0.005)
        os._exit(3 if evaluator_restored() else 4)
    status = os.waitpid(pid, 0)[1]
    if os.WIFSIGNALED(status) or os.waitstatus_to_exitcode(status) != 3:
        failed.append(status)
print("children", 20, "failed", failed)
"""


class UnreachableParent(support.LauncherTestCase):
    def test_children_that_stop_profiling_while_forking_live_on(self):
        # Profiling breaks in each child while os.fork has yet to rebuild the interpreter's thread
        # states and lock there; the thread that removes the frame hook must not enter the
        # interpreter before then, must still do its work after, and must not take the
        # process down when the interpreter exits meanwhile.
        fixture = os.path.join(os.environ.get("KESTROVIN_BUILD_DIR") or os.path.join(support.REPO, "build"),
                               "tests", "fixtures", "libslowforkchild_fixture.so")
        if not os.path.isfile(fixture):
            self.fail(f"fixture {fixture} is missing; build first (scripts/build)")
        program = self.write("unreachable.py", UNREACHABLE_PARENT)
        env = {"PYTHONWARNINGS": "ignore:This process:DeprecationWarning"}
        programs = os.path.join(os.path.dirname(os.path.abspath(__file__)), "programs")
        result = self.run_program(program, fixture, programs, options=["--no-report"], env=env, timeout=120)
        self.assertEqual(result.status, 0, result.stderr[-2000:])
        self.assertIn("children 20 failed []", result.stdout)
        self.assertNotIn("Fatal Python error", result.stderr)


if __name__ == "__main__":
    unittest.main()
