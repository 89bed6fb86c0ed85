"""The profiler's descriptors never take numbers the program can race for: a program that puts its
own file onto a number it has just found free (dup2) never finds that number busy, and the
descriptor it made there stays its own, while the profiler samples it, connects its forked
children, writes and uploads reports. Its descriptor table changes only at start-up and when a
child connects. Also where a container refuses some system calls."""

import os
import re
import subprocess
import tempfile

import support
import test_report_upload

PROGRAMS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "programs")
RACE = os.path.join(PROGRAMS, "descriptor_race.py")
WITHOUT_SYSCALLS = os.path.join(PROGRAMS, "without_syscalls.py")
RACE_LINE = re.compile(r"^RACE (\S+) busy=(\d+) lost=(\d+) read=(True|False) rounds=(\d+)$", re.M)


class Descriptors(support.LauncherTestCase):

    def run_race(self, arguments, options=(), refused=None, env=None, plain=False):
        """Runs the race program (plain, or through the launcher), with the system calls `refused`
        refused by a seccomp filter."""
        command = [support.python(), RACE, *arguments] if plain else \
            [support.python(), "-m", "kestrovin", "run", *options, RACE, *arguments]
        if refused:
            command = [support.python(), WITHOUT_SYSCALLS, ",".join(refused), *command]
        completed = subprocess.run(command, env=support.base_env(**(env or {})), cwd=self.dir, timeout=300,
                                   capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if completed.returncode == 77 and refused:
            self.skipTest(completed.stderr.strip())
        return completed

    def assertRacedAlone(self, completed, racers, label=""):
        self.assertEqual(completed.returncode, 0, completed.stderr[-3000:])
        self.assertNotIn("panicked", completed.stderr)
        self.assertNotIn("thread_info", completed.stderr)
        lines = RACE_LINE.findall(completed.stdout)
        self.assertEqual(len(lines), racers, completed.stdout)
        for who, busy, lost, read, rounds in lines:
            with self.subTest(label, who=who):
                self.assertEqual((busy, lost, read), ("0", "0", "False"), completed.stdout)
                self.assertGreater(int(rounds), 0)

    def assertSampled(self, report):
        """The report's performance graph has the racing (running) thread in it: the samples had
        their run states."""
        self.assertIn("CPU", support.read(report, "performance.prof"))

    # Sampling (run states read every 47 ms) in the parent and in each forked child, and the
    # channel a forked child opens from its first moment, while that child races too.
    def test_sampled_processes_and_forked_children_keep_their_numbers(self):
        cases = [  # label, seconds, how
            ("without the profiler", 4, dict(plain=True)),
            ("profiled", 4, dict()),
            ("profiled, debug deliverable", 4, dict(options=["--debug"])),
            # A container that refuses process_vm_readv: the process's memory is read through a
            # pipe, at every sample and every sampled allocation.
            ("memory read through a pipe", 8, dict(refused=["process_vm_readv"])),
            # A kernel without close_range (before 5.9): the own tables come from unshare.
            ("tables of its own from unshare", 4, dict(refused=["close_range"])),
        ]
        for label, seconds, how in cases:
            with self.subTest(label):
                report = os.path.join(self.dir, f"report-{len(os.listdir(self.dir))}")
                if not how.get("plain"):
                    how = dict(how, options=[*how.get("options", []), "-o", report])
                completed = self.run_race([str(seconds), "forks", "8"], **how)
                self.assertRacedAlone(completed, racers=9, label=label)
                if not how.get("plain"):
                    self.assertSampled(report)

    # Forked children that allocate while they race: their channel forwards what they allocate
    # and frees what it sent (the C library may then open a file of its own on that thread) while
    # the parent asks them for samples. Many children, each racing from its first moment.
    def test_forked_children_that_allocate_keep_their_numbers(self):
        for run in range(4):
            with self.subTest(run=run):
                completed = self.run_race(["10", "allocating-forks", "40"], options=["--no-report"])
                self.assertRacedAlone(completed, racers=41)

    # Threads the program starts register with the profiler as they start, and now and then look
    # for ended ones, on the program's new thread.
    def test_threads_started_while_the_program_runs(self):
        completed = self.run_race(["5", "threads", "-"])
        self.assertRacedAlone(completed, racers=1)
        self.assertGreater(int(re.search(r"^THREADS (\d+)$", completed.stdout, re.M).group(1)), 1000)

    # Reports written (archive, unpacked directory, system facts, source lines), opened in a
    # browser, and uploaded (registration, upload) while another thread of the program goes on.
    def test_reports_written_and_uploaded_while_the_program_runs(self):
        opener = support.write_file(self.dir, "bin/xdg-open", "#!/bin/sh\nexit 0\n")
        os.chmod(opener, 0o755)
        browser = {"KESTROVIN_OPEN_BROWSER": "yes",
                   "PATH": os.path.dirname(opener) + os.pathsep + os.environ.get("PATH", "")}
        service = test_report_upload.FakeService(self)
        service.control("/_control/script", {
            "create": [{"status": 200, "body": '{"id": "%s", "download_key": "%s"}'
                        % (test_report_upload.JOB_UUID, test_report_upload.DOWNLOAD_KEY)}],
            "upload": [{"status": 200, "body": "null"}]})
        credentials = {"KESTROVIN_SERVER": service.url, "KESTROVIN_ACCESS_KEY": test_report_upload.ACCESS_KEY,
                       "KESTROVIN_SECRET_KEY": test_report_upload.SECRET_KEY}
        for label, env in (("written", {}), ("opened in a browser", browser), ("uploaded", credentials)):
            with self.subTest(label):
                reports = os.path.join(self.dir, label)
                completed = self.run_race(["3", "jobs", reports], options=["--jobs-api"], env=env)
                self.assertRacedAlone(completed, racers=1, label=label)
                jobs = int(re.search(r"^JOBS (\d+)$", completed.stdout, re.M).group(1))
                self.assertGreater(jobs, 1)
                for number in range(jobs):
                    self.assertTrue(os.path.isfile(os.path.join(reports, str(number), "index.html")), number)
                self.assertNotIn("could not open the report", completed.stderr)
                if env is credentials:
                    self.assertEqual(completed.stderr.count("download key: "), jobs, completed.stderr[-3000:])

    # Where the kernel gives a thread no table of its own, the profiler goes on in the shared one.
    def test_without_tables_of_its_own_profiling_goes_on(self):
        report = os.path.join(self.dir, "report")
        completed = self.run_race(["1", "forks", "2"], options=["-o", report], refused=["close_range", "unshare"])
        self.assertEqual(completed.returncode, 0, completed.stderr[-3000:])
        self.assertNotIn("panicked", completed.stderr)
        self.assertEqual(len(RACE_LINE.findall(completed.stdout)), 3, completed.stdout)
        self.assertSampled(report)


# What the program finds in its descriptor table: the numbers its first files get, how many files
# a low limit lets it open, and each level's table down a chain of ten forks (where whatever a
# level inherited and kept would pile up).
NUMBERS = support.OPEN_NUMBERS + """
import fcntl, os, socket, sys

scenario = sys.argv[1]
if scenario == "first numbers":
    print("table", listing())
    f = open(os.devnull)
    r, w = os.pipe()
    s = socket.socket(socket.AF_UNIX)
    print("open", f.fileno(), "pipe", r, w, "socket", s.fileno(), "dup", os.dup(1))
elif scenario == "low limit":
    files = []
    try:
        while True:
            files.append(open(os.devnull))
    except OSError as error:
        print("opened", len(files), "then", error.strerror)
else:
    for level in range(11):
        print("level", level, "table", listing(), flush=True)
        if level == 10:
            break
        pid = os.fork()
        if pid:
            os._exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""

# A program that closes every descriptor it inherited, first thing (as daemons do), then forks
# eight children that each hold 10 MiB at the same moment.
CLOSES_THEN_FORKS = """
import os, time
os.closerange(3, 1024)
try:  # profiled: the job's figures tell when the children's blocks have all arrived
    from kestrovin.api import _load_module
    jobs = _load_module("_kestrovin_jobs")
except Exception:
    jobs = None

def held_by_each_child():
    return bytearray(10 << 20)

ready_read, ready_write = os.pipe()
go_read, go_write = os.pipe()
children = []
for _ in range(8):
    pid = os.fork()
    if pid == 0:
        os.close(ready_read)
        os.close(go_write)
        block = held_by_each_child()
        os.write(ready_write, b"x")
        os.read(go_read, 1)  # held until every child holds its block
        os._exit(0)
    children.append(pid)
os.close(ready_write)
os.close(go_read)
for _ in children:
    os.read(ready_read, 1)
deadline = time.monotonic() + 120
while jobs and jobs.job_status()["peak_memory_kb"] < 80 * 1024 and time.monotonic() < deadline:
    time.sleep(0.01)
os.close(go_write)
print("statuses", sorted(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children))
"""

# A child that closes every descriptor, as daemonising code does, then opens twelve files,
# allocates and writes to them; the parent reads them back. Several rounds.
CHILD_CLOSES_EVERYTHING = """
import os, sys
directory = sys.argv[1]

def child_allocates():
    return [bytearray(1 << 20) for _ in range(20)]

for round in range(5):
    pid = os.fork()
    if pid == 0:
        os.closerange(3, 4096)
        files = [open(os.path.join(directory, f"{round}-{i}"), "w") for i in range(12)]
        held = child_allocates()
        for i, f in enumerate(files):
            f.write(f"round {round} file {i} " * 1000)
            f.flush()
        for f in files:
            f.close()
        os._exit(0)
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    wrong = [i for i in range(12)
             if open(os.path.join(directory, f"{round}-{i}")).read() != f"round {round} file {i} " * 1000]
    print("round", round, "status", status, "wrong", wrong, flush=True)
"""

KESTROVIN_LINE = re.compile(r"^=Kestrovin= .*$", re.M)


class ProgramsTable(support.LauncherTestCase):
    """Once start-up has returned, the program's descriptor table holds nothing of the
    profiler's: the program meets its table as in plain Python, and may close whatever it
    finds there."""

    def run_both(self, source, *args, nofile=None, options=("--no-report",), refused=None, allowed_line=None):
        """The program's output plain and profiled; the profiled run says nothing of its own (but
        `allowed_line`, a pattern)."""
        program = self.write("program.py", source)
        prefix = ["prlimit", f"--nofile={nofile}"] if nofile else []
        if refused:
            prefix = [support.python(), WITHOUT_SYSCALLS, ",".join(refused)]
        results = []
        for profiled in (False, True):
            command = [*prefix, support.python(), *(["-m", "kestrovin", "run", *options] if profiled else []),
                       program, *args]
            completed = subprocess.run(command, env=support.base_env(), cwd=self.dir, timeout=300,
                                       capture_output=True, text=True, stdin=subprocess.DEVNULL)
            if completed.returncode == 77 and refused:
                self.skipTest(completed.stderr.strip())
            self.assertEqual(completed.returncode, 0, completed.stderr[-3000:])
            said = [line for line in KESTROVIN_LINE.findall(completed.stderr)
                    if not (allowed_line and re.fullmatch(allowed_line, line))]
            self.assertEqual(said, [], completed.stderr[-3000:])
            results.append(completed.stdout)
        return results

    def test_the_programs_table_is_as_in_plain_python(self):
        for scenario, nofile in (("first numbers", None), ("low limit", "16:4096"), ("fork chain", None)):
            with self.subTest(scenario):
                plain, profiled = self.run_both(NUMBERS, scenario, nofile=nofile)
                self.assertEqual(profiled, plain)

    def test_a_program_that_closes_what_it_inherited_keeps_its_children_counted(self):
        out = os.path.join(self.dir, "report")
        plain, profiled = self.run_both(CLOSES_THEN_FORKS, options=("-o", out))
        self.assertEqual(profiled, plain)
        self.assertGreaterEqual(support.report_json(out)["peak_memory_kb"], 80 * 1024)
        self.assertIn("held_by_each_child", support.read(out, "peak-memory.prof"))

    def test_a_child_that_closes_every_descriptor_keeps_its_files(self):
        # Where threads get no table of their own, the channel's descriptors are numbers of the
        # program's: the child's closing them stops its reporting, with a line, and nothing else.
        shared = r"=Kestrovin= Error in subprocess IPC: (Error sending from IPC child to parent: )?the program " \
                 r"closed this process's channel \(descriptor \d+\)"
        cases = [  # label, options, refused system calls, line allowed
            ("release", ("--no-report",), None, None),
            ("debug", ("--debug", "--no-report"), None, None),
            ("no tables of its own", ("--no-report",), ["close_range", "unshare"], shared),
        ]
        for label, options, refused, allowed_line in cases:
            with self.subTest(label):
                files = tempfile.mkdtemp(dir=self.dir)
                plain, profiled = self.run_both(CHILD_CLOSES_EVERYTHING, files, options=options, refused=refused,
                                                allowed_line=allowed_line)
                self.assertEqual(profiled, plain)
                self.assertEqual(profiled.count("status 0 wrong []"), 5, profiled)
