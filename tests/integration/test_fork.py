"""Forking a profiled program: children forked without exec, while other threads allocate,
never hang on the parent's profiler state."""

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


if __name__ == "__main__":
    unittest.main()
