"""scripts/kestrovin: the interpreter it remembers and the library it rebuilds, in a build
directory of the test's own (an empty Makefile stands for a configured build, or a small CMake
project whose library targets only note that they ran), and the checkout it runs from."""

import json
import os
import shutil
import stat
import subprocess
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

    def launch(self, *args, script=SCRIPT, pass_fds=(), **env):
        """The script with the test's build directory; env holds overrides (None removes)."""
        environment = support.base_env(**dict({"KESTROVIN_BUILD_DIR": self.build}, **env))
        return support._run([script, *args], environment, self.dir, support.DEFAULT_TIMEOUT, None, pass_fds)

    def checkout(self, path, *linked):
        """A checkout at `path` with a copy of this one's scripts, which runs the parts named
        from this one through symbolic links; its script's path. (The script follows links to
        itself or its directory to the checkout they lead to.)"""
        os.makedirs(path)
        shutil.copytree(os.path.join(support.REPO, "scripts"), os.path.join(path, "scripts"))
        for name in linked:
            os.symlink(os.path.join(support.REPO, name), os.path.join(path, name))
        return os.path.join(path, "scripts", "kestrovin")

    def wrapper(self, name):
        log = os.path.join(self.dir, name.replace("/", "-") + ".log")
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(WRAPPER.format(log=log, python=support.python()))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path, log

    def lines(self, log):
        if not os.path.exists(log):
            return 0
        with open(log) as f:
            return len(f.readlines())

    def cached_python(self):
        with open(self.cache) as f:
            return f.read().splitlines()[3]


class RememberedInterpreter(LauncherScriptTestCase):
    """The interpreter is looked for once, then run straight from the cache while it holds."""

    def run_program_with(self, interpreter):
        program = self.write("prog.py", "print('program ran')\n")
        result = self.launch("run", "--no-report", program, KESTROVIN_PYTHON=interpreter)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertIn("program ran", result.stdout)
        return result

    def test_found_once_then_remembered_until_another_is_named(self):
        first, first_log = self.wrapper("first-python")
        second, second_log = self.wrapper("second-python")

        self.run_program_with(first)
        self.assertGreater(self.lines(first_log), 1)  # looked for: its version asked
        self.assertEqual(self.cached_python(), first)
        before = self.lines(first_log)
        self.run_program_with(first)
        self.assertEqual(self.lines(first_log) - before, 1)  # only the launcher itself

        # Another interpreter named: looked for again, then remembered instead.
        self.run_program_with(second)
        self.assertEqual(self.cached_python(), second)
        before = self.lines(second_log), self.lines(first_log)
        self.run_program_with(second)
        self.assertEqual((self.lines(second_log), self.lines(first_log)), (before[0] + 1, before[1]))

    def test_one_found_on_path_is_remembered_by_its_own_path_not_a_shims(self):
        shim, log = self.wrapper("bin/python3.12")
        real = support._run([support.python(), "-c", "import sys; print(sys.executable)"], support.base_env(),
                            self.dir, support.DEFAULT_TIMEOUT, None).stdout.strip()
        path = os.path.dirname(shim) + os.pathsep + os.environ.get("PATH", "")
        program = self.write("prog.py", "print('program ran')\n")
        starts = []
        for _ in range(2):
            result = self.launch("run", "--no-report", program, KESTROVIN_PYTHON=None, PATH=path)
            self.assertEqual(result.status, 0, result.stderr[-3000:])
            self.assertIn("program ran", result.stdout)
            self.assertEqual(self.cached_python(), real)
            starts.append(self.lines(log))
        self.assertGreater(starts[0], 0)  # found and asked for its own path
        self.assertEqual(starts[1], starts[0])  # not even run by the launcher afterwards

    def test_a_cache_naming_no_interpreter_or_damaged_is_ignored_and_written_again(self):
        interpreter, log = self.wrapper("python")
        self.run_program_with(interpreter)
        with open(self.cache) as f:
            written = f.read().splitlines()
        cases = {
            "empty": "",
            "another format": "garbage\n",
            "interpreter gone": "\n".join([*written[:3], "/nonexistent/python3.12", written[4]]) + "\n",
            "no suffix": "\n".join(written[:4]) + "\n",
            "another python3.12 on PATH then": "\n".join([*written[:2], "/elsewhere/python3.12", *written[3:]]) + "\n",
        }
        for name, content in cases.items():
            with self.subTest(name):
                with open(self.cache, "w") as f:
                    f.write(content)
                before = self.lines(log)
                self.run_program_with(interpreter)
                self.assertGreater(self.lines(log) - before, 1)
                self.assertEqual(self.cached_python(), interpreter)


