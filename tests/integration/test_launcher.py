"""The launcher and the companion package, run as a user runs them: real processes."""

import json
import os
import re
import signal
import unittest

import support

# Prints what a program can see of how it was started, as one JSON line.
PROBE = """
    import json, os, sys, traceback
    top = sys._getframe()
    while top.f_back is not None and top.f_code.co_name != "<module>":
        top = top.f_back
    try:
        raise ValueError("where am I")
    except ValueError as error:
        shown = traceback.format_exception(error)
    print(json.dumps({
        "argv": sys.argv,
        "name": __name__,
        "file": __file__,
        "code": top.f_code.co_filename,
        "traceback": shown,
        "package": __package__,
        "package_saw_argv0": getattr(sys.modules.get(__package__ or ""), "ARGV0", None),
        "spec": getattr(__spec__, "name", None),
        "origin": getattr(__spec__, "origin", None),
        "loader_path": getattr(__loader__, "path", None),
        "path0": sys.path[0],
        "main_is_us": sys.modules["__main__"].__dict__ is globals(),
        "caller": top.f_back.f_code.co_name if top.f_back else None,
    }))
"""


def probe(result):
    line = [line for line in result.stdout.splitlines() if line.startswith("{")][-1]
    return json.loads(line)


class ExitStatusAndErrors(support.LauncherTestCase):
    """What the user sees when the program ends must be what Python alone shows."""

    CASES = {
        "normal end": ("print('done')", 0),
        "exit 3": ("import sys\nsys.exit(3)", 3),
        "exit None": ("import sys\nsys.exit(None)", 0),
        "exit message": ("import sys\nsys.exit('giving up now')", 1),
        "uncaught exception": ("def inner():\n    raise ValueError('boom')\ndef outer():\n    inner()\nouter()", 1),
        "chained exception": ("try:\n    {}['k']\nexcept KeyError as e:\n    raise RuntimeError('wrapped') from e", 1),
        "syntax error": ("x = (\n", 1),
        "keyboard interrupt": ("raise KeyboardInterrupt", -signal.SIGINT),
        "custom excepthook": ("import sys, traceback\n"
                              "sys.excepthook = lambda t, v, tb: print('hook', t.__name__,"
                              " [f.name for f in traceback.extract_tb(tb)], file=sys.stderr)\n"
                              "def f():\n    1 / 0\nf()", 1),
    }

    def test_status_and_stderr_match_plain_python(self):
        for name, (source, status) in self.CASES.items():
            with self.subTest(name):
                path = self.write(f"prog_{name.replace(' ', '_')}.py", source + "\n")
                plain = self.run_plain(path)
                launched = self.run_program(path, options=["--no-report"])
                self.assertEqual(plain.status, status, plain.stderr)
                self.assertEqual(launched.status, status, launched.stderr)
                self.assertEqual(launched.stdout, plain.stdout)
                # Exactly Python's own text (traceback included), with no launcher frames.
                self.assertIn(plain.stderr, launched.stderr)
                self.assertNotIn("kestrovin/__main__.py", launched.stderr)
                self.assertNotIn("runpy", launched.stderr)

    def test_exit_message_and_traceback_content(self):
        path = self.write("prog.py", self.CASES["exit message"][0])
        self.assertIn("giving up now", self.run_program(path, options=["--no-report"]).stderr)
        path = self.write("prog2.py", self.CASES["uncaught exception"][0])
        stderr = self.run_program(path, options=["--no-report"]).stderr
        self.assertRegex(stderr, r"Traceback \(most recent call last\):\n  File \".*prog2.py\", line 5, in <module>")
        self.assertIn("ValueError: boom", stderr)

    def test_missing_module_is_reported_like_python(self):
        result = self.run_program("no_such_module_here", module=True, options=["--no-report"])
        self.assertEqual(result.status, 1)
        self.assertIn("No module named no_such_module_here", result.stderr)
        self.assertNoTraceback(result)

    # Programs that never start: (label, the program's words, files, standard input).
    NEVER_STARTED = [
        ("syntax error", ["prog.py"], {"prog.py": "x = (\n"}, None),
        ("syntax error on standard input", ["-"], {}, "x = (\n"),
        ("missing module", ["-m", "no_such_module_here"], {}, None),
        ("module with a syntax error", ["-m", "broken"], {"broken.py": "x = (\n"}, None),
        ("package that can't import", ["-m", "pkg.mod"], {"pkg/__init__.py": "import no_such_module_here\n",
                                                          "pkg/mod.py": "print('ran')\n"}, None),
        ("directory without __main__", ["app"], {"app/other.py": "print('ran')\n"}, None),
    ]

    def test_a_program_that_never_starts_gets_python_s_error_and_no_report(self):
        for label, words, files, stdin in self.NEVER_STARTED:
            for options in ([], ["-o", "out"], ["--no-report"]):
                with self.subTest(label, options=options):
                    cwd = support.make_temp_dir(self)
                    for name, text in files.items():
                        path = os.path.join(cwd, name)
                        os.makedirs(os.path.dirname(path), exist_ok=True)
                        with open(path, "w") as f:
                            f.write(text)
                    plain = support._run([support.python(), *words], support.base_env(), cwd,
                                         support.DEFAULT_TIMEOUT, stdin)
                    launched = support.launch(["run", *options, *words], cwd=cwd, stdin=stdin)
                    self.assertEqual(plain.status, 1, plain.stderr)
                    self.assertEqual(launched.status, plain.status, launched.stderr)
                    self.assertEqual(launched.stdout, plain.stdout)
                    # Python's error as it ends (the launcher leaves out the frames of runpy that
                    # Python shows for -m), and no line of ours.
                    self.assertTrue(plain.stderr.strip(), plain.stderr)
                    self.assertTrue(launched.stderr.endswith(plain.stderr.splitlines(keepends=True)[-1]),
                                    launched.stderr)
                    ours = [line for line in launched.stderr.splitlines() if line.startswith("kestrovin")]
                    self.assertEqual(ours, [])
                    self.assertEqual(sorted(os.listdir(cwd)), sorted({name.split("/")[0] for name in files}))


