"""A real report in headless Chromium, from file:// and without network.

A small program with ten busy Python threads, native threads of the test fixture and a known
memory peak runs through the launcher with a job id and arguments holding markup characters and
a byte that is not UTF-8; its report directory is then loaded as a user opens it. Checks: no
console errors and no request other than file://, the values read back as typed (the broken
byte as U+FFFD); the thread timelines far below the top and the graphs of closed blocks are not
loaded with the page, each timeline keeping room as high as its file draws; scrolled to, a
timeline draws without moving anything on the page, one far above is dropped, and one zoomed
or loaded after a zoom stretches and puts its labels in the part in sight; every flame graph, the
time axis, every thread timeline and native-thread chart on disk is on the page and loads with a
non-zero size once scrolled into view, the memory graphs are titled with the
peak, "Full screen" works, and the slider zooms the timeline view (exactly 200 %, -50 % and
headlines at 25 % for 25 and 75). What the graphs draw: the flame graphs' labels fit the width each
is given, in full screen each of the four spans the screen with rows as high as on the page, and
zooming the timeline to 25/50 and 25/75 leaves every thread timeline shown as high as at 0/100 while
its frames get four and two times as wide, and at each zoom every separator between timelines
starts and ends with the timeline above it. Then, opened again as a reader's browser has it (each
graph a document of another origin, out of the page's reach), zoomed to 25/50: every thread
timeline shows the labels of the frames that span the part in sight, and no label of a frame in
sight starts or ends out of sight (each scrolled to in turn: most load only then); zoomed back
out, labels start at their frames' left edges. A
screenshot of the page goes to $KESTROVIN_REPORT_SCREENSHOT, and three of the timeline beside it:
at 0/100 and 25/75 (-zoom-before and -zoom-after) and at 25/50 as a reader opens it
(-zoom-labels). Exits 77 (skipped) when Chromium or chromedriver is missing.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from headless_browser import NO_NETWORK_ARGS, SKIP, browser_session, check, find_browser, time_limit  # noqa: E402
from page_checks import (FLAME_GRAPHS, check_full_screen, check_graphs_fitted, check_objects_loaded,  # noqa: E402
                         check_scrolled_to_timelines, check_slider, check_styled_and_offline,
                         check_timelines_start_deferred, check_zoom_draws, check_zoomed_labels,
                         memory_graph_titles, page_facts, save_screenshot, severe_entries)

JOB_ID = "real <&\"'> job"
ARGS = ["--filter", "<a & \"b\">", os.fsdecode(b"caf\xe9")]

PROGRAM = """
import ctypes, hashlib, os, sys, threading, time
fixture = ctypes.CDLL(os.path.join(os.environ["KESTROVIN_BUILD_DIR"], "tests", "fixtures",
                                   "libnativethreads_fixture.so"))
assert fixture.fixture_start_held_threads(2, 0) == 0
held = [bytearray(1 << 20) for _ in range(24)]

def digest(rounds):
    value = b"x"
    for _ in range(rounds):
        value = hashlib.sha256(value).digest()

# Busy for at least twenty sampling periods, so every thread has a timeline. Enough threads that
# the page loads the last timelines only when the reader scrolls to them.
THREADS = 10
deadline = time.monotonic() + 20 * 0.047
def busy():
    while time.monotonic() < deadline:
        digest(2000)
workers = [threading.Thread(target=busy) for _ in range(THREADS)]
for w in workers:
    w.start()
for w in workers:
    w.join()
