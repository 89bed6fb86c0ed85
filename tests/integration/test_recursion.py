"""Deep recursion under the frame-evaluation hook behaves as without the profiler: the program's
own recursion limit holds, and going deeper than the C stack allows is a RecursionError, never a
crash."""

import unittest

import support

PROGRAM = """
import sys, threading

def depth(n):
    return 0 if n == 0 else 1 + depth(n - 1)

limit = sys.getrecursionlimit()
print("near-limit", depth(limit - 60))
try:
    depth(limit + 10)
    print("over-limit no error")
except RecursionError:
    print("over-limit RecursionError")

def in_thread():
    print("thread", depth(limit - 60))
t = threading.Thread(target=in_thread)
t.start()
t.join()

sys.setrecursionlimit(10 ** 6)
try:
    depth(400000)
    print("huge ok")
except RecursionError:
    print("huge RecursionError")
"""


class DeepRecursion(support.LauncherTestCase):
    def test_recursion_limits_hold_under_the_hook(self):
        program = self.write("deep.py", PROGRAM)
        for options in (["--jobs-api", "--no-report"], ["--debug", "--jobs-api", "--no-report"]):
            with self.subTest(options=options):
                result = self.run_program(program, options=options)
                self.assertEqual(result.status, 0, result.stderr[-2000:])
                lines = result.stdout.splitlines()
                self.assertEqual(lines[0], "near-limit 940")
                self.assertEqual(lines[1], "over-limit RecursionError")
                self.assertEqual(lines[2], "thread 940")
                # Deeper than the C stack allows with a hook installed: an exception, not a crash.
                self.assertIn(lines[3], ("huge ok", "huge RecursionError"))


if __name__ == "__main__":
    unittest.main()
