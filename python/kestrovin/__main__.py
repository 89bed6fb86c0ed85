"""The launcher: ``python3.12 -m kestrovin run [options] script.py|-m module [args...]``.

It runs in two steps. The first process chooses the library and the settings, then
re-executes the interpreter once with the library in ``LD_PRELOAD``. The re-executed
process checks that the library is really there, puts the environment back as the user
had it, starts the profiler and runs the program as ``__main__``.

Both steps add to the start-up time of every profiled program, so they import only what
`python -m` has already loaded (runpy and importlib among them): the usual command line is
read by hand, and argparse is loaded only for --help and usage errors; nothing else of
size is imported on the way to the program.
"""

import builtins
import importlib.machinery
import os
import runpy
import stat
import sys
import types

from kestrovin import api

# Set (to the library's path) only in the re-executed launcher.
_PRELOADED_MARKER = "__KESTROVIN_LAUNCHER_PRELOADED"
# The user's own LD_PRELOAD, present only when they had one.
_SAVED_LD_PRELOAD = "__KESTROVIN_LAUNCHER_USER_LD_PRELOAD"
# The number of the descriptor the library was preloaded through, present only when its path
# can't stand in LD_PRELOAD.
_PRELOAD_DESCRIPTOR = "__KESTROVIN_LAUNCHER_PRELOAD_FD"
# The default report directory's name, which the first step chose, for the second step to make
# and announce.
_DEFAULT_REPORT_DIR = "__KESTROVIN_LAUNCHER_REPORT_DIR"
# Names the default report directory while the profiler starts: a start-up that fails in the
# library's configuration removes it again (the library reads this name).
_MADE_OUTPUT_PATH = "__KESTROVIN_LAUNCHER_MADE_OUTPUT_PATH"
# Present when the first step gave the interpreter's UTF-8 mode with -X only to carry it over:
# the option is taken out of sys._xoptions again.
_CARRIED_UTF8_MODE = "__KESTROVIN_LAUNCHER_UTF8_MODE"
# The number of the descriptor that holds the user's stderr while the re-executed interpreter
# starts with its stderr on /dev/null, present only when its start-up traces it there.
_SAVED_STDERR = "__KESTROVIN_LAUNCHER_STDERR_FD"

_DESCRIPTION = """\
Profile a Python 3.12 program's memory and performance.

The program runs with the kestrovin profiler loaded; when it exits, a report is
written to the output directory (by default a new kestrovin-report-<UTC time>
directory in the current directory)."""

_EPILOG = """\
examples:
  python3.12 -m kestrovin run script.py --its-own-option
  python3.12 -m kestrovin run -o report-dir -m package.module arg
  python3.12 -m kestrovin run --open script.py

Everything after the script (or after -m MODULE) is passed to the program."""


class UsageError(Exception):
    pass


