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
import subprocess
import tarfile
import unittest
import urllib.request

import support

FAKE_SERVICE = os.path.join(support.REPO, "tests", "backend", "fake_report_service.py")
JOB_UUID = "6f1c2a4e-8b3d-4f5a-9c7e-0d1b2a3c4d5e"
DOWNLOAD_KEY = "dl-7Q2xV"
ACCESS_KEY = "access-key-for-tests"
SECRET_KEY = "secret-for-tests-9f8e7d"
REPORT_LINE = re.compile(r"^kestrovin: report: (.*)$", re.M)
DECRYPTION_KEY = re.compile(r"decryption key: ([A-Za-z0-9+/]{52})\b")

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
        self.assertNotIn("has finished", result.stderr)
        self.assertNotIn(SECRET_KEY, result.stderr)


if __name__ == "__main__":
    unittest.main()
