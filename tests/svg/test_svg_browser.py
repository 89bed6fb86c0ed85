"""Drives the flame graph's script in headless Chromium over the WebDriver protocol.

Opens a rendered graph alone and embedded with <object>, in a wide and in a narrow window, clicks
a frame and checks that the zoom changed frame widths, resets the zoom, searches with a regular
expression through the search prompt and checks the highlighting and the matched share, and
hovers for the details line. At each width it checks what is drawn: the graph is as wide as the
window and as high as its rows, the title is centred and "Search" at the right edge, and every
label fits its frame, after loading, clicking and resizing the window. Embedded, the graph takes
from its page which part of it shows and puts its labels and controls there (and back when all
shows); alone, it takes no such message. Exits 77 (skipped) when
Chromium or chromedriver is not installed. Every wait is bounded and chromedriver (with the
browser it started) is killed at the end.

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
from headless_browser import (GRAPH_FIT_JS, LABELS_AT_FRAME_LEFT_JS, SHOWN_PART_JS, SKIP, browser_session,  # noqa: E402
                              check, find_browser, graph_fitted, time_limit)

TOOL = os.environ["KESTROVIN_SVG_TOOL"]
LONG_NAME = "helper_with_a_name_long_enough_to_be_cut_shorter_in_a_narrower_window"
LINES = [
    "main;load;read_file 20",
    "main;work;compute;inner_loop 50",
    f"main;work;compute;{LONG_NAME} 10",
    "main;work;io_wait 15",
    "main;report <&> 5",
]
# Window widths: wider than the graph's nominal 1200 px and much narrower.
WIDTHS = (1500, 640)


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
""" + GRAPH_FIT_JS


def js(body):
    return PRELUDE + body


FIT = js("return graphFit(DOC());")


def check_drawn(wd, label):
    """The graph takes the width it is given, keeps its height and fits its labels to the width."""
    wd.wait_for(js("var f = graphFit(DOC()); return Math.abs(f.frames - (f.root - 2 * f.pad)) < 0.5 && "
                   "!f.overflowing.length;"), f"{label}: frames and labels fitted to the width")
    fit = wd.script(FIT)
    check(graph_fitted(fit), f"{label}: {fit}")
    layout = wd.script(js("""var d = DOC(), root = d.documentElement, box = root.getBoundingClientRect();
        var edges = function (id) { var b = d.getElementById(id).getBoundingClientRect();
                                    return [b.left - box.left, b.right - box.left]; };
        var host = obj ? obj.getBoundingClientRect().width : window.innerWidth;
        return {host: host, width: box.width, height: box.height, attr: Number(root.getAttribute('height')),
                title: edges('title'), search: edges('search')};"""))
    check(abs(layout["width"] - layout["host"]) <= 20 and layout["height"] == layout["attr"],
          f"{label}: the graph is not as wide as its window or not as high as its rows: {layout}")
    title_centre = (layout["title"][0] + layout["title"][1]) / 2
    check(abs(title_centre - layout["width"] / 2) < 2, f"{label}: title not centred {layout}")
    check(abs(layout["search"][1] - (layout["width"] - 10)) < 2, f"{label}: Search not at the right edge {layout}")
    check(fit["rows"] == [15], f"{label}: rows {fit['rows']} are not 15 px high")
    return fit


def exercise(wd, url, label):
    wd.s("POST", "/url", {"url": url}, timeout=30)
    wd.wait_for(js("var d = DOC(); return !!(d && d.getElementById('frames') && d.defaultView.frameView);"),
                f"{label}: graph script initialised")
    check_drawn(wd, label)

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
    check_drawn(wd, f"{label}, zoomed")

    # Reset Zoom brings every frame back.
    x, y = wd.script(js("return centre(DOC().getElementById('unzoom'));"))
    wd.click_at(x, y)
    wd.wait_for(js("return rectOf('work').getAttribute('width') === '75%';"), f"{label}: reset zoom")
    check(wd.script(js("return frame('load').getAttribute('class');")) in (None, ""), f"{label}: load visible again")
    check_drawn(wd, f"{label}, zoom reset")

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
    return wd.script(js(f"return frame({json.dumps(LONG_NAME)}).getElementsByTagName('text')[0].textContent;"))


def check_resize(wd, url, widths):
    """A graph loaded in one window width fits itself to another without reloading."""
    set_window_width(wd, widths[0])
    wd.s("POST", "/url", {"url": url}, timeout=30)
    wd.wait_for(js("var d = DOC(); return !!(d && d.defaultView.frameView);"), "graph loaded before resizing")
    check_drawn(wd, f"loaded {widths[0]} px wide")
    before = wd.script(FIT)
    set_window_width(wd, widths[1])
    after = check_drawn(wd, f"resized from {widths[0]} to {widths[1]} px")
    check((after["chars"] < before["chars"]) == (widths[1] < widths[0]),
          f"labels did not follow the resize: {before['chars']} -> {after['chars']} characters")


