"""Checks of a report page loaded in headless Chromium, shared by the browser tests of a rendered
page and of a real report: objects loaded, full screen, the timeline slider, console errors,
the screenshot. Every wait is bounded."""

import time

from headless_browser import check


def severe_entries(wd):
    return [entry for entry in wd.browser_log() if entry.get("level") == "SEVERE"]


def check_objects_loaded(wd):
    """Every `object` (an SVG document) and `img` of the page loads and has a non-zero size; returns
    [{what, loaded, width, height}] with `what` the data or source path."""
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
            return state
        check(time.monotonic() < deadline, f"objects did not all load: {state}")
        time.sleep(0.2)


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


def save_screenshot(wd, path):
    """The whole page, every block open, as it stands now."""
    height = wd.script("return document.documentElement.scrollHeight;")
    wd.s("POST", "/window/rect", {"width": 1300, "height": min(int(height) + 200, 8000)})
    wd.script("window.scrollTo(0, 0);")
    time.sleep(0.3)  # let the resized window paint; the picture is only kept
    with open(path, "wb") as f:
        f.write(wd.screenshot())
