"""Child processes join their top-level parent's report: children forked with os.fork (and so
multiprocessing's fork start method) and Python programs started through the launcher report
their memory and, on request, their samples to the parent over the socket in its IPC directory.
Programs started otherwise run unprofiled and undisturbed."""

import json
import os
import re
import subprocess
import sys
import time
import unittest

import support

MiB = 1 << 20
KESTROVIN_LINE = re.compile(r"^=Kestrovin= .*$", re.M)


report_json = support.report_json
read = support.read


def wait_for_file_text(path, text, limit=120):
    """The handshake with a process that outlives the program under test."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                if text in f.read():
                    return True
        time.sleep(0.05)
    return False


POOL = """
import multiprocessing, os, time

ctx = multiprocessing.get_context("fork")
barrier = ctx.Barrier(4, timeout=120)

def spin_in_worker(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pass

def hold_100_mib(i):
    block = bytearray(100 << 20)
    barrier.wait()  # the four blocks are held at the same moment
    spin_in_worker(1.0)  # the parent's sampler asks for this call stack
    barrier.wait()
    del block
    return os.getpid()

if __name__ == "__main__":
    with ctx.Pool(4) as pool:
        pids = pool.map(hold_100_mib, range(4), chunksize=1)
    print("workers", " ".join(map(str, sorted(set(pids)))))
"""

CHILD = """
import sys

def child_holds(mib):
    block = bytearray(mib << 20)
    print("child", sys.argv[1], "holds", mib, flush=True)
    return len(block)

child_holds(int(sys.argv[2]))
sys.exit(3)
"""

STARTS_CHILDREN = """
import subprocess, sys
child, launcher, script = sys.argv[1:4]

def show(label, r):
    print(r.stdout, end="")
    print(label, "status", r.returncode, "stderr", repr(r.stderr))

show("launched", subprocess.run([sys.executable, "-m", "kestrovin", "run", child, "launched", "150"],
                                capture_output=True, text=True))
show("shell", subprocess.run(["sh", script, launcher, child], capture_output=True, text=True))
show("plain", subprocess.run([sys.executable, child, "plain", "300"], capture_output=True, text=True))
"""

DRAIN = """
import ctypes, os, subprocess, sys, time
from kestrovin.api import _load_module

libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
jobs = _load_module("_kestrovin_jobs")
BLOCKS = 10000

def allocate_right_before_exit():
    # Each 1 MiB request reaches the sampling threshold alone: 10,000 sampled allocations, kept
    # until the process ends (untouched, so they cost address space only).
    for _ in range(BLOCKS):
        libc.malloc(1 << 20)

def peak_once_all_arrived():
    deadline = time.monotonic() + 120
    while True:
        peak = jobs.job_status()["peak_memory_kb"]
        if peak >= BLOCKS * 1024 or time.monotonic() > deadline:
            return peak
        time.sleep(0.05)

if sys.argv[1:] == ["child"]:
    allocate_right_before_exit()
    sys.exit(0)

jobs.start_job("drain", None)
pid = os.fork()
if pid == 0:
    allocate_right_before_exit()
    sys.exit(0)
os.waitpid(pid, 0)
print("forked child peak", peak_once_all_arrived())
jobs.finish_job()

jobs.start_job("drain", None)
r = subprocess.run([sys.executable, "-m", "kestrovin", "run", __file__, "child"], capture_output=True, text=True)
print("launched child", r.returncode, repr(r.stderr))
print("launched child peak", peak_once_all_arrived())
jobs.finish_job()
"""

NATIVE_FORK = """
import ctypes, os, threading
from kestrovin.api import _load_module

jobs = _load_module("_kestrovin_jobs")
native_fork = ctypes.PyDLL(None).fork  # fork() itself, not os.fork: no before-fork hook runs
forked = {}

def fork_natively():
    pid = native_fork()
    if pid == 0:
        # Nothing was rebuilt: the copy of the parent's state still says "parent".
        os.write(1, b"native child sees a parent process: %d\\n" % jobs.is_parent_process())
        os._exit(0)
    forked["pid"] = pid

t = threading.Thread(target=fork_natively)
t.start()
t.join()
print("native child", forked["pid"], "status", os.waitstatus_to_exitcode(os.waitpid(forked["pid"], 0)[1]))
"""

PARENT_EXITS = """
import os, subprocess, sys
child, grandchild, out, err = sys.argv[1:5]
ready_read, ready_write = os.pipe()
subprocess.Popen([sys.executable, "-m", "kestrovin", "run", child, str(ready_write), grandchild],
                 stdout=open(out, "w"), stderr=open(err, "w"), pass_fds=[ready_write])
os.close(ready_write)
print("child says", os.read(ready_read, 100).decode().strip())
"""

OUTLIVES_PARENT = """
import os, subprocess, sys, time

def still_allocating(mib):
    return len(bytearray(mib << 20))

parent = os.getppid()
still_allocating(10)
os.write(int(sys.argv[1]), b"running\\n")
os.close(int(sys.argv[1]))
while os.getppid() == parent:  # until the parent has exited
    time.sleep(0.01)
print("allocated", still_allocating(50), flush=True)
grandchild = subprocess.run([sys.executable, "-m", "kestrovin", "run", sys.argv[2]], capture_output=True, text=True)
print("grandchild", grandchild.returncode, repr(grandchild.stdout), flush=True)
print("grandchild stderr", repr(grandchild.stderr), flush=True)
print("child finished", flush=True)
"""

GRANDCHILD = """
print("grandchild ran", len(bytearray(1 << 20)))
"""


FORK_IN_JOB = """
import json, os, sys, time
from kestrovin.api import _load_module

jobs = _load_module("_kestrovin_jobs")

def child_allocates():
    return len(bytearray(120 << 20))

read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read_end)
    seen = {"status": jobs.job_status(), "parent": jobs.is_parent_process(), "held": child_allocates()}
    os.write(write_end, json.dumps(seen).encode())
    os.close(write_end)
    sys.exit(0)  # a normal exit: the exit handlers inherited from the parent run here too
