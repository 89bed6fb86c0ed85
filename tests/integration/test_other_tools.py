"""The profiler beside other code that uses the same interpreter facilities."""

import os
import unittest

import support

PROGRAMS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "programs")
REPLACED = "Kestrovin: other code replaced the Python frame-evaluation hook"


class FrameHookReplaced(support.LauncherTestCase):

    def test_a_replaced_hook_is_reported_once_and_only_when_someone_else_replaced_it(self):
        support.require_library(self, debug=True)
        program = os.path.join(PROGRAMS, "hook_replaced.py")
        # (mode, launcher options, environment, times the message is expected)
        cases = [
            ("replaced", [], {}, 1),
            ("replaced", ["--debug"], {}, 1),
            ("untouched", [], {}, 0),
            # Profiling broke and the profiler took its hook out itself: nothing to report.
            ("broken", ["--debug"], {"KESTROVIN_FAILPOINT": "python_eval_wrapper"}, 0),
        ]
        for mode, options, env, expected in cases:
            with self.subTest(mode=mode, options=options):
                result = self.run_program(program, mode, options=["--jobs-api", "--no-report", *options], env=env)
                self.assertEqual(result.status, 0, result.stderr[-2000:])
                lines = result.stdout.splitlines()
                self.assertEqual(lines[-1], "worked 16 16")
                if mode != "broken":  # there, the hook may be gone before the program starts
                    self.assertEqual(lines[0], "hooked before True")
                self.assertEqual(result.stderr.count(REPLACED), expected, result.stderr[-2000:])


if __name__ == "__main__":
    unittest.main()
