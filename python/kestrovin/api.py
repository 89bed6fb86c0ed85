"""Python-side helpers the profiler library calls into.

The library imports these names from here (``from kestrovin.api import ...``):
``_load_module``, ``_finish_job``, ``_log_result`` and ``_LOGGER``, and hands its start-up
writer of standard error to ``_set_stderr_writer``.

Every profiled program imports this module at start-up, so it imports only what the
interpreter has already loaded when it runs a module with `-m`; sysconfig and the rest are
imported when first needed.
"""

import _signal
import importlib.machinery
import importlib.util
import os
import sys


def _write_to_descriptor_2(data):
    while data:
        data = data[os.write(2, data):]
    return True


# Writes bytes to the standard error the run started with, while the program's descriptor 2 is
# still that stream, and says whether they were written; handed in by the library at start-up.
# Until then (in a process where the library never started) there is no such stream to compare
# with: the lines go to descriptor 2, as any program's would.
_STDERR_WRITER = _write_to_descriptor_2


def _set_stderr_writer(write):
    """Called by the library's start-up with the writer of the profiler's lines."""
    global _STDERR_WRITER
    _STDERR_WRITER = write


def _show(text):
    """Shows the profiler's own lines on the standard error the run started with.

    Never through ``sys.stderr``, which the program may have replaced (with a file of its own,
    None, or a closed stream), and only while descriptor 2 is still the stream the run started
    with: a program that closed it, or put a file of its own onto its number, gets none of our
    lines in its files. Never raises. Returns whether the text was shown.
    """
    write = _STDERR_WRITER
    try:
        stream = sys.__stderr__
        encoding = getattr(stream, "encoding", None) or "utf-8"
        try:
            data = text.encode(encoding, "backslashreplace")
        except LookupError:
            data = text.encode("utf-8", "backslashreplace")
        # What the interpreter's own stderr still holds comes first, as it would have through it.
        try:
            if stream is not None and stream.fileno() == 2:
                stream.flush()
        except Exception:
            pass
        return bool(write(data))
    except Exception:
        return False


class _Messages:
    """The profiler's messages (``_LOGGER.error(text)``), shown as "kestrovin: <level>: <text>".

    Not a logger of the ``logging`` module: the program's logging set-up (its handlers, files,
    levels, ``logging.disable``) is the program's, and our lines never go into its files.
    """

    def error(self, message):
        _show(f"kestrovin: error: {message}\n")

    def warning(self, message):
        _show(f"kestrovin: warning: {message}\n")


_LOGGER = _Messages()


def _extension_suffix():
    # EXTENSION_SUFFIXES comes first for speed: sysconfig loads the build's whole configuration.
    # On Linux its first entry is EXT_SUFFIX.
    suffixes = importlib.machinery.EXTENSION_SUFFIXES
    if suffixes and suffixes[0].startswith(".cpython-"):
        return suffixes[0]
    import sysconfig

    return sysconfig.get_config_var("EXT_SUFFIX") or suffixes[0]


def library_file_names():
    """Base names of the two deliverables: release first, then debug."""
    suffix = _extension_suffix()
    return ("_kestrovin" + suffix, "_kestrovin_debug" + suffix)


# How /proc/self/maps marks a mapped file that was removed or replaced on disk since.
_DELETED = " (deleted)"


# The one deliverable found mapped, once found: a preloaded library is never unmapped, and the
# maps file is read several times during start-up and exit otherwise.
_FOUND_ONE = None


def _mapped_libraries():
    """Paths of the profiler deliverables mapped into this process, in map order.

    A deliverable replaced on disk while the program runs (a rebuild, say) is still the one
    mapped here; the maps file then shows its path with " (deleted)" after it.
    """
    global _FOUND_ONE
    if _FOUND_ONE is not None:
        return [_FOUND_ONE]
    names = set(library_file_names())
    found = []
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="surrogateescape") as maps:
            for line in maps:
                fields = line.rstrip("\n").split(None, 5)
                if len(fields) < 6:
                    continue
                path = fields[5]
                if path.endswith(_DELETED) and os.path.basename(path[:-len(_DELETED)]) in names:
                    path = path[:-len(_DELETED)]
                if os.path.basename(path) in names and path not in found:
                    found.append(path)
    except OSError:
        pass
    if len(found) == 1:
        _FOUND_ONE = found[0]
    return found


def preloaded_library():
    """The absolute path of the profiler library this process runs with, or None."""
    found = _mapped_libraries()
    return found[0] if found else None


def _load_module(name):
    """Returns the extension module `name` from the library that is preloaded here.

    The module is initialised from the very file the dynamic loader already mapped,
    so there is never a second copy of the library (and of its state) in the process.
    """
    module = sys.modules.get(name)
    if module is not None:
        return module
    found = _mapped_libraries()
    if not found:
        raise ImportError(
            f"cannot load {name}: the kestrovin profiler library is not preloaded in this process "
            f"(run the program with 'python3.12 -m kestrovin run ...')",
            name=name,
        )
    if len(found) > 1:
        raise ImportError(
            f"cannot load {name}: more than one kestrovin profiler library is loaded: {', '.join(found)}",
            name=name,
        )
    # The dynamic loader hands back the library it already has under this name, even when the
    # file at the path is a newer one or gone.
    path = found[0]
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        loader.exec_module(module)
    except BaseException:
        sys.modules.pop(name, None)
        raise
    return module


