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


def folded(directory, name):
    """The report's folded stacks (peak-memory.prof, performance.prof): (frames, value) pairs,
    outermost frame first."""
    stacks = []
    for line in support.read(directory, name).splitlines():
        stack, _, value = line.rpartition(" ")
        stacks.append((stack.split(";"), int(value)))
    return stacks


def file_names_only(stacks):
    """The same stacks with each frame's file named without its directory."""
    return [([frame.rpartition("/")[2] for frame in stack], value) for stack, value in stacks]


def line_of(source, marker):
    """The number of the program line that holds `marker`."""
    lines = [number for number, text in enumerate(source.lstrip("\n").splitlines(), 1) if marker in text]
    assert len(lines) == 1, marker
    return lines[0]


ENTRY = "(__magic_kestrovin_profile)"
MIB = 1 << 20

# A child that ends (by os._exit, say) only once the parent's peak counts what it holds: the
# channel is asynchronous, and what the child's IPC thread has not sent when it ends is lost.
HANDSHAKE = """
import os, time
from kestrovin.api import _load_module

_jobs = _load_module("_kestrovin_jobs")
_held_r, _held_w = os.pipe()
_counted_r, _counted_w = os.pipe()

def peak_kib():
    return _jobs.job_status()["peak_memory_kb"]

def until_counted(mib):
    \"\"\"In the child: waits until the parent's peak is `mib` MiB above its start.\"\"\"
    os.write(_held_w, bytes([mib]))
    os.read(_counted_r, 1)

def count(start):
    \"\"\"In the parent: answers one child's until_counted.\"\"\"
    mib = os.read(_held_r, 1)[0]
    deadline = time.monotonic() + 120
    while peak_kib() - start < mib * 1024 and time.monotonic() < deadline:
        time.sleep(0.02)
    os.write(_counted_w, b"x")
"""

# The child of a module-level fork holds 60 MiB at module level and 120 MiB in a function it
# calls, and sleeps at module level in between, where the sampler sees no frame of its own.
MODULE_LEVEL_FORK = """
import os, time
from handshake import count, peak_kib, until_counted

def child_work():
    held = bytearray(120 << 20)  # in child_work
    until_counted(180)
    return len(held)

start = peak_kib()
pid = os.fork()
if pid == 0:
    module_level = bytearray(60 << 20)  # held at module level
    time.sleep(1.0)  # sleeping at module level: about 20 samples' time
    child_work()  # calling child_work
    os._exit(0)
count(start)
print("child", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""

# A fork two calls deep; the child allocates in the forking frame, back in its caller, in a
# function that caller calls, and at module level, and checks the mirror's top frame against
# the interpreter's in each frame that was live at the fork. It ends by raising SystemExit out
# of the program, through the profiler's outermost frame.
FORK_IN_A_FUNCTION = """
import ctypes, os, sys
from handshake import count, peak_kib, until_counted

LIB = ctypes.PyDLL(None)
LIB.kestrovin_assert_frame_correct.restype = None
check_frame = LIB.kestrovin_assert_frame_correct

def fork_here():
    pid = os.fork()  # the fork
    if pid == 0:
        check_frame()
        return pid, bytearray(30 << 20)  # in the forking frame
    return pid, None

def deeper():
    return bytearray(20 << 20)  # called after the fork

def outer():
    pid, held = fork_here()  # calling fork_here
    if pid == 0:
        check_frame()
        more = bytearray(40 << 20)  # back in the caller
        return pid, [held, more, deeper()]  # calling deeper
    return pid, None

start = peak_kib()
pid, kept = outer()  # calling outer
if pid == 0:
    check_frame()
    at_module = bytearray(50 << 20)  # back at module level
    until_counted(140)
    sys.exit(5)
