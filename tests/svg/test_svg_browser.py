"""Drives the flame graph's script in headless Chromium over the WebDriver protocol.

Opens a rendered graph alone and embedded with <object>, clicks a frame and checks that the
zoom changed frame widths, resets the zoom, searches with a regular expression through the
search prompt and checks the highlighting and the matched share, and hovers for the details
line. Exits 77 (skipped) when Chromium or chromedriver is not installed. Every wait is bounded
and chromedriver (with the browser it started) is killed at the end.

Then opens a line chart laid out like the native-thread charts (a label area of -35 px) and checks
that its y axis is the plot's left edge, where the lines start, and that the y labels stand over
the plot inside the label area. A screenshot of the chart is saved as line-chart.png in
KESTROVIN_SVG_SCREENSHOT_DIR (ctest sets the build directory).

Set KESTROVIN_SVG_SCREENSHOT=/path/shot.png to keep a screenshot of the flame graph page.
"""

import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from headless_browser import SKIP, browser_session, check, find_browser, time_limit  # noqa: E402

TOOL = os.environ["KESTROVIN_SVG_TOOL"]
LINES = [
    "main;load;read_file 20",
    "main;work;compute;inner_loop 50",
    "main;work;compute;helper 10",
    "main;work;io_wait 15",
    "main;report <&> 5",
]


# Script helpers, run in the top document; DOC() is the graph's document (the top one, or the
# one inside the <object>), OFF() the offset of that document in the viewport.
PRELUDE = """
var obj = document.getElementById('graph');
function DOC() { return obj ? obj.contentDocument : document; }
function OFF() { if (!obj) return [0, 0]; var b = obj.getBoundingClientRect(); return [b.left, b.top]; }
function frame(name) {
  var gs = DOC().getElementById('frames').children;
  for (var i = 0; i < gs.length; i++) {
    var t = gs[i].getElementsByTagName('title')[0].textContent;
    if (t.lastIndexOf(name + ' (', 0) === 0) return gs[i];
  }
  return null;
}
function rectOf(name) { return frame(name).getElementsByTagName('rect')[0]; }
function centre(el) { var b = el.getBoundingClientRect(), o = OFF(); return [o[0] + b.left + b.width / 2, o[1] + b.top + b.height / 2]; }
"""


def js(body):
    return PRELUDE + body


def exercise(wd, url, label):
    wd.s("POST", "/url", {"url": url}, timeout=30)
    wd.wait_for(js("var d = DOC(); return !!(d && d.getElementById('frames') && d.defaultView.frameView);"),
                f"{label}: graph script initialised")

    width = lambda name: wd.script(js(f"return rectOf({json.dumps(name)}).getAttribute('width');"))
    check(width("work") == "75%", f"{label}: initial width of work is {width('work')}")

    # Click "work": it fills the width, its callees grow, siblings hide, ancestors stay.
    x, y = wd.script(js("return centre(rectOf('work'));"))
    wd.click_at(x, y)
    wd.wait_for(js("return rectOf('work').getAttribute('width') === '100%';"), f"{label}: zoom on click")
    state = wd.script(js("""return {
        compute: rectOf('compute').getAttribute('width'),
        io: rectOf('io_wait').getAttribute('x'),
        load: frame('load').getAttribute('class'),
        main: frame('main').getAttribute('class') + ' ' + rectOf('main').getAttribute('width'),
        unzoom: DOC().getElementById('unzoom').getAttribute('class'),
        label: frame('compute').getElementsByTagName('text')[0].textContent};"""))
    check(state["compute"] == "80%", f"{label}: compute width after zoom {state}")
    check(state["io"] == "80%", f"{label}: io_wait position after zoom {state}")
    check("hide" in (state["load"] or ""), f"{label}: sibling hidden {state}")
    check(state["main"] == "parent 100%", f"{label}: ancestor kept {state}")
    check("hide" not in (state["unzoom"] or ""), f"{label}: Reset Zoom shown {state}")
    check(state["label"] == "compute", f"{label}: label {state}")

    # Reset Zoom brings every frame back.
    x, y = wd.script(js("return centre(DOC().getElementById('unzoom'));"))
    wd.click_at(x, y)
    wd.wait_for(js("return rectOf('work').getAttribute('width') === '75%';"), f"{label}: reset zoom")
    check(wd.script(js("return frame('load').getAttribute('class');")) in (None, ""), f"{label}: load visible again")

    # Hover fills the details line with the frame's tooltip text.
    x, y = wd.script(js("return centre(rectOf('read_file'));"))
    wd.hover_at(x, y)
    wd.wait_for(js("return DOC().getElementById('details').textContent === 'read_file (20 samples, 20%)';"),
                f"{label}: details on hover")

    # Search through the prompt: compute and its callee inner_loop match; they overlap, so 60 %.
    x, y = wd.script(js("return centre(DOC().getElementById('search'));"))
    wd.click_at(x, y)
    deadline = time.monotonic() + 10
    while True:
        try:
            wd.s("GET", "/alert/text")
            break
        except AssertionError:
            check(time.monotonic() < deadline, f"{label}: search prompt did not open")
            time.sleep(0.1)
    wd.s("POST", "/alert/text", {"text": "^comp|^inner"})
    wd.s("POST", "/alert/accept")
    wd.wait_for(js("return DOC().getElementById('matched').textContent === 'Matched: 60.0%';"),
                f"{label}: matched share")
    highlighted = wd.script(js("""var out = [], gs = DOC().getElementById('frames').children;
        for (var i = 0; i < gs.length; i++) { var r = gs[i].getElementsByTagName('rect')[0];
          if (r.style.fill) out.push(gs[i].getElementsByTagName('title')[0].textContent.split(' (')[0]); }
        return out.sort();"""))
    check(highlighted == ["compute", "inner_loop"], f"{label}: highlighted {highlighted}")
    check(wd.script(js("return DOC().getElementById('search').textContent;")) == "Reset Search", f"{label}: button")


