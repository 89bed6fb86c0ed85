"""The jobs API from Python: programs run with --jobs-api start and finish their own jobs through
the `_kestrovin_jobs` module."""

import json
import os
import re
import textwrap
import unittest

import support

REPORT_LINE = re.compile(r"^kestrovin: report: (.*)$", re.M)
ALREADY_RUNNING = "Can't start a job if a job is already running"
IN_CHILD = "Can't a start a job in a child process"

PRELUDE = """
import json, os, sys
from kestrovin.api import _load_module
jobs = _load_module("_kestrovin_jobs")
MiB = 1 << 20
def out(label, value):
    print(label + "\t" + json.dumps(value), flush=True)
def raises(call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except BaseException as e:
        return [type(e).__name__, str(e)]
    return None
"""


def outputs(stdout):
    """The program's `out(label, value)` lines as {label: value}."""
    found = {}
    for line in stdout.splitlines():
        label, tab, value = line.partition("\t")
        if tab:
            found[label] = json.loads(value)
    return found


def report_id(directory):
    with open(os.path.join(directory, "report.json"), encoding="utf-8") as f:
        return json.load(f)


class JobsApi(support.LauncherTestCase):

    def run_jobs(self, source, options=("--jobs-api",), env=None, timeout=support.DEFAULT_TIMEOUT):
        program = self.write("jobs_program.py", PRELUDE + textwrap.dedent(source))
        result = self.run_program(program, options=list(options), env=env, timeout=timeout)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertNotIn("panicked", result.stderr)
        return outputs(result.stdout), result

    def test_two_jobs_one_after_the_other_give_two_reports(self):
        first, second = os.path.join(self.dir, "first"), os.path.join(self.dir, "second")
        seen, result = self.run_jobs(f"""
            import pathlib
            jobs.start_job("first", {first!r})
            held = [bytearray(MiB) for _ in range(30)]
            del held
            jobs.finish_job()
            jobs.start_job(job_id="second", output_path=pathlib.Path({second!r}))
            jobs.set_job_id("renamed")
            out("status", jobs.job_status())
            held = [bytearray(MiB) for _ in range(10)]
            jobs.finish_job()
            out("after", jobs.job_status())
        """)
        self.assertEqual(REPORT_LINE.findall(result.stderr),
                         [os.path.join(first, "index.html"), os.path.join(second, "index.html")])
        one, two = report_id(first), report_id(second)
        self.assertEqual((one["id"], two["id"]), ("first", "renamed"))
        self.assertEqual(seen["status"]["id"], "renamed")
        self.assertEqual(seen["after"], {"in_job": False})
        # Each job counts from its own start: the second never saw the first's 30 MiB.
        self.assertGreaterEqual(one["peak_memory_kb"], 30 * 1024)
        self.assertLess(two["peak_memory_kb"], 20 * 1024)
        self.assertGreaterEqual(two["peak_memory_kb"], 10 * 1024)
        for directory in (first, second):
            self.assertTrue(os.path.isfile(os.path.join(directory, "index.html")))

    def test_refusals_status_and_arguments(self):
        out_dir = os.path.join(self.dir, "out")
        seen, result = self.run_jobs(f"""
            out("idle status", jobs.job_status())
            out("idle finish", jobs.finish_job())
            out("idle set_job_id", jobs.set_job_id("nobody"))
            out("parent", jobs.is_parent_process())
            jobs.start_job("a", {out_dir!r})
            held = [bytearray(MiB) for _ in range(20)]
            status = jobs.job_status()
            out("status", status)
            out("status keys", list(status))
            out("second start", raises(jobs.start_job, "b"))
            out("bad id", raises(jobs.set_job_id, 3))
            out("no id", raises(jobs.start_job))
            out("bad path", raises(jobs.start_job, "c", output_path=3))
            out("unknown keyword", raises(jobs.start_job, "c", directory="x"))
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                child = {{"start": raises(jobs.start_job, "in child"), "status": jobs.job_status(),
                         "parent": jobs.is_parent_process()}}
                os.write(w, json.dumps(child).encode())
                os._exit(0)
            os.close(w)
            with os.fdopen(r) as pipe:
                out("child", json.loads(pipe.read()))
            os.waitpid(pid, 0)
            out("still", jobs.job_status()["id"])
            jobs.finish_job()
        """)
        self.assertEqual(seen["idle status"], {"in_job": False})
        self.assertIsNone(seen["idle finish"])
        self.assertIsNone(seen["idle set_job_id"])
        self.assertTrue(seen["parent"])
        status = seen["status"]
        self.assertEqual(seen["status keys"], ["in_job", "id", "peak_memory_kb", "download_key", "decryption_key"])
        self.assertEqual((status["in_job"], status["id"], status["download_key"], status["decryption_key"]),
                         (True, "a", "N/A", "N/A"))
        self.assertGreaterEqual(status["peak_memory_kb"], 20 * 1024)
        self.assertEqual(seen["second start"], ["RuntimeError", ALREADY_RUNNING])
        self.assertEqual(seen["bad id"], ["TypeError", "argument 'job_id': 'int' object cannot be converted to 'str'"])
        self.assertEqual(seen["no id"], ["TypeError", "start_job() missing 1 required positional argument: 'job_id'"])
        self.assertEqual(seen["bad path"][0], "TypeError")
        self.assertIn("output_path", seen["bad path"][1])
        self.assertEqual(seen["unknown keyword"],
                         ["TypeError", "start_job() got an unexpected keyword argument 'directory'"])
        self.assertEqual(seen["child"], {"start": ["RuntimeError", IN_CHILD], "status": {"in_job": False},
                                         "parent": False})
        # The running job was never replaced.
        self.assertEqual(seen["still"], "a")
        self.assertEqual(report_id(out_dir)["id"], "a")
        self.assertEqual(len(REPORT_LINE.findall(result.stderr)), 1)

    def test_automatic_job_without_an_id(self):
        out_dir = os.path.join(self.dir, "out")
        seen, result = self.run_jobs("""
            out("status", jobs.job_status())
            out("second start", raises(jobs.start_job, "b"))
        """, options=["-o", out_dir])
        self.assertEqual(seen["status"]["id"], "Not set")
        self.assertEqual(seen["second start"], ["RuntimeError", ALREADY_RUNNING])
        self.assertEqual(report_id(out_dir)["id"], "unknown")
        # The companion package got no id: the message names none.
        self.assertRegex(result.stderr, r"kestrovin: job started .* has finished\.")

    def test_jobs_that_write_nothing(self):
        out_dir = os.path.join(self.dir, "out")
        cases = [
            ("reports switched off", "", {"KESTROVIN_NO_REPORT": "1"}, "finished"),
            ("profiling aborted", "jobs.abort_profiling()", {}, "refused"),
        ]
        for name, before_finish, env, expected in cases:
            with self.subTest(name):
                seen, result = self.run_jobs(f"""
                    jobs.start_job("quiet", {out_dir!r})
                    held = [bytearray(MiB) for _ in range(5)]
                    {before_finish}
                    out("finish", jobs.finish_job())
                    out("after", "refused" if raises(jobs.start_job, "again") == ["RuntimeError", {ALREADY_RUNNING!r}]
                                 else "finished")
                """, env=env)
                self.assertIsNone(seen["finish"])
                # After an abort the job stays stored, unfinished; otherwise it is gone.
                self.assertEqual(seen["after"], expected)
                self.assertFalse(os.path.exists(out_dir))
                self.assertNotIn("has finished", result.stderr)
                self.assertNotIn("Kestrovin report", result.stderr)

    def test_status_and_id_changes_from_two_threads(self):
        # job_status keeps the job locked while it waits for the tracker's answer with the
        # interpreter lock released; a thread changing the id meanwhile must not lock both out.
        seen, _ = self.run_jobs("""
            import threading
            jobs.start_job("busy", None)
            done = threading.Event()
            renames = 0
            def rename():
                global renames
                while not done.is_set():
                    renames += 1
                    jobs.set_job_id(f"name-{renames}")
            thread = threading.Thread(target=rename)
            thread.start()
            statuses = [jobs.job_status()["in_job"] for _ in range(300)]
            done.set()
            thread.join()
            out("statuses", all(statuses))
            out("id", [jobs.job_status()["id"], f"name-{renames}"])
            jobs.finish_job()
        """, timeout=120)
        self.assertTrue(seen["statuses"])
        self.assertEqual(seen["id"][0], seen["id"][1])

    def test_module_functions_as_documented(self):
        seen, _ = self.run_jobs("""
            import inspect
            out("module", jobs.__doc__)
            out("functions", {name: [getattr(jobs, name).__text_signature__, getattr(jobs, name).__doc__,
                                     str(inspect.signature(getattr(jobs, name)))]
                              for name in ("set_job_id", "start_job", "finish_job", "job_status",
                                           "abort_profiling", "is_parent_process")})
        """)
        self.assertEqual(seen["module"], "Define a new Python module.")
        self.assertEqual(seen["functions"], {
            "set_job_id": ["(job_id)", "Set the job ID for the current job. Called from kestrovin/api.", "(job_id)"],
            "start_job": ["(job_id, output_path=None)", "Start a new job, the Python API.",
                          "(job_id, output_path=None)"],
            "finish_job": ["()", "Finish the current job.", "()"],
            "job_status": ["($module)", "Get the job status.", "()"],
            "abort_profiling": ["()", "Completely shut down profiling.", "()"],
            "is_parent_process": ["()", "Are we parent process?", "()"],
        })

    def test_a_frame_hook_replaced_during_a_job_is_told_once(self):
        # Nothing is allocated after the replacement: the sampler's tick notices it.
        seen, result = self.run_jobs("""
            import select, _testinternalcapi
            jobs.start_job("hooked", None)
            r, w = os.pipe()
            saved = os.dup(2)
            os.dup2(w, 2)
            _testinternalcapi.set_eval_frame_default()
            ready, _, _ = select.select([r], [], [], 60)
            os.dup2(saved, 2)
            out("told", os.read(r, 4096).decode() if ready else "")
            jobs.finish_job()
        """)
        self.assertIn("Kestrovin: other code replaced the Python frame-evaluation hook", seen["told"])
        self.assertNotIn("frame-evaluation hook", result.stderr)  # once, not again at the finish


if __name__ == "__main__":
    unittest.main()