# Which interpreter ran the program: its prefix, and the marker module of the virtual environment
# whose packages it sees (None outside one).
PREFIX_PROGRAM = """
import sys
try:
    import venv_marker
    name = venv_marker.NAME
except ImportError:
    name = None
print(sys.prefix, name)
"""


class InterpreterOnPath(LauncherScriptTestCase):
    """The interpreter that runs is the one PATH gives: a virtual environment activated (its bin
    directory first on PATH) or left since the last run counts."""

    def make_venv(self, name):
        path = os.path.join(self.dir, name)
        made = support._run([support.python(), "-m", "venv", "--without-pip", path], support.base_env(), self.dir,
                            support.DEFAULT_TIMEOUT, None)
        self.assertEqual(made.status, 0, made.stderr)
        support.write_file(os.path.join(path, "lib", "python3.12", "site-packages"), "venv_marker.py",
                           f"NAME = {name!r}\n")
        return path

    def test_each_run_takes_the_interpreter_that_path_gives(self):
        venvs = {name: self.make_venv(name) for name in ("first-venv", "second-venv")}
        outside = os.environ.get("PATH", "")
        # Outside a virtual environment, what scripts/find-python finds there.
        environment = support.base_env(KESTROVIN_PYTHON=None)
        found = subprocess.run([os.path.join(support.REPO, "scripts", "find-python")], env=environment,
                               capture_output=True, text=True, check=True).stdout.strip()
        outside_prefix = subprocess.run([found, "-c", "import sys; print(sys.prefix)"], env=environment,
                                        capture_output=True, text=True, check=True).stdout.strip()
        program = self.write("prefix.py", PREFIX_PROGRAM)
        for name in (None, "first-venv", "first-venv", "second-venv", None, "first-venv", None):
            with self.subTest(name or "outside"):
                path = outside if name is None else os.path.join(venvs[name], "bin") + os.pathsep + outside
                result = self.launch("run", "--no-report", program, KESTROVIN_PYTHON=None, PATH=path)
                self.assertEqual(result.status, 0, result.stderr[-3000:])
                prefix, marker = result.stdout.split()
                self.assertEqual(os.path.realpath(prefix),
                                 os.path.realpath(outside_prefix if name is None else venvs[name]))
                self.assertEqual(marker, str(name))


# Shows what the program sees of the library: the file mapped, the descriptors that lead to it and
# what its children inherit. The program then ends as its argument says.
SPACE_PROGRAM = """
import json, os, signal, subprocess, sys
from kestrovin import api

descriptors = []
for name in os.listdir("/proc/self/fd"):
    try:
        if "_kestrovin" in os.readlink(f"/proc/self/fd/{name}"):
            descriptors.append(name)
    except OSError:
        pass
child = subprocess.run(["sh", "-c", 'printf %s "${LD_PRELOAD-unset}"'], capture_output=True, text=True).stdout
print(json.dumps({"library": api.preloaded_library(), "descriptors": descriptors, "child": child}), flush=True)
if sys.argv[1] == "fail":
    raise RuntimeError("the program failed")
if sys.argv[1] == "interrupted":
    os.kill(os.getpid(), signal.SIGINT)
"""


