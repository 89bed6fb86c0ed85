"""A job's report end to end: programs run through the launcher in single-job mode leave a
complete report directory when they end, however they end."""

import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import textwrap
import unittest
import urllib.parse

import support

MiB = 1 << 20
REPORT_LINE = re.compile(r"^kestrovin: report: (.*)$", re.M)
FINISHED = "has finished."
SUMMARY_KEYS = ["id", "start_time_secs_since_epoch", "duration_ms", "peak_memory_kb",
                "report_json_file_format_version"]
ALWAYS = ["report.json", "index.html", "peak-memory.svg", "peak-memory-reversed.svg", "peak-memory.prof",
          "performance.prof", "performance.svg", "performance-reversed.svg", "performance/timeline_axis.svg"]


def report_files(directory):
    found = []
    for root, _, files in os.walk(directory):
        found += [os.path.relpath(os.path.join(root, f), directory) for f in files]
    return sorted(found)


def summary(directory):
    with open(os.path.join(directory, "report.json"), "rb") as f:
        text = f.read().decode("utf-8")
    return text, json.loads(text, object_pairs_hook=lambda pairs: pairs)


class ReportTestCase(support.LauncherTestCase):

    def assertReport(self, directory, result):
        """A complete report in `directory`, announced once on standard error."""
        files = report_files(directory)
        for name in ALWAYS:
            self.assertIn(name, files)
        text, pairs = summary(directory)
        self.assertEqual([key for key, _ in pairs], SUMMARY_KEYS)
        self.assertNotIn(" ", text)
        self.assertEqual(REPORT_LINE.findall(result.stderr), [os.path.join(directory, "index.html")])
        self.assertEqual(result.stderr.count(FINISHED), 1, result.stderr[-2000:])
        return dict(pairs), files


class Demo(ReportTestCase):
    """The README's first command: the demo program's report, its peak against Python's own count."""

    def test_demo_report(self):
        out = os.path.join(self.dir, "out")
        demo = os.path.join(support.REPO, "examples", "demo.py")
        launcher = os.path.join(support.REPO, "scripts", "kestrovin")
        result = support._run([launcher, "run", "-o", out, demo], support.base_env(), self.dir, 300, None)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertIn("done in", result.stdout)
        values, files = self.assertReport(out, result)

        # The real peak, as Python's own allocation tracer counts it in a plain run.
        traced = self.run_plain("-c", "import runpy, tracemalloc\n"
                                      f"runpy.run_path({demo!r}, run_name='__main__')\n"
                                      "print('PEAK', tracemalloc.get_traced_memory()[1])",
                                python_flags=["-X", "tracemalloc=1"], timeout=300)
        self.assertEqual(traced.status, 0, traced.stderr[-2000:])
        real_kib = int(traced.stdout.split("PEAK")[-1]) / 1024
        self.assertLess(abs(values["peak_memory_kb"] - real_kib), 0.05 * real_kib, (values, real_kib))
        # The main thread and the two workers.
        self.assertEqual([f for f in files if f.startswith("performance/thread-")],
                         ["performance/thread-1.svg", "performance/thread-2.svg", "performance/thread-3.svg"])
        self.assertEqual(values["id"], "unknown")
        self.assertGreater(values["duration_ms"], 0)


PEAK_PROGRAM = """
    import ctypes, os, sys, time
    fixture = ctypes.CDLL(os.path.join(os.environ["KESTROVIN_BUILD_DIR"], "tests", "fixtures",
                                       "libnativethreads_fixture.so"))
    assert fixture.fixture_start_held_threads(3, 0) == 0
    MiB = 1 << 20
    first = [bytearray(MiB) for _ in range(40)]
    del first
    peak = [bytearray(MiB) for _ in range(96)]
    del peak
    after = [bytearray(MiB) for _ in range(30)]
    # The native threads stay for twenty sampling periods.
    deadline = time.monotonic() + 20 * 0.047
    while time.monotonic() < deadline:
        time.sleep(0.01)
    fixture.fixture_release_held_threads()
    print("done")
"""


