"""Threads the profiler never saw start, in the native-thread charts of a report; and the Python
source that start-up and a child's exit hook run, which must leave the program's own names
alone."""

import glob
import json
import os
import subprocess
import textwrap
import unittest

import support

# A thread started through the C library's own pthread_create (looked up in libc itself, so the
# profiler's preloaded replacement is passed by, as it is for a helper thread glibc starts for
# itself): the profiler never sees it start. Its start routine is libc's sleep, so it waits.
UNSEEN_THREAD = """
import ctypes, time
libc = ctypes.CDLL("libc.so.6", use_errno=True)
UNSEEN = {unseen}
threads = []
for _ in range(UNSEEN):
    thread = ctypes.c_ulong()
    rc = libc.pthread_create(ctypes.byref(thread), None, ctypes.cast(libc.sleep, ctypes.c_void_p),
                             ctypes.c_void_p(60))
    assert rc == 0, rc
    threads.append(thread)
# Twenty sampling periods.
deadline = time.monotonic() + 20 * 0.047
while time.monotonic() < deadline:
    time.sleep(0.01)
for thread in threads:
    assert libc.pthread_cancel(thread) == 0
    assert libc.pthread_join(thread, None) == 0
print("done", flush=True)
"""


def native_charts(directory):
    """{shared_library: chart json} of a report's native-thread charts."""
    charts = {}
    for path in glob.glob(os.path.join(directory, "performance", "nativethreads-*.json")):
        with open(path, encoding="utf-8") as f:
            chart = json.load(f)
        charts[chart["shared_library"]] = chart
    return charts


