"""Reports uploaded to the report service: a program run through the launcher with the service's
credentials, against the fake service of the client's own tests. The uploaded archive is opened
here independently of the profiler (libsodium through ctypes, the zstd tool, tarfile), with the
decryption key the user is shown."""

import base64
import ctypes
import ctypes.util
import io
import json
import os
import re
import select
import subprocess
import tarfile
import textwrap
import time
import unittest
import urllib.request

import support

FAKE_SERVICE = os.path.join(support.REPO, "tests", "backend", "fake_report_service.py")
JOB_UUID = "6f1c2a4e-8b3d-4f5a-9c7e-0d1b2a3c4d5e"
DOWNLOAD_KEY = "dl-7Q2xV"
ACCESS_KEY = "access-key-for-tests"
SECRET_KEY = "secret-for-tests-9f8e7d"
REPORT_LINE = re.compile(r"^kestrovin: report: (.*)$", re.M)
DECRYPTION_KEY = re.compile(r"decryption key: ([A-Za-z0-9+/]{52})(?![A-Za-z0-9+/])")

CHUNK = 1016  # a sealed 1,000-byte piece and its 16-byte tag


def open_archive(archive, combo_key):
    """{path: bytes} of a report archive, decrypted with the key as the user is shown it."""
    sodium = ctypes.CDLL(ctypes.util.find_library("sodium"))
    if sodium.sodium_init() < 0:
        raise AssertionError("libsodium would not start")
    raw = base64.b64decode(combo_key + "=" * (-len(combo_key) % 4))
    key, prefix = raw[:32], raw[32:39]
    if archive[:4] != b"QRV1":
        raise AssertionError(f"archive starts with {archive[:4]!r}")
    body, plain, counter = archive[4:], bytearray(), 0
    while body:
        last = len(body) <= CHUNK
        chunk, body = body[:CHUNK], body[CHUNK:]
        nonce = prefix + counter.to_bytes(4, "big") + (b"\x01" if last else b"\x00")
        out = ctypes.create_string_buffer(len(chunk))
        out_len = ctypes.c_ulonglong()
        if sodium.crypto_aead_chacha20poly1305_ietf_decrypt(out, ctypes.byref(out_len), None, chunk,
                                                            ctypes.c_ulonglong(len(chunk)), None,
                                                            ctypes.c_ulonglong(0), nonce, key) != 0:
            raise AssertionError(f"chunk {counter} does not decrypt with the key shown")
        plain += out.raw[:out_len.value]
        counter += 1
    tar = subprocess.run(["zstd", "-d", "-c"], input=bytes(plain), capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tar)) as files:
        return {m.name: files.extractfile(m).read() for m in files.getmembers() if m.isfile()}


def local_files(directory):
    found = {}
    for root, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, directory)] = f.read()
    return found


