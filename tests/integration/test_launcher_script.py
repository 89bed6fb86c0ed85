"""scripts/kestrovin: the interpreter it remembers and the library it rebuilds, in a build
directory of the test's own (a Makefile there stands for a configured build)."""

import os
import stat
import time

import support

SCRIPT = os.path.join(support.REPO, "scripts", "kestrovin")

# Runs the real interpreter and notes each start, so a test sees how often the script ran it.
WRAPPER = """#!/bin/sh
echo started >> "{log}"
exec "{python}" "$@"
"""


class LauncherScriptTestCase(support.LauncherTestCase):
    def setUp(self):
        super().setUp()
        self.build = os.path.join(self.dir, "build")
        os.makedirs(os.path.join(self.build, "lib"))
        open(os.path.join(self.build, "Makefile"), "w").close()
        self.cache = os.path.join(self.build, "launcher-python")

    def launch(self, *args, **env):
        """The script with the test's build directory; env holds overrides (None removes)."""
        environment = support.base_env(**dict({"KESTROVIN_BUILD_DIR": self.build}, **env))
        return support._run([SCRIPT, *args], environment, self.dir, support.DEFAULT_TIMEOUT, None)

    def wrapper(self, name):
        log = os.path.join(self.dir, name + ".log")
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(WRAPPER.format(log=log, python=support.python()))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path, log

    def starts(self, log):
        if not os.path.exists(log):
            return 0
        with open(log) as f:
            return len(f.readlines())

    def cached_python(self):
        with open(self.cache) as f:
            return f.read().splitlines()[2]


class RememberedInterpreter(LauncherScriptTestCase):
    """The interpreter is looked for once, then run straight from the cache while it holds."""

    def run_program_with(self, interpreter):
        program = self.write("prog.py", "print('program ran')\n")
        result = self.launch("run", "--no-report", program, KESTROVIN_PYTHON=interpreter)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertIn("program ran", result.stdout)
        return result

    def test_found_once_then_remembered_until_the_choice_changes_or_the_interpreter_goes(self):
        first, first_log = self.wrapper("first-python")
        second, second_log = self.wrapper("second-python")

        self.run_program_with(first)
        self.assertGreater(self.starts(first_log), 1)  # looked for: its version asked
        self.assertEqual(self.cached_python(), first)
        before = self.starts(first_log)
        self.run_program_with(first)
        self.assertEqual(self.starts(first_log) - before, 1)  # only the launcher itself

        # Another interpreter named: looked for again, then remembered instead.
        self.run_program_with(second)
        self.assertEqual(self.cached_python(), second)
        before = self.starts(second_log), self.starts(first_log)
        self.run_program_with(second)
        self.assertEqual((self.starts(second_log), self.starts(first_log)), (before[0] + 1, before[1]))

        # The remembered interpreter is gone: found elsewhere (PATH or pyenv) and remembered.
        os.unlink(second)
        self.run_program_with(second)
        self.assertNotEqual(self.cached_python(), second)
        self.assertTrue(os.access(self.cached_python(), os.X_OK))

    def test_a_damaged_cache_is_ignored_and_written_again(self):
        interpreter, log = self.wrapper("python")
        for content in ("", "garbage\n", f"kestrovin launcher cache 1\n{interpreter}\n/nonexistent/python3.12\n.so\n",
                        f"kestrovin launcher cache 1\n{interpreter}\n{interpreter}\n"):
            with self.subTest(content=content):
                with open(self.cache, "w") as f:
                    f.write(content)
                before = self.starts(log)
                self.run_program_with(interpreter)
                self.assertGreater(self.starts(log) - before, 1)
                self.assertEqual(self.cached_python(), interpreter)


class LibraryRebuild(LauncherScriptTestCase):
    """A library older than any source, or missing, is built again before the program runs."""

    def test_rebuilt_only_when_missing_or_older_than_a_source(self):
        suffix = support.EXT_SUFFIX
        libraries = [os.path.join(self.build, "lib", name + suffix) for name in ("_kestrovin", "_kestrovin_debug")]
        future = time.time() + 86400
        long_ago = 1_000_000_000
        cases = {
            "both newer than the sources": ((future, future), False),
            "release older": ((long_ago, future), True),
            "debug older": ((future, long_ago), True),
            "debug missing": ((future, None), True),
        }
        for name, (times, rebuilt) in cases.items():
            with self.subTest(name):
                for library, when in zip(libraries, times):
                    if os.path.exists(library):
                        os.unlink(library)
                    if when is not None:
                        open(library, "w").close()
                        os.utime(library, (when, when))
                # The build directory is no real one, so a rebuild fails and says so.
                result = self.launch("run", "--help", KESTROVIN_LIBRARY_DIR=None)
                if rebuilt:
                    self.assertEqual(result.status, 2, result.stderr[-3000:])
                    self.assertIn("kestrovin: building the profiler library failed", result.stderr)
                else:
                    self.assertEqual(result.status, 0, result.stderr[-3000:])
                    self.assertIn("usage:", result.stdout)
                    self.assertEqual(result.stderr, "")
