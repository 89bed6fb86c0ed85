"""Start-up in a real interpreter with the library preloaded: the setup module's Python face,
the environment it leaves for programs started afterwards, and configuration errors."""

import json
import os
import random
import shutil
import socket
import string
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

import support

PYTHON = os.environ.get("KESTROVIN_TEST_PYTHON", sys.executable)
LIBRARY_DIR = os.environ["KESTROVIN_LIBRARY_DIR"]
BUILD_DIR = os.environ.get("KESTROVIN_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
SUFFIX = ".cpython-312-x86_64-linux-gnu.so"

PRELUDE = textwrap.dedent(
    """
    import importlib.machinery, importlib.util, os, sys
    path = sys.argv[1]
    loader = importlib.machinery.ExtensionFileLoader("_kestrovin_setup", path)
    spec = importlib.util.spec_from_file_location("_kestrovin_setup", path, loader=loader)
    setup = importlib.util.module_from_spec(spec)
    loader.exec_module(setup)
    Mode = setup.InitializationMode
    """
)


# A program's LD_PRELOAD and which test libraries and deliverables are mapped into it.
PRELOAD_PROBE = textwrap.dedent(
    """
    import json, os
    names = set()
    for line in open("/proc/self/maps"):
        fields = line.split(None, 5)
        if len(fields) == 6 and ("_fixture" in fields[5] or "_kestrovin" in fields[5]):
            names.add(os.path.basename(fields[5].strip()))
    print(json.dumps([os.environ.get("LD_PRELOAD"), sorted(names)]))
    """
)


def run(test, body, env_extra=None, debug=False, unset=(), args=(), pass_fds=()):
    library = os.path.join(LIBRARY_DIR, ("_kestrovin_debug" if debug else "_kestrovin") + SUFFIX)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KESTROVIN_", "__KESTROVIN_"))}
    for name in unset:
        env.pop(name, None)
    (env["LD_PRELOAD"],), descriptors = support.preload(test, library)
    env.update(env_extra or {})
    return subprocess.run(
        [PYTHON, "-c", PRELUDE + textwrap.dedent(body), library, *args],
        env=env, capture_output=True, text=True, timeout=120, pass_fds=(*descriptors, *pass_fds),
    )


class SetupModule(unittest.TestCase):
    def test_initialization_mode_and_argument_check(self):
        r = run(
            self,
            """
            print(repr(Mode.ChildProcessPostFork), int(Mode.ParentProcessMultipleJobs))
            print(Mode.ParentProcessSingleJob == 0, Mode.ParentProcessSingleJob != 0,
                  Mode.ParentProcessSingleJob == Mode.ParentProcessSingleJob,
                  Mode.ParentProcessSingleJob != Mode.ParentProcessMultipleJobs)
            print(Mode.__doc__)
            try:
                setup.kestrovin_initialize(0)
            except TypeError as e:
                print("TypeError")
            # Nothing happened: no environment was written.
            print(os.environ.get("KESTROVIN_MODE"), "KESTROVIN_MODE" in os.popen("env").read())
            """
        )
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(
            r.stdout.splitlines(),
            [
                "InitializationMode.ChildProcessPostFork 1",
                "False True True True",
                "How we're initializing Kestrovin.",
                "TypeError",
                "None False",
            ],
        )

    def test_parent_environment_for_programs_started_later(self):
        r = run(
            self,
            """
            setup.kestrovin_initialize(Mode.ParentProcessMultipleJobs)
            import subprocess
            env = dict(l.split("=", 1) for l in subprocess.run(["env"], capture_output=True, text=True).stdout.splitlines() if "=" in l)
            print(env.get("KESTROVIN_MODE"), "LD_PRELOAD" in env, "DYLD_INSERT_LIBRARIES" in env)
            ipc = env["__KESTROVIN_IPC_DIRECTORY"]
            print(ipc)
            import stat
            print(oct(stat.S_IMODE(os.stat(ipc).st_mode)), stat.S_ISSOCK(os.stat(os.path.join(ipc, "memory.sock")).st_mode))
            # The interpreter's own mapping is a copy made at start and does not show the change.
            print("KESTROVIN_MODE" in os.environ, "__KESTROVIN_IPC_DIRECTORY" in os.environ)
            """,
            env_extra={"DYLD_INSERT_LIBRARIES": "x"},
        )
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "process False False")
        ipc = lines[1]
        self.assertTrue(ipc.startswith(tempfile.gettempdir()), ipc)
        # While the process runs: a private directory with the socket its children connect to.
        self.assertEqual(lines[2], "0o700 True")
        self.assertEqual(lines[3], "False False")
        # The process removed both when it ended.
        self.assertFalse(os.path.exists(ipc))

    def test_programs_started_later_keep_every_preload_but_the_librarys(self):
        # A process started with the library among the user's preloads, without the launcher:
        # start-up takes out the entries that name the library (by any name of its file) and
        # leaves the rest as written.
        fixtures = [os.path.join(BUILD_DIR, "tests", "fixtures", f"lib{name}_fixture.so")
                    for name in ("nativethreads", "openblas")]
        for fixture in fixtures:
            self.assertTrue(os.path.isfile(fixture), f"fixture {fixture} is missing; build first (scripts/build)")
        both = sorted(os.path.basename(path) for path in fixtures)
        (library, first, second), descriptors = support.preload(
            self, os.path.join(LIBRARY_DIR, "_kestrovin" + SUFFIX), *fixtures)
        relative = os.path.relpath(library)
        cases = [
            (f"{first} {library}:{second}", f"{first} {second}", both),
            (f"{library}:{first}:{relative} {second}", f"{first}:{second}", both),
            (f"{first}:{library}", first, both[:1]),
            (f" {library}: {first} {library} ", f" {first} ", both[:1]),
            (f"{library} {relative}", None, []),
        ]
        for preload, expected, mapped in cases:
            with self.subTest(preload):
                r = run(
                    self,
                    """
                    setup.kestrovin_initialize(Mode.ParentProcessMultipleJobs)
                    import subprocess
                    print(subprocess.run([sys.executable, "-c", sys.argv[2]], capture_output=True, text=True,
                                         pass_fds=[int(n) for n in sys.argv[3:]]).stdout)  # the preloads'
                    """,
                    env_extra={"LD_PRELOAD": preload},
                    args=[PRELOAD_PROBE, *map(str, descriptors)],
                    pass_fds=descriptors,
                )
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(json.loads(r.stdout), [expected, mapped])

    def test_child_keeps_the_inherited_ipc_directory_and_skips_parent_checks(self):
        with tempfile.TemporaryDirectory() as ipc:
            r = run(
                self,
                """
                setup.kestrovin_initialize(Mode.ParentProcessSingleJob)
                print(os.popen("env").read().count("__KESTROVIN_IPC_DIRECTORY=" + os.environ["__KESTROVIN_IPC_DIRECTORY"]))
                """,
                env_extra={"__KESTROVIN_IPC_DIRECTORY": ipc, "KESTROVIN_OUTPUT_PATH": "/proc/not/writable"},
            )
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.strip(), "1")


