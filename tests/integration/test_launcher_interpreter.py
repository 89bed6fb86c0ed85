"""The interpreter the launcher runs the program in, compared with `python3.12` alone: its flags and
options (with and without a locale), the interactive prompt of -i, the trace of -v and
-X importtime, and programs that are no regular file (standard input, a pipe, a FIFO)."""

import json
import os
import re
import subprocess
import textwrap
import threading
import unittest

import support

# What a program can see of the interpreter's options, as one JSON line.
FLAGS_PROBE = """
    import json, locale, sys
    print(json.dumps({
        "flags": {name: getattr(sys.flags, name) for name in type(sys.flags).__match_args__},
        "xoptions": list(sys._xoptions.items()),
        "warnoptions": sys.warnoptions,
        "stdio": [[stream.encoding, stream.errors] for stream in (sys.stdin, sys.stdout, sys.stderr)],
        "write_through": sys.stdout.write_through,
        "preferred_encoding": locale.getpreferredencoding(False),
        "filesystem": [sys.getfilesystemencoding(), sys.getfilesystemencodeerrors()],
    }))
"""

# What a program can see of how it was started, and what is left of its standard input; it holds
# enough memory for its line to be in a report.
PROGRAM_PROBE = textwrap.dedent("""
    import json, sys
    held = bytearray(32 << 20)
    print(json.dumps({
        "argv": sys.argv,
        "file": __file__,
        "code": sys._getframe().f_code.co_filename,
        "globals": sorted(globals()),
        "loader": repr(__loader__) if isinstance(__loader__, type) else type(__loader__).__name__,
        "loader_path": getattr(__loader__, "path", None),
        "spec": __spec__,
        "path0": sys.path[0],
        "stdin_left": sys.stdin.read(),
    }))
""")

NO_LOCALE = {"LANG": None, "LC_ALL": None, "LC_CTYPE": None}
LOCALES = {
    "no locale": NO_LOCALE,
    "C.UTF-8": dict(NO_LOCALE, LANG="C.UTF-8"),
    "LC_ALL=C": dict(NO_LOCALE, LC_ALL="C"),
}


def run(words, profiled, cwd, python_flags=(), env=None, stdin=None, pass_fds=()):
    """`python3.12 [flags] words...`, or with profiled=True the same through the launcher (without
    a report); stdin is the text fed to standard input (none: /dev/null)."""
    launcher = ["-m", "kestrovin", "run", "--no-report"] if profiled else []
    completed = subprocess.run([support.python(), *python_flags, *launcher, *words],
                               env=support.base_env(**(env or {})), cwd=cwd, input=stdin,
                               stdin=subprocess.DEVNULL if stdin is None else None, capture_output=True,
                               text=True, pass_fds=pass_fds, timeout=support.DEFAULT_TIMEOUT)
    return support.Result(completed.returncode, completed.stdout, completed.stderr)


class InterpreterOptions(support.LauncherTestCase):
    """sys.flags, sys._xoptions, sys.warnoptions and the streams' encodings as without the launcher."""

    # (label, interpreter options, environment)
    CASES = [
        ("no options", [], {}),
        ("-X options in their order", ["-X", "tracemalloc=2", "-X", "dev"], {}),
        ("options joined in one word", ["-Xint_max_str_digits=5000", "-bBsWerror"], {}),
        ("warnings", ["-W", "error", "-W", "ignore::DeprecationWarning", "-bb"], {}),
        ("UTF-8 mode off", ["-X", "utf8=0"], {}),
        ("UTF-8 mode on", ["-X", "utf8"], {}),
        ("optimised, unbuffered, quiet", ["-OO", "-u", "-q", "-X", "warn_default_encoding"], {}),
        ("from the environment", [], {"PYTHONDEVMODE": "1", "PYTHONWARNINGS": "ignore::UserWarning",
                                      "PYTHONOPTIMIZE": "1", "PYTHONIOENCODING": "latin-1:replace"}),
        ("UTF-8 mode from the environment", [], {"PYTHONUTF8": "1"}),
        # The package is found from the current directory, since -E ignores PYTHONPATH.
        ("environment ignored", ["-E"], {"PYTHONDEVMODE": "1", "PYTHONUTF8": "0", "PYTHONWARNINGS": "error"}),
    ]

    def test_as_without_the_launcher(self):
        probe = self.write("flags_probe.py", FLAGS_PROBE)
        for label, flags, env in self.CASES:
            for locale_name, locale_env in LOCALES.items():
                with self.subTest(label, locale=locale_name):
                    environment = dict(locale_env, **env)
                    cwd = support.PACKAGE_PATH if "-E" in flags else self.dir
                    plain = run([probe], False, cwd, flags, environment)
                    launched = run([probe], True, cwd, flags, environment)
                    self.assertEqual(plain.status, 0, plain.stderr)
                    self.assertEqual(launched.status, 0, launched.stderr)
                    self.assertEqual(json.loads(launched.stdout), json.loads(plain.stdout))
        # The case the locale decides: with none, Python switches UTF-8 mode on by itself.
        plain = run([probe], False, self.dir, env=NO_LOCALE)
        self.assertEqual(json.loads(plain.stdout)["flags"]["utf8_mode"], 1)