class CheckoutPathWithSpace(LauncherScriptTestCase):
    """A checkout whose path has a space in it runs the program profiled, and leaves nothing
    behind, however the program ends."""

    def test_runs_profiled_from_a_path_with_a_space(self):
        top = os.path.join(self.dir, "my projects", "kestrovin checkout")
        script = self.checkout(top, "python")
        # Its own build directory, with the libraries there (linked, or copied where the file system
        # keeps links from crossing).
        library_dir = os.path.join(top, "build", "lib")
        os.makedirs(library_dir)
        open(os.path.join(top, "build", "Makefile"), "w").close()
        for debug in (False, True):
            target = os.path.join(library_dir, os.path.basename(support.library_path(debug)))
            try:
                os.link(support.library_path(debug), target)
            except OSError:
                shutil.copy2(support.library_path(debug), target)
        program = self.write("program.py", SPACE_PROGRAM)
        (fixture,), descriptors = support.preload(self, support.fixture_library(self, "nativethreads"))
        cases = [
            ("finishes", [], 0, None),
            ("fail", [], 1, None),
            ("interrupted", [], -2, None),
            ("finishes", ["--debug"], 0, fixture),
        ]
        for ending, options, status, user_preload in cases:
            with self.subTest(ending=ending, options=options, user_preload=user_preload):
                report = os.path.join(self.dir, f"the report {ending} {len(options)}")
                temporary = support.make_temp_dir(self)
                result = self.launch("run", "-o", report, *options, program, ending, script=script,
                                     pass_fds=descriptors, KESTROVIN_BUILD_DIR=None, KESTROVIN_LIBRARY_DIR=library_dir,
                                     TMPDIR=temporary, LD_PRELOAD=user_preload)
                self.assertEqual(result.status, status, result.stderr[-3000:])
                self.assertNotIn("cannot be preloaded", result.stderr)
                seen = json.loads(result.stdout.splitlines()[0])
                name = support.DEBUG_NAME if options else support.RELEASE_NAME
                self.assertEqual(seen, {"library": os.path.join(library_dir, name), "descriptors": [],
                                        "child": user_preload or "unset"})
                self.assertTrue(os.path.isfile(os.path.join(report, "index.html")), result.stderr[-3000:])
                # Nothing but the directory of the profiler's channel to its children (which an
                # end by a signal may leave) was made there.
                self.assertEqual([name for name in os.listdir(temporary) if not name.startswith("kestrovin-ipc-")],
                                 [])
        # The interpreter was remembered in the checkout's own build directory.
        self.assertTrue(os.path.isfile(os.path.join(top, "build", "launcher-python")))


class LinksToTheScript(LauncherScriptTestCase):
    """Reached through symbolic links (~/bin/kestrovin, say), the script runs the checkout the
    links lead to: its package, interpreter look-up and library."""

    def test_runs_the_checkout_the_links_lead_to(self):
        program = self.write("prog.py", "import json, kestrovin\nprint(json.dumps(kestrovin.__file__))\n")
        links = os.path.join(self.dir, "my links")
        os.makedirs(links)
        os.symlink(SCRIPT, os.path.join(links, "absolute"))
        os.symlink(os.path.relpath(SCRIPT, links), os.path.join(links, "relative"))
        # A chain: a relative link to a link to a relative link.
        os.symlink("relative", os.path.join(links, "second"))
        os.symlink(os.path.join("my links", "second"), os.path.join(self.dir, "chain"))
        os.symlink(os.path.dirname(SCRIPT), os.path.join(links, "scripts"))
        cases = [
            # (label, the command, its working directory, PATH before the usual one)
            ("absolute link", os.path.join(links, "absolute"), self.dir, None),
            ("relative link", os.path.join(links, "relative"), self.dir, None),
            ("chain of links", os.path.join(self.dir, "chain"), self.dir, None),
            ("relative link named from its directory", "./relative", links, None),
            ("link to the scripts directory", os.path.join(links, "scripts", "kestrovin"), self.dir, None),
            ("link found on PATH", "chain", self.dir, self.dir),
        ]
        package = os.path.realpath(os.path.join(support.REPO, "python", "kestrovin", "__init__.py"))
        for label, command, cwd, path in cases:
            with self.subTest(label):
                # Only the script's own checkout makes the package importable.
                env = support.base_env(KESTROVIN_BUILD_DIR=self.build, PYTHONPATH=None)
                if path is not None:
                    env["PATH"] = path + os.pathsep + env["PATH"]
                result = support._run([command, "run", "--no-report", program], env, cwd, support.DEFAULT_TIMEOUT,
                                      None)
                self.assertEqual(result.status, 0, result.stderr[-3000:])
                self.assertEqual(os.path.realpath(json.loads(result.stdout)), package)


# A build directory whose two library targets only note that they ran, fail while a file named
# "fail" is there and run the shell script named "hook" while there is one.
FAKE_BUILD = """
cmake_minimum_required(VERSION 3.25)
project(fake_build NONE)
foreach(target _kestrovin _kestrovin_debug)
  add_custom_target(${target} COMMAND sh -c "echo ${target} >> '${LOG}' && test ! -e '${FAIL}' && \
                                             if test -e '${HOOK}'; then sh '${HOOK}'; fi" VERBATIM)
endforeach()
"""