def ipc_name():
    """A name as the profiler's IPC directories have: the prefix and six random letters or digits."""
    return "kestrovin-ipc-" + "".join(random.choices(string.ascii_letters + string.digits, k=6))


def make_ipc_directory(parent, listening=False):
    """A directory as a profiled run makes it, with its socket: one that listens, or one whose run
    has ended (the socket file is there, nobody listens). Returns the directory and the socket
    object (None when closed)."""
    while True:
        path = os.path.join(parent, ipc_name())
        try:
            os.mkdir(path, 0o700)
            break
        except FileExistsError:
            pass
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(os.path.join(path, "memory.sock"))
    if listening:
        sock.listen()
        return path, sock
    sock.close()
    return path, None


def age(path, seconds=60):
    then = time.time() - seconds
    os.utime(path, (then, then), follow_symlinks=False)


def entries(directory):
    """{name: names inside it (None for what is not a directory, or a link)}."""
    found = {}
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        found[name] = sorted(os.listdir(path)) if os.path.isdir(path) and not os.path.islink(path) else None
    return found


class IpcDirectoriesLeftBehind(unittest.TestCase):
    """A run ended by os._exit or a signal leaves its IPC directory with the socket in it. A later
    run of the same user removes those that nobody listens on and that are at least 10 s old, and
    nothing else: not a newer one, not one whose socket answers, not another user's, and never
    what a link named like one leads to."""

    def test_a_later_run_removes_only_its_users_stale_directories(self):
        root = os.geteuid() == 0
        with tempfile.TemporaryDirectory() as tmpdir, tempfile.TemporaryDirectory() as elsewhere:
            # Real leftovers: runs that ended without their exit handlers.
            leftovers = {}
            for how, body in (("os._exit", "os._exit(0)"),
                              ("SIGTERM", "import signal; os.kill(os.getpid(), signal.SIGTERM)")):
                before = set(os.listdir(tmpdir))
                r = run(self, "setup.kestrovin_initialize(Mode.ParentProcessMultipleJobs)\n" + body + "\n",
                        env_extra={"TMPDIR": tmpdir})
                left = set(os.listdir(tmpdir)) - before
                self.assertEqual(len(left), 1, (how, r.returncode, r.stderr))
                leftovers[how] = left.pop()
                self.assertEqual(os.listdir(os.path.join(tmpdir, leftovers[how])), ["memory.sock"])
                age(os.path.join(tmpdir, leftovers[how]))

            listening = []
            kept = {}
            fresh, _ = make_ipc_directory(tmpdir)
            kept["newer than 10 s"] = os.path.basename(fresh)
            answering, sock = make_ipc_directory(tmpdir, listening=True)
            listening.append(sock)
            age(answering)
            kept["socket answers"] = os.path.basename(answering)
            holding, _ = make_ipc_directory(tmpdir)
            open(os.path.join(holding, "notes.txt"), "w").close()
            age(holding)
            kept["holds something else"] = os.path.basename(holding)
            # A link named like one, to a stale directory elsewhere: neither is touched.
            target, _ = make_ipc_directory(elsewhere)
            age(target)
            link = os.path.join(tmpdir, ipc_name())
            os.symlink(target, link)
            kept["link"] = os.path.basename(link)
            if root:
                # Root removes anything it is let to: another user's directory must be left alone.
                foreign, _ = make_ipc_directory(tmpdir)
                os.chown(os.path.join(foreign, "memory.sock"), 4242, 4242)
                os.chown(foreign, 4242, 4242)
                age(foreign)
                kept["another user's"] = os.path.basename(foreign)
            try:
                r = run(self, "setup.kestrovin_initialize(Mode.ParentProcessMultipleJobs)\n", env_extra={"TMPDIR": tmpdir})
            finally:
                for sock in listening:
                    sock.close()
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr, "")
            left = entries(tmpdir)
            for how, name in leftovers.items():
                self.assertNotIn(name, left, how)
            for why, name in kept.items():
                self.assertIn(name, left, why)
            self.assertEqual(left[kept["link"]], None)
            self.assertEqual(sorted(os.listdir(target)), ["memory.sock"])
            self.assertEqual(set(left), set(kept.values()))
            self.assertEqual(left[kept["socket answers"]], ["memory.sock"])
            self.assertEqual(left[kept["holds something else"]], ["memory.sock", "notes.txt"])
            if root:
                self.assertEqual(left[kept["another user's"]], ["memory.sock"])

    def test_a_run_that_ends_through_the_interpreter_takes_its_directory_along(self):
        # A KeyboardInterrupt (Ctrl-C) ends the process by SIGINT once the interpreter has
        # finished, which runs none of the C library's exit functions.
        cases = (("returns", "", 0),
                 ("sys.exit", "import sys; sys.exit(3)", 3),
                 ("uncaught exception", "raise ValueError('x')", 1),
                 ("KeyboardInterrupt", "raise KeyboardInterrupt", -2))
        for how, body, status in cases:
            with self.subTest(how), tempfile.TemporaryDirectory() as tmpdir:
                r = run(self, "setup.kestrovin_initialize(Mode.ParentProcessMultipleJobs)\n" + body + "\n",
                        env_extra={"TMPDIR": tmpdir})
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(os.listdir(tmpdir), [])

    def test_with_a_long_tmpdir_the_stale_directories_in_tmp_go(self):
        # The socket's path would not fit behind such a TMPDIR: runs put their IPC directories in
        # /tmp, and a later run looks for leftovers there.
        with tempfile.TemporaryDirectory() as base:
            tmpdir = os.path.join(base, "d" * 120)
            os.mkdir(tmpdir)
            stale, _ = make_ipc_directory("/tmp")
            try:
                age(stale)
                r = run(self, "setup.kestrovin_initialize(Mode.ParentProcessMultipleJobs)\n", env_extra={"TMPDIR": tmpdir})
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertFalse(os.path.exists(stale))
            finally:
                shutil.rmtree(stale, ignore_errors=True)


