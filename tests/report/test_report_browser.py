"""Loads a rendered report page in headless Chromium, from file:// and without network.

The page comes from the report writer's template (through kestrovin_report_tool) with values
holding markup characters, two real memory flame graphs and dummy SVG files for the other
graphs, the time axis and the timeline charts. Checks: no console errors and no request other
than file://, the escaped values read back as typed, every flame graph and timeline object (and
the native-thread image) loads with a non-zero size once scrolled into view (a timeline of a
known height as well as one loaded with the page), the "Full screen" button makes its graph
full screen and gives its height back, and moving the slider's handles zooms the timeline view
while the headlines stay at the visible left edge: by dragging, and exactly to 25 and 75 with the
keyboard (200 % wide, moved left by 50 %, headlines at 25 %). A screenshot of the page goes to
$KESTROVIN_REPORT_SCREENSHOT. Exits 77 (skipped) when Chromium or chromedriver is missing.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from headless_browser import NO_NETWORK_ARGS, SKIP, browser_session, check, find_browser, time_limit  # noqa: E402
from page_checks import (check_full_screen, check_objects_loaded, check_slider, check_styled_and_offline,  # noqa: E402
                         memory_graph_titles, page_facts, save_screenshot, severe_entries)

TOOL = os.environ["KESTROVIN_REPORT_TOOL"]
JOB_ID = "nightly <&\"'> run"
COMMAND_LINE = "python3.12 app.py --filter '<a & b>'"
HOST_NAME = "o'brien-laptop"

MEMORY_LINES = [
    "app.py:3 (main);app.py:10 (load) 3145728",
    "app.py:3 (main);parse.py:20 (parse);parse.py:31 (tokens) 2097152",
    "app.py:3 (main) 524288",
]
TIMELINE = [
    ("--process", "Process 4242"),
    # One chart of a known height, which waits until the reader comes near it, and one whose
    # height is not known, which loads with the page.
    ("--thread", "Thread 140001 timeline", "performance/thread-1.svg", "200"),
    ("--native", "Native threads of libopenblas", "performance/nativethreads-1.svg"),
    ("--process", "Process 4250"),
    ("--thread", "Thread 140002 timeline", "performance/thread-2.svg", "0"),
]


def dummy_svg(label, width, height, colour):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
            f'viewBox="0 0 {width} {height}"><rect width="100%" height="100%" fill="{colour}"/>'
            f'<text x="10" y="{min(height - 5, 30)}" font-size="20">{label}</text></svg>')


def write_report_directory(work):
    files = {
        "performance.svg": dummy_svg("performance", 1200, 300, "#f8d0a0"),
        "performance-reversed.svg": dummy_svg("performance reversed", 1200, 300, "#f0c090"),
        "performance/timeline_axis.svg": dummy_svg("0s ... 10s", 1200, 50, "#fcfcfc"),
        "performance/thread-1.svg": dummy_svg("thread 1", 1200, 200, "#ffb264"),
        "performance/thread-2.svg": dummy_svg("thread 2", 1200, 200, "#b2b2ff"),
        "performance/nativethreads-1.svg": dummy_svg("native threads", 1200, 288, "#d0f0d0"),
    }
    for path, text in files.items():
        os.makedirs(os.path.join(work, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(work, path), "w") as f:
            f.write(text)
    for name, extra in (("peak-memory.svg", []), ("peak-memory-reversed.svg", ["--reversed"])):
        svg = subprocess.run([TOOL, "flamegraph", *extra, "Peak tracked memory usage (5.5 MiB)"],
                             input="\n".join(MEMORY_LINES).encode(), capture_output=True, timeout=30, check=True)
        with open(os.path.join(work, name), "wb") as f:
            f.write(svg.stdout)
    args = [TOOL, "page", "--job-id", JOB_ID, "--command-line", COMMAND_LINE, "--host-name", HOST_NAME]
    for element in TIMELINE:
        args += list(element)
    page = subprocess.run(args, capture_output=True, timeout=30, check=True)
    with open(os.path.join(work, "index.html"), "wb") as f:
        f.write(page.stdout)


def check_loaded(wd):
    """Every flame graph and timeline object and the native-thread image, loaded and visible."""
    state = check_objects_loaded(wd)
    expected = {"performance.svg", "performance-reversed.svg", "peak-memory.svg", "peak-memory-reversed.svg",
                "performance/timeline_axis.svg", "performance/thread-1.svg", "performance/thread-2.svg",
                "performance/nativethreads-1.svg"}
    check(sorted(o["what"] for o in state) == sorted(expected), f"objects on the page: {state}")
    # The memory graphs are the real renderer's, with their script running inside the page.
    titles = memory_graph_titles(wd)
    check(titles == ["Peak tracked memory usage (5.5 MiB)|true", "Peak tracked memory usage (5.5 MiB), Reversed|true"],
          f"memory graphs: {titles}")


def check_values(wd, page_url):
    values = page_facts(wd)
    ps = values["ps"]
    check(values["jobCode"] == JOB_ID and ps["Job ID:"] == JOB_ID, f"job id {values}")
    check(ps["Command:"] == COMMAND_LINE, f"command line {ps}")
    check(ps["Hostname:"] == HOST_NAME, f"host name {ps}")
    check_styled_and_offline(values, page_url)


def main():
    driver, browser = find_browser()
    if not driver or not browser:
        print("chromium or chromedriver not installed: skipped")
        return SKIP

    with time_limit(180):
        work = tempfile.mkdtemp(prefix="kestrovin-report-browser-")
        try:
            write_report_directory(work)
            page_url = "file://" + os.path.join(work, "index.html")
            # Every file:// document is its own origin; the test (not the page) reads into the
            # embedded graphs, so it lets file:// documents read each other.
            with browser_session(driver, browser, work, NO_NETWORK_ARGS + ["--allow-file-access-from-files"],
                                 {"goog:loggingPrefs": {"browser": "ALL"}}) as wd:
                wd.s("POST", "/url", {"url": page_url}, timeout=30)
                wd.wait_for("return document.readyState === 'complete' && !!window.jQuery && !!window.Foundation;",
                            "page and framework loaded")
                check_values(wd, page_url)
                check_loaded(wd)
                check_full_screen(wd)
                check_slider(wd, headlines=5)
                errors = severe_entries(wd)
                check(not errors, "console errors:\n" + json.dumps(errors, indent=1))

                shot = os.environ.get("KESTROVIN_REPORT_SCREENSHOT")
                if shot:
                    save_screenshot(wd, shot)  # the timeline zoomed to 25-75
            print("report page checks passed")
            return 0
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
