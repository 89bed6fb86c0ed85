"""Shared helpers for the integration tests: run real Python 3.12 programs through the launcher.

ctest sets KESTROVIN_TEST_PYTHON (the interpreter), KESTROVIN_LIBRARY_DIR (the directory
holding both deliverables) and PYTHONPATH (the companion package). Run by hand, the same
defaults as the build are used: scripts/find-python and <repo>/build/lib.
"""

import collections
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE_PATH = os.path.join(REPO, "python")
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX") or ".cpython-312-x86_64-linux-gnu.so"
RELEASE_NAME = "_kestrovin" + EXT_SUFFIX
DEBUG_NAME = "_kestrovin_debug" + EXT_SUFFIX
DEFAULT_TIMEOUT = 180

# Variables a developer's shell may carry that would change what the profiler does.
_KEPT = {"KESTROVIN_LIBRARY_DIR", "KESTROVIN_TEST_PYTHON", "KESTROVIN_BUILD_DIR", "KESTROVIN_PYTHON"}

Result = collections.namedtuple("Result", "status stdout stderr")


def python():
    """The CPython 3.12 interpreter the tests run programs with."""
    configured = os.environ.get("KESTROVIN_TEST_PYTHON")
    if configured:
        return configured
    if sys.version_info[:2] == (3, 12):
        return sys.executable
    return subprocess.run([os.path.join(REPO, "scripts", "find-python")], check=True,
                          capture_output=True, text=True).stdout.strip()


def library_dir():
    return os.environ.get("KESTROVIN_LIBRARY_DIR") or os.path.join(REPO, "build", "lib")


def library_path(debug=False):
    return os.path.join(library_dir(), DEBUG_NAME if debug else RELEASE_NAME)


def base_env(**overrides):
    """A clean environment for a program under test; an override of None removes the variable."""
    env = {k: v for k, v in os.environ.items()
           if not ((k.startswith("KESTROVIN_") or k.startswith("__KESTROVIN_")) and k not in _KEPT)}
    env.pop("LD_PRELOAD", None)
    env["KESTROVIN_LIBRARY_DIR"] = library_dir()
    env["PYTHONPATH"] = PACKAGE_PATH + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    for key, value in overrides.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def _run(command, env, cwd, timeout, stdin, pass_fds=()):
    completed = subprocess.run(command, env=env, cwd=cwd, timeout=timeout, capture_output=True, text=True,
                               stdin=subprocess.DEVNULL if stdin is None else None, input=stdin, pass_fds=pass_fds)
    return Result(completed.returncode, completed.stdout, completed.stderr)


def launch(launcher_args, env=None, cwd=None, timeout=DEFAULT_TIMEOUT, stdin=None, python_flags=(), pass_fds=()):
    """Runs `python3.12 [python_flags] -m kestrovin <launcher_args>`; env holds overrides (None removes)."""
    command = [python(), *python_flags, "-m", "kestrovin", *launcher_args]
    return _run(command, base_env(**(env or {})), cwd, timeout, stdin, pass_fds)


def run_program(program, *args, options=(), module=False, env=None, cwd=None, timeout=DEFAULT_TIMEOUT,
                stdin=None, python_flags=(), pass_fds=()):
    """Runs a script (or with module=True, `-m program`) through the launcher.

    Returns Result(status, stdout, stderr).
    """
    target = ["-m", program] if module else [program]
    return launch(["run", *options, *target, *args], env=env, cwd=cwd, timeout=timeout, stdin=stdin,
                  python_flags=python_flags, pass_fds=pass_fds)


# Program source for a client of the parent's channel socket: whether the parent closed the
# connection. The parent may ask any connection for samples before it reads what the client sent:
# those requests are read past, up to the end of the connection.
# For a program's text: the numbers open in its descriptor table, found without opening one.
OPEN_NUMBERS = """
import fcntl

def listing():
    open_numbers = []
    for fd in range(1024):
        try:
            fcntl.fcntl(fd, fcntl.F_GETFD)
        except OSError:
            continue
        open_numbers.append(fd)
    return open_numbers
"""

CLOSED_BY_PARENT = """
import socket, time

def closed_by_parent(s):
    deadline = time.monotonic() + 120
    try:
        while time.monotonic() < deadline:
            s.settimeout(max(deadline - time.monotonic(), 0.001))
            if s.recv(65536) == b"":
                return True
    except ConnectionResetError:  # closed with bytes of ours still unread
        return True
    except socket.timeout:
        pass
    return False
"""