class InteractivePrompt(support.LauncherTestCase):
    """-i opens the prompt after the program, in the program's namespace (PYTHONINSPECT, which opens
    it only on a terminal, does here what it does without the launcher)."""

    PROGRAM = """
        import sys
        x = 21
        if sys.argv[1:] == ["exit"]:
            sys.exit(3)
        if sys.argv[1:] == ["fail"]:
            raise ValueError("boom")
    """

    def test_prompt_after_the_program(self):
        program = self.write("prog.py", self.PROGRAM)
        line = "print('at the prompt', x * 2, '__file__' in dir())\n"
        for ending in ("end", "exit", "fail"):
            for flags, env in ((["-i"], {}), ([], {"PYTHONINSPECT": "1"})):
                with self.subTest(ending, flags=flags, env=env):
                    plain = run([program, ending], False, self.dir, flags, env, stdin=line)
                    launched = run([program, ending], True, self.dir, flags, env, stdin=line)
                    if flags:
                        self.assertIn("at the prompt 42 False", plain.stdout)
                    self.assertEqual(launched, plain)


class StartUpTrace(support.LauncherTestCase):
    """The interpreter's trace of its start-up is shown once, and the program's imports in it."""

    # (label, interpreter options, environment, patterns of lines counted)
    CASES = [
        ("-v", ["-v"], {}, [r"^Python 3\.12", r"^import 'site' ", r"^import 'colorsys' "]),
        ("PYTHONVERBOSE", [], {"PYTHONVERBOSE": "1"}, [r"^Python 3\.12", r"^import 'site' ", r"^import 'colorsys' "]),
        ("-X importtime", ["-X", "importtime"], {}, [r"\| site$", r"\| colorsys$"]),
        ("PYTHONPROFILEIMPORTTIME", [], {"PYTHONPROFILEIMPORTTIME": "1"}, [r"\| site$", r"\| colorsys$"]),
    ]

    def test_start_up_traced_once(self):
        # colorsys: a module that neither the launcher nor the profiler imports.
        program = self.write("prog.py", "import colorsys\nprint('ran')\n")
        for label, flags, env, patterns in self.CASES:
            with self.subTest(label):
                plain = run([program], False, self.dir, flags, env)
                launched = run([program], True, self.dir, flags, env)
                self.assertEqual(launched.status, 0, launched.stderr[-3000:])
                self.assertEqual(launched.stdout, plain.stdout)
                for pattern in patterns:
                    count = [len(re.findall(pattern, result.stderr, re.MULTILINE)) for result in (plain, launched)]
                    self.assertEqual(count, [1, 1], pattern)

    def test_errors_after_a_traced_start_up_are_shown(self):
        program = self.write("broken.py", "x = (\n")
        launched = run([program], True, self.dir, ["-v"])
        self.assertEqual(launched.status, 1)
        self.assertIn("SyntaxError: '(' was never closed", launched.stderr)


class ProgramsThatAreNoRegularFile(support.LauncherTestCase):
    """Standard input (`-`, /dev/stdin), a pipe (`<(...)`, /dev/fd/N) and a FIFO run as
    `python3.12` runs them: the program is read once, by the run."""

    def compare(self, plain, launched):
        self.assertEqual(plain.status, 0, plain.stderr)
        self.assertEqual(launched.status, 0, launched.stderr)
        self.assertEqual(json.loads(launched.stdout), json.loads(plain.stdout))

    def test_standard_input(self):
        for target in ("-", "/dev/stdin"):
            with self.subTest(target):
                plain = run([target, "a"], False, self.dir, stdin=PROGRAM_PROBE)
                launched = run([target, "a"], True, self.dir, stdin=PROGRAM_PROBE)
                self.compare(plain, launched)

    def test_pipe(self):
        results = []
        for profiled in (False, True):
            reading, writing = os.pipe()
            with os.fdopen(writing, "w") as pipe:
                pipe.write(PROGRAM_PROBE)
            try:
                results.append(run([f"/dev/fd/{reading}", "a"], profiled, self.dir, pass_fds=(reading,)))
            finally:
                os.close(reading)
        self.compare(*results)

    def test_fifo(self):
        fifo = os.path.join(self.dir, "program")
        os.mkfifo(fifo)
        report = os.path.join(self.dir, "report")
        results = []
        for profiled, options in ((False, []), (True, []), (True, ["-o", report])):
            writer = threading.Thread(target=self.write_to_fifo, args=(fifo,), daemon=True)
            writer.start()
            try:
                if options:
                    # With a report, whose source lines are looked up at exit.
                    results.append(support.run_program("program", "a", options=options, cwd=self.dir))
                else:
                    results.append(run(["program", "a"], profiled, self.dir))
            finally:
                if writer.is_alive():
                    # Never opened: a reader of our own lets the writer go.
                    os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
                writer.join()
        self.compare(*results[:2])
        self.compare(results[0], results[2]._replace(stderr=""))
        self.assertTrue(os.path.isfile(os.path.join(report, "index.html")), results[2].stderr)

    @staticmethod
    def write_to_fifo(fifo):
        try:
            with open(fifo, "w") as f:
                f.write(PROGRAM_PROBE)
        except BrokenPipeError:
            pass


if __name__ == "__main__":
    unittest.main()