def _parser():
    import argparse

    parser = argparse.ArgumentParser(
        prog="python3.12 -m kestrovin",
        description=_DESCRIPTION,
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    run = commands.add_parser(
        "run",
        help="run a program under the profiler",
        usage="%(prog)s [options] script.py [args...]\n"
              "       %(prog)s [options] -m module [args...]",
        description="Run a program under the profiler.",
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        allow_abbrev=False,
    )
    run.add_argument("-o", "--output", metavar="DIR",
                     help="directory for the report (default: $KESTROVIN_OUTPUT_PATH, "
                          "else a new kestrovin-report-<UTC time> directory here)")
    run.add_argument("--job-id", metavar="ID", help="id of the profiling job")
    run.add_argument("--open", action="store_true", help="open the report in a browser when it is ready")
    run.add_argument("--no-report", action="store_true", help="profile without writing a report")
    run.add_argument("--debug", action="store_true", help="use the debug build of the profiler library")
    run.add_argument("--jobs-api", action="store_true",
                     help="don't profile the whole run as one job; the program starts and finishes jobs itself")
    # The program's part of the line is split off before parsing (see _split_run_args);
    # these two only describe it in --help.
    run.add_argument("-m", dest="module", metavar="MODULE",
                     help="run library module MODULE as a script; the words after it are its arguments")
    run.add_argument("program", nargs="?", metavar="script.py [args...]",
                     help="the program to run; the words after it are its arguments")
    return parser, run


# Options of `run` that take a value (abbreviations are off, so these are all the spellings).
_VALUE_OPTIONS = {"-o", "--output", "--job-id"}


def _split_run_args(args):
    """Splits the words after `run` into (launcher options, the program's part).

    The program's part starts at the first word that is not one of our options: the
    script, `-m`, or the word after `--`. Everything from there on is the program's,
    untouched, so it may use options that look like ours.
    """
    i = 0
    while i < len(args):
        word = args[i]
        if word == "--":
            return args[:i], args[i + 1:]
        if word == "-m" or word == "-" or not word.startswith("-"):
            return args[:i], args[i:]
        i += 2 if word in _VALUE_OPTIONS else 1
    return args, []


# Options of `run` that take no value, with their attribute names.
_FLAG_OPTIONS = {"--open": "open", "--no-report": "no_report", "--debug": "debug", "--jobs-api": "jobs_api"}
_VALUE_ATTRIBUTES = {"-o": "output", "--output": "output", "--job-id": "job_id"}


def _read_options(words):
    """The launcher options of the usual command line, as argparse reads them; None for
    anything else (--help, `--output=DIR`, `-oDIR`, a value that looks like an option, an
    unknown or missing option...), which argparse then reads, or reports, itself."""
    options = types.SimpleNamespace(output=None, job_id=None, open=False, no_report=False, debug=False,
                                    jobs_api=False, command="run", module=None, program=None)
    i = 0
    while i < len(words):
        word = words[i]
        if word in _FLAG_OPTIONS:
            setattr(options, _FLAG_OPTIONS[word], True)
            i += 1
        elif word in _VALUE_ATTRIBUTES and i + 1 < len(words) and not words[i + 1].startswith("-"):
            setattr(options, _VALUE_ATTRIBUTES[word], words[i + 1])
            i += 2
        else:
            return None
    return options


def _parse(argv):
    """Returns (options, kind, target, program args) with kind "script" or "module"."""
    if argv[:1] == ["run"]:
        ours, program = _split_run_args(argv[1:])
        options = _read_options(ours)
        if options is not None and program[:1] == ["-m"] and len(program) >= 2:
            return options, "module", program[1], program[2:]
        if options is not None and program and program[:1] != ["-m"]:
            return options, "script", program[0], program[1:]
    return _parse_with_argparse(argv)


def _parse_with_argparse(argv):
    """As _parse, for every command line: --help, usage errors (both exit) and the unusual
    spellings of the options."""
    parser, run = _parser()
    if argv[:1] != ["run"]:
        parser.parse_args(argv)  # --help, or a usage error; both exit
        parser.error(f"unknown command {argv[0]!r}")
    ours, program = _split_run_args(argv[1:])
    options = parser.parse_args(["run", *ours])
    if program[:1] == ["-m"]:
        if len(program) < 2:
            run.error("argument -m: expected a module name")
        return options, "module", program[1], program[2:]
    if not program:
        run.error("missing the program to run: a script (script.py) or -m MODULE")
    return options, "script", program[0], program[1:]


# ---- first step: choose the library and re-execute ----------------------------------------


def _library_dir():
    configured = os.environ.get("KESTROVIN_LIBRARY_DIR")
    if configured:
        return configured
    package_dir = os.path.dirname(os.path.abspath(__file__))
    if any(os.path.exists(os.path.join(package_dir, name)) for name in api.library_file_names()):
        return package_dir
    return os.path.normpath(os.path.join(package_dir, "..", "..", "build", "lib"))


def _as_the_interpreter_names_it(path):
    """The script path made absolute as the interpreter does it for `python3.12 path`: joined to
    the current directory as it stands, with `..`, `.` and symbolic links kept (os.path.abspath
    would fold them away), so __file__ and tracebacks read as without the profiler."""
    if path.startswith("/"):
        return path
    try:
        cwd = os.getcwd()
    except OSError:
        return path  # no current directory: the interpreter keeps the path as given
    return cwd if path in ("", ".") else cwd + "/" + path


def _report_dir_name():
    import time

    return "kestrovin-report-" + time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())


def _make_report_dir(path):
    """Makes the default report directory, which must be a new one: `path`, or when that is
    taken (by a run started in the same second, say) the first free one of path-2, path-3, ...
    Returns the directory and whether it was made; one that can't be made for another reason
    is left to the profiler's start-up, which tells why."""
    candidate, number = path, 1
    while True:
        try:
            os.mkdir(candidate)
            return candidate, True
        except FileExistsError:
            number += 1
            candidate = f"{path}-{number}"
        except OSError:
            return candidate, False


