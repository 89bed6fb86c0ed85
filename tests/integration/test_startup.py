"""Start-up in a real interpreter with the library preloaded: the setup module's Python face,
the environment it leaves for programs started afterwards, and configuration errors."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

PYTHON = os.environ.get("KESTROVIN_TEST_PYTHON", sys.executable)
LIBRARY_DIR = os.environ["KESTROVIN_LIBRARY_DIR"]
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


def run(body, env_extra=None, debug=False, unset=()):
    library = os.path.join(LIBRARY_DIR, ("_kestrovin_debug" if debug else "_kestrovin") + SUFFIX)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KESTROVIN_", "__KESTROVIN_"))}
    for name in unset:
        env.pop(name, None)
    env["LD_PRELOAD"] = library
    env.update(env_extra or {})
    return subprocess.run(
        [PYTHON, "-c", PRELUDE + textwrap.dedent(body), library],
        env=env, capture_output=True, text=True, timeout=120,
    )


class SetupModule(unittest.TestCase):
    def test_initialization_mode_and_argument_check(self):
        r = run(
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

    def test_child_keeps_the_inherited_ipc_directory_and_skips_parent_checks(self):
        with tempfile.TemporaryDirectory() as ipc:
            r = run(
                """
                setup.kestrovin_initialize(Mode.ParentProcessSingleJob)
                print(os.popen("env").read().count("__KESTROVIN_IPC_DIRECTORY=" + os.environ["__KESTROVIN_IPC_DIRECTORY"]))
                """,
                env_extra={"__KESTROVIN_IPC_DIRECTORY": ipc, "KESTROVIN_OUTPUT_PATH": "/proc/not/writable"},
            )
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.strip(), "1")


class ConfigurationErrors(unittest.TestCase):
    def run_failing(self, path, env_extra=None):
        """Loads with `path` as the output directory in a fresh TMPDIR; returns the process and
        what the TMPDIR holds afterwards."""
        with tempfile.TemporaryDirectory() as tmpdir:
            r = run(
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
                r = run("setup.kestrovin_initialize(Mode.ParentProcessMultipleJobs)\n",
                        env_extra={"KESTROVIN_OUTPUT_PATH": path})
                self.assertEqual(r.returncode, 0, r.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, ".test")))
            self.assertFalse(os.path.exists(deep))
            self.assertTrue(os.path.isdir(os.path.join(tmp, "a", "b")))


if __name__ == "__main__":
    unittest.main()
