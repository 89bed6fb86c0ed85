"""Checks of a report page loaded in headless Chromium, shared by the browser tests of a rendered
page and of a real report: objects loaded, full screen, the timeline slider, console errors,
the screenshot; and, for a real report's graphs, what they draw: labels fitted to the width
each graph is given, rows of the same height in full screen and when the timeline zooms, and
labels in the part of a zoomed timeline that shows. Every wait is bounded."""

import contextlib
import os
import time
from xml.etree import ElementTree

from headless_browser import GRAPH_FIT_JS, LABELS_AT_FRAME_LEFT_JS, SHOWN_PART_JS, check


def severe_entries(wd):
    return [entry for entry in wd.browser_log() if entry.get("level") == "SEVERE"]


def check_objects_loaded(wd):
    """Every `object` (an SVG document) and `img` of the page loads once a reader comes to it and
    has a non-zero size; returns [{what, loaded, width, height}] with `what` the data or source
    path (the path it waits to load, for an object that does not yet). Each is scrolled into view
    in turn and waited for: a thread timeline loads only near the screen, and may be dropped again
    once the reader is far from it."""
    # Closed blocks lay out nothing, and load their graphs only when opened; open them as a reader
    # would.
    wd.script("document.querySelectorAll('details').forEach(function (d) { d.open = true; });")
    state_js = """
        var e = document.querySelectorAll('object, img')[arguments[0]];
        e.scrollIntoView({block: 'center'});
        var r = e.getBoundingClientRect();
        if (e.tagName === 'IMG')
          return {what: e.getAttribute('src'), loaded: e.complete && e.naturalWidth > 0, width: r.width,
                  height: r.height};
        var doc = e.contentDocument;
        return {what: e.getAttribute('data') || e.getAttribute('data-src'),
                loaded: !!(e.getAttribute('data') && doc && doc.documentElement && doc.documentElement.nodeName === 'svg'),
                width: r.width, height: r.height};"""
    state = []
    for i in range(wd.script("return document.querySelectorAll('object, img').length;")):
        deadline = time.monotonic() + 20
        while True:
            one = wd.script(state_js, i)
            if one["loaded"] and one["width"] > 0 and one["height"] > 0:
                break
            check(time.monotonic() < deadline, f"object {i} did not load once in view: {one}")
            time.sleep(0.1)
        state.append(one)
    wd.script("window.scrollTo(0, 0);")
    return state


def memory_graph_titles(wd):
    """The titles of the two embedded memory flame graphs, each with whether its script runs."""
    return wd.script("""return ['peak-memory-svg', 'peak-memory-reversed-svg'].map(function (id) {
        var d = document.getElementById(id).contentDocument;
        return d.getElementById('title').textContent + '|' + !!d.defaultView.frameView; });""")


