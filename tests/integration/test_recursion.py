"""Deep recursion under the frame-evaluation hook behaves as without the profiler: the program's
own recursion limit holds, and going deeper than the C stack allows is a RecursionError, never a
crash."""

import json
import os
import resource
import unittest

import support

PROGRAMS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "programs")
FIXTURE = os.path.join(os.environ.get("KESTROVIN_BUILD_DIR") or os.path.join(support.REPO, "build"),
                       "tests", "fixtures", "libnativethreads_fixture.so")
KIB = 1024
MIB = 1024 * KIB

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


    def test_running_out_of_stack_is_a_recursion_error_on_every_thread(self):
        """Only the stack bounds the depth here (the recursion limit is far beyond it). Whatever the
        stack's size and whoever started the thread, the end is a RecursionError, the thread carries
        on, and a stack holds about as many calls as its size allows (a 256 KiB thread used to die
        of SIGSEGV after some 450 calls; the main thread reached about 14,000)."""
        if not os.path.isfile(FIXTURE):
            self.fail(f"fixture {FIXTURE} is missing; build first (scripts/build)")
        soft, _ = resource.getrlimit(resource.RLIMIT_STACK)
        main_stack = None if soft == resource.RLIM_INFINITY else soft
        # (arguments, stack size or None when unbounded, the fewest calls it must hold)
        cases = [
            (["main"], main_stack, 12000 if main_stack is None or main_stack >= 8 * MIB else 1),
            (["thread", str(64 * KIB)], 64 * KIB, 30),
            (["thread", str(256 * KIB)], 256 * KIB, 200),
            (["thread", str(1 * MIB)], 1 * MIB, 900),
            # Past the first few hundred calls too, each call's stack use stays that of the hook's
            # usual path (some 16,900 calls in release, 14,000 in debug).
            (["thread", str(8 * MIB)], 8 * MIB, 13000),
            (["native", str(64 * KIB), FIXTURE], 64 * KIB, 30),
            (["native", str(256 * KIB), FIXTURE], 256 * KIB, 200),
        ]
        program = os.path.join(PROGRAMS, "recursion_stacks.py")
        for debug in (False, True):
            for args, stack, fewest in cases:
                with self.subTest(args=args[:2], debug=debug):
                    options = ["--jobs-api", "--no-report"] + (["--debug"] if debug else [])
                    result = self.run_program(program, *args, options=options)
                    self.assertEqual(result.status, 0, result.stderr[-2000:])
                    outcome = json.loads(result.stdout.strip().splitlines()[-1])
                    if stack is not None:
                        self.assertEqual(outcome["error"], "RecursionError")
                    self.assertGreaterEqual(outcome["depth"], fewest)
                    self.assertEqual(outcome["after"], 48)


if __name__ == "__main__":
    unittest.main()