class HowTheProgramIsStarted(support.LauncherTestCase):
    """sys.argv, __main__, sys.path[0] and __file__ as `python3.12 ...` would set them."""

    def setUp(self):
        super().setUp()
        self.write("app/tool.py", PROBE)
        self.write("app/pkg/__init__.py", "import sys\nARGV0 = sys.argv[0]\n")
        self.write("app/pkg/cli.py", PROBE)
        self.write("app/pkg/__main__.py", PROBE)
        self.write("app/dirapp/__main__.py", PROBE)
        self.app = os.path.join(self.dir, "app")

    CASES = [
        # (label, target, module?, program args, launcher options before the target)
        ("script", "tool.py", False, ["a", "b"], []),
        ("script with launcher-like options", "tool.py", False, ["-o", "x", "--debug", "-m", "y", "--", "-h"], []),
        ("script after --", "tool.py", False, ["--", "a"], ["--"]),
        ("script in a subdirectory", "pkg/cli.py", False, [], ["--job-id", "j"]),
        ("module", "pkg.cli", True, ["--flag", "value", "--", "--help"], ["-o", "out"]),
        ("package with __main__", "pkg", True, ["z"], []),
        ("directory with __main__", "dirapp", False, ["q"], []),
    ]

    def test_matches_plain_python(self):
        for label, target, module, args, options in self.CASES:
            with self.subTest(label):
                plain = self.run_plain(target, *args, module=module, cwd=self.app)
                launched = self.run_program(target, *args, module=module, cwd=self.app,
                                            options=["--no-report", *options])
                self.assertEqual(plain.status, 0, plain.stderr)
                self.assertEqual(launched.status, 0, launched.stderr)
                seen, expected = probe(launched), probe(plain)
                expected["caller"] = "__magic_kestrovin_profile"
                self.assertEqual(seen, expected)

    # The script path as typed, from a working directory: (label, directory under app, target).
    PATHS = [
        ("parent directory", "sub", "../tool.py"),
        ("./ prefix", ".", "./tool.py"),
        ("absolute path through ..", "sub", "{app}/sub/../tool.py"),
        ("symbolic link", "sub", "link.py"),
        ("symbolic link through ./", "sub", "./link.py"),
        ("directory with __main__ through ..", "sub", "../dirapp"),
        ("current directory with __main__", "dirapp", "."),
        ("directory with __main__ and a slash", "sub", "../dirapp/"),
        ("zip file through ..", "sub", "../app.zip"),
    ]

    def test_script_paths_read_as_the_interpreter_gives_them(self):
        # __file__, code objects and so tracebacks keep "..", "." and links as typed; sys.path[0]
        # is the script's real directory.
        os.makedirs(os.path.join(self.app, "sub"))
        self.write("app/real/tool.py", PROBE)
        os.symlink(os.path.join("..", "real", "tool.py"), os.path.join(self.app, "sub", "link.py"))
        import zipfile
        with zipfile.ZipFile(os.path.join(self.app, "app.zip"), "w") as archive:
            archive.write(os.path.join(self.app, "dirapp", "__main__.py"), "__main__.py")
        for label, directory, target in self.PATHS:
            with self.subTest(label):
                target = target.format(app=self.app)
                cwd = os.path.join(self.app, directory)
                plain = self.run_plain(target, "x", cwd=cwd)
                launched = self.run_program(target, "x", cwd=cwd, options=["--no-report"])
                self.assertEqual(plain.status, 0, plain.stderr)
                self.assertEqual(launched.status, 0, launched.stderr)
                seen, expected = probe(launched), probe(plain)
                expected["caller"] = "__magic_kestrovin_profile"
                self.assertEqual(seen, expected)
        missing = self.run_program("../missing.py", cwd=os.path.join(self.app, "sub"))
        self.assertIn(f"can't open file '{self.app}/sub/../missing.py'", missing.stderr)

    def test_program_module_code_runs_directly_inside_the_profile_function(self):
        for label, target, module, args, options in self.CASES:
            with self.subTest(label):
                result = self.run_program(target, *args, module=module, cwd=self.app,
                                          options=["--no-report", *options])
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(probe(result)["caller"], "__magic_kestrovin_profile")
                self.assertEqual(probe(result)["name"], "__main__")

    def test_interpreter_flags_are_kept(self):
        path = self.write("flags.py", """
            import json, sys
            print(json.dumps([sys.flags.optimize, sys.flags.dont_write_bytecode, sys.flags.no_user_site,
                              sys.flags.utf8_mode, sys.flags.dev_mode, sys.flags.int_max_str_digits,
                              sys.stdout.write_through, sorted(sys._xoptions), sys.warnoptions]))
        """)
        for flags in (["-O"], ["-OO", "-B", "-s"], ["-X", "utf8", "-X", "int_max_str_digits=5000", "-u"],
                      ["-X", "dev", "-W", "error::DeprecationWarning"]):
            with self.subTest(flags):
                plain = self.run_plain(path, python_flags=flags)
                launched = self.run_program(path, options=["--no-report"], python_flags=flags)
                self.assertEqual(launched.status, 0, launched.stderr)
                self.assertEqual(launched.stdout, plain.stdout)

    def test_program_reads_stdin(self):
        path = self.write("echo.py", "import sys\nprint(sys.stdin.read().upper())")
        result = self.run_program(path, options=["--no-report"], stdin="hello")
        self.assertEqual(result, (0, "HELLO\n", result.stderr))