count(start)
print("child", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""

# Pool workers forked from the main thread, and (replaced after each task) from the pool's
# worker-handling thread. The last task is the largest, so that the peak is its worker's.
POOL_WORKERS = """
import multiprocessing, sys, threading, time
from handshake import count, peak_kib, until_counted

def work(mib):
    held = bytearray(mib << 20)
    time.sleep(0.5)  # about ten samples' time in work
    until_counted(mib)
    return len(held) >> 20

if __name__ == "__main__":
    replace = sys.argv[1] == "replaced"
    sizes = [30, 110] if replace else [110]
    start = peak_kib()
    counting = threading.Thread(target=lambda: [count(start) for _ in sizes])
    counting.start()
    with multiprocessing.get_context("fork").Pool(1, maxtasksperchild=1 if replace else None) as pool:
        print("pool", pool.map(work, sizes, chunksize=1))
    counting.join()
"""


class ForkedChildCallStacks(support.LauncherTestCase):
    """A child of os.fork goes on from the call stack it was forked from: its memory and its
    samples sit under the same callers as the parent's, down to the launcher's frames."""

    def run_forking(self, name, source, *args, debug=False):
        self.write("handshake.py", HANDSHAKE)
        program = self.write(name, source)
        out = os.path.join(self.dir, "out-%s-%s-%s" % (name, "-".join(args), debug))
        options = ["-o", out] + (["--debug"] if debug else [])
        result = self.run_program(program, *args, options=options, timeout=180)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertNotIn("panicked", result.stderr)
        return result, out

    def assertHolds(self, stacks, frames, mib):
        """One of the peak's stacks is exactly `frames` (the launcher's entry frame first) and
        holds `mib` MiB (and at most one more)."""
        matching = [value for stack, value in stacks if stack[0].endswith(ENTRY) and stack[1:] == frames]
        self.assertEqual(len(matching), 1, (frames, stacks))
        self.assertGreaterEqual(matching[0], mib * MIB)
        self.assertLess(matching[0], (mib + 1) * MIB)

    def test_module_level_fork(self):
        result, out = self.run_forking("module_fork.py", MODULE_LEVEL_FORK)
        self.assertIn("child 0", result.stdout)
        at = lambda marker, function: "module_fork.py:%d (%s)" % (line_of(MODULE_LEVEL_FORK, marker), function)
        stacks = file_names_only(folded(out, "peak-memory.prof"))
        self.assertEqual([stack for stack, _ in stacks if any("UNKNOWN" in frame for frame in stack)], [])
        self.assertHolds(stacks, [at("held at module level", "<module>")], 60)
        self.assertHolds(stacks, [at("calling child_work", "<module>"), at("in child_work", "child_work")], 120)
        # The child's thread is sampled as a Python thread with its call stack, also while it
        # runs no function of its own.
        samples = file_names_only(folded(out, "performance.prof"))
        self.assertIn([at("sleeping at module level", "<module>"), "\u29d7 Waiting \u29d7"],
                      [stack[1:] for stack, _ in samples if stack[0].endswith(ENTRY)])

    def test_fork_inside_a_function(self):
        at = lambda marker, function: "function_fork.py:%d (%s)" % (line_of(FORK_IN_A_FUNCTION, marker), function)
        for debug in (False, True):
            with self.subTest(debug=debug):
                result, out = self.run_forking("function_fork.py", FORK_IN_A_FUNCTION, debug=debug)
                # The child left the program by an exception through every frame live at the fork.
                self.assertIn("child 5", result.stdout)
                stacks = file_names_only(folded(out, "peak-memory.prof"))
                calling_outer = at("calling outer", "<module>")
                self.assertHolds(stacks, [calling_outer, at("calling fork_here", "outer"),
                                          at("in the forking frame", "fork_here")], 30)
                self.assertHolds(stacks, [calling_outer, at("back in the caller", "outer")], 40)
                self.assertHolds(stacks, [calling_outer, at("calling deeper", "outer"),
                                          at("called after the fork", "deeper")], 20)
                self.assertHolds(stacks, [at("back at module level", "<module>")], 50)

    def test_pool_workers_run_under_the_frames_they_were_forked_from(self):
        # The frames live at the fork, outermost first: the first frame and then, in order, some
        # of the others down to the task.
        cases = [
            ("from the main thread", "once", [ENTRY, "(<module>)", "(__init__)", "(_launch)", "(_bootstrap)",
                                              "(worker)", "(work)"]),
            ("from the pool's thread", "replaced", ["(_bootstrap)", "(_handle_workers)", "(_launch)", "(_bootstrap)",
                                                   "(worker)", "(work)"]),
        ]

        def follows(stack, names):
            """The stack starts with the first of `names` and holds the others in order."""
            functions = iter("(" + frame.rpartition(" (")[2] for frame in stack[1:])
            return stack[0].endswith(names[0]) and all(name in functions for name in names[1:])

        for label, argument, names in cases:
            with self.subTest(label):
                result, out = self.run_forking("pool_workers.py", POOL_WORKERS, argument)
                self.assertIn("pool [", result.stdout)
                peak_stack = max(folded(out, "peak-memory.prof"), key=lambda entry: entry[1])[0]
                self.assertTrue(follows(peak_stack, names), peak_stack)
                sampled = [stack[:-1] for stack, _ in folded(out, "performance.prof") if stack[-2].endswith("(work)")]
                self.assertTrue(any(follows(stack, names) for stack in sampled), sampled)


# Each of 40 children forks at once, from an after-fork hook, before the child's own code runs (as
# daemonising code does); the grandchildren live until the program ends and print their tables.
# Each child holds 20 MiB and ends before the next starts.
FORKS_AT_ONCE = support.OPEN_NUMBERS + """
import fcntl, os, sys

done_read, done_write = os.pipe()
role = ["parent"]

def fork_at_once():
    if role[0] != "parent":
        role[0] = "grandchild"
        return
    role[0] = "child"
    if os.fork() == 0:
        os.close(done_write)
        print("grandchild table", listing(), flush=True)
        os.read(done_read, 1)  # until the program ends
        os._exit(0)

def child_holds():
    return bytearray(20 << 20)

os.register_at_fork(after_in_child=fork_at_once)
for _ in range(40):
    pid = os.fork()
    if pid == 0:
        os.close(done_write)
        held = child_holds()
        sys.exit(0)
    os.waitpid(pid, 0)
print("children done")
"""


class ForksAtOnce(support.LauncherTestCase):
    def test_a_child_that_forks_at_once_hands_its_child_nothing_of_the_profilers(self):
        program = self.write("forks_at_once.py", FORKS_AT_ONCE)
        plain = self.run_plain(program)
        self.assertEqual(plain.status, 0, plain.stderr[-2000:])
        out = os.path.join(self.dir, "report")
        result = self.run_program(program, options=["-o", out], timeout=300)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertNotIn("=Kestrovin=", result.stderr)
        tables = lambda stdout: sorted(line for line in stdout.splitlines() if line.startswith("grandchild table"))
        self.assertEqual(len(tables(plain.stdout)), 40, plain.stdout)
        self.assertEqual(tables(result.stdout), tables(plain.stdout))
        # One child alive at a time, each counted until it ended (two at most while the parent
        # reads of one's end after the next one's first block).
        peak = support.report_json(out)["peak_memory_kb"]
        self.assertGreaterEqual(peak, 20 * 1024)
        self.assertLess(peak, 3 * 20 * 1024)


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
