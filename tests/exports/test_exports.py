"""The deliverables export exactly what the process must see.

A preloaded library's exports take precedence over every other library's, so a stray export
(a libstdc++ template instance, say) would replace that function for every C++ library in the
profiled program. ctest sets KESTROVIN_LIBRARY_DIR to the directory holding both deliverables.
"""

import os
import re
import subprocess
import sysconfig
import unittest

LIBRARY_DIR = os.environ.get("KESTROVIN_LIBRARY_DIR") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build", "lib")
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX") or ".cpython-312-x86_64-linux-gnu.so"

REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def interposed_functions():
    """The names of the one list of interposed functions (profiler/core/interposed.h)."""
    with open(os.path.join(REPOSITORY, "profiler", "core", "interposed.h"), encoding="utf-8") as header:
        names = set(re.findall(r"^  X\((\w+),", header.read(), re.MULTILINE))
    if not names:
        raise AssertionError("no interposed functions found in profiler/core/interposed.h")
    return names


INTERPOSED = interposed_functions()
MODULE_ENTRIES = {
    "PyInit__kestrovin_setup", "PyInit__kestrovin_jobs", "PyInit__kestrovin_fork", "PyInit__kestrovin_child_ipc",
}
OWN_FUNCTIONS = {
    "kestrovin_assert_frame_correct", "kestrovin_get_callstack_fingerprint", "kestrovin_get_current_line_number",
}
DEBUG_READ_OUTS = {"kestrovin_debug_allocated_memory"}

DELIVERABLES = [
    ("_kestrovin", INTERPOSED | MODULE_ENTRIES | OWN_FUNCTIONS),
    ("_kestrovin_debug", INTERPOSED | MODULE_ENTRIES | OWN_FUNCTIONS | DEBUG_READ_OUTS),
]


def exported_symbols(path):
    """Names of the symbols `path` exports."""
    command = ["nm", "-D", "--defined-only", "--format=posix", path]
    completed = subprocess.run(command, capture_output=True, text=True)
    if completed.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed: {completed.stderr}")
    # "name type value size"; a versioned name carries "@VERSION".
    return {line.split()[0].split("@")[0] for line in completed.stdout.splitlines() if line.strip()}


class Exports(unittest.TestCase):

    def test_clang_tidy_checks_every_interposed_function(self):
        with open(os.path.join(REPOSITORY, ".clang-tidy"), encoding="utf-8") as config:
            listed = re.search(r"FunctionsThatShouldNotThrow\s*\n\s*value: '([^']*)'", config.read())
        self.assertIsNotNone(listed, ".clang-tidy names no functions that must not throw")
        names = set(listed.group(1).split(","))
        self.assertEqual(sorted(INTERPOSED - names), [], "interposed but not checked")
        # The others are entry points of the library's own (the frame hook, thread starts):
        # each must still name a function defined there.
        sources = []
        for directory, _, files in os.walk(os.path.join(REPOSITORY, "profiler")):
            for name in files:
                if name.endswith((".cpp", ".h")):
                    with open(os.path.join(directory, name), encoding="utf-8") as source:
                        sources.append(source.read())
        text = "\n".join(sources)
        for name in sorted(names - INTERPOSED):
            with self.subTest(name=name):
                self.assertRegex(text, r"\b" + name + r"\([^;]*\)\s*(->[^{;]*)?\{", "no such function defined")

    def test_each_deliverable_exports_exactly_its_set(self):
        for name, expected in DELIVERABLES:
            with self.subTest(deliverable=name):
                path = os.path.join(LIBRARY_DIR, name + SUFFIX)
                self.assertTrue(os.path.isfile(path), f"{path} is missing; build first (scripts/build)")
                exported = exported_symbols(path)
                self.assertEqual(sorted(exported - expected), [], "exported but must stay local")
                self.assertEqual(sorted(expected - exported), [], "missing from the exports")

    def test_no_deliverable_loads_libcurl_at_start(self):
        # The report-service client opens libcurl at its first request: linked, it would load
        # some forty libraries into every profiled process at start-up.
        for name, _ in DELIVERABLES:
            with self.subTest(deliverable=name):
                path = os.path.join(LIBRARY_DIR, name + SUFFIX)
                completed = subprocess.run(["readelf", "-d", path], capture_output=True, text=True)
                self.assertEqual(completed.returncode, 0, completed.stderr)
                needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", completed.stdout)
                self.assertTrue(needed, "readelf listed no needed libraries")
                self.assertEqual([n for n in needed if "curl" in n], [])


if __name__ == "__main__":
    unittest.main()