class UnseenThreads(support.LauncherTestCase):

    def test_counted_under_the_unidentified_library_and_the_profilers_own_never(self):
        # With none, no chart at all: the profiler's own threads (state thread, sampler, channel)
        # are never counted, not even while they start.
        for unseen, expected in ((2, {"UNKNOWN"}), (0, set())):
            with self.subTest(unseen=unseen):
                program = self.write(f"unseen{unseen}.py", UNSEEN_THREAD.format(unseen=unseen))
                out = os.path.join(self.dir, f"out{unseen}")
                result = self.run_program(program, options=["-o", out])
                self.assertEqual(result.status, 0, result.stderr[-3000:])
                self.assertIn("done", result.stdout)
                charts = native_charts(out)
                self.assertEqual(set(charts), expected)
                if unseen:
                    chart = charts["UNKNOWN"]
                    self.assertEqual(chart["max_threads"], unseen, chart)
                    waiting = chart["status_counts"]["Waiting"]
                    # Both waited in libc's sleep through most of the job.
                    self.assertGreaterEqual(sum(1 for count in waiting if count == unseen), len(waiting) // 2, chart)
                    with open(os.path.join(out, "index.html"), encoding="utf-8") as f:
                        self.assertIn("UNKNOWN threads", f.read())


# A program whose own globals carry the names the profiler's Python snippets use.
OWN_NAMES = """
import atexit as real_atexit, os as real_os, sys as real_sys
atexit = "program's atexit"
os = "program's os"
sys = "program's sys"
_load_module = "program's _load_module"
child_ipc = "program's child_ipc"
__handler = "program's __handler"
_finish_job = "program's _finish_job"
NAMES = ("atexit", "os", "sys", "_load_module", "child_ipc", "__handler", "_finish_job")

def own_names():
    # A few calls and loops, so that a pending call queued by start-up has surely run.
    for _ in range(3):
        sum(range(1000))
    return " ".join(f"{name}={globals()[name]!r}" for name in NAMES)
"""

EXPECTED_NAMES = ("atexit=\"program's atexit\" os=\"program's os\" sys=\"program's sys\" "
                  "_load_module=\"program's _load_module\" child_ipc=\"program's child_ipc\" "
                  "__handler=\"program's __handler\" _finish_job=\"program's _finish_job\"")

FORKING = OWN_NAMES + """
from kestrovin.api import _load_module as load
jobs = load("_kestrovin_jobs")
parent_callbacks = real_atexit._ncallbacks()
pid = real_os.fork()
if pid == 0:
    names = own_names()
    # The exit hook was registered in the child: one exit handler more than its parent had.
    print("forked child:", names, "| parent process:", bool(jobs.is_parent_process()),
          "| exit handlers added:", real_atexit._ncallbacks() - parent_callbacks, flush=True)
    real_sys.exit(0)
print("forked child status", real_os.waitstatus_to_exitcode(real_os.waitpid(pid, 0)[1]), flush=True)
import subprocess
child = subprocess.run([real_sys.executable, "-m", "kestrovin", "run", real_sys.argv[1]], capture_output=True,
                       text=True)
print("launched child status", child.returncode, flush=True)
print(child.stdout, end="", flush=True)
print(child.stderr, end="", file=real_sys.stderr, flush=True)
print("parent:", own_names(), flush=True)
"""

LAUNCHED_CHILD = OWN_NAMES + """
print("launched child:", own_names(), "| exit handlers:", real_atexit._ncallbacks(), flush=True)
big = bytearray(3 << 20)  # sent to the parent when the child exits
"""


class Snippets(support.LauncherTestCase):

    def test_forked_and_launched_children_keep_the_programs_names(self):
        parent = self.write("parent.py", FORKING)
        child = self.write("child.py", LAUNCHED_CHILD)
        result = self.run_program(parent, child, options=["--no-report"])
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertNotIn("=Kestrovin=", result.stderr)
        lines = result.stdout.splitlines()
        self.assertIn(f"forked child: {EXPECTED_NAMES} | parent process: False | exit handlers added: 1", lines)
        self.assertIn("forked child status 0", lines)
        self.assertIn("launched child status 0", lines)
        # The child's exit hook, and the function through which the interpreter says it closes.
        self.assertIn(f"launched child: {EXPECTED_NAMES} | exit handlers: 2", lines)
        self.assertIn(f"parent: {EXPECTED_NAMES}", lines)

    def test_start_up_called_by_the_program_keeps_its_names(self):
        """A program that starts the profiler itself, with the library preloaded: the fork handlers'
        registration runs in the program's own `__main__` then."""
        for mode in ("ParentProcessMultipleJobs", "ParentProcessSingleJob"):
            with self.subTest(mode):
                self.check_start_up_called_by_the_program(mode)

    def check_start_up_called_by_the_program(self, mode):
        (library,), descriptors = support.preload(self, support.library_path())
        program = self.write("direct.py", OWN_NAMES + textwrap.dedent(f"""
            from kestrovin.api import _load_module as load
            setup = load("_kestrovin_setup")
            setup.kestrovin_initialize(setup.InitializationMode.{mode})
            print("after start-up:", own_names(), flush=True)
            jobs = load("_kestrovin_jobs")
            pid = real_os.fork()
            if pid == 0:
                # The fork handler is registered still: the child knows it is one.
                print("child is a parent process:", bool(jobs.is_parent_process()), flush=True)
                real_os._exit(0)
            real_os.waitpid(pid, 0)
        """))
        env = support.base_env(LD_PRELOAD=library, KESTROVIN_NO_REPORT="1")
        completed = subprocess.run([support.python(), program], env=env, cwd=self.dir, capture_output=True,
                                   text=True, timeout=support.DEFAULT_TIMEOUT, stdin=subprocess.DEVNULL,
                                   pass_fds=descriptors)
        self.assertEqual(completed.returncode, 0, completed.stderr[-3000:])
        lines = completed.stdout.splitlines()
        self.assertIn(f"after start-up: {EXPECTED_NAMES}", lines)
        self.assertIn("child is a parent process: False", lines)


if __name__ == "__main__":
    unittest.main()
