"""The parent's channel and what its clients may do to it: a child that has ended no longer counts
in the live memory (its peak stays), a client speaks only for its own process, and connections,
descriptors and buffered bytes are bounded, so a client that misbehaves takes neither the
program nor its report down."""

import os
import re
import subprocess
import threading
import unittest

import support

MiB = 1 << 20
KESTROVIN_LINE = re.compile(r"^=Kestrovin= .*$", re.M)


report_json = support.report_json
read = support.read


def launch_with_files(nofile, launcher_args, cwd, timeout=300):
    """The launcher under a limit of open files (`prlimit --nofile=soft[:hard]`)."""
    command = ["prlimit", f"--nofile={nofile}", support.python(), "-m", "kestrovin", *launcher_args]
    completed = subprocess.run(command, env=support.base_env(), cwd=cwd, timeout=timeout, capture_output=True,
                               text=True, stdin=subprocess.DEVNULL)
    return support.Result(completed.returncode, completed.stdout, completed.stderr)


def value(stdout, key):
    return next(line[len(key) + 1:] for line in stdout.splitlines() if line.startswith(key + " "))


# Children that all hold 5 MiB at the same moment: each holds its block until every one of them
# does, and, when all can be connected at once (a second argument), until the tracker's peak
# counts every block; then they end together.
HELD_AT_ONCE = """
import os, sys, time
from kestrovin.api import _load_module

MiB = 1 << 20
jobs = _load_module("_kestrovin_jobs")
children = int(sys.argv[1])
wait_for_the_peak = sys.argv[2:] == ["all connected"]

def child_holds():
    return bytearray(5 * MiB)

def peak():
    return jobs.job_status()["peak_memory_kb"] * 1024

start = peak()
ready_r, ready_w = os.pipe()
go_r, go_w = os.pipe()
pids = []
for _ in range(children):
    pid = os.fork()
    if pid == 0:
        os.close(go_w)
        block = child_holds()
        os.write(ready_w, b"x")
        os.read(go_r, 1)  # end of file: the parent let go
        sys.exit(0)
    pids.append(pid)
os.close(go_r)
for _ in pids:
    os.read(ready_r, 1)
if wait_for_the_peak:
    deadline = time.monotonic() + 120
    while peak() - start < children * 5 * MiB:
        if time.monotonic() > deadline:
            sys.exit(f"the peak never counted every child: {peak() - start} bytes above the start")
        time.sleep(0.02)
os.close(go_w)  # every child holds its block: they end together
for pid in pids:
    os.waitpid(pid, 0)
print("children held", len(pids))
"""

# Workers replaced after every task, each keeping what its task made until it ends (by os._exit:
# what its IPC thread has not sent by then is lost). The first task's worker ends only once the
# tracker's peak counts its block.
POOL = """
import multiprocessing, os, sys, threading, time
from kestrovin.api import _load_module

jobs = _load_module("_kestrovin_jobs")
kept = []
held_r, held_w = os.pipe()
counted_r, counted_w = os.pipe()

def worker_keeps(i):
    kept.append(bytearray(10 << 20))
    if i == 0:
        os.write(held_w, b"x")
        os.read(counted_r, 1)
    return i

def count_the_first():
    os.read(held_r, 1)
    deadline = time.monotonic() + 120
    while jobs.job_status()["peak_memory_kb"] - start < 10 * 1024 and time.monotonic() < deadline:
        time.sleep(0.02)
    os.write(counted_w, b"x")

if __name__ == "__main__":
    start = jobs.job_status()["peak_memory_kb"]
    threading.Thread(target=count_the_first).start()
    with multiprocessing.get_context("fork").Pool(4, maxtasksperchild=1) as pool:
        print("tasks", sum(pool.map(worker_keeps, range(40), chunksize=1)))
"""

# The debug deliverable's read-out of the tracker's totals; results go to their own file.
TOTALS = """
import ctypes, os, time
from kestrovin.api import preloaded_library
_lib = ctypes.CDLL(preloaded_library())

def result(key, value):
    with open(os.environ["KESTROVIN_TEST_RESULTS"], "a") as results:
        results.write(f"{key} {value}\\n")

def current():
    peak, now = ctypes.c_uint64(), ctypes.c_uint64()
    if _lib.kestrovin_debug_allocated_memory(ctypes.byref(peak), ctypes.byref(now)) != 1:
        raise SystemExit("no answer from the state thread")
    return now.value

def current_once(condition, limit=120):
    deadline = time.monotonic() + limit
    while True:
        now = current()
        if condition(now) or time.monotonic() > deadline:
            return now
        time.sleep(0.02)
"""