def _remove_if_empty(directory):
    if directory is not None:
        try:
            os.rmdir(directory)
        except OSError:
            pass


# sys.flags that are given by repeating a letter (-vv), as subprocess passes them on.
_LETTER_FLAGS = (("debug", "d"), ("dont_write_bytecode", "B"), ("no_site", "S"), ("verbose", "v"),
                 ("bytes_warning", "b"), ("quiet", "q"))


def _args_from_interpreter_flags():
    """What subprocess._args_from_interpreter_flags gives, without importing subprocess (with
    threading, signal and selectors behind it): the options that reproduce sys.flags,
    sys.warnoptions and the -X options that subprocess knows."""
    flags = sys.flags
    args = ["-" + "O" * flags.optimize] if flags.optimize > 0 else []
    for name, letter in _LETTER_FLAGS:
        count = getattr(flags, name)
        if count > 0:
            args.append("-" + letter * count)
    if flags.isolated:
        args.append("-I")
    else:
        if flags.ignore_environment:
            args.append("-E")
        if flags.no_user_site:
            args.append("-s")
        if flags.safe_path:
            args.append("-P")
    warnings = sys.warnoptions[:]
    if flags.bytes_warning > 1:
        warnings.remove("error::BytesWarning")
    elif flags.bytes_warning:
        warnings.remove("default::BytesWarning")
    if flags.dev_mode:
        warnings.remove("default")
    args += ["-W" + option for option in warnings]
    if flags.dev_mode:
        args += ["-X", "dev"]
    for name in ("faulthandler", "tracemalloc", "importtime", "frozen_modules", "showrefcount", "utf8"):
        if name in sys._xoptions:
            value = sys._xoptions[name]
            args += ["-X", name if value is True else f"{name}={value}"]
    return args


def _interpreter_options():
    """The options this interpreter was given on its command line, as given and in that order (the
    words of sys.orig_argv before `-m`): the re-executed interpreter then reads every flag, -X and
    -W option as this one did, and what came from the environment again from the same variables.
    None for a command line that did not run this module with -m."""
    words = sys.orig_argv[1:]
    i = 0
    while i < len(words):
        word = words[i]
        if word == "--check-hash-based-pycs":
            i += 2
            continue
        if word[:1] != "-" or word in ("-", "--") or word.startswith("--"):
            return None
        for position in range(1, len(word)):
            letter = word[position]
            if letter == "m":
                return words[:i] + ([word[:position]] if position > 1 else [])
            if letter == "c":
                return None
            if letter in "WX":
                # The value is the rest of the word, else the next word.
                i += position == len(word) - 1
                break
        i += 1
    return None


def _interpreter_flags():
    """Command-line flags that make the re-executed interpreter behave like this one, read from
    sys.flags and sys._xoptions where the command line can't be read."""
    flags = _args_from_interpreter_flags()
    given = {flags[i + 1].split("=", 1)[0] for i, flag in enumerate(flags[:-1]) if flag == "-X"}
    for key, value in sys._xoptions.items():
        if key not in given:
            flags += ["-X", key if value is True else f"{key}={value}"]
    if getattr(sys.stdout, "write_through", False) and not os.environ.get("PYTHONUNBUFFERED"):
        flags.append("-u")
    return flags


def _descriptor_to_preload(library):
    """An inheritable descriptor of the library, above the standard streams (one of them closed
    would otherwise lend its number, and the program would read the library as its stdin)."""
    low = []
    try:
        descriptor = os.open(library, os.O_RDONLY)
        while descriptor <= 2:
            low.append(descriptor)
            descriptor = os.dup(descriptor)
    except OSError as error:
        raise UsageError(f"the profiler library {library} can't be opened: {error.strerror}") from None
    finally:
        for number in low:
            os.close(number)
    os.set_inheritable(descriptor, True)
    return descriptor


