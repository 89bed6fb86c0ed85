"""The frame mirror, the exported functions and the frame hook, in real profiled programs."""

import json
import os
import unittest

import support

PROGRAMS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "programs")


def program(name):
    return os.path.join(PROGRAMS, name)


class FrameMirror(support.LauncherTestCase):

    def test_mirror_and_lines_agree_with_the_interpreter_everywhere(self):
        for debug in (False, True):
            with self.subTest(debug=debug):
                options = ["--no-report"] + (["--debug"] if debug else [])
                result = self.run_program(program("frames_mirror.py"), options=options, timeout=300)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertNoTraceback(result)
                lines = result.stdout.splitlines()
                self.assertIn("MISMATCHES []", lines, result.stdout)
                places = set(json.loads([l for l in lines if l.startswith("PLACES ")][0][len("PLACES "):]))
                expected = {
                    "plain", "method", "class body", "staticmethod", "property", "generator start",
                    "generator resumed", "yield from", "generator end", "coroutine", "awaited coroutine",
                    "awaited coroutine resumed", "coroutine after await", "coroutine after gather",
                    "list comprehension", "dict comprehension", "genexpr", "lambda", "lambda via map",
                    "key function via C", "try", "except", "finally", "raising callee",
                    "after unwinding a callee", "__enter__", "__exit__", "with body", "decorator wrapper",
                    "decorated", "multi-line call", "recursion within slots", "recursion beyond slots",
                    "recursion unwinding", "recursion unwinding beyond slots", "after deep recursion",
                } | {"thread %d" % i for i in range(6)}
                self.assertEqual(expected - places, set())

    def test_fingerprints_follow_call_site_and_callers(self):
        result = self.run_program(program("frames_fingerprint.py"), options=["--no-report"])
        self.assertEqual(result.status, 0, result.stderr)
        prints = json.loads(result.stdout.strip().splitlines()[-1])
        a_first, a_second, b_first, loop = prints["a_first"], prints["a_second"], prints["b_first"], prints["loop"]
        # Same call site and callers: equal.
        self.assertEqual(a_first[0], a_first[1])
        self.assertEqual(a_second[0], a_second[1])
        self.assertEqual(len(set(loop)), 1)
        # Another call site in the same function, or the same site reached through another caller.
        self.assertNotEqual(a_first[0], a_second[0])
        self.assertNotEqual(a_first[0], b_first)
        self.assertNotIn(loop[0], (a_first[0], a_second[0], b_first))
        # A forked child computes the same fingerprints for the same call stacks.
        self.assertEqual(prints["fork_child"], prints["fork_parent"])
        self.assertNotEqual(prints["fork_parent"][0], prints["fork_parent"][1])


class FrameHookFailures(support.LauncherTestCase):

    def test_failing_identity_assignment_leaves_the_program_intact(self):
        support.require_library(self, debug=True)
        path = program("frames_failpoint.py")
        plain = self.run_plain(path)
        result = self.run_program(path, options=["--no-report", "--debug"],
                                  env={"KESTROVIN_FAILPOINT": "python_eval_wrapper"})
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stdout, plain.stdout)
        self.assertIn("Failpoint injected: python_eval_wrapper", result.stderr)
        self.assertNoTraceback(result)


if __name__ == "__main__":
    unittest.main()
