"""Loads a rendered report page in headless Chromium, from file:// and without network.

The page comes from the report writer's template (through kestrovin_report_tool) with values
holding markup characters, two real memory flame graphs and dummy SVG files for the other
graphs, the time axis and the timeline charts. Checks: no console errors and no request other
than file://, the escaped values read back as typed, every flame graph and timeline object (and
the native-thread image) loads with a non-zero size, the "Full screen" button makes its graph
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
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from headless_browser import NO_NETWORK_ARGS, SKIP, browser_session, check, find_browser, time_limit  # noqa: E402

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
    ("--thread", "Thread 140001 timeline", "performance/thread-1.svg"),
    ("--native", "Native threads of libopenblas", "performance/nativethreads-1.svg"),
    ("--process", "Process 4250"),
    ("--thread", "Thread 140002 timeline", "performance/thread-2.svg"),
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


def severe_entries(wd):
    return [entry for entry in wd.browser_log() if entry.get("level") == "SEVERE"]


def check_loaded(wd):
    """Every flame graph and timeline object and the native-thread image, loaded and visible."""
    # Closed blocks lay out nothing; open them as a reader would.
    wd.script("document.querySelectorAll('details').forEach(function (d) { d.open = true; });")
    state_js = """
        var out = [];
        document.querySelectorAll('object').forEach(function (o) {
          var doc = o.contentDocument, r = o.getBoundingClientRect();
          out.push({what: o.getAttribute('data'), loaded: !!(doc && doc.documentElement &&
                    doc.documentElement.nodeName === 'svg'), width: r.width, height: r.height});
        });
        document.querySelectorAll('img').forEach(function (i) {
          var r = i.getBoundingClientRect();
          out.push({what: i.getAttribute('src'), loaded: i.complete && i.naturalWidth > 0,
                    width: r.width, height: r.height});
        });
        return out;"""
    deadline = time.monotonic() + 20
    while True:
        state = wd.script(state_js)
        if all(o["loaded"] and o["width"] > 0 and o["height"] > 0 for o in state):
            break
        check(time.monotonic() < deadline, f"objects did not all load: {state}")
        time.sleep(0.2)
    expected = {"performance.svg", "performance-reversed.svg", "peak-memory.svg", "peak-memory-reversed.svg",
                "performance/timeline_axis.svg", "performance/thread-1.svg", "performance/thread-2.svg",
                "performance/nativethreads-1.svg"}
    check(sorted(o["what"] for o in state) == sorted(expected), f"objects on the page: {state}")
    # The memory graphs are the real renderer's, with their script running inside the page.
    titles = wd.script("""return ['peak-memory-svg', 'peak-memory-reversed-svg'].map(function (id) {
        var d = document.getElementById(id).contentDocument;
        return d.getElementById('title').textContent + '|' + !!d.defaultView.frameView; });""")
    check(titles == ["Peak tracked memory usage (5.5 MiB)|true", "Peak tracked memory usage (5.5 MiB), Reversed|true"],
          f"memory graphs: {titles}")


def check_values(wd, page_url):
    values = wd.script("""
        var ps = {};
        document.querySelectorAll('p').forEach(function (p) {
          var s = p.querySelector('strong');
          if (s) ps[s.textContent] = p.textContent.slice(s.textContent.length + 1);
        });
        return {title: document.title, ps: ps, jobCode: document.querySelector('p code').textContent,
                callout: getComputedStyle(document.querySelector('.callout.primary')).backgroundColor,
                grid: getComputedStyle(document.querySelector('.grid-container')).maxWidth,
                resources: performance.getEntriesByType('resource').map(function (e) { return e.name; }),
                url: location.href};""")
    ps = values["ps"]
    check(values["url"] == page_url, f"page URL {values['url']}")
    check(values["jobCode"] == JOB_ID and ps["Job ID:"] == JOB_ID, f"job id {values}")
    check(ps["Command:"] == COMMAND_LINE, f"command line {ps}")
    check(ps["Hostname:"] == HOST_NAME, f"host name {ps}")
    check(values["title"] == f"Kestrovin Profiling Report ({ps['Job finished:']})", f"title {values['title']}")
    # The inlined framework styled the page: a tinted callout, a bounded grid container.
    check(values["callout"] not in ("rgba(0, 0, 0, 0)", "transparent"), f"callout style {values['callout']}")
    check(values["grid"] not in ("none", ""), f"grid container {values['grid']}")
    # Nothing was fetched but the report's own files.
    check(all(name.startswith("file://") for name in values["resources"]), f"resources {values['resources']}")


def check_full_screen(wd):
    wd.script("document.getElementById('performance-svg').style.height = '';")
    button = wd.element("input[value='Full screen'][onclick*='#performance-svg']")
    wd.script("arguments[0].scrollIntoView({block: 'center'});", wd.ref(button))
    wd.s("POST", f"/element/{button}/click")
    wd.wait_for("return !!document.fullscreenElement && document.fullscreenElement.id === 'performance-svg';",
                "the performance graph in full screen")
    # Once the request settled the element has its own height again.
    wd.wait_for("return document.getElementById('performance-svg').style.height === '';", "height given back")
    wd.script("document.exitFullscreen();")
    wd.wait_for("return !document.fullscreenElement;", "full screen left")


VIEW_JS = """
    var view = document.getElementById('timelineView'), box = view.parentElement.getBoundingClientRect();
    var heads = Array.prototype.map.call(document.querySelectorAll('.timeline-headline'), function (h) {
      return {left: h.style.left, offset: h.getBoundingClientRect().left - box.left}; });
    return {start: document.getElementById('timelineStartPercentage').value,
            end: document.getElementById('timelineEndPercentage').value,
            width: view.style.width, left: view.style.left, heads: heads};"""


# Style values read back with six significant digits.
def close(a, b, tolerance=1e-5):
    return abs(a - b) <= tolerance * max(1.0, abs(b))


def check_view_follows(state, base_offsets):
    start, end = float(state["start"]), float(state["end"])
    span = (end - start) / 100.0
    width, left = 100.0 / span, -start / span
    check(state["width"].endswith("%") and close(float(state["width"][:-1]), width), f"view width {state}")
    check(state["left"].endswith("%") and close(float(state["left"][:-1]), left), f"view left {state}")
    for head, base in zip(state["heads"], base_offsets):
        check(head["left"].endswith("%") and close(float(head["left"][:-1]), -(left / width) * 100),
              f"headline left {state}")
        # The headline stays where it was on screen: at the visible left edge of the view.
        check(abs(head["offset"] - base) <= 1.5, f"headline moved on screen: {head} from {base}")


def check_slider(wd):
    wd.script("document.getElementById('timelineSlider').scrollIntoView({block: 'start'});")
    wd.wait_for("""var s = $('#timelineSlider').data('zfPlugin');
        return !!s && document.getElementById('timelineEndPercentage').value === '100';""", "slider ready")
    before = wd.script(VIEW_JS)
    base_offsets = [h["offset"] for h in before["heads"]]
    check(len(base_offsets) == 5, f"headlines {before}")

    # Drag both handles inwards, as a reader would.
    bar, h1, h2 = wd.script("""var r = function (e) { var b = e.getBoundingClientRect();
            return [b.left, b.top + b.height / 2, b.width]; };
        var hs = document.querySelectorAll('#timelineSlider .slider-handle');
        return [r(document.getElementById('timelineSlider')), r(hs[0]), r(hs[1])];""")
    wd.drag((h1[0] + h1[2] / 2, h1[1]), (bar[0] + bar[2] * 0.3, h1[1]))
    wd.drag((h2[0] + h2[2] / 2, h2[1]), (bar[0] + bar[2] * 0.6, h2[1]))
    wd.wait_for("""var s = document.getElementById('timelineStartPercentage').value,
                       e = document.getElementById('timelineEndPercentage').value;
        return Number(s) > 10 && Number(e) < 90 && document.getElementById('timelineView').style.width !== '' &&
               Math.abs(parseFloat(document.getElementById('timelineView').style.width) * (e - s) / 10000 - 1) < 1e-5;""",
                "the view zoomed after dragging")
    check_view_follows(wd.script(VIEW_JS), base_offsets)

    # Exactly 25 and 75 with the keyboard: Home/End, then ten and one steps at a time.
    shift, home, end, left, right, release = "\ue008", "\ue011", "\ue010", "\ue012", "\ue014", "\ue000"
    handles = [wd.element("#timelineSlider .slider-handle:nth-of-type(1)"),
               wd.element("#timelineSlider .slider-handle:nth-of-type(3)")]
    wd.s("POST", f"/element/{handles[0]}/value", {"text": home + shift + right * 2 + release + right * 5})
    wd.s("POST", f"/element/{handles[1]}/value", {"text": end + shift + left * 2 + release + left * 5})
    wd.wait_for("""return document.getElementById('timelineStartPercentage').value === '25' &&
                          document.getElementById('timelineEndPercentage').value === '75' &&
                          document.getElementById('timelineView').style.width === '200%';""",
                "the slider at 25 and 75")
    state = wd.script(VIEW_JS)
    check(state["width"] == "200%" and state["left"] == "-50%", f"view at 25/75: {state}")
    check(all(h["left"] == "25%" for h in state["heads"]), f"headlines at 25/75: {state}")
    check_view_follows(state, base_offsets)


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
                check_slider(wd)
                errors = severe_entries(wd)
                check(not errors, "console errors:\n" + json.dumps(errors, indent=1))

                shot = os.environ.get("KESTROVIN_REPORT_SCREENSHOT")
                if shot:
                    # The whole page, every block open and the timeline zoomed to 25-75.
                    height = wd.script("return document.documentElement.scrollHeight;")
                    wd.s("POST", "/window/rect", {"width": 1300, "height": min(int(height) + 200, 8000)})
                    wd.script("window.scrollTo(0, 0);")
                    time.sleep(0.3)  # let the resized window paint; the picture is only kept
                    with open(shot, "wb") as f:
                        f.write(wd.screenshot())
            print("report page checks passed")
            return 0
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