def _reexecute(options, kind, target, argv):
    release, debug = api.library_file_names()
    library = os.path.abspath(os.path.join(_library_dir(), debug if options.debug else release))
    if not os.path.isfile(library):
        raise UsageError(
            f"the profiler library {library} does not exist; build it with scripts/build "
            f"or point KESTROVIN_LIBRARY_DIR at the directory that holds it")
    # Only looked at: a pipe or FIFO the program comes from is read once, by the second step.
    if kind == "script" and target != "-" and not os.path.exists(target):
        raise UsageError(f"can't open file {_as_the_interpreter_names_it(target)!r}: [Errno 2] No such file or directory")

    env = dict(os.environ)
    if options.output is not None:
        env["KESTROVIN_OUTPUT_PATH"] = os.path.abspath(options.output) if options.output else ""
    # A child of a profiled program (it inherits the IPC directory) joins its parent's report, and
    # jobs started through the jobs API choose their own directories: neither has one to name.
    elif ("KESTROVIN_OUTPUT_PATH" not in env and not options.no_report and not options.jobs_api
          and "__KESTROVIN_IPC_DIRECTORY" not in env):
        # Made by the second step, once the library is known to be there.
        env[_DEFAULT_REPORT_DIR] = os.path.abspath(_report_dir_name())
    if options.job_id is not None:
        env["KESTROVIN_JOB_ID"] = options.job_id
    if options.open:
        env["KESTROVIN_OPEN_BROWSER"] = "yes"
    if options.no_report:
        env["KESTROVIN_NO_REPORT"] = "1"

    user_preload = env.get("LD_PRELOAD")
    if user_preload is not None:
        env[_SAVED_LD_PRELOAD] = user_preload
    preload = library
    if " " in library or ":" in library:
        # The loader splits LD_PRELOAD at spaces and colons (a checkout path with a space, say):
        # the library is preloaded through a descriptor of it instead, which the re-executed
        # interpreter inherits and closes once the profiler has started, before the program
        # runs, so nothing is made on disk or left behind.
        descriptor = _descriptor_to_preload(library)
        env[_PRELOAD_DESCRIPTOR] = str(descriptor)
        preload = f"/proc/self/fd/{descriptor}"
    env["LD_PRELOAD"] = preload + (":" + user_preload if user_preload else "")
    env[_PRELOADED_MARKER] = library

    flags = _interpreter_options()
    if flags is None:
        flags = _interpreter_flags()
    if "utf8" not in sys._xoptions:
        # The mode this interpreter chose by itself: without a locale it switched UTF-8 mode on and
        # coerced LC_CTYPE to C.UTF-8, which the re-executed one would find and leave the mode off.
        flags += ["-X", f"utf8={sys.flags.utf8_mode}"]
        env[_CARRIED_UTF8_MODE] = "1"
    command = [sys.executable, *flags, "-m", "kestrovin", *argv]
    sys.stdout.flush()
    sys.stderr.flush()
    saved_stderr = _quiet_start_up(env) if _traces_start_up() else None
    try:
        os.execve(sys.executable, command, env)
    except OSError as error:
        if saved_stderr is not None:
            os.dup2(saved_stderr, 2)
            os.close(saved_stderr)
        raise UsageError(f"{sys.executable} can't be run again: {error.strerror}") from None


def _traces_start_up():
    """Whether the interpreter writes its start-up to stderr: with -v every import and the version
    banner, with -X importtime every import's time."""
    if sys.flags.verbose or "importtime" in sys._xoptions:
        return True
    return not sys.flags.ignore_environment and bool(os.environ.get("PYTHONPROFILEIMPORTTIME"))


def _quiet_start_up(env):
    """Points stderr at /dev/null for the re-executed interpreter's start-up, which would trace again
    what this one's traced already; the second step takes the user's stderr back from the returned
    descriptor (above the standard streams, inheritable) before it does anything of its own. None
    without a stderr to keep."""
    import fcntl

    try:
        saved = fcntl.fcntl(2, fcntl.F_DUPFD, 3)
    except OSError:
        return None
    os.set_inheritable(saved, True)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 2)
    os.close(null)
    env[_SAVED_STDERR] = str(saved)
    return saved


# ---- second step: start the profiler and run the program ----------------------------------


def _take_back_stderr():
    """The user's stderr again, after a start-up that traced itself to /dev/null (see
    _quiet_start_up)."""
    number = os.environ.pop(_SAVED_STDERR, None)
    if number is None:
        return
    if sys.stderr is not None:
        sys.stderr.flush()
    os.dup2(int(number), 2)
    os.close(int(number))