class Peak(ReportTestCase):

    def test_peak_and_native_threads(self):
        program = self.write("peak.py", PEAK_PROGRAM)
        out = os.path.join(self.dir, "out")
        result = self.run_program(program, options=["-o", out, "--job-id", "peak-job"])
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        values, files = self.assertReport(out, result)
        # 96 MiB held at once, plus what the interpreter itself keeps.
        self.assertLess(abs(values["peak_memory_kb"] - 96 * 1024), 0.05 * 96 * 1024, values)
        self.assertEqual(values["id"], "peak-job")
        self.assertIn("performance/thread-1.svg", files)
        self.assertIn("performance/nativethreads-1.svg", files)
        self.assertIn("performance/nativethreads-1.json", files)
        self.assertIn("96.", result.stderr)  # the peak is told as well
        with open(os.path.join(out, "peak-memory.prof"), encoding="utf-8") as f:
            prof = f.read()
        self.assertIn("peak.py", prof)
        self.assertFalse(prof.endswith("\n"))
        with open(os.path.join(out, "index.html"), encoding="utf-8") as f:
            page = f.read()
        for name in ("performance/thread-1.svg", "performance/nativethreads-1.svg", "peak-memory.svg"):
            self.assertIn(f'"{name}"', page)


class HowTheProgramEnds(ReportTestCase):
    """The report is written at exit whatever ends the program, and the status stays its own."""

    CASES = [
        ("raises", "raise ValueError('boom')", 1, "ValueError: boom"),
        ("sys.exit(3)", "import sys\nsys.exit(3)", 3, None),
        # A sleeping loop: a signal that comes before a sleep starts is still seen at the next turn.
        ("SIGINT", "import time\nprint('ready', flush=True)\nwhile True:\n    time.sleep(0.05)", -signal.SIGINT,
         "KeyboardInterrupt"),
    ]

    def run_until_end(self, program, out, interrupt):
        command = [support.python(), "-m", "kestrovin", "run", "-o", out, program]
        with subprocess.Popen(command, env=support.base_env(), cwd=self.dir, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:
            if interrupt:
                self.assertEqual(proc.stdout.readline(), "ready\n")  # the program waits for it now
                proc.send_signal(signal.SIGINT)
            stdout, stderr = proc.communicate(timeout=support.DEFAULT_TIMEOUT)
        return support.Result(proc.returncode, stdout, stderr)

    def test_report_and_status(self):
        for name, source, status, message in self.CASES:
            with self.subTest(name):
                program = self.write(f"ends_{name.split('(')[0]}.py",
                                     "data = [bytearray(1 << 20) for _ in range(8)]\n" + source + "\n")
                out = os.path.join(self.dir, f"out-{status}")
                result = self.run_until_end(program, out, interrupt=status == -signal.SIGINT)
                self.assertEqual(result.status, status, result.stderr[-3000:])
                if message:
                    self.assertIn(message, result.stderr)
                values, _ = self.assertReport(out, result)
                self.assertGreaterEqual(values["peak_memory_kb"], 8 * 1024)


    # As the report is written, the notebook shell is asked for the display names of its files:
    # this stand-in for it sends the program Ctrl-C, as a user at the terminal would while the exit
    # waits, and says it is no shell.
    INTERRUPT_WHILE_WRITTEN = """
        import os, signal, sys
        def get_ipython():
            global get_ipython
            del get_ipython
            print("report being written: Ctrl-C", file=sys.stderr, flush=True)
            os.kill(os.getpid(), signal.SIGINT)
            return None
        data = [bytearray(1 << 20) for _ in range(8)]
    """

    def test_ctrl_c_while_the_report_is_written(self):
        # The report is finished and no traceback of the profiler's exit function is shown; the
        # status is what the program's end gave, as a Ctrl-C at exit gives with Python alone.
        cases = [
            ("normal end", "", 0),
            ("sys.exit(3)", "sys.exit(3)", 3),
            ("KeyboardInterrupt", "raise KeyboardInterrupt", -signal.SIGINT),
            ("own handler", "signal.signal(signal.SIGINT, lambda *_: sys.exit(7))", 0),
        ]
        for name, end, status in cases:
            with self.subTest(name):
                program = self.write(f"interrupted_{len(end)}.py",
                                     textwrap.dedent(self.INTERRUPT_WHILE_WRITTEN) + end + "\n")
                out = os.path.join(self.dir, f"interrupted-{len(end)}")
                result = self.run_program(program, options=["-o", out])
                self.assertEqual(result.status, status, result.stderr[-3000:])
                self.assertIn("report being written: Ctrl-C", result.stderr)
                self.assertNotIn("Exception ignored", result.stderr)
                self.assertNotIn("_finish_job", result.stderr)
                self.assertEqual(result.stderr.count("Traceback"), int(status == -signal.SIGINT), result.stderr)
                values, _ = self.assertReport(out, result)
                self.assertGreaterEqual(values["peak_memory_kb"], 8 * 1024)

    def test_ctrl_c_while_the_report_is_written_kills_a_program_that_set_sigint_to_the_default(self):
        # As without the profiler: the signal's default action ends the process at once. Nothing of
        # the report is left behind in the temporary directory.
        tmp = os.path.join(self.dir, "tmp")
        os.mkdir(tmp)
        program = self.write("default_sigint.py", "import signal\nsignal.signal(signal.SIGINT, signal.SIG_DFL)\n"
                             + textwrap.dedent(self.INTERRUPT_WHILE_WRITTEN))
        out = os.path.join(self.dir, "killed")
        result = self.run_program(program, options=["-o", out], env={"TMPDIR": tmp})
        self.assertEqual(result.status, -signal.SIGINT, result.stderr[-3000:])
        self.assertIn("report being written: Ctrl-C", result.stderr)
        self.assertEqual(REPORT_LINE.findall(result.stderr), [])
        self.assertFalse(os.path.exists(out))
        self.assertEqual([name for name in os.listdir(tmp) if name.startswith("kestrovin-report-")], [])


# A daemon thread keeps dropping reference cycles that own a pipe each, with a finalizer that
# checks and closes it: half through __del__, half through a weakref callback. The collector runs
# them on whichever thread of the interpreter comes to it first, while the job's report is written
# too. Every finalizer must find its pipe where the program made it.
FINALIZERS_WHILE_WRITTEN = """
    import gc, json, os, sys, threading, weakref
    from kestrovin.api import _load_module
    jobs = _load_module("_kestrovin_jobs")

    finalized = 0
    missing = []
    refs = set()
    target = None
    reached = threading.Event()

    def check_and_close(r, w, inode):
        global finalized
        finalized += 1
        if target is not None and finalized >= target:
            reached.set()
        try:
            found = os.fstat(r).st_ino == inode
        except OSError:
            found = False
        if found:
            os.close(r)
            os.close(w)
        else:
            missing.append(threading.current_thread().name)

    class Owner:
        def __init__(self):
            self.r, self.w = os.pipe()
            self.inode = os.fstat(self.r).st_ino
            self.cycle = self

        def __del__(self):
            check_and_close(self.r, self.w, self.inode)

    class Node:
        pass

    def owned_through_a_weakref():
        node = Node()
        node.cycle = node
        r, w = os.pipe()
        inode = os.fstat(r).st_ino
        def closed(ref, r=r, w=w, inode=inode):
            refs.discard(ref)
            check_and_close(r, w, inode)
        refs.add(weakref.ref(node, closed))

    stop = False
    churning = threading.Event()

    # Asked for as the report is written (as a notebook shell would be): the report goes on once
    # a hundred more finalizers ran.
    def get_ipython():
        global target
        target = finalized + 100
        reached.wait()
        return None

    def churn():
        while not stop:
            Owner()
            owned_through_a_weakref()
            churning.set()

    # Many distinct lines for the report to show.
    source = "".join(f"def f{i}():\\n    return bytearray({1 << 20} + {i})\\n" for i in range(300))
    with open(os.path.join(os.path.dirname(__file__), "generated_lines.py"), "w") as f:
        f.write(source)
    sys.path.insert(0, os.path.dirname(__file__))
    import generated_lines

    gc.set_threshold(50)
    jobs.start_job("finalizers", sys.argv[1])
    held = [getattr(generated_lines, f"f{i}")() for i in range(300)]
    churner = threading.Thread(target=churn, daemon=True, name="churn")
    churner.start()
    churning.wait()
    before = finalized
    jobs.finish_job()
    during = finalized - before
    stop = True
    churner.join()
    gc.collect()
    print(json.dumps({"during": during, "missing": missing}), flush=True)
"""


class ProgramCodeWhileTheReportIsWritten(ReportTestCase):
    """No code of the program runs where the report is written (a thread with a descriptor table
    of its own): finalizers run there would not find the program's descriptors."""

    def test_finalizers_find_their_descriptors(self):
        program = self.write("finalizers.py", FINALIZERS_WHILE_WRITTEN)
        for run in range(3):
            with self.subTest(run=run):
                out = os.path.join(self.dir, f"report-{run}")
                result = self.run_program(program, out, options=["--jobs-api"])
                self.assertEqual(result.status, 0, result.stderr[-3000:])
                seen = json.loads(result.stdout.strip().splitlines()[-1])
                self.assertGreaterEqual(seen["during"], 100, "finalizers ran while the report was written")
                self.assertEqual(seen["missing"], [], f"{len(seen['missing'])} finalizers missed their pipe")
                self.assertTrue(os.path.isfile(os.path.join(out, "index.html")))


class Escaping(ReportTestCase):
    """Markup characters in the job id and the command line, and arguments that are not UTF-8."""

    def test_values_are_escaped_and_the_page_stays_utf8(self):
        program = self.write("args.py", "import sys\nprint(len(sys.argv))\n")
        job_id = "<&\"'>"
        out = os.path.join(self.dir, "out")
        raw = b"caf\xe9"
        args = [support.python(), "-m", "kestrovin", "run", "-o", out, "--job-id", job_id, program,
                "--filter", "<a & 'b'>", os.fsdecode(raw)]
        completed = subprocess.run([os.fsencode(a) for a in args], env=support.base_env(), cwd=self.dir,
                                   capture_output=True, timeout=support.DEFAULT_TIMEOUT)
        self.assertEqual(completed.returncode, 0, completed.stderr[-3000:])
        with open(os.path.join(out, "index.html"), "rb") as f:
            page = f.read().decode("utf-8")  # valid UTF-8, whatever the arguments were
        self.assertIn("&lt;&amp;&quot;&#x27;&gt;", page)
        self.assertNotIn(job_id, page)
        self.assertIn("--filter &lt;a &amp; &#x27;b&#x27;&gt; caf\ufffd", page)
        self.assertNotIn("<a & 'b'>", page)
        _, pairs = summary(out)
        self.assertEqual(dict(pairs)["id"], job_id)


class DefaultDirectory(ReportTestCase):
    """Without -o every run gets a new report directory of its own, however many start together."""

    ANNOUNCED = re.compile(r"^kestrovin: the report will be written to (.*)$", re.M)

    def test_runs_started_in_the_same_second_each_get_their_own_report(self):
        # The names the clock gives for the next two minutes are taken already (by runs of another
        # second, say): every run must find a free name beside them, and runs started together
        # compete for the same ones. Nothing of theirs may land in a taken directory.
        import time
        now = int(time.time())
        taken = set()
        for second in range(now - 2, now + 120):
            name = "kestrovin-report-" + time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(second))
            os.mkdir(os.path.join(self.dir, name))
            support.write_file(self.dir, os.path.join(name, "not-yours"), "x")
            taken.add(name)
        runs = 4
        programs = [self.write(f"run{i}.py", f"""
            def hold_{i}():
                return [bytearray(1 << 20) for _ in range({8 * (i + 1)})]
            kept = hold_{i}()
        """) for i in range(runs)]
        procs = [subprocess.Popen([support.python(), "-m", "kestrovin", "run", program], env=support.base_env(),
                                  cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for program in programs]
        results = []
        for proc in procs:
            with proc:
                stdout, stderr = proc.communicate(timeout=support.DEFAULT_TIMEOUT)
            results.append(support.Result(proc.returncode, stdout, stderr))
        directories = []
        for i, result in enumerate(results):
            self.assertEqual(result.status, 0, result.stderr[-3000:])
            announced = self.ANNOUNCED.findall(result.stderr)
            self.assertEqual(len(announced), 1, result.stderr)
            directory = announced[0]
            base, _, number = os.path.basename(directory).rpartition("-")
            self.assertEqual(os.path.dirname(directory), self.dir)
            self.assertTrue(base in taken, directory)
            self.assertGreaterEqual(int(number), 2)
            # The closing line names the directory announced, and it holds this program's report.
            values, _ = self.assertReport(directory, result)
            self.assertGreaterEqual(values["peak_memory_kb"], 8 * (i + 1) * 1024)
            self.assertLess(values["peak_memory_kb"], (8 * (i + 1) + 4) * 1024)
            prof = support.read(directory, "peak-memory.prof")
            self.assertEqual([j for j in range(runs) if f"hold_{j}" in prof], [i])
            directories.append(directory)
        self.assertEqual(len(set(directories)), runs, directories)
        for name in taken:
            self.assertEqual(os.listdir(os.path.join(self.dir, name)), ["not-yours"])


FORKING_PROGRAM = """
    import os, sys
    data = [bytearray(1 << 20) for _ in range(10)]
    pid = os.fork()
    if pid == 0:
        from kestrovin.api import _load_module
        # The parent's job is not the child's.
        print("child status", _load_module("_kestrovin_jobs").job_status(), flush=True)
        sys.exit(5)  # returns normally: the child's interpreter runs its exit handlers
    print("child", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
"""


class Fork(ReportTestCase):

    def test_forked_child_exits_without_a_report_of_its_own(self):
        program = self.write("forking.py", FORKING_PROGRAM)
        out = os.path.join(self.dir, "out")
        for options in ([], ["--debug"]):
            with self.subTest(options=options):
                shutil.rmtree(out, ignore_errors=True)
                result = self.run_program(program, options=["-o", out, *options], timeout=120)
                self.assertEqual(result.status, 0, result.stderr[-3000:])
                self.assertIn("child 5", result.stdout)
                self.assertIn("child status {'in_job': False}", result.stdout)
                self.assertNotIn("panicked", result.stderr)
                # One report, the parent's.
                self.assertReport(out, result)


def fake_opener(directory, exit_status=None, fifo=None):
    """A stand-in xdg-open in `directory`/bin: tells through `fifo` what it was asked to open, or
    ends at once with `exit_status`. Returns the bin directory."""
    bin_dir = os.path.join(directory, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    opener = os.path.join(bin_dir, "xdg-open")
    with open(opener, "w") as f:
        if fifo is not None:
            f.write(f"#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '{fifo}'\n")
        else:
            f.write(f"#!/bin/sh\nexit {exit_status}\n")
    os.chmod(opener, 0o755)
    return bin_dir


class OpenInBrowser(ReportTestCase):

    def test_open_starts_the_default_browser_on_the_page(self):
        # A stand-in xdg-open tells through a FIFO what it was asked to open.
        fifo = os.path.join(self.dir, "opened")
        os.mkfifo(fifo)
        bin_dir = fake_opener(self.dir, fifo=fifo)
        # Held open for reading first, so the opener never blocks on a FIFO nobody reads.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        program = self.write("open.py", "data = [bytearray(1 << 20) for _ in range(3)]\n")
        out = os.path.join(self.dir, "my report")
        result = self.run_program(program, options=["-o", out, "--open"],
                                  env={"PATH": bin_dir + os.pathsep + os.environ.get("PATH", "")})
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertReport(out, result)
        self.assertNotIn("could not open", result.stderr)
        called = b""
        while True:
            ready, _, _ = select.select([reader], [], [], 60)
            self.assertTrue(ready, f"the browser was not started: {called!r}")
            chunk = os.read(reader, 4096)
            if not chunk:  # the opener closed its end
                break
            called += chunk
        page = os.path.join(os.path.realpath(out), "index.html")
        self.assertEqual(called.decode(), "1|file://" + urllib.parse.quote(page))

    def test_a_browser_that_cannot_start_is_told_once_with_the_page(self):
        program = self.write("open.py", "data = [bytearray(1 << 20) for _ in range(3)]\n")
        cases = [
            # xdg-open without a display, or without any browser to run.
            ("opener fails", fake_opener(os.path.join(self.dir, "failing"), exit_status=3),
             "xdg-open exited with status 3"),
            ("no opener at all", os.path.join(self.dir, "empty-bin"), "xdg-open was not found"),
        ]
        os.mkdir(os.path.join(self.dir, "empty-bin"))
        for label, path, reason in cases:
            with self.subTest(label):
                out = os.path.join(self.dir, f"out-{label.replace(' ', '-')}")
                result = self.run_program(program, options=["-o", out, "--open"], env={"PATH": path})
                self.assertEqual(result.status, 0, result.stderr[-3000:])
                self.assertReport(out, result)
                page = os.path.join(os.path.realpath(out), "index.html")
                self.assertEqual(result.stderr.count("could not open the report in a browser"), 1, result.stderr)
                self.assertIn(f"could not open the report in a browser: {reason}; the report is at {page}\n",
                              result.stderr)
                self.assertNoTraceback(result)


class IncompleteLocalCopy(ReportTestCase):
    """A report directory that can't be filled in full is told as incomplete, never as a report,
    and no browser opens on it."""

    def check_incomplete(self, out, opened_marker):
        program = self.write("small.py", "data = [bytearray(1 << 20) for _ in range(3)]\n")
        # An opener that would leave a mark, and fail so that the launcher would tell it too.
        bin_dir = fake_opener(os.path.join(self.dir, "opener"), exit_status=3)
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(f"#!/bin/sh\ntouch '{opened_marker}'\nexit 3\n")
        result = self.run_program(program, options=["-o", out, "--open"],
                                  env={"PATH": bin_dir + os.pathsep + os.environ.get("PATH", "")})
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertIn("Failed to write report to disk: ", result.stderr)
        page = os.path.join(out, "index.html")
        self.assertEqual(REPORT_LINE.findall(result.stderr), [], "announced as written")
        self.assertIn(f"kestrovin: the report at {page} is incomplete: it could not be written in full "
                      "(see the error above).\n", result.stderr)
        self.assertEqual(result.stderr.count(FINISHED), 1)
        # The error comes first, then the closing lines.
        self.assertLess(result.stderr.index("Failed to write report to disk"), result.stderr.index(FINISHED))
        self.assertNotIn("could not open", result.stderr)
        self.assertFalse(os.path.exists(opened_marker), "a browser was started on the incomplete page")
        self.assertNoTraceback(result)
        return result

    def test_page_that_cannot_be_replaced(self):
        # A non-empty directory named index.html: unpacking can't put the page there (even as root).
        out = os.path.join(self.dir, "out")
        os.makedirs(os.path.join(out, "index.html", "kept"))
        result = self.check_incomplete(out, os.path.join(self.dir, "opened"))
        self.assertIn("index.html", result.stderr[:result.stderr.index(FINISHED)])
        self.assertTrue(os.path.isdir(os.path.join(out, "index.html", "kept")))

    def test_full_disk(self):
        disk = support.mount_tmpfs(self, "size=128k")
        result = self.check_incomplete(os.path.join(disk, "out"), os.path.join(self.dir, "opened"))
        self.assertIn("No space left on device", result.stderr)


class TheProgramsStandardError(ReportTestCase):
    """The closing lines go to the standard error the run started with, and only while the
    program's descriptor 2 is still that stream: never into a file the program opened or a stream
    it put in place of sys.stderr, and never an error of their own. The report is written however
    the program left its standard error."""

    # label: (what the program does, the files it writes and what each must hold, whether the
    # run's standard error is still descriptor 2 at exit)
    ENDINGS = {
        "sys.stderr replaced by a file": ("""
            import json, sys
            sys.stderr = open("log.json", "w")
            json.dump({"ok": 1}, sys.stderr)
        """, {"log.json": '{"ok": 1}'}, True),
        "descriptor 2 closed and taken by open()": ("""
            import os
            os.close(2)
            log = open("log.txt", "w")
            assert log.fileno() == 2
            log.write("the program's own line\\n")
            log.flush()
        """, {"log.txt": "the program's own line\n"}, False),
        "descriptor 2 dup2'd to a file": ("""
            import os, sys
            log = os.open("log.txt", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.dup2(log, 2)
            print("the program's own line", file=sys.stderr, flush=True)
        """, {"log.txt": "the program's own line\n"}, False),
        "sys.stderr = None": ("""
            import sys
            sys.stderr = None
        """, {}, True),
        "sys.stderr closed": ("""
            import sys
            sys.stderr.close()
        """, {}, True),
        "sys.stderr raises on write": ("""
            import sys
            class Refuses:
                def write(self, text):
                    raise OSError("refused")
                def flush(self):
                    raise OSError("refused")
            sys.stderr = Refuses()
        """, {}, True),
    }

    def test_endings(self):
        for label, (source, files, shown) in self.ENDINGS.items():
            with self.subTest(label):
                runs = {}
                for how in ("plain", "profiled"):
                    cwd = os.path.join(self.dir, how + "-" + label.replace(" ", "-").replace("'", ""))
                    os.mkdir(cwd)
                    program = support.write_file(cwd, "ends.py", "data = [bytearray(1 << 20) for _ in range(4)]\n"
                                                 + textwrap.dedent(source).lstrip("\n"))
                    if how == "plain":
                        runs[how] = cwd, self.run_plain(program, cwd=cwd)
                    else:
                        runs[how] = cwd, self.run_program(program, options=["-o", os.path.join(cwd, "out")], cwd=cwd)
                (plain_cwd, plain), (cwd, result) = runs["plain"], runs["profiled"]
                # As without the profiler (a stream that refuses its flush at exit gives status 120).
                self.assertEqual((result.status, result.stdout), (plain.status, plain.stdout), result.stderr[-3000:])
                self.assertEqual(sorted(os.listdir(cwd)), sorted(["ends.py", "out", *files]))
                for name, content in files.items():
                    for directory in (plain_cwd, cwd):
                        with open(os.path.join(directory, name), encoding="utf-8") as f:
                            self.assertEqual(f.read(), content, name)
                # The report is written either way.
                out = os.path.join(cwd, "out")
                _, pairs = summary(out)
                self.assertGreaterEqual(dict(pairs)["peak_memory_kb"], 4 * 1024)
                self.assertIn("index.html", report_files(out))
                if shown:
                    # The closing lines, and nothing else of ours: no error of their own.
                    self.assertReport(out, result)
                    self.assertIn("kestrovin: peak memory: ", result.stderr)
                    self.assertEqual([line for line in result.stderr.splitlines() if line.startswith("kestrovin: ")],
                                     [line for line in result.stderr.splitlines()
                                      if line not in plain.stderr.splitlines()], result.stderr)
                else:
                    self.assertEqual(result.stderr, plain.stderr)


class FileSizeLimit(ReportTestCase):
    """A program that limits the size of the files it writes (RLIMIT_FSIZE) limits the report's
    too: the error is shown and the closing lines say what was written and what was not, as for a
    full disk. The program's own behaviour stays as without the profiler: Python ignores SIGXFSZ
    (a write past the limit fails with EFBIG instead), and a program that restores its default
    action is not ended by the profiler's writes either."""

    PROGRAM = """
        import logging, resource, signal, sys
        limit, disposition = int(sys.argv[1]), sys.argv[2]
        print("SIGXFSZ ignored at start:", signal.getsignal(signal.SIGXFSZ) == signal.SIG_IGN)
        if disposition == "default":
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        # The program's own log, in a file of its own: the profiler's lines never go there.
        logging.basicConfig(filename="app.log", format="%(name)s|%(message)s")
        if limit >= 0:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        logging.getLogger("app").warning("the program's own line")
        held = [bytearray(1 << 20) for _ in range(3)]
        print("done")
    """

    def run_in(self, name, limit, disposition, plain=False):
        cwd = os.path.join(self.dir, name)
        os.mkdir(cwd)
        program = support.write_file(cwd, "limited.py", self.PROGRAM)
        if plain:
            return cwd, self.run_plain(program, str(limit), disposition, cwd=cwd)
        return cwd, self.run_program(program, str(limit), disposition, options=["-o", os.path.join(cwd, "out")],
                                     cwd=cwd)

    def test_what_was_written_and_what_was_not(self):
        # The page of an unlimited run: a limit of half its size lets the (compressed) archive be
        # written but not the page.
        cwd, unlimited = self.run_in("unlimited", -1, "ignored")
        self.assertEqual(unlimited.status, 0, unlimited.stderr[-3000:])
        page_size = os.path.getsize(os.path.join(cwd, "out", "index.html"))
        cases = [
            # (label, limit, what the error says, the closing line)
            ("nothing can be written", 4096, "kestrovin: error: Failed to generate or upload Kestrovin report: ",
             "kestrovin: the report at {out}/index.html was not written (see the error above).\n"),
            ("the page can't be written in full", page_size // 2,
             "Failed to write report to disk: cannot write index.html: ",
             "kestrovin: the report at {out}/index.html is incomplete: it could not be written in full "
             "(see the error above).\n"),
        ]
        for label, limit, error, closing in cases:
            for disposition in ("ignored", "default"):
                with self.subTest(label, SIGXFSZ=disposition):
                    name = f"{limit}-{disposition}"
                    plain_cwd, plain = self.run_in(name + "-plain", limit, disposition, plain=True)
                    cwd, result = self.run_in(name, limit, disposition)
                    self.assertEqual((result.status, result.stdout), (plain.status, plain.stdout),
                                     result.stderr[-3000:])
                    self.assertEqual(plain.stdout, "SIGXFSZ ignored at start: True\ndone\n")
                    for directory in (plain_cwd, cwd):
                        with open(os.path.join(directory, "app.log")) as f:
                            self.assertEqual(f.read(), "app|the program's own line\n")
                    out = os.path.join(cwd, "out")
                    self.assertIn(error + "write failed: File too large", result.stderr)
                    self.assertIn("kestrovin: peak memory: ", result.stderr)
                    self.assertIn(closing.format(out=out), result.stderr)
                    self.assertEqual(result.stderr.count(FINISHED), 1)
                    self.assertLess(result.stderr.index(error), result.stderr.index(FINISHED))
                    self.assertEqual(REPORT_LINE.findall(result.stderr), [])
                    self.assertNoTraceback(result)
                    if limit == 4096:
                        self.assertFalse(os.path.exists(out))
                    else:
                        self.assertEqual(os.path.getsize(os.path.join(out, "index.html")), limit)


LONG_TMPDIR_PROGRAM = """
    import ctypes, os, sys
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    print("IPC", libc.getenv(b"__KESTROVIN_IPC_DIRECTORY").decode(), flush=True)
    pid = os.fork()
    if pid == 0:
        held = [bytearray(1 << 20) for _ in range(48)]
        sys.exit(0)
    print("child", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
"""


class LongTemporaryDirectory(ReportTestCase):
    """A TMPDIR too long for the channel's socket path: the program runs, and its children
    still reach it."""

    def test_children_reach_the_parent(self):
        tmpdir = os.path.join(self.dir, "t" * 100)
        os.mkdir(tmpdir)
        program = self.write("forking.py", LONG_TMPDIR_PROGRAM)
        out = os.path.join(self.dir, "out")
        result = self.run_program(program, options=["-o", out], env={"TMPDIR": tmpdir})
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertNoTraceback(result)
        self.assertNotIn("panicked", result.stderr)
        self.assertNotIn("=Kestrovin= Error", result.stderr)
        self.assertIn("child 0", result.stdout)
        ipc = result.stdout.split("IPC ", 1)[1].split("\n", 1)[0]
        self.assertLess(len(os.path.join(ipc, "memory.sock")), 108, ipc)
        self.assertFalse(os.path.exists(ipc), "the IPC directory outlived the program")
        values, _ = self.assertReport(out, result)
        # The child's 48 MiB reached the parent's tracker.
        self.assertGreaterEqual(values["peak_memory_kb"], 48 * 1024)
        self.assertEqual(os.listdir(tmpdir), [])


class LibraryReplacedOnDisk(ReportTestCase):
    """The deliverable rebuilt or removed while the program runs: the report is still written by
    the library that is loaded, not by a second copy."""

    def test_report_after_the_file_changed(self):
        library_dir = os.path.join(self.dir, "lib")
        os.mkdir(library_dir)
        for how in ("replace", "delete"):
            with self.subTest(how):
                library = os.path.join(library_dir, support.RELEASE_NAME)
                shutil.copy(support.library_path(), library)
                program = self.write(f"change_{how}.py", f"""
                    import os, shutil
                    library = {library!r}
                    if {how!r} == "replace":
                        shutil.copy(library, library + ".new")
                        os.replace(library + ".new", library)
                    else:
                        os.unlink(library)
                    data = [bytearray(1 << 20) for _ in range(12)]
                """)
                out = os.path.join(self.dir, f"out-{how}")
                result = self.run_program(program, options=["-o", out], env={"KESTROVIN_LIBRARY_DIR": library_dir})
                self.assertEqual(result.status, 0, result.stderr[-3000:])
                values, _ = self.assertReport(out, result)
                self.assertGreaterEqual(values["peak_memory_kb"], 12 * 1024)

    def test_finish_job_says_why_it_cannot_end_the_job(self):
        # A plain interpreter: no profiler library to load the jobs module from.
        path = self.write("finish.py", "from kestrovin import api\napi._finish_job()\nprint('returned')\n")
        result = self.run_plain(path)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stdout, "returned\n")
        self.assertIn("kestrovin: error: can't finish the profiling job, so no report is written", result.stderr)
        self.assertIn("not preloaded", result.stderr)
        self.assertNotIn("Traceback", result.stderr)


if __name__ == "__main__":
    unittest.main()