# Each child holds 20 MiB when it ends, one after the other: the tree never holds more than one
# child's block (and the parent's few MiB) at a time. The parent lets a child end only once the
# tracker counts its block, and forks the next only once the tracker has forgotten it.
SEQUENTIAL = TOTALS + """
import signal, sys

MiB = 1 << 20
ending = sys.argv[1]
start = current()

def child_holds():
    return bytearray(20 << 20)

def until(condition, what):
    now = current_once(condition)
    if not condition(now):
        sys.exit(f"the tracker never {what}: {now - start} bytes above the start")

for _ in range(20):
    counted_r, counted_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        block = child_holds()
        os.read(counted_r, 1)
        if ending == "normal exit":
            sys.exit(0)  # the queue is drained at exit, before the interpreter frees the block
        if ending == "os._exit":
            os._exit(0)
        os.kill(os.getpid(), signal.SIGKILL)
    until(lambda now: now - start >= 20 * MiB, "counted the child's block")
    os.write(counted_w, b"x")
    os.close(counted_r)
    os.close(counted_w)
    os.waitpid(pid, 0)
    until(lambda now: now - start < 10 * MiB, "forgot the ended child's block")
print("children done")
"""

# A grandchild whose parent (the intermediate child) ends keeps its own memory counted until its
# own connection ends.
GRANDCHILD = TOTALS + """
MiB = 1 << 20
start = current()
ready_r, ready_w = os.pipe()
exit_r, exit_w = os.pipe()
go_r, go_w = os.pipe()
done_r, done_w = os.pipe()

def child_holds():
    return bytearray(10 * MiB)

def grandchild_holds():
    return bytearray(30 * MiB)

pid = os.fork()
if pid == 0:
    block = child_holds()
    if os.fork() == 0:
        kept = grandchild_holds()
        os.close(done_r)
        os.write(ready_w, b"x")
        os.read(go_r, 1)
        os._exit(0)  # done_w closes with it
    os.read(ready_r, 1)
    os.read(exit_r, 1)
    os._exit(0)
os.close(done_w)
result("both", current_once(lambda now: now - start >= 40 * MiB) - start)
os.write(exit_w, b"x")
os.waitpid(pid, 0)
# The child has ended; the grandchild still holds its block.
result("with_grandchild", current_once(lambda now: now - start < 35 * MiB) - start)
os.write(go_w, b"x")
os.read(done_r, 1)  # end of file: the grandchild has ended
result("after", current_once(lambda now: now - start < 5 * MiB) - start)
"""

ROGUE_PARENT = """
import os, subprocess, sys

def hold_200_mib():
    return bytearray(200 << 20)

def hold_100_more():
    return bytearray(100 << 20)

block = hold_200_mib()
rogue = subprocess.run([sys.executable, sys.argv[1], str(os.getpid())], capture_output=True, text=True, timeout=120)
print(rogue.stdout, end="")
print("rogue status", rogue.returncode, rogue.stderr)
more = hold_100_more()  # the tree now holds 300 MiB
del more, block
"""

# A same-user client that writes the channel's bytes itself.
ROGUE = support.CLOSED_BY_PARENT + """
import os, socket, struct, sys

parent = int(sys.argv[1])
path = os.path.join(os.environ["__KESTROVIN_IPC_DIRECTORY"], "memory.sock")

def frame(command):
    payload = struct.pack("<I", 0) + command + b"\\x01"  # UpdateFromChild, the command, true
    return struct.pack("<II", len(payload), 0) + payload

noop = struct.pack("<IQ", 7, 1)
cases = {
    "reset": struct.pack("<I", 6),
    "the parent's mappings removed": struct.pack("<IIQQ", 3, parent, 0, 2**64 - 1),
    "a block freed in the parent": struct.pack("<IIQ", 1, parent, 0x1000),
}
print("rogue pid", os.getpid())
for name, command in cases.items():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(frame(noop) + frame(command))
    print("rogue:", name, "closed by the parent:", closed_by_parent(s))
    s.close()
"""