CHART_LINES = [
    "CPU 178 178 255: 1 1 2 2 3 2 1 1 0 0",
    "Waiting 255 178 100: 3 3 2 2 1 2 3 3 4 4",
]


def exercise_chart(wd, url):
    wd.s("POST", "/url", {"url": url}, timeout=30)
    wd.wait_for("return document.querySelectorAll('path').length === 2;", "chart loaded")
    layout = wd.script("""
        var svg = document.documentElement;
        var axis = null, lines = svg.querySelectorAll('line');
        for (var i = 0; i < lines.length; i++) {
          var l = lines[i];
          if (l.getAttribute('x1') === l.getAttribute('x2') && !axis) axis = l;
        }
        var axisX = parseFloat(axis.getAttribute('x1'));
        var paths = svg.querySelectorAll('path');
        var firstX = [];
        for (var i = 0; i < paths.length; i++) firstX.push(paths[i].getPointAtLength(0).x);
        var labels = [];
        var texts = svg.querySelectorAll('text[text-anchor="end"]');
        for (var i = 0; i < texts.length; i++) {
          var b = texts[i].getBBox();
          labels.push({text: texts[i].textContent, left: b.x, right: b.x + b.width});
        }
        return {axisX: axisX, firstX: firstX, labels: labels};""")
    check(len(layout["labels"]) >= 2, f"chart: y labels {layout}")
    for x in layout["firstX"]:
        check(abs(x - layout["axisX"]) < 0.01, f"chart: a line starts at {x}, the axis is at {layout['axisX']}")
    for label in layout["labels"]:
        check(label["left"] >= layout["axisX"] and label["right"] <= layout["axisX"] + 35,
              f"chart: label {label} not over the plot within the label area (axis at {layout['axisX']})")
    shots = os.environ.get("KESTROVIN_SVG_SCREENSHOT_DIR")
    if shots:
        with open(os.path.join(shots, "line-chart.png"), "wb") as f:
            f.write(wd.screenshot())
        print("chart screenshot:", os.path.join(shots, "line-chart.png"))


def main():
    driver, browser = find_browser()
    if not driver or not browser:
        print("chromium or chromedriver not installed: skipped")
        return SKIP

    # Whatever happens, give up well inside the ctest time-out.
    with time_limit(150):
        work = tempfile.mkdtemp(prefix="kestrovin-svg-browser-")
        svg = subprocess.run([TOOL, "flamegraph", "--title", "Sample flame graph", "--subtitle", "a subtitle"],
                             input="\n".join(LINES).encode(), capture_output=True, timeout=30, check=True).stdout
        with open(os.path.join(work, "graph.svg"), "wb") as f:
            f.write(svg)
        chart = subprocess.run([TOOL, "chart", "--y-labels", "4"], input="\n".join(CHART_LINES).encode(),
                               capture_output=True, timeout=30, check=True).stdout
        with open(os.path.join(work, "chart.svg"), "wb") as f:
            f.write(chart)
        with open(os.path.join(work, "page.html"), "w") as f:
            f.write("<!DOCTYPE html><html><body><h3>Embedded</h3>"
                    "<object id=\"graph\" type=\"image/svg+xml\" data=\"graph.svg\" width=\"100%\"></object>"
                    "</body></html>")

        handler = functools.partial(QuietHandler, directory=work)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        http_base = f"http://127.0.0.1:{server.server_address[1]}"
        try:
            with browser_session(driver, browser, work) as wd:
                exercise(wd, "file://" + os.path.join(work, "graph.svg"), "standalone")
                exercise(wd, http_base + "/graph.svg", "standalone over http")
                exercise(wd, http_base + "/page.html", "embedded in <object>")
                exercise_chart(wd, "file://" + os.path.join(work, "chart.svg"))

                shot = os.environ.get("KESTROVIN_SVG_SCREENSHOT")
                if shot:
                    wd.s("POST", "/url", {"url": "file://" + os.path.join(work, "graph.svg")})
                    time.sleep(0.5)
                    with open(shot, "wb") as f:
                        f.write(wd.screenshot())
            print("browser checks passed")
            return 0
        finally:
            server.shutdown()
            shutil.rmtree(work, ignore_errors=True)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


if __name__ == "__main__":
    sys.exit(main())
