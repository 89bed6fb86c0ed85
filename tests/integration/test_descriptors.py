"""The profiler's descriptors never take numbers the program can race for: a program that puts its
own file onto a number it has just found free (dup2) never finds that number busy, and the
descriptor it made there stays its own, while the profiler samples it, connects its forked
children, writes and uploads reports. Its descriptor table changes only at start-up and when a
child connects. Also where a container refuses some system calls."""

import os
import re
import subprocess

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