class CommandLine(support.LauncherTestCase):

    def test_help(self):
        for args in (["--help"], ["-h"], ["run", "--help"]):
            with self.subTest(args):
                result = support.launch(args, cwd=self.dir)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertIn("run", result.stdout)
                self.assertIn("-m", result.stdout)

    def test_bad_usage_is_status_2_without_traceback(self):
        script = self.write("ok.py", "print('should not run')")
        cases = {
            "no command": [],
            "unknown command": ["frobnicate", script],
            "run without program": ["run"],
            "unknown option": ["run", "--bogus", script],
            "-m without module": ["run", "-m"],
            "abbreviated option": ["run", "--out", self.dir, script],
            "missing script": ["run", os.path.join(self.dir, "missing.py")],
            "option without value": ["run", "-o"],
        }
        for name, args in cases.items():
            with self.subTest(name):
                result = support.launch(args, cwd=self.dir)
                self.assertEqual(result.status, 2, result.stderr)
                self.assertNoTraceback(result)
                self.assertTrue(result.stderr.strip(), "a message is expected")
                self.assertNotIn("should not run", result.stdout)

    def test_missing_deliverable_is_a_clear_error(self):
        script = self.write("ok.py", "print('should not run')")
        result = support.launch(["run", script], cwd=self.dir, env={"KESTROVIN_LIBRARY_DIR": self.dir})
        self.assertEqual(result.status, 2)
        self.assertIn("does not exist", result.stderr)
        self.assertNoTraceback(result)

    def test_start_up_failure_is_one_line_and_the_program_does_not_run(self):
        support.require_library(self, debug=True)
        script = self.write("ok.py", "print('should not run')")
        # A panic in start-up, after the automatic job has started.
        out = os.path.join(self.dir, "out")
        result = support.launch(["run", "--debug", "-o", out, script], cwd=self.dir,
                                env={"KESTROVIN_FAILPOINT": "parent_ipc_startup"})
        self.assertEqual(result.status, 1, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertNoTraceback(result)
        self.assertEqual(result.stderr.splitlines(), [
            "kestrovin panicked: Failpoint injected: parent_ipc_startup",
            "kestrovin: error: the profiler could not start (see the panic above); the program was not run",
        ])
        self.assertFalse(os.path.exists(out))
        # Nor is a default report directory announced, or left behind, that no report will ever
        # fill: one that fails in Python (a panic) or in the library's configuration, which ends
        # the process at once (here its IPC directory can't be made).
        failures = {
            "panic": (["--debug"], {"KESTROVIN_FAILPOINT": "parent_ipc_startup"}),
            "configuration": ([], {"TMPDIR": os.path.join(self.dir, "missing")}),
        }
        for name, (options, env) in failures.items():
            with self.subTest(name):
                cwd = support.make_temp_dir(self)
                result = support.launch(["run", *options, script], cwd=cwd, env=env)
                self.assertEqual(result.status, 1, result.stderr)
                self.assertNotIn("should not run", result.stdout)
                self.assertNotIn("report will be written", result.stderr)
                self.assertEqual(os.listdir(cwd), [])

    def test_library_that_did_not_preload_stops_without_looping(self):
        # As if the re-executed interpreter ignored LD_PRELOAD.
        script = self.write("ok.py", "print('should not run')")
        result = support.launch(["run", script], cwd=self.dir,
                                env={"__KESTROVIN_LAUNCHER_PRELOADED": support.library_path()})
        self.assertEqual(result.status, 2)
        self.assertIn("was not loaded", result.stderr)
        self.assertNotIn("should not run", result.stdout)
        self.assertNoTraceback(result)


def launcher_module():
    """The launcher's module, imported here (its main() runs only as a program)."""
    import importlib
    import sys
    if support.PACKAGE_PATH not in sys.path:
        sys.path.insert(0, support.PACKAGE_PATH)
    return importlib.import_module("kestrovin.__main__")


class CommandLineReadByHand(unittest.TestCase):
    """The launcher reads the usual command line without argparse (importing it costs start-up
    time); whatever it reads by hand must be what argparse reads."""

    COMMAND_LINES = [
        ["run", "s.py"],
        ["run", "s.py", "--open", "-o", "x"],
        ["run", "-o", "out", "--job-id", "j 1", "--open", "--no-report", "--debug", "--jobs-api", "s.py", "a", "-b"],
        ["run", "--output", "", "s.py"],
        ["run", "-o", "a", "--output", "b", "--open", "--open", "s.py"],
        ["run", "--", "-dash.py", "x"],
        ["run", "--no-report", "--", "-m", "mod"],
        ["run", "-m", "pkg.mod", "-o", "x", "--", "y"],
        ["run", "-", "x"],
        # Spellings left to argparse.
        ["run", "--output=o", "s.py"],
        ["run", "-oo", "s.py"],
        ["run", "--job-id=5", "s.py"],
        ["run", "-o", "-", "s.py"],
        ["run", "--job-id", "-5", "s.py"],
        ["run", "-o", "-x y", "s.py"],
    ]

    def test_same_reading_as_argparse(self):
        launcher = launcher_module()
        names = ("output", "job_id", "open", "no_report", "debug", "jobs_api")
        for argv in self.COMMAND_LINES:
            with self.subTest(argv):
                options, *rest = launcher._parse(list(argv))
                expected, *expected_rest = launcher._parse_with_argparse(list(argv))
                self.assertEqual({n: getattr(options, n) for n in names}, {n: getattr(expected, n) for n in names})
                self.assertEqual(rest, expected_rest)

    def test_interpreter_flags_as_subprocess_passes_them(self):
        check = (f"import sys; sys.path.insert(0, {support.PACKAGE_PATH!r})\n"
                 "import subprocess, kestrovin.__main__ as m\n"
                 "print(m._args_from_interpreter_flags() == subprocess._args_from_interpreter_flags())")
        for flags in (["-O"], ["-OO", "-B", "-s", "-q"], ["-bb", "-W", "ignore", "-X", "faulthandler"],
                      ["-b", "-X", "dev", "-X", "tracemalloc=3", "-X", "utf8"], ["-I"], ["-E", "-P", "-d"],
                      ["-X", "frozen_modules=off", "-X", "showrefcount", "-W", "error::DeprecationWarning"]):
            with self.subTest(flags):
                result = support.run_plain("-c", check, python_flags=flags)
                self.assertEqual(result.stdout.strip(), "True", result.stderr)


ENV_PROBE = """
    import json, os, subprocess
    def c_env(**kwargs):
        out = subprocess.run(["env", "-0"], capture_output=True, text=True, check=True, **kwargs).stdout
        return dict(item.split("=", 1) for item in out.split("\\0") if item)
    child = c_env()
    print(json.dumps({"os_environ": dict(os.environ), "child": child, "child_explicit": c_env(env=os.environ),
                      "ipc_directory_while_running": os.path.isdir(child.get("__KESTROVIN_IPC_DIRECTORY", ""))}))
"""


class Settings(support.LauncherTestCase):
    """Options become the profiler's environment variables."""

    def env_seen(self, options=(), env=None, cwd=None):
        path = self.write("env_probe.py", ENV_PROBE)
        result = self.run_program(path, options=list(options), env=env, cwd=cwd)
        self.assertEqual(result.status, 0, result.stderr)
        return json.loads(result.stdout.splitlines()[-1]), result

    def test_options_map_to_variables(self):
        out = os.path.join(self.dir, "given")
        cases = [
            (["-o", out], {"KESTROVIN_OUTPUT_PATH": out}),
            (["--output", "relative/dir"], {"KESTROVIN_OUTPUT_PATH": os.path.join(self.dir, "relative", "dir")}),
            (["--no-report", "--job-id", "nightly-7"], {"KESTROVIN_JOB_ID": "nightly-7", "KESTROVIN_NO_REPORT": "1"}),
            (["--no-report", "--open"], {"KESTROVIN_OPEN_BROWSER": "yes", "KESTROVIN_NO_REPORT": "1"}),
        ]
        for options, expected in cases:
            with self.subTest(options):
                seen, _ = self.env_seen(options)
                for key, value in expected.items():
                    self.assertEqual(seen["os_environ"].get(key), value)
                    self.assertEqual(seen["child"].get(key), value)

    def test_output_path_from_environment_is_kept_unless_o_is_given(self):
        from_env = os.path.join(self.dir, "from-env")
        seen, result = self.env_seen(["--no-report"], env={"KESTROVIN_OUTPUT_PATH": from_env})
        self.assertEqual(seen["os_environ"]["KESTROVIN_OUTPUT_PATH"], from_env)
        self.assertNotIn("kestrovin-report-", result.stderr)
        given = os.path.join(self.dir, "given")
        seen, _ = self.env_seen(["-o", given], env={"KESTROVIN_OUTPUT_PATH": from_env})
        self.assertEqual(seen["os_environ"]["KESTROVIN_OUTPUT_PATH"], given)

    def test_default_report_directory_is_announced(self):
        seen, result = self.env_seen(cwd=self.dir)
        path = seen["os_environ"]["KESTROVIN_OUTPUT_PATH"]
        self.assertRegex(path, "^" + re.escape(self.dir) + r"/kestrovin-report-\d{8}T\d{6}Z$")
        self.assertIn(path, result.stderr)
        # The launcher's own variables stay out of the program and its children.
        self.assertEqual([k for k in (*seen["os_environ"], *seen["child"]) if k.startswith("__KESTROVIN_LAUNCHER")],
                         [])

    def test_no_default_report_directory_without_an_automatic_report(self):
        # Jobs started through the jobs API choose their own directories.
        for options in (["--no-report"], ["--jobs-api"]):
            with self.subTest(options):
                cwd = support.make_temp_dir(self)
                seen, result = self.env_seen(options, cwd=cwd)
                self.assertNotIn("KESTROVIN_OUTPUT_PATH", seen["os_environ"])
                self.assertNotIn("KESTROVIN_OUTPUT_PATH", seen["child"])
                self.assertNotIn("report will be written", result.stderr)
                self.assertNotIn("kestrovin-report-", result.stderr)
                self.assertEqual([name for name in os.listdir(cwd) if name.startswith("kestrovin-report-")], [])

    def test_environment_of_the_program_and_its_children(self):
        with open("/proc/self/maps") as maps:
            libc = next(line.split()[-1] for line in maps if "/libc.so" in line)
        # The profiler's library named through a symbolic link of the test's own (so no space
        # of the checkout's path reaches LD_PRELOAD).
        link = os.path.join(self.dir, "libprofiler.so")
        os.symlink(support.library_path(), link)
        cases = [
            ("no LD_PRELOAD", None, None),
            ("user LD_PRELOAD", libc, libc),
            ("the library through a link", link, None),
            ("the library through a link among others", f" {link}:{libc} {link}", f" {libc}"),
        ]
        for label, user_preload, expected in cases:
            with self.subTest(label):
                seen, _ = self.env_seen(["--no-report"], env={"LD_PRELOAD": user_preload})
                environ, child, explicit = seen["os_environ"], seen["child"], seen["child_explicit"]
                # os.environ is what the user started us with, but for the profiler's library.
                self.assertEqual(environ.get("LD_PRELOAD"), expected)
                self.assertFalse([k for k in environ if k.startswith("__KESTROVIN_LAUNCHER")])
                self.assertNotIn("KESTROVIN_MODE", environ)
                # The library's start-up edits the C environment that children inherit.
                self.assertEqual(child.get("KESTROVIN_MODE"), "process")
                # The directory for the program's children lives as long as the program.
                self.assertTrue(seen["ipc_directory_while_running"], child)
                self.assertFalse(os.path.exists(child["__KESTROVIN_IPC_DIRECTORY"]))
                # Children run with the user's own preloads, and without ours.
                self.assertEqual(child.get("LD_PRELOAD"), expected)
                self.assertFalse([k for k in child if k.startswith("__KESTROVIN_LAUNCHER")])
                # A child given os.environ explicitly never gets our library.
                self.assertNotIn(support.RELEASE_NAME, explicit.get("LD_PRELOAD", ""))
                self.assertEqual(explicit.get("LD_PRELOAD"), expected)


LIBRARY_PROBE = """
    import json, os
    from kestrovin import api
    mapped = sorted({line.split(None, 5)[5].strip() for line in open("/proc/self/maps")
                     if "_kestrovin" in line and len(line.split(None, 5)) == 6})
    modules = {name: api._load_module(name) for name in
               ("_kestrovin_setup", "_kestrovin_jobs", "_kestrovin_fork", "_kestrovin_child_ipc")}
    print(json.dumps({
        "mapped": mapped,
        "files": sorted({m.__file__ for m in modules.values()}),
        "cached": all(api._load_module(name) is m for name, m in modules.items()),
    }))
"""


class LibraryModules(support.LauncherTestCase):

    def test_modules_load_from_the_preloaded_deliverable_only(self):
        path = self.write("lib_probe.py", LIBRARY_PROBE)
        for debug in (False, True):
            with self.subTest(debug=debug):
                options = ["--no-report"] + (["--debug"] if debug else [])
                result = self.run_program(path, options=options)
                self.assertEqual(result.status, 0, result.stderr)
                seen = json.loads(result.stdout.splitlines()[-1])
                expected = os.path.realpath(support.library_path(debug))
                self.assertEqual(seen["mapped"], [expected])
                self.assertEqual(seen["files"], [expected])
                self.assertTrue(seen["cached"])

    def test_load_module_without_the_library_is_a_clear_import_error(self):
        path = self.write("noload.py", """
            from kestrovin import api
            try:
                api._load_module("_kestrovin_setup")
            except ImportError as e:
                print("ImportError:", e)
        """)
        result = self.run_plain(path)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertIn("not preloaded", result.stdout)


class CompanionCalls(support.LauncherTestCase):
    """The package functions the library calls, checked in a bare interpreter."""

    def call(self, source):
        path = self.write("call.py", "from kestrovin import api\n" + source)
        result = self.run_plain(path)
        self.assertEqual(result.status, 0, result.stderr)
        return result

    def test_log_result_tells_where_the_report_is(self):
        report = os.path.join(self.dir, "rep")
        page = os.path.join(self.dir, "out.html")
        cases = [
            ("local report", f"api._log_result(1700000000, 'job-1', None, None, __import__('pathlib').Path({report!r}),"
                             " 123456)",
             [os.path.join(report, "index.html"), "kestrovin: peak memory: 120.6 MiB (123,456 KiB)\n", "job-1"],
             ["key", "at least", "lower bound"]),
            # A peak that may miss children's memory: said once, with why, and what helps only where
            # something would: a higher limit of open files connects more, up to the channel's most.
            ("lower bound, limit of open files",
             f"api._log_result(1700000000, None, None, None, {report!r}, 123456, peak_lower_bound='open files')",
             ["kestrovin: peak memory: at least 120.6 MiB (123,456 KiB)\nkestrovin: the peak is a lower bound: "
              "children beyond the connection limit, a quarter of the soft limit of open files, waited while others "
              "ended, so their memory at the same moment may not be counted; raise `ulimit -n` to connect more at "
              "once (a quarter of it, at most 256).\nkestrovin: report: "], []),
            ("lower bound, the channel's most",
             f"api._log_result(1700000000, None, None, None, {report!r}, 123456, peak_lower_bound='connections')",
             ["kestrovin: peak memory: at least 120.6 MiB (123,456 KiB)\nkestrovin: the peak is a lower bound: "
              "children beyond the 256 connections the profiler keeps open at once waited while others ended, so "
              "their memory at the same moment may not be counted.\nkestrovin: report: "], ["ulimit"]),
            # A report that could not be written at all: the job and its peak all the same.
            ("failed, with a directory",
             f"api._log_result(1700000000, 'job-2', None, None, {report!r}, 2048, report_failed=True)",
             ["kestrovin: job job-2 started 2023-11-14 22:13:20 UTC has finished.\n"
              "kestrovin: peak memory: 2.0 MiB (2,048 KiB)\n"
              f"kestrovin: the report at {os.path.join(report, 'index.html')} was not written (see the error "
              "above).\n"], ["kestrovin: report:", "incomplete", "no report"]),
            ("failed, no directory", "api._log_result(1700000000, None, None, None, None, 2048, report_failed=True)",
             ["kestrovin: no report was written (see the error above).\n"], ["kestrovin: report:"]),
            ("uploaded", "api._log_result(1700000000, None, 'DL-KEY', 'DEC-KEY', None, 3 * 1024 * 1024, 'extra')",
             ["DL-KEY", "DEC-KEY", "3.00 GiB", "3,145,728 KiB"], ["index.html"]),
            ("small", "api._log_result(1700000000, None, None, None, None, 512)", ["512 KiB", "no report"], []),
            ("incomplete local copy",
             f"api._log_result(1700000000, None, 'DL-KEY', None, {report!r}, 1, report_incomplete=True)",
             [f"kestrovin: the report at {os.path.join(report, 'index.html')} is incomplete: it could not be"
              " written in full (see the error above).", "DL-KEY"], ["kestrovin: report:"]),
            # A path (here a str) naming the page itself is shown as it is.
            ("page", f"api._log_result(1700000000, None, None, None, {page!r} + '/', 1)",
             [page, "started 2023-11-14 22:13:20 UTC"], ["index.html"]),
        ]
        for label, call, present, absent in cases:
            with self.subTest(label):
                result = self.call(call)
                self.assertEqual(result.stdout, "")
                for text in present:
                    self.assertIn(text, result.stderr)
                for text in absent:
                    self.assertNotIn(text, result.stderr)

    def test_messages_reach_stderr_and_never_the_programs_logging(self):
        # The program's logging set-up (handlers, a file, logging.disable) is its own: the
        # profiler's messages neither go there nor depend on it, and importing the package
        # doesn't import logging.
        for label, setup in (("no logging", ""),
                             ("root handler", "logging.basicConfig(stream=sys.stdout, format='%(name)s|%(message)s')"),
                             ("disabled", "logging.disable(logging.CRITICAL)")):
            with self.subTest(label):
                result = self.call("import sys\nprint('logging' in sys.modules)\nimport logging\n" + setup + "\n"
                                   "api._LOGGER.error('report failed: disk full')\n"
                                   "api._LOGGER.warning('no browser')\n"
                                   "print(len(logging.getLogger().handlers))")
                self.assertEqual(result.stdout.splitlines(), ["False", "1" if label == "root handler" else "0"])
                self.assertEqual(result.stderr,
                                 "kestrovin: error: report failed: disk full\nkestrovin: warning: no browser\n")

if __name__ == "__main__":
    unittest.main()