# Run in the graph's document: the labels' texts and where the title, Search and the status lines
# are placed.
PLACES_JS = """
var texts = Array.prototype.map.call(document.querySelectorAll('#frames text'), function (t) { return t.textContent; });
var places = {};
['title', 'subtitle', 'unzoom', 'details', 'search', 'matched'].forEach(function (id) {
  var el = document.getElementById(id);
  places[id] = [el.getAttribute('x'), el.getAttribute('dx')];
});
return {texts: texts, places: places};
"""
# Run in the graph's document: calls back after two animation frames, when a fit that a message
# scheduled has run.
TWO_FRAMES_JS = """
var done = arguments[arguments.length - 1];
requestAnimationFrame(function () { requestAnimationFrame(function () { done(true); }); });
"""
PART = {"type": "visible-part", "left": 0.5, "right": 0.75}


def after_two_frames(wd):
    wd.s("POST", "/execute/async", {"script": TWO_FRAMES_JS, "args": []})


def check_shown_part(wd, page_url, graph_url):
    """Told by its page which part of it shows (as a zoomed timeline's page tells it), the embedded
    graph puts into that part the labels of the frames there, with the names of those that span
    it, and its title, Search and details line; the tooltip of a frame there shows in it. Messages
    of another shape change nothing; all of it shown again puts every label and control back.
    Opened alone, the graph takes no such message from itself."""
    set_window_width(wd, 1500)
    wd.s("POST", "/url", {"url": page_url}, timeout=30)
    wd.wait_for(js("var d = DOC(); return !!(d && d.defaultView.frameView);"), "embedded graph loaded")
    check_drawn(wd, "embedded, before any message")
    graph = wd.element("#graph")
    with wd.in_frame(graph):
        before = wd.function(PLACES_JS)
        wd.wait_ok(LABELS_AT_FRAME_LEFT_JS, [], "labels at their frames before any message")
    width = wd.script("return document.getElementById('graph').getBoundingClientRect().width;")
    left, right = PART["left"] * width, PART["right"] * width
    post = "document.getElementById('graph').contentWindow.postMessage(arguments[0], '*');"

    wd.script(post, PART)
    with wd.in_frame(graph):
        shown = wd.wait_ok(SHOWN_PART_JS, [left, right, 20], "labels and controls in the part shown")
        check(shown["spanning"] >= 2, f"frames spanning the part shown: {shown}")
    # A tooltip of a frame in the part shown fills the details line there.
    x, y = wd.script(js("var c = centre(rectOf('main')); return [OFF()[0] + arguments[0], c[1]];"), (left + right) / 2)
    wd.hover_at(x, y)
    with wd.in_frame(graph):
        wd.wait_for("return document.getElementById('details').textContent === 'main (100 samples, 100%)';",
                    "details of a frame in the part shown")
        spot = wd.script("var b = document.getElementById('details').getBoundingClientRect(); return [b.left, b.right];")
        check(left <= spot[0] and spot[1] <= right, f"details line {spot} out of the part shown {[left, right]}")
        fitted = wd.function(PLACES_JS)

    for junk in ({"type": "visible-part", "left": "x", "right": 1}, {"type": "visible-part", "left": 0.6, "right": 0.2},
                 {"type": "visible-part"}, {"type": "other", "left": 0, "right": 1}, "visible-part", None):
        wd.script(post, junk)
    with wd.in_frame(graph):
        after_two_frames(wd)
        check(wd.function(PLACES_JS) == fitted, "a message of another shape changed the graph")

    wd.script(post, {"type": "visible-part", "left": 0, "right": 1})
    with wd.in_frame(graph):
        wd.wait_ok(LABELS_AT_FRAME_LEFT_JS, [], "labels back at their frames with all of the graph shown")
        check(wd.function(PLACES_JS) == before, "all of the graph shown again: labels or controls not as before")
    check_drawn(wd, "embedded, all shown again")

    wd.s("POST", "/url", {"url": graph_url}, timeout=30)
    wd.wait_for("return !!window.frameView;", "graph opened alone")
    check_drawn(wd, "alone, before a message to itself")
    alone = wd.function(PLACES_JS)
    wd.script("window.postMessage(arguments[0], '*');", PART)
    after_two_frames(wd)
    check(wd.function(PLACES_JS) == alone, "a graph opened alone took a message from itself")
    wd.wait_ok(LABELS_AT_FRAME_LEFT_JS, [], "labels at their frames, alone")


def set_window_width(wd, width):
    wd.s("POST", "/window/rect", {"width": width, "height": 900})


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
                cut = {}
                for width in WIDTHS:
                    set_window_width(wd, width)
                    cut[width] = exercise(wd, "file://" + os.path.join(work, "graph.svg"), f"standalone, {width} px")
                    exercise(wd, http_base + "/graph.svg", f"standalone over http, {width} px")
                    exercise(wd, http_base + "/page.html", f"embedded in <object>, {width} px")
                # The long name is cut for each width: shorter in the narrower window.
                check(all(c.endswith("..") and LONG_NAME.startswith(c[:-2]) for c in cut.values())
                      and len(cut[max(WIDTHS)]) > len(cut[min(WIDTHS)]), f"long label at each width: {cut}")
                check_resize(wd, http_base + "/graph.svg", WIDTHS)
                check_resize(wd, http_base + "/page.html", WIDTHS[::-1])
                check_shown_part(wd, http_base + "/page.html", "file://" + os.path.join(work, "graph.svg"))
                set_window_width(wd, 1300)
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