Preload = collections.namedtuple("Preload", "names descriptors")


def preload(test_case, *libraries):
    """Names of `libraries` for LD_PRELOAD, given as the launcher gives its library: each by its
    path, or, where the loader would split that path (at a space or colon: a checkout whose path
    has one), as /proc/self/fd/N of an inheritable descriptor of it, above the standard streams,
    closed when the test ends. Returns Preload(names, descriptors); a process started with such a
    name must inherit its descriptor (subprocess's pass_fds=descriptors, and so on down to the
    processes that should load it), as the launcher's re-executed interpreter does."""
    names, descriptors = [], []
    for library in libraries:
        if " " not in library and ":" not in library:
            names.append(library)
            continue
        low = []
        descriptor = os.open(library, os.O_RDONLY)
        while descriptor <= 2:  # a closed standard stream would lend its number
            low.append(descriptor)
            descriptor = os.dup(descriptor)
        for number in low:
            os.close(number)
        os.set_inheritable(descriptor, True)
        test_case.addCleanup(os.close, descriptor)
        names.append(f"/proc/self/fd/{descriptor}")
        descriptors.append(descriptor)
    return Preload(names, tuple(descriptors))


def run_plain(program, *args, module=False, env=None, cwd=None, timeout=DEFAULT_TIMEOUT, python_flags=()):
    """Runs the same program with the bare interpreter, for comparison."""
    target = ["-m", program] if module else [program]
    environment = base_env(**(env or {}))
    return _run([python(), *python_flags, *target, *args], environment, cwd, timeout, None)


def report_json(directory):
    """The report's report.json."""
    with open(os.path.join(directory, "report.json"), encoding="utf-8") as f:
        return json.load(f)


def read(directory, name):
    """A text file of the report."""
    with open(os.path.join(directory, name), encoding="utf-8") as f:
        return f.read()


def make_temp_dir(test_case):
    """A new temporary directory removed when the test ends."""
    path = tempfile.mkdtemp(prefix="kestrovin-test-")
    test_case.addCleanup(shutil.rmtree, path, ignore_errors=True)
    return path


def write_file(directory, name, source):
    """Writes dedented source to directory/name (creating subdirectories) and returns its path."""
    path = os.path.join(directory, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(textwrap.dedent(source).lstrip("\n"))
    return path


def mount_tmpfs(test_case, options="size=128k"):
    """A new tmpfs mounted with `options` (a small one fills up, "ro" refuses every write),
    unmounted when the test ends. Mounting needs root (as in CI); elsewhere the test is skipped,
    which a read-only directory can't stand in for, since root writes into those anyway."""
    path = make_temp_dir(test_case)
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path],
                                 capture_output=True, text=True, timeout=30)
    except OSError as error:
        test_case.skipTest(f"can't mount a tmpfs: {error}")
    if mounted.returncode != 0:
        test_case.skipTest(f"can't mount a tmpfs (needs root): {mounted.stderr.strip()}")
    test_case.addCleanup(subprocess.run, ["umount", path], capture_output=True, timeout=30)
    return path


def fixture_library(test_case, name):
    """The path of a small shared library of tests/fixtures (libNAME_fixture.so); a missing one
    fails the test with a clear reason."""
    path = os.path.join(os.environ.get("KESTROVIN_BUILD_DIR") or os.path.join(REPO, "build"), "tests", "fixtures",
                        f"lib{name}_fixture.so")
    if not os.path.isfile(path):
        test_case.fail(f"fixture {path} is missing; build first (scripts/build)")
    return path


def require_library(test_case, debug=False):
    """A missing deliverable fails the test with a clear reason (never a silent skip)."""
    path = library_path(debug)
    if not os.path.isfile(path):
        test_case.fail(f"deliverable {path} is missing; build first (scripts/build)")


class LauncherTestCase(unittest.TestCase):
    """Base class: a temporary working directory per test and the deliverables present."""

    def setUp(self):
        require_library(self)
        self.dir = make_temp_dir(self)

    def write(self, name, source):
        return write_file(self.dir, name, source)

    def run_program(self, program, *args, cwd=None, **kwargs):
        return run_program(program, *args, cwd=cwd or self.dir, **kwargs)

    def run_plain(self, program, *args, cwd=None, **kwargs):
        return run_plain(program, *args, cwd=cwd or self.dir, **kwargs)

    def assertNoTraceback(self, result):
        self.assertNotIn("Traceback", result.stderr)