fixture.fixture_release_held_threads()
print(len(sys.argv))
"""


def make_report(work):
    program = os.path.join(work, "program.py")
    with open(program, "w") as f:
        f.write(PROGRAM)
    report = os.path.join(work, "report")
    command = [os.environ["KESTROVIN_TEST_PYTHON"], "-m", "kestrovin", "run", "-o", report, "--job-id", JOB_ID,
               program, *ARGS]
    done = subprocess.run([os.fsencode(a) for a in command], capture_output=True, timeout=120, cwd=work)
    check(done.returncode == 0, f"the program failed: {done.stderr.decode(errors='replace')[-3000:]}")
    return report


def on_disk(report):
    """The page's graphs as the report directory holds them."""
    found = {"performance.svg", "performance-reversed.svg", "peak-memory.svg", "peak-memory-reversed.svg",
             "performance/timeline_axis.svg"}
    for name in os.listdir(os.path.join(report, "performance")):
        if name.endswith(".svg"):
            found.add("performance/" + name)
    check(any(n.startswith("performance/thread-") for n in found), f"no thread timeline: {found}")
    check(any(n.startswith("performance/nativethreads-") for n in found), f"no native-thread chart: {found}")
    return found


def check_values(wd, page_url):
    values = page_facts(wd)
    ps = values["ps"]
    check(values["jobCode"] == JOB_ID and ps["Job ID:"] == JOB_ID, f"job id {values}")
    check(ps["Command:"].endswith(" ".join(ARGS[:2]) + " caf\ufffd"), f"command line {ps}")
    check(ps["Python version:"].startswith("3.12"), f"python version {ps}")
    for label in ("OS:", "Hostname:", "Available CPUs:", "Job started:"):
        check(ps.get(label, "").strip(), f"{label} {ps}")
    check_styled_and_offline(values, page_url)


def main():
    driver, browser = find_browser()
    if not driver or not browser:
        print("chromium or chromedriver not installed: skipped")
        return SKIP

    with time_limit(210):
        work = tempfile.mkdtemp(prefix="kestrovin-real-report-")
        try:
            report = make_report(work)
            expected = on_disk(report)
            page_url = "file://" + os.path.join(report, "index.html")
            with browser_session(driver, browser, work, NO_NETWORK_ARGS + ["--allow-file-access-from-files"],
                                 {"goog:loggingPrefs": {"browser": "ALL"}}) as wd:
                wd.s("POST", "/url", {"url": page_url}, timeout=30)
                wd.wait_for("return document.readyState === 'complete' && !!window.jQuery && !!window.Foundation;",
                            "page and framework loaded")
                check_values(wd, page_url)
                check_timelines_start_deferred(wd, report)
                check_scrolled_to_timelines(wd)
                state = check_objects_loaded(wd)
                check(sorted(o["what"] for o in state) == sorted(expected), f"objects on the page: {state}")
                titles = memory_graph_titles(wd)
                check(len(titles) == 2 and re.fullmatch(r"Peak tracked memory usage \(\d+\.\d MiB\)\|true", titles[0])
                      and titles[1] == titles[0].replace(")|", "), Reversed|"), f"memory graphs: {titles}")
                check_graphs_fitted(wd)
                for graph in FLAME_GRAPHS:
                    check_full_screen(wd, graph, real_graph=True)
                headlines = wd.script("return document.querySelectorAll('.timeline-headline').length;")
                check(headlines >= 3, f"{headlines} timeline headlines")
                check_slider(wd, headlines)
                shot = os.environ.get("KESTROVIN_REPORT_SCREENSHOT")
                shots = shot[:-len(".png")] + "-zoom" if shot and shot.endswith(".png") else None
                check_zoom_draws(wd, shots)
                errors = severe_entries(wd)
                check(not errors, "console errors:\n" + json.dumps(errors, indent=1))
                if shot:
                    save_screenshot(wd, shot)
            # As a reader opens it: no file access between files, so the page reaches its
            # timelines only through messages.
            with browser_session(driver, browser, work, NO_NETWORK_ARGS,
                                 {"goog:loggingPrefs": {"browser": "ALL"}}) as wd:
                wd.s("POST", "/url", {"url": page_url}, timeout=30)
                wd.wait_for("return document.readyState === 'complete' && !!window.jQuery && !!window.Foundation;",
                            "page and framework loaded as a reader opens it")
                check_zoomed_labels(wd, 25, 50, shot=shots and shots + "-labels.png")
                errors = severe_entries(wd)
                check(not errors, "console errors as a reader opens the page:\n" + json.dumps(errors, indent=1))
            print("real report page checks passed")
            return 0
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