def _restore_environment():
    """Leaves os.environ (and the C environment) as the user started us, and sys._xoptions as the
    interpreter had them. Returns the library and the number of the descriptor it was preloaded
    through, if any."""
    library = os.environ.pop(_PRELOADED_MARKER)
    descriptor = os.environ.pop(_PRELOAD_DESCRIPTOR, None)
    if os.environ.pop(_CARRIED_UTF8_MODE, None) is not None:
        sys._xoptions.pop("utf8", None)
    user_preload = os.environ.pop(_SAVED_LD_PRELOAD, None)
    if user_preload is not None:
        # Start-up takes the library's own entries out of the C environment; os.environ must
        # agree, or a child given env=os.environ would load the library.
        loaded = library if descriptor is None else f"/proc/self/fd/{descriptor}"
        user_preload = _preload_without(user_preload, loaded)
    if user_preload is None:
        os.environ.pop("LD_PRELOAD", None)
    else:
        os.environ["LD_PRELOAD"] = user_preload
    return library, descriptor


# The loader splits LD_PRELOAD at these.
_PRELOAD_SEPARATORS = " :"


def _names_library(entry, loaded):
    """Whether an entry of LD_PRELOAD names the library the loader knows as `loaded`: by that name,
    by its file name (a bare name, which the loader looks for on its search path), or by another
    name of the same file (a symbolic or hard link)."""
    if entry == loaded or ("/" not in entry and entry == loaded.rpartition("/")[2]):
        return True
    try:
        mine, theirs = os.stat(loaded), os.stat(entry)
    except (OSError, ValueError):
        return False
    return (mine.st_dev, mine.st_ino) == (theirs.st_dev, theirs.st_ino)


def _preload_without(value, loaded):
    """LD_PRELOAD's `value` without the entries that name the library, the rest as written (the
    profiler's start-up edits the C environment the same way); None when nothing is left."""
    end = len(value)
    start = len(value) - len(value.lstrip(_PRELOAD_SEPARATORS))
    kept, last_kept_end, removed = value[:start], None, False
    while start < end:
        entry_end = start
        while entry_end < end and value[entry_end] not in _PRELOAD_SEPARATORS:
            entry_end += 1
        following = entry_end
        while following < end and value[following] in _PRELOAD_SEPARATORS:
            following += 1
        if _names_library(value[start:entry_end], loaded):
            removed = True
        else:
            kept += value[start:entry_end]
            last_kept_end = len(kept)
            kept += value[entry_end:following]
        start = following
    if not removed:
        return value
    if last_kept_end is None:
        return None
    return kept[:last_kept_end] + value[len(value.rstrip(_PRELOAD_SEPARATORS)):]


def _close_preload_descriptor(number):
    """Closes the descriptor the first step opened on the library, so the program's descriptor
    table is as without the profiler. A number that leads to another file than the library
    mapped here is none of ours and stays open."""
    if number is None:
        return
    mapped = api.preloaded_library()
    try:
        descriptor = int(number)
        target = os.readlink(f"/proc/self/fd/{descriptor}")
    except (ValueError, OSError):
        return
    # Both name the file as the kernel does, also once it is replaced on disk (a rebuild).
    if mapped is not None and target in (mapped, mapped + api._DELETED):
        os.close(descriptor)


def _check_preloaded(library):
    mapped = api.preloaded_library()
    if mapped is None or os.path.realpath(mapped) != os.path.realpath(library):
        raise UsageError(
            f"the profiler library {library} was not loaded into the interpreter "
            f"(LD_PRELOAD had no effect; is {sys.executable} a set-uid program or a wrapper script?)")


def _main_module(**attributes):
    """A fresh `__main__` module, installed in sys.modules as Python does for the program."""
    main = types.ModuleType("__main__")
    main.__dict__.update({"__builtins__": builtins, "__annotations__": {}, "__cached__": None, **attributes})
    sys.modules["__main__"] = main
    return main.__dict__


# The end-of-central-directory record that every zip file ends with (followed by at most a
# 64 KiB comment).
_ZIP_END_SIGNATURE = b"PK\x05\x06"
_ZIP_END_SEARCH = 22 + 65535


def _is_zipfile(path):
    """zipfile.is_zipfile, with zipfile imported only for a file that may be one: a file
    without the end record in its last 64 KiB is none."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - _ZIP_END_SEARCH))
            if _ZIP_END_SIGNATURE not in f.read():
                return False
    except OSError:
        return False
    import zipfile

    return zipfile.is_zipfile(path)


def _holds_main_module(path):
    """Whether `python3.12 path` runs the `__main__` module in it: a directory or a zip file. Only a
    regular file is opened to tell: a pipe or FIFO (`<(...)`, /dev/fd/N) is read once, by the
    program's run."""
    try:
        mode = os.stat(path).st_mode
    except (OSError, ValueError):
        return False
    return stat.S_ISDIR(mode) or (stat.S_ISREG(mode) and _is_zipfile(path))