def _drop_interrupt(signum, frame):
    """Stands in for the Python handler of Ctrl-C while the report is written at exit."""


def _hold_interrupts():
    """Keeps Ctrl-C from running its Python handler (the interpreter's raises KeyboardInterrupt)
    in _finish_job. Returns the handler to put back, or None.

    A program's own handler is held as well: at exit, with none of the program's code running,
    it would not run either. SIG_DFL and SIG_IGN, which no Python code sees, stay as they are.
    """
    handler = _signal.getsignal(_signal.SIGINT)
    if not callable(handler):
        return None
    while True:
        try:
            _signal.signal(_signal.SIGINT, _drop_interrupt)
            return handler
        except ValueError:
            # Not the main thread, where no signal handler runs anyway.
            return None
        except BaseException:
            # Raised by the handler of a signal that came just before (setting a handler runs
            # the pending ones first): dropped as well.
            continue


def _finish_job():
    """Ends the running job so its report gets written (called at interpreter exit).

    A Ctrl-C meanwhile is dropped: the report is finished, no traceback of this function is
    shown, and the exit status stays what the program's end gave, as when Ctrl-C comes at exit
    while no Python code runs.
    """
    handler = _hold_interrupts()
    try:
        try:
            finish_job = _load_module("_kestrovin_jobs").finish_job
        except (ImportError, AttributeError) as error:
            _show(f"kestrovin: error: can't finish the profiling job, so no report is written: {error}\n")
            return
        finish_job()
    finally:
        if handler is not None:
            # Runs a Ctrl-C that is still pending through _drop_interrupt first.
            _signal.signal(_signal.SIGINT, handler)


def format_memory(kib):
    """A peak memory figure in a human unit, e.g. "118.4 MiB"."""
    if kib < 1024:
        return f"{kib} KiB"
    if kib < 1024 * 1024:
        return f"{kib / 1024:.1f} MiB"
    return f"{kib / (1024 * 1024):.2f} GiB"


def _names_a_page(report_path):
    """Whether the report path's last component ends in .html (as ``pathlib``'s suffix reads it)."""
    parts = [part for part in report_path.split(os.sep) if part not in ("", ".")]
    return bool(parts) and os.path.splitext(parts[-1])[1] == ".html"


# Why a peak is a lower bound, said under it, by what held the children back: the parent's
# channel holds at most 256 connections ("connections"), and at most a quarter of the soft limit
# of open files ("open files"), the lower of the two applying.
_PEAK_LOWER_BOUND_WHY = {
    "connections": (
        "kestrovin: the peak is a lower bound: children beyond the 256 connections the profiler keeps open at "
        "once waited while others ended, so their memory at the same moment may not be counted."),
    "open files": (
        "kestrovin: the peak is a lower bound: children beyond the connection limit, a quarter of the soft "
        "limit of open files, waited while others ended, so their memory at the same moment may not be "
        "counted; raise `ulimit -n` to connect more at once (a quarter of it, at most 256)."),
}


def _log_result(job_secs_since_epoch, job_id, download_key, decryption_key, report_path, peak_memory_kb, *extra,
                report_incomplete=False, peak_lower_bound=None, report_failed=False):
    """Tells the user where a finished job's report is and what it found.

    `report_incomplete`: the report directory could not be created or filled in full (the
    error was shown before), so what it holds is no report to open.
    `peak_lower_bound`: some of the process tree's memory may be missing from the peak (child
    processes waited for the channel while others ended), so it is told as "at least"; what held
    them back: "connections" (the most the channel keeps open) or "open files" (the limit of
    open files kept it lower).
    `report_failed`: no report could be written or uploaded (the error was shown before).
    """
    # time and os.path rather than datetime and pathlib: this runs at every profiled program's
    # exit, and pathlib alone imports re, fnmatch and urllib.parse (some 10 ms).
    import time

    try:
        started_text = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(job_secs_since_epoch))
    except (TypeError, ValueError, OverflowError, OSError):
        started_text = str(job_secs_since_epoch)
    job = f"job {job_id}" if job_id else "job"
    lines = [f"kestrovin: {job} started {started_text} has finished."]
    if peak_memory_kb is not None:
        at_least = "at least " if peak_lower_bound else ""
        lines.append(f"kestrovin: peak memory: {at_least}{format_memory(peak_memory_kb)} ({peak_memory_kb:,} KiB)")
        if peak_lower_bound:
            lines.append(_PEAK_LOWER_BOUND_WHY.get(peak_lower_bound, _PEAK_LOWER_BOUND_WHY["connections"]))
    if report_path is not None:
        path = os.fspath(report_path)
        index = os.path.abspath(path if _names_a_page(path) else os.path.join(path, "index.html"))
        if report_failed:
            lines.append(f"kestrovin: the report at {index} was not written (see the error above).")
        elif report_incomplete:
            lines.append(f"kestrovin: the report at {index} is incomplete: "
                         "it could not be written in full (see the error above).")
        else:
            lines.append(f"kestrovin: report: {index}")
    if download_key is not None:
        lines.append(f"kestrovin: report uploaded; download key: {download_key}")
    if decryption_key is not None:
        lines.append(f"kestrovin: decryption key: {decryption_key} (keep it: the report can't be read without it)")
    if report_path is None and download_key is None:
        lines.append("kestrovin: no report was written (see the error above)." if report_failed
                     else "kestrovin: no report was written.")
    _show("\n".join(lines) + "\n")