class FakeService:
    def __init__(self, test_case):
        self.proc = subprocess.Popen([support.python(), "-u", FAKE_SERVICE], stdout=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, text=True)
        test_case.addCleanup(self.stop)
        line = self.proc.stdout.readline()  # printed once it listens
        test_case.assertTrue(line.startswith("port "), line)
        self.url = f"http://127.0.0.1:{int(line.split()[1])}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()

    def control(self, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        with urllib.request.urlopen(urllib.request.Request(self.url + path, data=data), timeout=60) as answer:
            text = answer.read()
        return json.loads(text) if text else None


class Upload(support.LauncherTestCase):

    def setUp(self):
        super().setUp()
        self.service = FakeService(self)
        self.archive = os.path.join(self.dir, "uploaded.qrv")
        self.env = {"KESTROVIN_SERVER": self.service.url, "KESTROVIN_ACCESS_KEY": ACCESS_KEY,
                    "KESTROVIN_SECRET_KEY": SECRET_KEY}

    def script(self, upload):
        self.service.control("/_control/script", {
            "create": [{"status": 200, "body": json.dumps({"id": JOB_UUID, "download_key": DOWNLOAD_KEY})}],
            "upload": [upload]})

    def test_uploaded_archive_opens_with_the_key_shown_and_matches_the_local_copy(self):
        self.script({"status": 200, "body": "null", "save_to": self.archive})
        out = os.path.join(self.dir, "out")
        program = self.write("uploaded.py", """
            import json, time
            from kestrovin.api import _load_module
            jobs = _load_module("_kestrovin_jobs")
            held = [bytearray(1 << 20) for _ in range(6)]
            deadline = time.monotonic() + 60
            status = jobs.job_status()
            while status["download_key"] == "N/A" and time.monotonic() < deadline:  # registered yet?
                time.sleep(0.01)
                status = jobs.job_status()
            print("STATUS", json.dumps(status))
        """)
        result = self.run_program(program, options=["-o", out], env=self.env)
        self.assertEqual(result.status, 0, result.stderr[-3000:])

        self.assertIn(f"download key: {DOWNLOAD_KEY}", result.stderr)
        shown = DECRYPTION_KEY.findall(result.stderr)
        self.assertEqual(len(shown), 1, result.stderr)
        status = json.loads(result.stdout.split("STATUS", 1)[1])
        self.assertEqual((status["download_key"], status["decryption_key"]), (DOWNLOAD_KEY, shown[0]))
        self.assertEqual(REPORT_LINE.findall(result.stderr), [os.path.join(out, "index.html")])

        with open(self.archive, "rb") as f:
            uploaded = open_archive(f.read(), shown[0])
        self.assertIn("index.html", uploaded)
        self.assertEqual(uploaded, local_files(out))

        requests = self.service.control("/_control/requests")
        self.assertEqual([(r["kind"], r["path"]) for r in requests],
                         [("create", "/v1/jobs/create"), ("upload", f"/v1/jobs/{JOB_UUID}/report")])
        credentials = "Basic " + base64.b64encode(f"{ACCESS_KEY}:{SECRET_KEY}".encode()).decode()
        self.assertTrue(all(r["authorization"] == credentials for r in requests))
        # Credentials travel only in the requests' authorization.
        for text in (result.stdout, result.stderr):
            self.assertNotIn(SECRET_KEY, text)
            self.assertNotIn(ACCESS_KEY, text)

    def test_a_failing_upload_is_reported_and_nothing_is_written(self):
        self.script({"status": 500, "body": "storage is down"})
        out = os.path.join(self.dir, "out")
        program = self.write("failing.py", "held = [bytearray(1 << 20) for _ in range(3)]\n")
        result = self.run_program(program, options=["-o", out], env=self.env)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertIn("kestrovin: error: Failed to generate or upload Kestrovin report: ", result.stderr)
        self.assertFalse(os.path.exists(out))
        self.assertEqual(REPORT_LINE.findall(result.stderr), [])
        # The closing lines, after the error, say that nothing was written.
        closing = result.stderr[result.stderr.index("kestrovin: error: Failed to generate"):]
        self.assertEqual(closing.count("has finished."), 1)
        self.assertIn("kestrovin: peak memory: ", closing)
        self.assertTrue(closing.endswith(f"kestrovin: the report at {out}/index.html was not written (see the error "
                                         "above).\n"), closing)
        self.assertNotIn("download key", result.stderr)
        self.assertNotIn(SECRET_KEY, result.stderr)

    def test_a_run_killed_while_its_report_is_uploaded_leaves_no_archive_in_the_temporary_directory(self):
        # The service holds the upload: the archive is complete and open while the process is killed.
        self.script({"status": 200, "body": "null", "hold": True})
        tmp = os.path.join(self.dir, "tmp")
        os.mkdir(tmp)
        program = self.write("killed.py", "held = [bytearray(1 << 20) for _ in range(3)]\n")
        command = [support.python(), "-m", "kestrovin", "run", "-o", os.path.join(self.dir, "out"), program]
        process = subprocess.Popen(command, env=support.base_env(TMPDIR=tmp, **self.env), cwd=self.dir,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            self.service.control("/_control/wait?kind=upload&count=1")
            archives = lambda: [name for name in os.listdir(tmp) if name.startswith("kestrovin-report-")]
            self.assertEqual(archives(), [], "named while it is uploaded")
            process.kill()
            process.wait(timeout=60)
        finally:
            process.kill()
            process.stderr.close()
            self.service.control("/_control/release", {})
        self.assertEqual(process.returncode, -9)
        self.assertEqual(archives(), [])


class StandardErrorWhileRegistering(support.LauncherTestCase):
    """The job registers in the background, retrying for up to 15 minutes while the service
    fails. A program that points its descriptor 2 elsewhere and runs on leaves whoever reads its
    standard error with an end of file, as it would without the profiler: no thread of the
    profiler's keeps a copy of it."""

    PROGRAM = """
        import os, sys
        held = [bytearray(1 << 20) for _ in range(3)]
        sys.stdin.readline()  # the registration is retrying now
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 2)
        os.close(null)
        print("redirected", flush=True)
        sys.stdin.readline()  # runs on until the reader has seen the end
    """

    def test_the_reader_of_stderr_sees_its_end_while_the_program_runs_on(self):
        service = FakeService(self)
        service.control("/_control/script", {"create": [{"status": 503, "body": "busy"}],
                                             "upload": [{"status": 200, "body": "null"}]})
        program = self.write("runs_on.py", self.PROGRAM)
        env = support.base_env(KESTROVIN_SERVER=service.url, KESTROVIN_ACCESS_KEY=ACCESS_KEY,
                               KESTROVIN_SECRET_KEY=SECRET_KEY)
        command = [support.python(), "-m", "kestrovin", "run", "-o", os.path.join(self.dir, "out"), program]
        with subprocess.Popen(command, env=env, cwd=self.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) as proc:
            try:
                service.control("/_control/wait?kind=create&count=2")  # a first answer, and a retry
                proc.stdin.write(b"\n")
                proc.stdin.flush()
                self.assertEqual(proc.stdout.readline(), b"redirected\n")
                # The end of the pipe, while the program still runs (the wait is only a bound).
                seen, ended, deadline = b"", False, time.monotonic() + 60
                while not ended and time.monotonic() < deadline:
                    ready, _, _ = select.select([proc.stderr], [], [], max(0, deadline - time.monotonic()))
                    if ready:
                        chunk = os.read(proc.stderr.fileno(), 65536)
                        seen += chunk
                        ended = chunk == b""
                self.assertTrue(ended, "standard error stays open while the program runs on: " + seen.decode())
                self.assertIsNone(proc.poll())
                # Registered now; the program ends, and its report is uploaded.
                service.control("/_control/script", {"create": [{"status": 200, "body": json.dumps(
                    {"id": JOB_UUID, "download_key": DOWNLOAD_KEY})}]})
                proc.stdin.write(b"\n")
                proc.stdin.close()
                self.assertEqual(proc.wait(timeout=support.DEFAULT_TIMEOUT), 0)
            finally:
                if proc.poll() is None:
                    proc.kill()
        uploads = [r for r in service.control("/_control/requests") if r["kind"] == "upload"]
        self.assertEqual(len(uploads), 1)


# What a profiled program, and every child it starts, can see of the credentials once the profiler
# has started. Printed as one JSON line; the upload happens at the job's end.
SEES_CREDENTIALS = """
    import ctypes, json, os, posix, subprocess
    NAMES = ("KESTROVIN_ACCESS_KEY", "KESTROVIN_SECRET_KEY")
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p

    def run(command, **kwargs):
        return subprocess.run(command, capture_output=True, text=True, check=True, **kwargs).stdout

    seen = {
        "os.environ": [name for name in NAMES if name in os.environ],
        "posix.environ": [name for name in NAMES if name.encode() in posix.environ],
        "getenv": [name for name in NAMES if libc.getenv(name.encode()) is not None],
        "env": run(["env"]),
        "shell": run(["sh", "-c", "echo \\"$KESTROVIN_ACCESS_KEY$KESTROVIN_SECRET_KEY\\""]),
        "copied environment": run(["env"], env=os.environ.copy()),
        "python child": run([os.sys.executable, "-c", "import os; print(sorted(os.environ))"]),
        # The environment the process started with, as the kernel shows it: to the program itself,
        # and to any process of the user, a child among them.
        "own /proc environ": open("/proc/self/environ", "rb").read().decode(errors="replace"),
        "parent's /proc environ, read by a child": run(["sh", "-c", "cat /proc/$PPID/environ"]),
        # Whatever started the program: no step of the launcher stays behind holding them.
        "starter's /proc environ": open(f"/proc/{os.getppid()}/environ", "rb").read().decode(errors="replace"),
    }
    print("SEEN", json.dumps(seen), flush=True)
"""

START_ITSELF = """
    from kestrovin.api import _load_module
    setup = _load_module("_kestrovin_setup")
    setup.kestrovin_initialize(setup.InitializationMode.ParentProcessMultipleJobs)
"""

OWN_JOB = """
    import sys
    from kestrovin.api import _load_module
    jobs = _load_module("_kestrovin_jobs")
    jobs.start_job("own-job", sys.argv[1])
    held = [bytearray(1 << 20) for _ in range(3)]
    {sees}
    jobs.finish_job()
"""


class CredentialsAreNotHandedOn(support.LauncherTestCase):
    """Once read, the credentials leave the environment: the program's own os.environ, the C
    environment and so every child started with or without an explicit environment, and the
    environment the process started with, which /proc shows; the upload still works. However the
    profiler is started: by the launcher (as a module or through scripts/kestrovin) for one job, by
    the launcher with the program running its own jobs, or by the program itself with the library
    preloaded."""

    def setUp(self):
        super().setUp()
        self.service = FakeService(self)
        self.env = {"KESTROVIN_SERVER": self.service.url, "KESTROVIN_ACCESS_KEY": ACCESS_KEY,
                    "KESTROVIN_SECRET_KEY": SECRET_KEY, "KESTROVIN_LOG": "debug"}

    def run_case(self, how, out):
        sees = textwrap.dedent(SEES_CREDENTIALS)
        own_job = textwrap.dedent(OWN_JOB).replace("{sees}\n", sees)
        if how == "launcher":
            program = self.write("launched.py", sees)
            return self.run_program(program, options=["-o", out], env=self.env)
        if how == "scripts/kestrovin":
            program = self.write("scripted.py", sees)
            # A build directory of its own (an empty Makefile stands for a configured one) keeps the
            # script's remembered interpreter out of the real one; the library is the tests' own.
            build = os.path.join(self.dir, "build")
            os.makedirs(build, exist_ok=True)
            open(os.path.join(build, "Makefile"), "w").close()
            env = support.base_env(KESTROVIN_BUILD_DIR=build, **self.env)
            return support._run([os.path.join(support.REPO, "scripts", "kestrovin"), "run", "-o", out, program],
                                env, self.dir, support.DEFAULT_TIMEOUT, None)
        if how == "launcher, own jobs":
            program = self.write("own_jobs.py", own_job)
            return self.run_program(program, out, options=["--jobs-api"], env=self.env)
        if how == "launcher, set again before start-up":
            # A sitecustomize that sets them again moves the C environment's entries elsewhere,
            # while the block the process started with still holds them.
            site = os.path.join(self.dir, "site")
            support.write_file(site, "sitecustomize.py", """
                import os
                for name in ("KESTROVIN_ACCESS_KEY", "KESTROVIN_SECRET_KEY"):
                    if name in os.environ:
                        os.environ[name] = os.environ[name]
            """)
            program = self.write("set_again.py", sees)
            return self.run_program(program, options=["-o", out],
                                    env={"PYTHONPATH": site + os.pathsep + support.PACKAGE_PATH, **self.env})
        program = self.write("starts_itself.py", textwrap.dedent(START_ITSELF) + own_job)
        (library,), descriptors = support.preload(self, support.library_path())
        env = support.base_env(LD_PRELOAD=library, **self.env)
        completed = subprocess.run([support.python(), program, out], env=env, cwd=self.dir, capture_output=True,
                                   text=True, timeout=support.DEFAULT_TIMEOUT, stdin=subprocess.DEVNULL,
                                   pass_fds=descriptors)
        return support.Result(completed.returncode, completed.stdout, completed.stderr)

    def test_no_child_sees_them_and_the_report_is_uploaded(self):
        for how in ("launcher", "scripts/kestrovin", "launcher, own jobs", "launcher, set again before start-up",
                    "program starts the profiler"):
            with self.subTest(how=how):
                self.service.control("/_control/script", {
                    "create": [{"status": 200, "body": json.dumps({"id": JOB_UUID, "download_key": DOWNLOAD_KEY})}],
                    "upload": [{"status": 200, "body": "null"}]})
                out = os.path.join(self.dir, how.replace(" ", "_").replace(",", "").replace("/", "_"))
                result = self.run_case(how, out)
                self.assertEqual(result.status, 0, result.stderr[-3000:])
                seen = json.loads(result.stdout.split("SEEN", 1)[1])
                self.assertEqual(seen["os.environ"], [])
                self.assertEqual(seen["posix.environ"], [])
                self.assertEqual(seen["getenv"], [])
                self.assertEqual(seen["shell"], "\n")
                for child in ("env", "copied environment", "python child"):
                    self.assertNotIn("KESTROVIN_ACCESS_KEY", seen[child], child)
                    self.assertNotIn("KESTROVIN_SECRET_KEY", seen[child], child)
                for view in ("own /proc environ", "parent's /proc environ, read by a child", "starter's /proc environ"):
                    # Not assertNotIn: a failure would print the whole environment.
                    self.assertFalse(SECRET_KEY in seen[view], view)
                    self.assertFalse(ACCESS_KEY in seen[view], view)
                for view in ("own /proc environ", "parent's /proc environ, read by a child"):
                    # The rest of it reads as before, the entries beside theirs too.
                    for entry in ("KESTROVIN_SERVER=" + self.service.url, "KESTROVIN_LOG=debug"):
                        self.assertTrue("\0" + entry + "\0" in "\0" + seen[view], (view, entry))
                # What start-up adds is handed on as before.
                for child in ("env", "python child"):
                    self.assertIn("__KESTROVIN_IPC_DIRECTORY", seen[child], child)
                # Uploaded with them all the same, and never shown, not even in the debug log.
                self.assertIn(f"download key: {DOWNLOAD_KEY}", result.stderr)
                self.assertEqual(REPORT_LINE.findall(result.stderr), [os.path.join(out, "index.html")])
                for text in (result.stdout, result.stderr):
                    self.assertNotIn(SECRET_KEY, text)
                    self.assertNotIn(ACCESS_KEY, text)


if __name__ == "__main__":
    unittest.main()