def _script_directory(path):
    """sys.path[0] for `python3.12 path` of a source file, computed as the interpreter does: one
    symbolic link read, then the real path where there is one (a pipe's /dev/fd/N has none), then
    its directory."""
    try:
        link = os.readlink(path)
    except (OSError, ValueError):
        link = None
    if link is not None and "/" in link:
        path = link if link.startswith("/") else os.path.join(os.path.dirname(path), link)
    try:
        path = os.path.realpath(path, strict=True)
    except (OSError, ValueError):
        pass
    directory = path.rpartition("/")[0]
    return directory or ("/" if path.startswith("/") else "")


def _read_stdin():
    """The program that `python3.12 -` runs: all of standard input (none when it is closed)."""
    chunks = []
    try:
        while chunk := os.read(0, 1 << 16):
            chunks.append(chunk)
    except OSError:
        pass
    return b"".join(chunks)


class _CantOpen(Exception):
    pass


def _prepare_script(path):
    """Code and globals for `python3.12 path` (a source file, a directory or a zip file, or `-`
    for standard input)."""
    if path == "-":
        namespace = _main_module(__file__="<stdin>", __loader__=importlib.machinery.BuiltinImporter)
        return compile(_read_stdin(), "<stdin>", "exec", dont_inherit=True), namespace
    if _holds_main_module(path):
        # A directory or zip file with a __main__.py: Python runs its `__main__` module.
        sys.path.insert(0, _as_the_interpreter_names_it(path))
        _, spec, code = runpy._get_main_module_details(runpy._Error)
        return code, _module_globals(spec)
    absolute = _as_the_interpreter_names_it(path)
    try:
        with open(absolute, "rb") as source_file:
            source = source_file.read()
            regular = stat.S_ISREG(os.fstat(source_file.fileno()).st_mode)
    except OSError as error:
        raise _CantOpen(f"can't open file {absolute!r}: [Errno {error.errno}] {error.strerror}") from None
    if not regular:
        # A pipe or FIFO can't be read again: its lines read as none, as they do for Python once a
        # pipe is drained, and the report's look-up at exit never waits at a FIFO for a writer.
        import linecache

        linecache.cache[absolute] = (0, None, [], absolute)
    namespace = _main_module(
        __file__=absolute, __loader__=importlib.machinery.SourceFileLoader("__main__", absolute))
    return compile(source, absolute, "exec", dont_inherit=True), namespace


def _module_globals(spec):
    return _main_module(
        __file__=spec.origin if spec.has_location else None,
        __cached__=spec.cached,
        __loader__=spec.loader,
        __package__=spec.parent,
        __spec__=spec,
    )


def _prepare_module(name):
    """Code and globals for `python3.12 -m name`; sys.argv[0] is "-m" while the module is looked
    for (its packages see that), then the module's origin, as runpy sets it."""
    sys.argv[0] = "-m"
    _, spec, code = runpy._get_module_details(name, runpy._Error)
    sys.argv[0] = spec.origin
    return code, _module_globals(spec)


def __magic_kestrovin_profile(code, namespace):
    # The profiler cuts every call stack at this frame, so the program's own module
    # code must run directly in it.
    exec(code, namespace)


class _TrimmedExcepthook:
    """Shows an uncaught exception without the launcher's frames, through the program's hook."""

    def __init__(self, hook):
        self.hook = hook

    def __call__(self, exc_type, exc, tb):
        sys.excepthook = self.hook
        ours = (globals(), vars(runpy))
        while tb is not None and any(tb.tb_frame.f_globals is g for g in ours):
            tb = tb.tb_next
        if isinstance(exc, BaseException):
            exc = exc.with_traceback(tb)
        self.hook(exc_type, exc, tb)


def _discard_job(made):
    """For a program that never started: no report is written and no closing lines are shown, as
    for a script that is missing, and the report directory made for it goes."""
    api._load_module("_kestrovin_jobs").abort_profiling()
    _remove_if_empty(made)