# Another process holds far more connections than the parent's descriptors allow, until the
# parent has exited (it reads its standard input until the parent's end of the pipe closes).
IDLE_CLIENT = """
import os, resource, socket, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
path = os.path.join(os.environ["__KESTROVIN_IPC_DIRECTORY"], "memory.sock")
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    held.append(s)
print("held", len(held), flush=True)
sys.stdin.read()
"""

IDLE_PARENT = """
import os, subprocess, sys, time

def sockets(tables):
    # The sockets open in the descriptor tables that `tables` names (under /proc/self), each
    # counted once however many threads share its table.
    found = set()
    for table in tables:
        try:
            numbers = os.listdir(f"/proc/self/{table}")
        except OSError:  # a thread that has ended meanwhile
            continue
        for fd in numbers:
            try:
                link = os.readlink(f"/proc/self/{table}/{fd}")
            except OSError:  # the directory's own descriptor, gone by now
                continue
            if link.startswith("socket:"):
                found.add(link)
    return found

def every_table():
    return [f"task/{tid}/fd" for tid in os.listdir("/proc/self/task")]

def child_holds():
    return bytearray(20 << 20)

before = sockets(every_table())
program_before = sockets(["fd"])
client = subprocess.Popen([sys.executable, sys.argv[1], sys.argv[2]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True)
print(client.stdout.readline().strip())
# The connections are made, not yet all taken: wait until the parent holds as many as it may.
deadline = time.monotonic() + 120
while len(sockets(every_table()) - before) < int(sys.argv[3]) and time.monotonic() < deadline:
    time.sleep(0.02)
print("parent keeps", len(sockets(every_table()) - before))
print("program's table keeps", len(sockets(["fd"]) - program_before))
files = [open(os.devnull) for _ in range(100)]  # the program's own work needs descriptors too
print("program opened", len(files))
for f in files:
    f.close()
pid = os.fork()
if pid == 0:
    child_holds()
    os._exit(5)
print("child status", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
print("parent keeps at the end", len(sockets(every_table()) - before))
"""

FLOODER = """
import os, socket, struct, sys
path = os.path.join(os.environ["__KESTROVIN_IPC_DIRECTORY"], "memory.sock")
chunk = bytes(1 << 20)
held, closed = [], 0
for _ in range(16):  # each announces the largest frame accepted and sends 60 MiB of it
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    try:
        s.sendall(struct.pack("<II", 64 << 20, 0))
        for _ in range(60):
            s.sendall(chunk)
        held.append(s)
    except OSError:
        closed += 1
print("closed by the parent", closed, flush=True)
sys.stdin.read()
"""

# Why a peak is a lower bound, by what held the waiting children back.
WHY_LOWER_BOUND = {
    "open files": (
        "kestrovin: the peak is a lower bound: children beyond the connection limit, a quarter of the soft limit of "
        "open files, waited while others ended, so their memory at the same moment may not be counted; raise "
        "`ulimit -n` to connect more at once (a quarter of it, at most 256)."),
    "connections": (
        "kestrovin: the peak is a lower bound: children beyond the 256 connections the profiler keeps open at once "
        "waited while others ended, so their memory at the same moment may not be counted."),
}

# A child holds 20 MiB, counted; then another process takes every place on the channel and more
# (IDLE_CLIENT), and once the parent is at its limit with connections waiting (the harness sees
# it said on standard error and writes a line), the child ends.
ENDS_WHILE_OTHERS_WAIT = TOTALS + """
import subprocess, sys
MiB = 1 << 20
start = current()
go_r, go_w = os.pipe()

def child_holds():
    return bytearray(20 * MiB)

pid = os.fork()
if pid == 0:
    os.close(go_w)
    block = child_holds()
    os.read(go_r, 1)
    sys.exit(0)
os.close(go_r)
current_once(lambda now: now - start >= 20 * MiB)  # connected, and its block counted
client = subprocess.Popen([sys.executable, sys.argv[1], sys.argv[2]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True)
print(client.stdout.readline().strip(), flush=True)
sys.stdin.readline()
os.write(go_w, b"x")
os.waitpid(pid, 0)
client.stdin.close()
client.wait()
"""

FLOODED_PARENT = """
import subprocess, sys

def high_water_mark():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))

before = high_water_mark()
client = subprocess.Popen([sys.executable, sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
print(client.stdout.readline().strip())  # every frame sent: what the parent buffered, it holds now
print("GROWTH", high_water_mark() - before)
with open(sys.argv[0]) as f:
    print("program reads its files:", len(f.read()) > 0)
"""