class LibraryRebuild(LauncherScriptTestCase):
    """A library missing or older than a source is built again before the program runs, once."""

    def setUp(self):
        super().setUp()
        os.unlink(os.path.join(self.build, "Makefile"))
        source = support.write_file(self.dir, "fake/CMakeLists.txt", FAKE_BUILD)
        self.log = os.path.join(self.dir, "builds.log")
        self.fail_file = os.path.join(self.dir, "fail")
        self.hook = os.path.join(self.dir, "hook")
        configured = support._run(["cmake", "-S", os.path.dirname(source), "-B", self.build,
                                   f"-DLOG={self.log}", f"-DFAIL={self.fail_file}", f"-DHOOK={self.hook}"],
                                  support.base_env(), self.dir, support.DEFAULT_TIMEOUT, None)
        self.assertEqual(configured.status, 0, configured.stderr)
        self.libraries = [os.path.join(self.build, "lib", name + support.EXT_SUFFIX)
                          for name in ("_kestrovin", "_kestrovin_debug")]

    def set_libraries(self, *times):
        """Each library made with that modification time, or removed for None."""
        for library, when in zip(self.libraries, times):
            if os.path.exists(library):
                os.unlink(library)
            if when is not None:
                open(library, "w").close()
                os.utime(library, (when, when))

    def builds_of(self, *args, script=SCRIPT):
        """Runs the script (`run --help`: no library loaded) and returns how many builds it ran."""
        before = self.lines(self.log)
        result = self.launch("run", "--help", *args, script=script, KESTROVIN_LIBRARY_DIR=None)
        self.assertEqual(result.status, 0, result.stderr[-3000:])
        self.assertIn("usage:", result.stdout)
        self.assertEqual(result.stderr, "")
        return (self.lines(self.log) - before) // 2

    def test_built_when_missing_or_older_than_a_source(self):
        future, long_ago = time.time() + 86400, 1_000_000_000
        cases = {
            "both newer than the sources": ((future, future), 0),
            "release older": ((long_ago, future), 1),
            "debug older": ((future, long_ago), 1),
            "debug missing": ((future, None), 1),
        }
        for name, (times, builds) in cases.items():
            with self.subTest(name):
                self.set_libraries(*times)
                if os.path.exists(os.path.join(self.build, "launcher-built")):
                    os.unlink(os.path.join(self.build, "launcher-built"))
                self.assertEqual(self.builds_of(), builds)

    def test_a_build_that_made_no_new_library_is_not_run_again(self):
        # A change that leaves the library as it is (a comment in CMakeLists.txt, say): the
        # library stays older than the sources after the build.
        self.set_libraries(1_000_000_000, 1_000_000_000)
        self.assertEqual(self.builds_of(), 1)
        self.assertEqual(self.builds_of(), 0)

    def test_a_failed_build_shows_its_output_and_is_tried_again(self):
        self.set_libraries(1_000_000_000, 1_000_000_000)
        open(self.fail_file, "w").close()
        for _ in range(2):
            result = self.launch("run", "--help", KESTROVIN_LIBRARY_DIR=None)
            self.assertEqual(result.status, 2, result.stderr[-3000:])
            self.assertIn("_kestrovin", result.stderr)  # the build's own output
            self.assertTrue(result.stderr.endswith("kestrovin: building the profiler library failed\n"),
                            result.stderr[-3000:])
            self.assertEqual(result.stdout, "")
        os.unlink(self.fail_file)
        self.assertEqual(self.builds_of(), 1)
        self.assertEqual(self.builds_of(), 0)

    def test_a_source_saved_while_the_library_builds_is_built_next_time(self):
        # A checkout of the test's own, whose one source the test can save.
        top = os.path.join(self.dir, "checkout")
        script = self.checkout(top, "python")
        support.write_file(top, "CMakeLists.txt", "\n")
        source = support.write_file(top, "profiler/source.cpp", "int x;\n")
        write_libraries = "".join(f'touch "{library}"\n' for library in self.libraries)
        # The first build sees the source as it was, then the source is saved before the build
        # writes the libraries.
        support.write_file(self.dir, "hook", f'sleep 0.1\ntouch "{source}"\n{write_libraries}')
        self.assertEqual(self.builds_of(script=script), 1)
        support.write_file(self.dir, "hook", write_libraries)
        self.assertEqual(self.builds_of(script=script), 1)
        self.assertEqual(self.builds_of(script=script), 0)
        # A library built by other means after a save counts from its own time.
        os.utime(source)
        now = time.time() + 1
        self.set_libraries(now, now)
        self.assertEqual(self.builds_of(script=script), 0)