def _run_profiled(options, kind, target, args):
    library, descriptor = _restore_environment()
    default_dir = os.environ.pop(_DEFAULT_REPORT_DIR, None)
    _check_preloaded(library)

    # Two runs started in one second must not share (and overwrite) one report: the default
    # directory is made here, new, before the profiler takes it as its output path.
    made = None
    if default_dir is not None:
        default_dir, was_made = _make_report_dir(default_dir)
        os.environ["KESTROVIN_OUTPUT_PATH"] = default_dir
        if was_made:
            made = os.environ[_MADE_OUTPUT_PATH] = default_dir
    try:
        setup = api._load_module("_kestrovin_setup")
        mode = setup.InitializationMode
        setup.kestrovin_initialize(mode.ParentProcessMultipleJobs if options.jobs_api else mode.ParentProcessSingleJob)
    except (KeyboardInterrupt, SystemExit):
        _remove_if_empty(made)
        raise
    except BaseException as error:
        # No report will fill the directory made for it.
        _remove_if_empty(made)
        # One line, never a traceback; the program does not run. A panic (a BaseException, so
        # that programs don't swallow it) has already printed its message.
        panic = getattr(sys.modules.get("_kestrovin_setup"), "PanicException", None)
        if panic is not None and isinstance(error, panic):
            print("kestrovin: error: the profiler could not start (see the panic above); the program was not run",
                  file=sys.stderr)
        else:
            print(f"kestrovin: error: the profiler could not start: {type(error).__name__}: {error}; "
                  "the program was not run", file=sys.stderr)
        return 1
    finally:
        os.environ.pop(_MADE_OUTPUT_PATH, None)
        # Only now: start-up tells the library's own entries of LD_PRELOAD by the file they name.
        _close_preload_descriptor(descriptor)

    sys.argv[:] = [target, *args]
    source_file = kind == "script" and (target == "-" or not _holds_main_module(target))
    if kind == "script" and not sys.flags.safe_path:
        # Python puts the script's directory first (for a directory or zip file the path itself,
        # which _prepare_script puts there); -m (and this launcher) put the current one.
        del sys.path[0]
        if source_file:
            sys.path.insert(0, "" if target == "-" else _script_directory(target))
    # Until the program's own code runs, it has not started: a script that can't be read or
    # compiled, a module that can't be found, gets Python's error and status without a report.
    try:
        code, namespace = _prepare_script(target) if kind == "script" else _prepare_module(target)
    except BaseException as error:
        _discard_job(made)
        if isinstance(error, runpy._Error):
            print(f"{sys.executable}: {error}", file=sys.stderr)
            return 1
        if isinstance(error, _CantOpen):
            raise UsageError(str(error)) from None
        sys.excepthook = _TrimmedExcepthook(sys.excepthook)
        raise
    if default_dir is not None:
        print(f"kestrovin: the report will be written to {default_dir}", file=sys.stderr)
    try:
        __magic_kestrovin_profile(code, namespace)
    except BaseException as error:
        if source_file and (sys.flags.inspect or not isinstance(error, SystemExit)):
            _forget_file(namespace)
        # Let the interpreter report it as usual (status 1, or the SIGINT exit for
        # KeyboardInterrupt; with -i, a SystemExit too), but show only the program's frames.
        sys.excepthook = _TrimmedExcepthook(sys.excepthook)
        if isinstance(error, KeyboardInterrupt):
            # The report written at exit reads source lines through linecache. Importing it
            # (with re behind it) that late makes Python 3.12 forget that a KeyboardInterrupt
            # ended the program, and exit with status 1 instead of by SIGINT: import it now.
            import linecache  # noqa: F401
        raise
    if source_file:
        _forget_file(namespace)
    return 0


def _forget_file(namespace):
    # Python takes these out of a script's namespace once it has run (unless it exits through
    # SystemExit without -i): exit functions and the -i prompt don't see them.
    namespace.pop("__file__", None)
    namespace.pop("__cached__", None)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    second_step = _PRELOADED_MARKER in os.environ
    if second_step:
        _take_back_stderr()
    options, kind, target, args = _parse(argv)
    try:
        if not second_step:
            _reexecute(options, kind, target, argv)
        return _run_profiled(options, kind, target, args)
    except UsageError as error:
        print(f"kestrovin: error: {error}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    status = main()
    # With -i the interactive prompt follows as after the program itself, which a SystemExit
    # would reach as a traceback.
    if status and not sys.flags.inspect:
        sys.exit(status)