def page_facts(wd):
    """The page's labelled paragraphs ("Job ID:" -> text), title, job id code and resources."""
    return wd.script("""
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


def check_styled_and_offline(values, page_url):
    check(values["url"] == page_url, f"page URL {values['url']}")
    check(values["title"] == f"Kestrovin Profiling Report ({values['ps']['Job finished:']})",
          f"title {values['title']}")
    # The inlined framework styled the page: a tinted callout, a bounded grid container.
    check(values["callout"] not in ("rgba(0, 0, 0, 0)", "transparent"), f"callout style {values['callout']}")
    check(values["grid"] not in ("none", ""), f"grid container {values['grid']}")
    # Nothing was fetched but the report's own files.
    check(all(name.startswith("file://") for name in values["resources"]), f"resources {values['resources']}")


# True when the graph in the document `doc` has its frames as wide as its root less the padding
# and every label fits its frame.
FITTED_JS = GRAPH_FIT_JS + """
function fitted(doc) {
  var f = graphFit(doc);
  return Math.abs(f.frames - (f.root - 2 * f.pad)) < 0.5 && !f.overflowing.length;
}
"""
FLAME_GRAPHS = ("performance-svg", "performance-reversed-svg", "peak-memory-svg", "peak-memory-reversed-svg")


def check_graphs_fitted(wd, ids=FLAME_GRAPHS):
    """The flame graphs of the page, shown, have their frames and labels fitted to their width (the
    reversed ones, first laid out when their block opened, included)."""
    wd.wait_for(FITTED_JS + "return %s.every(function (id) { return fitted(document.getElementById(id)"
                ".contentDocument); });" % list(ids), f"flame graphs fitted to their width: {ids}")


def check_full_screen(wd, graph="performance-svg", real_graph=False):
    """"Full screen" makes the graph full screen and gives its height back after; for a real graph,
    it then spans the screen with rows as high as on the page and labels fitted."""
    wd.script(f"document.getElementById('{graph}').style.height = '';")
    fit_js = GRAPH_FIT_JS + f"var o = document.getElementById('{graph}'), fit = graphFit(o.contentDocument);"
    rows = None
    if real_graph:
        rows = wd.script(fit_js + "return fit.rows;")
        check(len(rows) == 1, f"{graph}: rows on the page {rows}")
    button = wd.element(f"input[value='Full screen'][onclick*='#{graph}']")
    wd.script("arguments[0].scrollIntoView({block: 'center'});", wd.ref(button))
    wd.s("POST", f"/element/{button}/click")
    wd.wait_for(f"return !!document.fullscreenElement && document.fullscreenElement.id === '{graph}';",
                f"{graph} in full screen")
    # Once the request settled the element has its own height again.
    wd.wait_for(f"return document.getElementById('{graph}').style.height === '';", f"{graph}: height given back")
    if real_graph:
        wd.wait_for(FITTED_JS + f"""var o = document.getElementById('{graph}');
            return Math.abs(o.getBoundingClientRect().width - window.innerWidth) < 1 && fitted(o.contentDocument);""",
                    f"{graph} in full screen fitted to the screen's width")
        state = wd.script(fit_js + "return {fit: fit, screen: [window.innerWidth, window.innerHeight]};")
        check(state["fit"]["rows"] == rows and abs(state["fit"]["root"] - state["screen"][0]) < 1,
              f"{graph} in full screen is not as wide as the screen with rows of {rows} px: {state}")
    wd.script("document.exitFullscreen();")
    wd.wait_for("return !document.fullscreenElement;", f"{graph}: full screen left")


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


def check_slider(wd, headlines):
    wd.script("document.getElementById('timelineSlider').scrollIntoView({block: 'start'});")
    wd.wait_for("""var s = $('#timelineSlider').data('zfPlugin');
        return !!s && document.getElementById('timelineEndPercentage').value === '100';""", "slider ready")
    before = wd.script(VIEW_JS)
    base_offsets = [h["offset"] for h in before["heads"]]
    check(len(base_offsets) == headlines, f"headlines {before}")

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

    move_slider(wd, 25, 75)
    state = wd.script(VIEW_JS)
    check(state["width"] == "200%" and state["left"] == "-50%", f"view at 25/75: {state}")
    check(all(h["left"] == "25%" for h in state["heads"]), f"headlines at 25/75: {state}")
    check_view_follows(state, base_offsets)


def move_slider(wd, start, end):
    """The slider's handles exactly at `start` and `end` (whole percents) with the keyboard, as a
    reader would: Home/End, then ten and one steps at a time; returns once the view has zoomed."""
    shift, home, end_key, left, right, release = "\ue008", "\ue011", "\ue010", "\ue012", "\ue014", "\ue000"
    handles = [wd.element("#timelineSlider .slider-handle:nth-of-type(1)"),
               wd.element("#timelineSlider .slider-handle:nth-of-type(3)")]
    tens, ones = divmod(start, 10)
    wd.s("POST", f"/element/{handles[0]}/value", {"text": home + shift + right * tens + release + right * ones})
    tens, ones = divmod(100 - end, 10)
    wd.s("POST", f"/element/{handles[1]}/value", {"text": end_key + shift + left * tens + release + left * ones})
    width = f"{100 * 100 / (end - start):g}%"
    wd.wait_for(f"""return document.getElementById('timelineStartPercentage').value === '{start}' &&
                           document.getElementById('timelineEndPercentage').value === '{end}' &&
                           document.getElementById('timelineView').style.width === '{width}';""",
                f"the slider at {start} and {end}")


# What each thread timeline that the page loaded and that has drawn draws: its path, its object's
# size, the fit of its graph, every frame's width in pixels and the labels' font size. `drawing()`
# is true while one that the page asked for has not yet drawn.
THREADS_JS = FITTED_JS + """
function requested() {
  return Array.prototype.slice.call(document.querySelectorAll('.svg-container object[data]'));
}
function drawn(o) {
  var doc = o.contentDocument;
  return !!(doc && doc.defaultView && doc.defaultView.frameView && doc.getElementById('frames'));
}
function drawing() {
  return !requested().every(drawn);
}
function threads() {
  return requested().filter(drawn).map(function (o) {
    var doc = o.contentDocument, box = o.getBoundingClientRect(), label = doc.querySelector('#frames text');
    var widths = Array.prototype.map.call(doc.getElementById('frames').children, function (g) {
      return g.getElementsByTagName('rect')[0].getBoundingClientRect().width; });
    return {path: o.getAttribute('data'), width: box.width, height: box.height, fit: graphFit(doc),
            fitted: fitted(doc), widths: widths, font: label ? getComputedStyle(label).fontSize : null};
  });
}
"""


# Each separator of the timeline view with the box it belongs under: the thread timeline's box (with
# its scroll bar) or native-thread chart's right above it, else the view itself (the separator before
# a process's headline).
RULES_JS = """
    var view = document.getElementById('timelineView');
    return Array.prototype.map.call(view.querySelectorAll('hr'), function (hr, i) {
      var above = hr.previousElementSibling, under = view;
      if (above && /^svg-container(-2)?$/.test(above.className)) under = above;
      var r = hr.getBoundingClientRect(), b = under.getBoundingClientRect();
      var chart = under.firstElementChild;
      return {rule: i, under: under === view ? 'view' : chart.getAttribute('data-src') || chart.getAttribute('data') ||
                chart.getAttribute('src'),
              left: r.left, width: r.width, underLeft: b.left, underWidth: b.width};
    });"""


def check_rules_under_their_threads(wd, where):
    """Every separator between the thread timelines starts where its thread's timeline starts and is
    as wide, at any zoom: the framework's own rule is narrower than a zoomed view and centred in it."""
    rules = wd.script(RULES_JS)
    check(rules, f"no separator in the timeline view {where}")
    for rule in rules:
        check(abs(rule["left"] - rule["underLeft"]) < 1 and abs(rule["width"] - rule["underWidth"]) < 1,
              f"separator {rule['rule']} {where} is not under its timeline: {rule}")


def check_zoom_draws(wd, shot_prefix=None):
    """Zooming the timeline stretches the thread timelines in time only: at 25/50 and 25/75 every
    thread object keeps its height, rows and font, while a frame about 100 px wide at 0/100 becomes
    four and two times as wide, and no label runs out of its frame; at each zoom every separator
    lies under the timeline above it. (Labels are cut for the part
    of their frame in sight: check_zoomed_labels.) Screenshots of the timeline at 0/100 and 25/75
    go to `shot_prefix`-before.png and -after.png."""
    wd.s("POST", "/window/rect", {"width": 1300, "height": 1300})
    wd.script("document.getElementById('timelineSlider').scrollIntoView({block: 'start'});")

    def drawn(what):
        wd.wait_for(THREADS_JS + "return !drawing() && threads().every(function (t) { return t.fitted; });",
                    f"thread timelines fitted to their width {what}")
        return wd.script(THREADS_JS + "return threads();")

    move_slider(wd, 0, 100)
    before = drawn("at 0/100")
    check_rules_under_their_threads(wd, "at 0/100")
    check(before, "no thread timeline on the page")
    paths = [t["path"] for t in before]
    # A frame about 100 px wide, in whichever thread has the closest one.
    _, thread, frame = min((abs(w - 100), t, k) for t, state in enumerate(before) for k, w in enumerate(state["widths"]))
    width = before[thread]["widths"][frame]
    check(40 <= width <= 250, f"no frame near 100 px wide: the closest is {width} px")
    if shot_prefix:
        save_view(wd, shot_prefix + "-before.png")

    for start, end in ((25, 50), (25, 75)):
        factor = 100 / (end - start)
        move_slider(wd, start, end)
        after = drawn(f"at {start}/{end}")
        check([t["path"] for t in after] == paths, f"at {start}/{end} the page shows other timelines than at 0/100")
        check_rules_under_their_threads(wd, f"at {start}/{end}")
        for number, (b, a) in enumerate(zip(before, after), 1):
            where = f"thread timeline {number} at {start}/{end}"
            check(abs(a["height"] - b["height"]) <= 3, f"{where}: {b['height']} px high at 0/100, {a['height']} px now")
            check(a["fit"]["rows"] == b["fit"]["rows"] and a["font"] == b["font"],
                  f"{where}: rows {b['fit']['rows']} -> {a['fit']['rows']}, font {b['font']} -> {a['font']}")
            check(abs(a["width"] / b["width"] - factor) < 0.02 * factor, f"{where}: {b['width']} -> {a['width']} px wide")
        grown = after[thread]["widths"][frame] / width
        # Exactly as much as the frames' viewport, which is the object less its padding.
        expected = after[thread]["fit"]["frames"] / before[thread]["fit"]["frames"]
        check(abs(grown - expected) < 0.01 * expected and abs(grown / factor - 1) < 0.06,
              f"at {start}/{end} a frame {width:.1f} px wide became {after[thread]['widths'][frame]:.1f} px, "
              f"{grown:.3f} times, for a {factor:g} times wider view")
    if shot_prefix:
        save_view(wd, shot_prefix + "-after.png")
    wd.s("POST", "/window/rect", {"width": 1300, "height": 900})


def save_view(wd, path):
    """The window as it shows now."""
    time.sleep(0.3)  # let the last change paint; the picture is only kept
    with open(path, "wb") as f:
        f.write(wd.screenshot())


def save_screenshot(wd, path):
    """The whole page, every block open, as it stands now."""
    height = wd.script("return document.documentElement.scrollHeight;")
    wd.s("POST", "/window/rect", {"width": 1300, "height": min(int(height) + 200, 8000)})
    wd.script("window.scrollTo(0, 0);")
    time.sleep(0.3)  # let the resized window paint; the picture is only kept
    with open(path, "wb") as f:
        f.write(wd.screenshot())


def timeline_frame(wd, index):
    """Thread timeline `index`: its object's WebDriver reference, the part of it that shows
    ([left, right] in its own pixels) and where it lies on the page."""
    element = wd.elements("#timelineView .svg-container object")[index]
    part = wd.script("""
        var clip = document.getElementById('timelineView').parentElement.getBoundingClientRect();
        var b = document.querySelectorAll('#timelineView .svg-container object')[arguments[0]].getBoundingClientRect();
        return {left: clip.left - b.left, right: clip.right - b.left, top: b.top + window.scrollY};""", index)
    return element, part


def timeline_count(wd):
    count = wd.script("return document.querySelectorAll('#timelineView .svg-container object').length;")
    check(count > 0, "no thread timeline on the page")
    return count


def show_timeline(wd, part):
    """Scrolls the page so the timeline shows below the sticky axis and slider: the page loads a
    timeline only when it comes near the screen, and one of another origin that is out of sight
    may wait with its work until it shows."""
    wd.script("window.scrollTo(0, arguments[0] - 250);", part["top"])


@contextlib.contextmanager
def in_drawn_timeline(wd, index, what):
    """Shows thread timeline `index` and runs the block in its document once it has drawn."""
    element, part = timeline_frame(wd, index)
    show_timeline(wd, part)
    wd.wait_for(f"return !!document.querySelectorAll('#timelineView .svg-container object')[{index}]"
                ".getAttribute('data');", f"{what}: the page asked for it")
    element, part = timeline_frame(wd, index)
    with wd.in_frame(element):
        wd.wait_ok("return {ok: !!(window.frameView && document.getElementById('frames'))};", [], f"{what} drawn")
        yield part


def check_zoomed_labels(wd, start, end, least=20, shot=None):
    """The page opened as a reader opens it (file://, each timeline a document of another origin):
    zoomed to `start`/`end`, every thread timeline, scrolled to in turn (most load only then, after
    the zoom), shows the labels of the frames that span its shown part, at least `least`
    characters of their names, and no label of a frame that shows starts or ends out of sight;
    Search is in sight. The zoomed page is saved to `shot`. Zoomed back out, every label starts at
    its frame's left edge again."""
    wd.s("POST", "/window/rect", {"width": 1300, "height": 1300})
    wd.script("document.getElementById('timelineSlider').scrollIntoView({block: 'start'});")
    wd.wait_for("""var s = $('#timelineSlider').data('zfPlugin');
        return !!s && document.getElementById('timelineEndPercentage').value === '100';""", "slider ready")
    move_slider(wd, start, end)
    for index in range(timeline_count(wd)):
        what = f"thread timeline {index + 1} at {start}/{end}"
        with in_drawn_timeline(wd, index, what) as part:
            wd.wait_ok(SHOWN_PART_JS, [part["left"], part["right"], least], f"labels of {what} in its part in sight {part}")
        if index == 0:
            cross_origin = wd.script("var o = document.querySelector('#timelineView object[data]'); "
                                     "return !!o.contentWindow && o.contentDocument === null;")
            check(cross_origin, "the thread timelines' documents are reachable from the page: not as a reader opens it")
    if shot:
        wd.script("document.getElementById('timelineSlider').scrollIntoView({block: 'start'});")
        save_view(wd, shot)

    move_slider(wd, 0, 100)
    for index in range(timeline_count(wd)):
        with in_drawn_timeline(wd, index, f"thread timeline {index + 1} at 0/100"):
            wd.wait_ok(LABELS_AT_FRAME_LEFT_JS, [], f"labels of thread timeline {index + 1} back at their frames")
    wd.s("POST", "/window/rect", {"width": 1300, "height": 900})


# Where the timeline view's headlines and separators lie on the page, and each thread timeline's
# object: the path it waits to load, whether the page asked for it, the height kept for it.
LAYOUT_JS = """
    var at = function (e) { return e.getBoundingClientRect().top + window.scrollY; };
    return {marks: Array.prototype.map.call(document.querySelectorAll('.timeline-headline, #timelineView hr'), at),
            timelines: Array.prototype.map.call(document.querySelectorAll('#timelineView .svg-container object'),
              function (o) { return {src: o.getAttribute('data-src'), requested: o.hasAttribute('data'),
                                     height: Number(o.getAttribute('height')), box: o.getBoundingClientRect().height,
                                     top: at(o)}; }),
            closed: ['performance-reversed-svg', 'peak-memory-reversed-svg'].map(function (id) {
              var o = document.getElementById(id);
              return {id: id, requested: o.hasAttribute('data'), src: o.getAttribute('data-src')}; }),
            screen: window.innerHeight};"""


def svg_height(path):
    """The height the root of the SVG file at `path` gives, in pixels."""
    return float(ElementTree.parse(path).getroot().get("height"))


def check_timelines_start_deferred(wd, report):
    """Opened at its top, the page has asked for no thread timeline more than two screens below
    (there must be one) nor for the graphs of its closed blocks; every thread timeline names its
    file and keeps room as high as that file draws."""
    layout = wd.script(LAYOUT_JS)
    timelines = layout["timelines"]
    for t in timelines:
        check(t["src"] and os.path.exists(os.path.join(report, t["src"])), f"a timeline without its file: {t}")
        drawn = svg_height(os.path.join(report, t["src"]))
        check(t["height"] == drawn and abs(t["box"] - drawn) < 0.5, f"{t['src']} keeps {t['box']} px, draws {drawn}")
    far = [t for t in timelines if t["top"] > 3 * layout["screen"]]
    check(far, f"no thread timeline far below the top of the page: {layout}")
    check(not any(t["requested"] for t in far), f"timelines far out of view were loaded with the page: {far}")
    for graph in layout["closed"]:
        check(not graph["requested"] and graph["src"], f"a closed block's graph was loaded with the page: {graph}")


def wait_timeline_drawn(wd, index, what):
    """Waits until thread timeline `index` (reachable from the page) has drawn, fitted to its width;
    returns what it draws (THREADS_JS)."""
    body = THREADS_JS + f"""
        var o = document.querySelectorAll('#timelineView .svg-container object')[{index}];
        if (!(o.hasAttribute('data') && drawn(o))) return null;
        return threads().filter(function (t) {{ return t.path === o.getAttribute('data'); }})[0];"""
    deadline = time.monotonic() + 15
    while True:
        state = wd.script(body)
        if state and state["fitted"]:
            return state
        check(time.monotonic() < deadline, f"{what} did not draw: {state}")
        time.sleep(0.1)


def scroll_to_timeline(wd, index):
    wd.script(f"document.querySelectorAll('#timelineView .svg-container object')[{index}]"
              ".scrollIntoView({block: 'center'});")


def check_scrolled_to_timelines(wd):
    """Thread timelines the page did not load at first, scrolled to: the first draws fitted to its
    width in the room kept for it, so nothing on the page moves; far below, the last does too, and
    the first, far above now, is dropped; zoomed to 25/50, the last one's frames get four times as
    wide with every label in its frame; scrolled back to, the first draws again at that zoom, with
    the labels of the frames spanning the part in sight in sight."""
    wd.s("POST", "/window/rect", {"width": 1300, "height": 900})
    marks = wd.script(LAYOUT_JS)["marks"]
    last = timeline_count(wd) - 1
    check(last > 0, "one thread timeline: nothing to scroll between")
    scroll_to_timeline(wd, 0)
    wait_timeline_drawn(wd, 0, "the first thread timeline")
    scroll_to_timeline(wd, last)
    before = wait_timeline_drawn(wd, last, "the last thread timeline")
    layout = wd.script(LAYOUT_JS)
    check(all(abs(a - b) < 0.5 for a, b in zip(layout["marks"], marks)) and len(layout["marks"]) == len(marks),
          f"the page moved as its timelines loaded: {marks} -> {layout['marks']}")
    wd.wait_for("return !document.querySelector('#timelineView .svg-container object').hasAttribute('data');",
                "the first thread timeline dropped, far above the screen")

    move_slider(wd, 25, 50)
    deadline = time.monotonic() + 15
    while True:
        after = wait_timeline_drawn(wd, last, "the last thread timeline at 25/50")
        if abs(after["width"] / before["width"] - 4) < 0.08:
            break
        check(time.monotonic() < deadline, f"the last thread timeline did not zoom: {before['width']} -> {after}")
        time.sleep(0.1)
    grown = after["fit"]["frames"] / before["fit"]["frames"]
    check(after["fit"]["rows"] == before["fit"]["rows"] and abs(grown / 4 - 1) < 0.06 and
          all(abs(a / b - grown) < 0.01 * grown for a, b in zip(after["widths"], before["widths"]) if b > 1),
          f"the last thread timeline at 25/50: frames {grown:.3f} times as wide, rows {before['fit']['rows']} -> "
          f"{after['fit']['rows']}")

    with in_drawn_timeline(wd, 0, "the first thread timeline, again at 25/50") as part:
        wd.wait_ok(SHOWN_PART_JS, [part["left"], part["right"], 20], f"labels of the first thread timeline at 25/50 "
                   f"in its part in sight {part}")
    move_slider(wd, 0, 100)
    wd.script("window.scrollTo(0, 0);")