# Every descriptor the process may have is taken first thing, and held a while: whatever the
# channel needs must have been made before the program ran.
EXHAUSTS_DESCRIPTORS = """
import os, sys, time

def child_holds():
    return bytearray(30 << 20)

held = []
try:
    while True:
        held.append(os.open(os.devnull, os.O_RDONLY))
except OSError as e:
    print("took every descriptor:", e.errno == 24)
time.sleep(0.5)
for fd in held:
    os.close(fd)
pid = os.fork()
if pid == 0:
    child_holds()
    sys.exit(0)  # its last commands are sent before it ends
print("child status", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


class ChannelLimits(support.LauncherTestCase):

    def assertNoChannelErrors(self, result):
        self.assertEqual(KESTROVIN_LINE.findall(result.stderr), [], result.stderr[-3000:])
        self.assertNotIn("panicked", result.stderr)

    def test_children_that_have_ended_count_in_the_peak_only_while_they_lived(self):
        program = self.write("sequential.py", SEQUENTIAL)
        for ending in ("normal exit", "os._exit", "SIGKILL"):
            with self.subTest(ending=ending):
                out = os.path.join(self.dir, "out-" + ending.replace(" ", "-"))
                result = self.run_program(program, ending, options=["-o", out, "--debug"], timeout=300)
                self.assertEqual(result.status, 0, result.stderr[-3000:])
                self.assertIn("children done", result.stdout)
                self.assertNoChannelErrors(result)
                # The sum of the 20 children would be 400 MiB; one was counted at a time.
                peak = report_json(out)["peak_memory_kb"]
                self.assertGreaterEqual(peak, 20 * 1024)
                self.assertLess(peak, 40 * 1024)
                self.assertIn("child_holds", read(out, "peak-memory.prof"))

    def test_a_peak_that_could_not_count_every_child_at_once_is_told_as_a_lower_bound(self):
        program = self.write("held.py", HELD_AT_ONCE)
        why = WHY_LOWER_BOUND["open files"]
        # 40 children of 5 MiB: 200 MiB held at once. Under 64 open files the channel holds 16
        # connections and the others wait while the first ones end; under 1024 all are connected,
        # and the children end once the peak counts them all (the channel is asynchronous: how
        # soon it does depends on the machine's load).
        for nofile, lower_bound in (("64", True), ("1024:4096", False)):
            with self.subTest(nofile=nofile):
                out = os.path.join(self.dir, "out-" + nofile)
                wait = [] if lower_bound else ["all connected"]
                result = launch_with_files(nofile, ["run", "-o", out, program, "40", *wait], self.dir)
                self.assertEqual(result.status, 0, result.stderr[-3000:])
                self.assertIn("children held 40", result.stdout)
                summary = report_json(out)
                self.assertEqual(list(summary), ["id", "start_time_secs_since_epoch", "duration_ms", "peak_memory_kb",
                                                 "report_json_file_format_version"])
                peak = int(summary["peak_memory_kb"])
                page = read(out, "index.html")
                title = re.search(r"Peak tracked memory usage \(([^)]*)\)", read(out, "peak-memory.svg")).group(1)
                if lower_bound:
                    self.assertEqual(KESTROVIN_LINE.findall(result.stderr), [
                        "=Kestrovin= Subprocess IPC connections: 16 are open, the most allowed; "
                        "children that connect meanwhile wait until one closes"])
                    self.assertIn(f"kestrovin: peak memory: at least {peak / 1024:.1f} MiB ({peak:,} KiB)\n"
                                  + why + "\n", result.stderr)
                    self.assertEqual(result.stderr.count(why), 1)
                    self.assertEqual(page.count('id="peak-lower-bound"'), 1)
                    self.assertIn("<strong>The peak is a lower bound.</strong>", page)
                    self.assertEqual(title, f"at least {peak / 1024:.1f} MiB")
                else:
                    self.assertNoChannelErrors(result)
                    self.assertGreaterEqual(peak, 200 * 1024)
                    self.assertIn(f"kestrovin: peak memory: {peak / 1024:.1f} MiB ({peak:,} KiB)\n",
                                  result.stderr)
                    self.assertNotIn("lower bound", result.stderr)
                    self.assertNotIn("peak-lower-bound", page)
                    self.assertEqual(title, f"{peak / 1024:.1f} MiB")
                self.assertIn("child_holds", read(out, "peak-memory.prof"))

    def test_the_lower_bound_says_which_limit_held_the_children_back(self):
        # Under 64 open files the channel keeps 16 connections, and a higher limit would connect
        # more; under 4096 it keeps its own most, 256, which no limit of open files raises.
        program = self.write("ends_while_others_wait.py", ENDS_WHILE_OTHERS_WAIT)
        client = self.write("client.py", IDLE_CLIENT)
        for cause, nofile, kept in (("open files", "64:4096", 16), ("connections", "4096", 256)):
            with self.subTest(cause):
                out = os.path.join(self.dir, "out-" + cause.replace(" ", "-"))
                results = os.path.join(self.dir, "results-" + cause.replace(" ", "-"))
                command = ["prlimit", f"--nofile={nofile}", support.python(), "-m", "kestrovin", "run", "--debug",
                           "-o", out, program, client, str(kept + 10)]
                at_limit = (f"=Kestrovin= Subprocess IPC connections: {kept} are open, the most allowed; children "
                            "that connect meanwhile wait until one closes\n")
                with subprocess.Popen(command, env=support.base_env(KESTROVIN_TEST_RESULTS=results), cwd=self.dir,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True) as proc:
                    guard = threading.Timer(support.DEFAULT_TIMEOUT, proc.kill)
                    guard.start()
                    try:
                        seen = ""
                        for line in proc.stderr:  # the parent is at its limit, with connections waiting
                            seen += line
                            if line == at_limit:
                                break
                        proc.stdin.write("\n")
                        proc.stdin.flush()
                        stdout, rest = proc.communicate(timeout=support.DEFAULT_TIMEOUT)
                    finally:
                        guard.cancel()
                stderr = seen + rest
                self.assertEqual(proc.returncode, 0, stderr[-3000:])
                self.assertIn(f"held {kept + 10}", stdout)
                self.assertEqual(KESTROVIN_LINE.findall(stderr), [at_limit.strip()])
                peak = int(report_json(out)["peak_memory_kb"])
                self.assertGreaterEqual(peak, 20 * 1024)
                self.assertIn(f"kestrovin: peak memory: at least {peak / 1024:.1f} MiB ({peak:,} KiB)\n"
                              + WHY_LOWER_BOUND[cause] + "\n", stderr)
                for other in WHY_LOWER_BOUND.values():
                    self.assertEqual(stderr.count(other), int(other == WHY_LOWER_BOUND[cause]))
                # The page says the same: the advice to raise the limit only where that limit held.
                page = read(out, "index.html")
                self.assertEqual(page.count('id="peak-lower-bound"'), 1)
                self.assertEqual("<code>ulimit -n</code>" in page, cause == "open files")

    def test_a_pool_whose_workers_are_replaced_after_each_task(self):
        program = self.write("pool.py", POOL)
        out = os.path.join(self.dir, "out")
        result = self.run_program(program, options=["-o", out], timeout=300)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertIn("tasks %d" % sum(range(40)), result.stdout)
        self.assertNoChannelErrors(result)
        # 40 workers of 10 MiB each, at most 4 alive at a time: far below the 400 MiB of their sum.
        peak = report_json(out)["peak_memory_kb"]
        self.assertGreaterEqual(peak, 10 * 1024)
        self.assertLess(peak, 100 * 1024)
        self.assertIn("worker_keeps", read(out, "peak-memory.prof"))

    def test_a_grandchild_keeps_its_memory_counted_until_it_ends_itself(self):
        program = self.write("grandchild.py", GRANDCHILD)
        results = os.path.join(self.dir, "results.txt")
        result = self.run_program(program, options=["--debug", "--jobs-api", "--no-report"],
                                  env={"KESTROVIN_TEST_RESULTS": results}, timeout=300)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertNoChannelErrors(result)
        with open(results) as f:
            values = dict((k, int(v)) for k, v in (line.split() for line in f))
        # Its parent's 10 MiB are gone, its own 30 MiB are not; then they go too.
        self.assertGreaterEqual(values["both"], 40 * MiB)
        self.assertGreaterEqual(values["with_grandchild"], 30 * MiB)
        self.assertLess(values["with_grandchild"], 35 * MiB)
        self.assertLess(values["after"], 5 * MiB)

    def test_a_client_speaks_only_for_its_own_process_and_never_resets(self):
        program = self.write("parent.py", ROGUE_PARENT)
        rogue = self.write("rogue.py", ROGUE)
        out = os.path.join(self.dir, "out")
        result = self.run_program(program, rogue, options=["-o", out], timeout=300)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertIn("rogue status 0", result.stdout)
        for name in ("reset", "the parent's mappings removed", "a block freed in the parent"):
            self.assertIn(f"rogue: {name} closed by the parent: True", result.stdout)
        rogue_pid = value(result.stdout, "rogue pid")
        parent_pid = re.search(r"about process (\d+);", result.stderr).group(1)
        prefix = f"=Kestrovin= Error handling subprocess IPC in parent: Err(child process {rogue_pid} sent "
        self.assertEqual(KESTROVIN_LINE.findall(result.stderr), [
            prefix + "ResetCommand, which no child sends; its connection is closed)",
            prefix + f"RemoveMmapCommand about process {parent_pid}; its connection is closed)",
            prefix + f"RemoveAllocationCommand about process {parent_pid}; its connection is closed)",
        ])
        # Neither the reset nor the removal took anything from the parent's account.
        self.assertGreaterEqual(report_json(out)["peak_memory_kb"], 300 * 1024)
        self.assertIn("hold_100_more", read(out, "peak-memory.prof"))

    def test_many_idle_connections_leave_the_program_its_descriptors_and_its_report(self):
        program = self.write("parent.py", IDLE_PARENT)
        client = self.write("client.py", IDLE_CLIENT)
        out = os.path.join(self.dir, "out")
        for nofile, kept in ((1024, 256), (200, 50)):
            with self.subTest(nofile=nofile):
                result = launch_with_files(f"{nofile}:4096", ["run", "-o", out, program, client, "1100", str(kept)],
                                           self.dir)
                self.assertEqual(result.status, 0, result.stderr[-3000:])
                self.assertIn("held 1100", result.stdout)
                # A quarter of the soft limit of open files at most, and never more than 256, for
                # as long as the program runs.
                self.assertEqual(value(result.stdout, "parent keeps"), str(kept))
                self.assertEqual(value(result.stdout, "parent keeps at the end"), str(kept))
                # In a descriptor table of the channel's own.
                self.assertEqual(value(result.stdout, "program's table keeps"), "0")
                self.assertIn("program opened 100", result.stdout)
                self.assertIn("child status 5", result.stdout)
                self.assertEqual(KESTROVIN_LINE.findall(result.stderr), [
                    f"=Kestrovin= Subprocess IPC connections: {kept} are open, the most allowed; "
                    "children that connect meanwhile wait until one closes"])
                self.assertNotIn("Error logging result", result.stderr)
                self.assertIn("kestrovin: report: ", result.stderr)
                self.assertIn("peak_memory_kb", report_json(out))

    def test_large_unfinished_frames_stay_within_the_parents_budget(self):
        program = self.write("parent.py", FLOODED_PARENT)
        flooder = self.write("flooder.py", FLOODER)
        out = os.path.join(self.dir, "out")
        result = self.run_program(program, flooder, options=["-o", out], timeout=300)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        closed = int(value(result.stdout, "closed by the parent"))
        self.assertGreaterEqual(closed, 14)  # 96 MiB hold one such frame, two at most
        self.assertEqual(len(KESTROVIN_LINE.findall(result.stderr)), closed, result.stderr[-3000:])
        self.assertEqual(set(KESTROVIN_LINE.findall(result.stderr)), {
            "=Kestrovin= Error handling subprocess IPC in parent: Err(the children's connections would hold more "
            "than 96 MiB of unfinished messages; this connection is closed)"})
        # 16 frames of 60 MiB would be 960 MiB.
        self.assertLess(int(value(result.stdout, "GROWTH")), 140 * MiB, result.stdout)
        self.assertIn("program reads its files: True", result.stdout)
        self.assertIn("peak_memory_kb", report_json(out))

    def test_a_program_that_takes_every_descriptor_first_thing(self):
        program = self.write("exhausts.py", EXHAUSTS_DESCRIPTORS)
        out = os.path.join(self.dir, "out")
        result = launch_with_files("256", ["run", "-o", out, program], self.dir)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertIn("took every descriptor: True", result.stdout)
        self.assertIn("child status 0", result.stdout)
        self.assertNoChannelErrors(result)
        self.assertGreaterEqual(report_json(out)["peak_memory_kb"], 30 * 1024)
        self.assertIn("child_holds", read(out, "peak-memory.prof"))


if __name__ == "__main__":
    unittest.main()