os.close(write_end)
data = b""
while chunk := os.read(read_end, 4096):
    data += chunk
print("child saw", data.decode())
print("child status", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
deadline = time.monotonic() + 120
while jobs.job_status()["peak_memory_kb"] < 120 * 1024 and time.monotonic() < deadline:
    time.sleep(0.05)
"""

# Children that run the program's fork hooks and then execute another program: subprocess with a
# preexec_fn (closing the descriptors or not), and os.fork followed by os.execv. Each says one
# line on its standard error, captured through a pipe of the program's.
EXECUTING_CHILDREN = """
import os, subprocess, sys
rounds = int(sys.argv[1])
wrong = []

def before_exec():
    pass

for i in range(rounds):
    r = subprocess.run(["sh", "-c", f"echo out-{i}; echo err-{i} >&2"], preexec_fn=before_exec,
                       close_fds=i % 2 == 0, capture_output=True, text=True)
    if (r.returncode, r.stdout, r.stderr) != (0, f"out-{i}\\n", f"err-{i}\\n"):
        wrong.append(("preexec_fn", r.returncode, r.stdout, r.stderr))
for i in range(rounds):
    err_read, err_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.dup2(err_write, 2)
        os.execv("/bin/sh", ["sh", "-c", f"echo err-{i} >&2"])
    os.close(err_write)
    said = b""
    while chunk := os.read(err_read, 4096):
        said += chunk
    os.close(err_read)
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    if (status, said) != (0, f"err-{i}\\n".encode()):
        wrong.append(("fork and execv", status, said))
print("children", 2 * rounds, "wrong", wrong)
"""


class Children(support.LauncherTestCase):

    def assertNoChannelErrors(self, result):
        self.assertEqual(KESTROVIN_LINE.findall(result.stderr), [], result.stderr[-3000:])
        self.assertNotIn("panicked", result.stderr)

    def test_pool_of_forked_workers_joins_the_parents_report(self):
        program = self.write("pool.py", POOL)
        out = os.path.join(self.dir, "out")
        result = self.run_program(program, options=["-o", out], timeout=300)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertNoChannelErrors(result)
        pids = next(line.split()[1:] for line in result.stdout.splitlines() if line.startswith("workers"))
        self.assertEqual(len(pids), 4, result.stdout)
        # The four workers' 100 MiB at the same moment are in the parent's peak.
        self.assertGreaterEqual(report_json(out)["peak_memory_kb"], 400 * 1024)
        self.assertIn("hold_100_mib", read(out, "peak-memory.prof"))
        self.assertIn("spin_in_worker", read(out, "performance.prof"))
        page = read(out, "index.html")
        for pid in pids:
            self.assertIn("Process " + pid, page)

    def test_launched_children_join_and_plain_ones_run_unprofiled(self):
        child = self.write("child.py", CHILD)
        script = self.write("start.sh", '"$1" run "$2" shell 170\n')
        program = self.write("parent.py", STARTS_CHILDREN)
        launcher = os.path.join(support.REPO, "scripts", "kestrovin")
        out = os.path.join(self.dir, "out")
        result = self.run_program(program, child, launcher, script, options=["-o", out], timeout=300)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertNoChannelErrors(result)
        for label, mib in (("launched", 150), ("shell", 170), ("plain", 300)):
            self.assertIn(f"child {label} holds {mib}", result.stdout)
            self.assertIn(f"{label} status 3 stderr ''", result.stdout)
        # The largest child that joined (170 MiB) makes the peak; the plain child's 300 MiB are
        # not the parent's business.
        peak = report_json(out)["peak_memory_kb"]
        self.assertGreaterEqual(peak, 170 * 1024)
        self.assertLess(peak, 290 * 1024)
        self.assertIn("child_holds", read(out, "peak-memory.prof"))

    def test_every_allocation_made_right_before_a_child_exits_reaches_the_parent(self):
        program = self.write("drain.py", DRAIN)
        result = self.run_program(program, options=["--jobs-api", "--no-report"], timeout=300)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertNoChannelErrors(result)
        self.assertIn("launched child 0 ''", result.stdout)
        for label in ("forked child peak", "launched child peak"):
            peak = int(next(line.rsplit(" ", 1)[1] for line in result.stdout.splitlines() if line.startswith(label)))
            self.assertGreaterEqual(peak, 10000 * 1024, label)

    def test_a_child_forked_during_the_job_has_no_job_and_writes_no_report(self):
        program = self.write("fork_in_job.py", FORK_IN_JOB)
        out = os.path.join(self.dir, "out")
        result = self.run_program(program, options=["-o", out], timeout=120)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertNoChannelErrors(result)
        self.assertIn("child status 0", result.stdout)
        seen = json.loads(next(line for line in result.stdout.splitlines() if line.startswith("child saw"))[10:])
        self.assertEqual(seen, {"status": {"in_job": False}, "parent": False, "held": 120 * MiB})
        # One job, the parent's, finished and reported; the child's memory is in it.
        self.assertEqual(result.stderr.count("has finished."), 1, result.stderr)
        self.assertEqual(result.stderr.count("kestrovin: report: "), 1, result.stderr)
        self.assertGreaterEqual(report_json(out)["peak_memory_kb"], 120 * 1024)
        self.assertIn("child_allocates", read(out, "peak-memory.prof"))

    def test_children_that_execute_a_program_show_only_its_output(self):
        program = self.write("executing.py", EXECUTING_CHILDREN)
        for label, options in (("release", []), ("debug", ["--debug"])):
            with self.subTest(label):
                result = self.run_program(program, "150", options=[*options, "--no-report"], timeout=300)
                self.assertEqual(result.status, 0, result.stderr[-3000:])
                self.assertIn("children 300 wrong []", result.stdout)
                # Nor does the program's own standard error get a line about them.
                self.assertNoChannelErrors(result)
                self.assertEqual(re.findall(r"^.*(?:kestrovin::|kestrovin panicked|failed to spawn).*$", result.stderr,
                                            re.M | re.I), [])

    def test_a_native_fork_leaves_the_child_as_it_was(self):
        program = self.write("native.py", NATIVE_FORK)
        out = os.path.join(self.dir, "out")
        result = self.run_program(program, options=["-o", out], timeout=120)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertNoChannelErrors(result)
        self.assertIn("native child sees a parent process: 1", result.stdout)
        pid = re.search(r"native child (\d+) status 0", result.stdout).group(1)
        self.assertNotIn("Process " + pid, read(out, "index.html"))

    def test_children_outlive_their_parent(self):
        child = self.write("child.py", OUTLIVES_PARENT)
        grandchild = self.write("grandchild.py", GRANDCHILD)
        program = self.write("parent.py", PARENT_EXITS)
        child_out, child_err = os.path.join(self.dir, "child.out"), os.path.join(self.dir, "child.err")
        result = self.run_program(program, child, grandchild, child_out, child_err, options=["--no-report"],
                                  timeout=120)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertIn("child says running", result.stdout)
        self.assertNoChannelErrors(result)
        # The parent is gone; its child runs on, silently, and finishes its work.
        self.assertTrue(wait_for_file_text(child_out, "child finished"), read(self.dir, "child.out"))
        output = read(self.dir, "child.out")
        self.assertIn(f"allocated {50 * MiB}", output)
        self.assertEqual(read(self.dir, "child.err"), "")
        # A program it starts afterwards finds no parent to connect to: one line, and it runs.
        self.assertIn(f"grandchild 0 'grandchild ran {MiB}\\n'", output)
        grandchild_stderr = eval(re.search(r"^grandchild stderr (.*)$", output, re.M).group(1))
        lines = grandchild_stderr.splitlines()
        self.assertEqual(len(lines), 1, grandchild_stderr)
        self.assertRegex(lines[0], r"^=Kestrovin= Error in subprocess IPC: Failed to connect to .*/memory\.sock: "
                                   r"No such file or directory \(os error 2\)$")


# What a process sees of LD_PRELOAD: its own variable and which test libraries (and profiler
# deliverables) are mapped into it; then, down to the depth given, the same of its children: one
# started directly, one through a shell and one through the launcher. They inherit the
# descriptors through which the test's libraries may be preloaded.
PRELOAD_PROBE = """
import json, os, re, subprocess, sys

def mapped():
    names = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(None, 5)
            if len(fields) == 6 and ("_fixture" in fields[5] or "_kestrovin" in fields[5]):
                names.add(os.path.basename(fields[5].strip()))
    return sorted(names)

def child(depth, *command):
    preloaded = [int(name[len("/proc/self/fd/"):]) for name in re.split("[ :]", os.environ.get("LD_PRELOAD", ""))
                 if name.startswith("/proc/self/fd/")]
    r = subprocess.run([*command, __file__, str(depth)], capture_output=True, text=True, pass_fds=preloaded)
    return json.loads(r.stdout.splitlines()[-1]) if r.returncode == 0 else r.stderr

seen = {"LD_PRELOAD": os.environ.get("LD_PRELOAD"), "mapped": mapped()}
depth = int(sys.argv[1])
if depth > 0:
    seen["plain child"] = child(0, sys.executable)
    seen["shell child"] = child(0, "sh", "-c", 'exec "$0" "$@"', sys.executable)
    seen["launched child"] = child(depth - 1, sys.executable, "-m", "kestrovin", "run", "--no-report")
print(json.dumps(seen))
"""


class UserPreload(support.LauncherTestCase):
    """Libraries the user preloads reach the program and every process it starts, exactly as the
    user wrote them; the profiler's library reaches only the processes it profiles."""

    def test_children_inherit_the_users_ld_preload_and_nothing_of_ours(self):
        paths = support.fixture_library(self, "nativethreads"), support.fixture_library(self, "openblas")
        (first, second), descriptors = support.preload(self, *paths)
        theirs = sorted(os.path.basename(path) for path in paths)
        profiled = sorted([*theirs, support.RELEASE_NAME])
        program = self.write("probe.py", PRELOAD_PROBE)
        for user_preload in (f"{first} {second}", f"{first}:{second}", f" {first}::{second} "):
            with self.subTest(user_preload):
                result = self.run_program(program, "2", options=["--no-report"], env={"LD_PRELOAD": user_preload},
                                          pass_fds=descriptors)
                self.assertEqual(result.status, 0, result.stderr[-3000:])
                seen = json.loads(result.stdout.splitlines()[-1])
                # The program, a child started through the launcher and its own such child run
                # profiled; every other child runs with the user's libraries alone.
                for process in (seen, seen["launched child"]):
                    self.assertIsInstance(process, dict, process)
                    self.assertEqual((process["LD_PRELOAD"], process["mapped"]), (user_preload, profiled))
                    for label in ("plain child", "shell child"):
                        self.assertEqual(process[label], {"LD_PRELOAD": user_preload, "mapped": theirs})
                grandchild = seen["launched child"]["launched child"]
                self.assertEqual(grandchild, {"LD_PRELOAD": user_preload, "mapped": profiled})


ROGUE_PARENT = """
import os, subprocess, sys

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

child, rogue_program = sys.argv[1:3]
child = subprocess.Popen([sys.executable, "-m", "kestrovin", "run", child], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
print(child.stdout.readline().strip())  # connected and waiting

before = resident()
rogue = subprocess.Popen([sys.executable, rogue_program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
print(rogue.stdout.readline().strip())  # its 100 connections are open
print("GROWTH", resident() - before)
rogue.stdin.write("go\\n")
rogue.stdin.close()
print("rogue status", rogue.wait())

child.stdin.write("go\\n")
child.stdin.close()
print(child.stdout.read().strip())
print("child status", child.wait())
"""

WELL_BEHAVED_CHILD = """
import sys

def well_behaved_child():
    block = bytearray(200 << 20)
    return len(block)

print("child connected", flush=True)
sys.stdin.readline()
print("child holds", well_behaved_child())
"""

ROGUE = support.CLOSED_BY_PARENT + """
import os, socket, struct, sys

path = os.path.join(os.environ["__KESTROVIN_IPC_DIRECTORY"], "memory.sock")

def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s

def header(length, descriptors=0):
    return struct.pack("<II", length, descriptors)

cases = [
    ("oversized length", header((64 << 20) + 1)),
    ("bad variant", header(5) + struct.pack("<I", 7) + b"\\x01"),
    ("truncated frame", header(10) + bytes(10)),
    ("descriptors", header(9, 3) + bytes(9)),
]

for name, data in cases:
    s = connect()
    s.sendall(data)
    print("rogue:", name, "ended by the parent:", closed_by_parent(s), file=sys.stderr, flush=True)
    s.close()

s = connect()
s.sendall(header(100) + bytes(10))  # closed mid-frame
s.close()

held = []
for _ in range(100):  # each announces the largest frame accepted and sends a little of it
    s = connect()
    s.sendall(header(64 << 20) + bytes(1024))
    held.append(s)
print("rogue holds 100 connections", flush=True)
sys.stdin.readline()
for s in held:
    s.close()
"""


class RogueClient(support.LauncherTestCase):

    def test_bytes_no_child_sends_end_only_their_connection(self):
        child = self.write("child.py", WELL_BEHAVED_CHILD)
        rogue = self.write("rogue.py", ROGUE)
        program = self.write("parent.py", ROGUE_PARENT)
        out = os.path.join(self.dir, "out")
        result = self.run_program(program, child, rogue, options=["-o", out], timeout=300)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertIn("rogue holds 100 connections", result.stdout)
        self.assertIn("rogue status 0", result.stdout)
        for name in ("oversized length", "bad variant", "truncated frame", "descriptors"):
            self.assertIn(f"rogue: {name} ended by the parent: True", result.stderr)
        prefix = "=Kestrovin= Error handling subprocess IPC in parent: Err("
        self.assertEqual(KESTROVIN_LINE.findall(result.stderr), [
            prefix + "frame announces a payload of 67108865 bytes, more than the limit of 67108864)",
            prefix + "invalid value: integer `7`, expected variant index 0 <= i < 2)",
            prefix + "io error: unexpected end of file)",
            prefix + "frame announces 3 file descriptors; none are ever passed)",
        ])
        # 100 frames of 64 MiB announced: nothing of that is set aside before the bytes come.
        growth = int(next(line.split()[1] for line in result.stdout.splitlines() if line.startswith("GROWTH")))
        self.assertLess(growth, 48 * MiB, result.stdout)
        # The child connected before the rogue went on as if nothing happened.
        self.assertIn(f"child holds {200 * MiB}", result.stdout)
        self.assertIn("child status 0", result.stdout)
        self.assertGreaterEqual(report_json(out)["peak_memory_kb"], 200 * 1024)
        self.assertIn("well_behaved_child", read(out, "peak-memory.prof"))


if __name__ == "__main__":
    unittest.main()