class ConfigurationErrors(unittest.TestCase):
    def run_failing(self, path, env_extra=None):
        """Loads with `path` as the output directory in a fresh TMPDIR; returns the process and
        what the TMPDIR holds afterwards."""
        with tempfile.TemporaryDirectory() as tmpdir:
            r = run(
                self,
                """
                setup.kestrovin_initialize(Mode.ParentProcessMultipleJobs)
                print("not reached")
                """,
                env_extra={"KESTROVIN_OUTPUT_PATH": path, "TMPDIR": tmpdir, **(env_extra or {})},
            )
            return r, os.listdir(tmpdir)

    def test_unusable_output_directory_ends_the_process_with_the_reason(self):
        with tempfile.TemporaryDirectory() as tmp:
            afile = os.path.join(tmp, "afile")
            open(afile, "w").close()
            below = os.path.join(afile, "below")
            cases = [
                (afile, "Output directory %s is not writable: Not a directory (os error 20)" % afile),
                (below, "Couldn't check if output directory %s exists: Not a directory (os error 20)" % below),
                # /proc takes no new directories, not even from root.
                ("/proc/kestrovin-missing/out",
                 "Could not create output directory /proc/kestrovin-missing/out: No such file or directory (os error 2)"),
                ("", "Couldn't clean up output directory: No such file or directory (os error 2)"),
            ]
            for path, message in cases:
                with self.subTest(path=path):
                    r, left = self.run_failing(path)
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stdout, "")
                    self.assertEqual(r.stderr, "Kestrovin configuration error, exiting!\n" + message + "\n")
                    # The IPC directory made before the test of the output path is gone again.
                    self.assertEqual(left, [])

    def test_read_only_file_system(self):
        import support

        mount = support.mount_tmpfs(self, "ro,size=64k")
        cases = [
            (mount, "Output directory %s is not writable: Read-only file system (os error 30)" % mount),
            (os.path.join(mount, "sub"),
             "Could not create output directory %s: Read-only file system (os error 30)" % os.path.join(mount, "sub")),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                r, left = self.run_failing(path)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, "Kestrovin configuration error, exiting!\n" + message + "\n")
                self.assertEqual(left, [])

    def test_usable_output_directories_are_left_as_found(self):
        with tempfile.TemporaryDirectory() as tmp:
            deep = os.path.join(tmp, "a", "b", "c")
            open(os.path.join(tmp, ".test"), "w").close()
            for path in (tmp, deep):
                r = run(self, "setup.kestrovin_initialize(Mode.ParentProcessMultipleJobs)\n",
                        env_extra={"KESTROVIN_OUTPUT_PATH": path})
                self.assertEqual(r.returncode, 0, r.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, ".test")))
            self.assertFalse(os.path.exists(deep))
            self.assertTrue(os.path.isdir(os.path.join(tmp, "a", "b")))


if __name__ == "__main__":
    unittest.main()
