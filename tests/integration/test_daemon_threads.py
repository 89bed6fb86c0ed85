"""Daemon threads still running Python code when the main thread returns: as the interpreter
finalises, it ends each of them with pthread_exit from inside the thread's frames, through the
profiler's frame hook (and, for a thread in the profiler's job API, its call helper and lock
scopes). The program then ends as without the profiler: same exit status, output and standard
error, with either deliverable, with and without a report."""

import os

import support

PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "programs", "daemons_at_exit.py")
ALL_SHAPES = ["spin", "poll", "sleep", "recursion", "sort_key", "profiler_api"]
# The program's own last line: every daemon thread ended while the interpreter finalised (the
# program waits for that, so the threads end under their frames on every run).
ENDED = "finalizing=True daemon threads still running=0"


def program_stderr(stderr):
    """Standard error without the profiler's closing lines about the report."""
    return "".join(line for line in stderr.splitlines(keepends=True) if not line.startswith("kestrovin: "))


class DaemonThreadsAtExit(support.LauncherTestCase):

    def test_daemon_threads_running_at_exit_end_as_without_the_profiler(self):
        # (shapes, runs of each configuration): each shape on its own, then all at once, repeated.
        cases = [([shape], 1) for shape in ALL_SHAPES] + [(ALL_SHAPES, 3)]
        # With a report, without one, and with the jobs API, under which the program's own job is
        # still running at exit (the automatic job ends before the interpreter finalises).
        modes = ["report", "no report", "jobs API"]
        for shapes, runs in cases:
            plain = self.run_plain(PROGRAM, *shapes)
            self.assertEqual(plain.status, 0, plain.stderr)
            self.assertEqual(plain.stdout.splitlines()[-1], ENDED, plain.stdout)
            for debug in (False, True):
                for mode in modes:
                    for run in range(runs):
                        with self.subTest(shapes=" ".join(shapes), debug=debug, mode=mode, run=run):
                            out = os.path.join(self.dir, f"report-{len(os.listdir(self.dir))}")
                            options = {"report": ["-o", out], "no report": ["--no-report"],
                                       "jobs API": ["--jobs-api"]}[mode]
                            result = self.run_program(PROGRAM, *shapes,
                                                      options=(["--debug"] if debug else []) + options)
                            # Aborted ("terminate called without an active exception") before the
                            # thread's frames let its end pass.
                            self.assertEqual(result.status, plain.status, result.stderr[-3000:])
                            self.assertEqual(result.stdout, plain.stdout)
                            if mode == "report":
                                self.assertEqual(program_stderr(result.stderr), plain.stderr)
                                self.assertTrue(os.path.isfile(os.path.join(out, "index.html")), result.stderr)
                            else:
                                self.assertEqual(result.stderr, plain.stderr)
