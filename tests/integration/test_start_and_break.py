"""What the profiler leaves behind at the two ends of profiling: start-up samples none of its own
allocations, and once profiling breaks the interpreter gets its default frame evaluator back."""

import os
import subprocess
import textwrap
import unittest

import support

PROGRAMS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "programs")
MiB = 1 << 20


class EvaluatorAfterBreak(support.LauncherTestCase):

    def run_debug(self, how, failpoint=None):
        env = {"KESTROVIN_FAILPOINT": failpoint} if failpoint else {}
        result = self.run_program(os.path.join(PROGRAMS, "evaluator_after_break.py"), how,
                                  options=["--debug", "--no-report"], env=env, timeout=120)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertNoTraceback(result)
        return result

    def test_hook_stays_while_profiling_works(self):
        support.require_library(self, debug=True)
        result = self.run_debug("now")
        self.assertEqual(result.stdout.splitlines(), ["EVALUATOR replaced"])
        self.assertNotIn("panicked", result.stderr)

    def test_default_evaluator_comes_back_after_a_break(self):
        support.require_library(self, debug=True)
        cases = [
            # A panic on a program thread, inside the frame hook, with the interpreter lock held.
            ("python_eval_wrapper", "Failpoint injected: python_eval_wrapper"),
            # A panic on a program thread, inside an allocation's report.
            ("api_try_send", "Failpoint injected: api_try_send"),
            # The state thread ends; the next send fails and aborts profiling.
            ("run_state_thread", "Sending to kestrovin state thread failed"),
        ]
        for failpoint, message in cases:
            with self.subTest(failpoint=failpoint):
                result = self.run_debug("wait", failpoint)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout.splitlines(), ["EVALUATOR default"])


# Starts the profiler in single-job mode by hand, with the debug deliverable preloaded. Start-up
# registers the companion package's _finish_job with atexit; the stand-in package below makes
# that lookup allocate 64 MiB and keep it, an allocation start-up itself makes on the calling
# thread. Tracking is on for this thread before start-up and after it, never during it.
START_UP = textwrap.dedent("""
    import ctypes, sys, types
    from kestrovin import api

    setup = api._load_module("_kestrovin_setup")
    read_out = ctypes.CDLL(api.preloaded_library()).kestrovin_debug_allocated_memory

    def current_bytes():
        peak, current = ctypes.c_uint64(), ctypes.c_uint64()
        if read_out(ctypes.byref(peak), ctypes.byref(current)) != 1:
            raise SystemExit("no answer from the state thread")
        return current.value

    held = []
    stand_in = types.ModuleType("kestrovin.api")
    def lookup(name):
        if name != "_finish_job":
            return getattr(api, name)
        held.append(bytearray(64 << 20))
        return lambda: None
    stand_in.__getattr__ = lookup
    sys.modules["kestrovin.api"] = stand_in

    setup.kestrovin_initialize(setup.InitializationMode.ParentProcessSingleJob)
    sys.modules["kestrovin.api"] = api
    print("HELD", len(held))
    print("AFTER_START", current_bytes())
    held.append(bytearray(64 << 20))
    print("AFTER_FIRST_ALLOCATION", current_bytes())
""")


class StartUpAllocations(unittest.TestCase):

    def test_start_up_samples_none_of_its_allocations(self):
        support.require_library(self, debug=True)
        (library,), descriptors = support.preload(self, support.library_path(debug=True))
        env = support.base_env(LD_PRELOAD=library, KESTROVIN_NO_REPORT="1")
        result = subprocess.run([support.python(), "-c", START_UP], env=env, cwd=support.make_temp_dir(self),
                                capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
                                pass_fds=descriptors)
        self.assertEqual(result.returncode, 0, result.stderr[-3000:])
        values = dict(line.split() for line in result.stdout.splitlines())
        self.assertEqual(values["HELD"], "1", "start-up did not look up _finish_job")
        # The 64 MiB held since start-up is not in the tracker; the same block allocated right
        # after start-up is.
        self.assertLess(int(values["AFTER_START"]), 16 * MiB)
        self.assertGreaterEqual(int(values["AFTER_FIRST_ALLOCATION"]) - int(values["AFTER_START"]), 64 * MiB)


if __name__ == "__main__":
    unittest.main()
