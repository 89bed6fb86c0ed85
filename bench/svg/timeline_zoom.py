"""What one move of the timeline's zoom slider costs on a report with many threads, in headless
Chromium. Budget: with --refits, the timelines' own refit script after a move on a 20-thread
report ("refit script") takes at most 100 ms summed. The rest of a move is the browser's layout
and paint of the stretched timelines.

    bench/svg/timeline_zoom.py REPORT_DIR [--rounds N] [--refits] [--tall]
    bench/svg/timeline_zoom.py --make-report REPORT_DIR [--seconds S]   # then measures it

--make-report first runs a program of 20 threads through scripts/kestrovin into REPORT_DIR, each
thread walking ever-changing call stacks 20 to 50 frames deep for S seconds (default 44: about
940 timeline entries of one sampling period and 25,000 frames per thread); writing that report
takes a minute or two.

Each round moves the slider (values set, its moved event fired, as a drag ends) to 25/50 (zoom
in), 30/55 (pan at that zoom) and 0/100 (zoom out). Printed: per move, medians over the rounds.
The window is 1300 x 900 px, scrolled to the timeline; --tall makes it show every timeline.

Default, as a reader sees it: the page from file://, where each timeline is a document of another
origin, and one out of sight waits with its work until it shows (the page loads a timeline only
near the screen: before the moves, every one it asked for has loaded). The page's animation
frames are recorded from the event until 60 in a row came within 25 ms of each other; the
timelines in sight lay out and refit on the page's main thread within those frames. Printed per
move: from the event to the end of its first frame (the move laid out and painted), to the end
of the last frame over 25 ms (at least the first), the longest frame and the frame time beyond
16.7 ms summed. (An earlier version counted only frames over 50 ms and printed 0.0 ms when none
was that long, as on a 60-thread report whose two timelines in sight refit within a frame.)

--refits: each timeline's own work. Its `fit_width` is wrapped to force and time the layout still
pending when it runs (the graph's response to its new width), its own run, and the layout it
leaves. That needs the page to reach into the timelines, so file access between files is allowed
(not so in a reader's browser); timelines out of sight then refit too. A move is timed to the end
of the last refit, and each part is summed over the refits.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "tests", "support"))
from headless_browser import NO_NETWORK_ARGS, browser_session, check, find_browser  # noqa: E402

MOVES = ((25, 50), (30, 55), (0, 100))

PROGRAM = """
import random, sys, threading, time

SECONDS = float(sys.argv[1])
NAMES = ["parse_record", "apply_rules", "merge_window", "encode_block", "score_candidates", "walk_tree",
         "normalise_text", "update_index", "resolve_names", "compact_segments", "check_invariants", "render_rows"]

def make(name):
    source = (f"def {name}(depth, rng):\\n"
              f"    if depth <= 0:\\n"
              f"        return leaf(rng)\\n"
              f"    return FUNCS[rng.randrange(len(FUNCS))](depth - 1, rng)\\n")
    scope = {}
    exec(compile(source, f"/srv/app/pipeline/{name}.py", "exec"), globals(), scope)
    return scope[name]

def leaf(rng):
    if rng.random() < 0.3:
        time.sleep(rng.uniform(0.005, 0.03))
        return 0
    end = time.monotonic() + rng.uniform(0.005, 0.03)
    x = 0
    while time.monotonic() < end:
        x += sum(range(200))
    return x

FUNCS = [make(n) for n in NAMES]

def worker(seed, deadline):
    rng = random.Random(seed)
    while time.monotonic() < deadline:
        FUNCS[rng.randrange(len(FUNCS))](rng.randrange(15, 45), rng)

deadline = time.monotonic() + SECONDS
threads = [threading.Thread(target=worker, args=(i, deadline)) for i in range(20)]
for t in threads:
    t.start()
for t in threads:
    t.join()
"""

# Every timeline's fit_width (called by name from its animation-frame callback) records the
# layout still pending when it is called (the graph's response to its new width), its own run and
# the layout it leaves, each forced and timed, when it fitted anything: a call that finds the
# labels fitted for the width and the part shown returns at once and is not a refit.
WRAP_REFITS_JS = """
window.__fits = [];
document.querySelectorAll('#timelineView object[data]').forEach(function (o) {
  var w = o.contentWindow, original = w.fit_width;
  var now = function () { return w.performance.timeOrigin + w.performance.now(); };
  w.fit_width = function () {
    var t0 = now();
    w.document.documentElement.getBoundingClientRect();
    var t1 = now(), fitted = w.fitted, width = w.framesWidth;
    original();
    var t2 = now();
    w.document.documentElement.getBoundingClientRect();
    if (fitted === undefined ? w.framesWidth !== width : w.fitted !== fitted)
      window.__fits.push([t0, t1, t2, now()]);
  };
});
"""

REFITS_SETTLED_JS = """
return Array.prototype.every.call(document.querySelectorAll('#timelineView object[data]'), function (o) {
  var w = o.contentWindow; return !!(w && w.frameView && !w.fitPending); });
"""

# Records the page's animation frames from the move on; settled once 60 frames in a row came
# within 25 ms of each other.
FRAMES_JS = """
window.__frames = [];
window.__settled = false;
var smooth = 0, last = performance.now();
function tick() {
  var now = performance.now();
  window.__frames.push([last, now]);
  smooth = now - last > 25 ? 0 : smooth + 1;
  last = now;
  if (smooth >= 60) window.__settled = true; else requestAnimationFrame(tick);
}
requestAnimationFrame(tick);
"""

# Notes each timeline's load from now on; those the page had asked for before have loaded (the
# page's load event waited for them).
WATCH_LOADS_JS = """
document.querySelectorAll('#timelineView object[data]').forEach(function (o) { o.__loaded = true; });
document.getElementById('timelineView').addEventListener('load', function (e) { e.target.__loaded = true; }, true);
"""
LOADED_JS = """
return Array.prototype.every.call(document.querySelectorAll('#timelineView object[data]'),
                                  function (o) { return o.__loaded; });
"""


def make_report(directory, seconds):
    with tempfile.TemporaryDirectory(prefix="kestrovin-zoom-bench-") as work:
        program = os.path.join(work, "threads.py")
        with open(program, "w") as f:
            f.write(PROGRAM)
        subprocess.run([os.path.join(TOP, "scripts", "kestrovin"), "run", "-o", directory, program, str(seconds)],
                       check=True, cwd=work)


def script(wd, source):
    """A script run with room for a renderer that is busy for a while."""
    return wd.s("POST", "/execute/sync", {"script": source, "args": []}, timeout=300)


def move(wd, start, end, before=""):
    """Sets the slider's values and fires its event as a drag would; returns the event's time
    (performance.now() of the page)."""
    return script(wd, f"""
        document.getElementById('timelineStartPercentage').value = '{start}';
        document.getElementById('timelineEndPercentage').value = '{end}';
        {before}
        var t = performance.now();
        $('#timelineSlider').trigger('moved.zf.slider');
        return t;""")


def wait(wd, condition, what, timeout=600):
    deadline = time.monotonic() + timeout
    while not script(wd, condition):
        check(time.monotonic() < deadline, f"timed out waiting for {what}")
        time.sleep(0.05)


def frames_move(wd, start, end):
    """(event to the end of its first frame, to the end of the last frame over 25 ms, the longest
    frame, frame time beyond 16.7 ms summed)."""
    t = move(wd, start, end, FRAMES_JS)
    wait(wd, "return window.__settled;", "the page to settle")
    frames = script(wd, "return window.__frames;")
    # Each record ends when a frame starts its callbacks: the move is laid out and painted in the
    # first frame, which ends when the second starts.
    first = frames[1][1]
    long = [b for a, b in frames if b - a > 25]
    return (first - t, max(long + [first]) - t, max(b - a for a, b in frames),
            sum(max(0, b - a - 1000 / 60) for a, b in frames))


def refits_move(wd, start, end):
    """(event to the end of the last refit, layout before, refit script and layout after, each
    summed, refits)."""
    t = move(wd, start, end, "window.__fits = [];") + script(wd, "return performance.timeOrigin;")
    deadline, last, seen = time.monotonic() + 600, time.monotonic(), -1
    while True:
        count = script(wd, "return window.__fits.length;")
        if count != seen:
            seen, last = count, time.monotonic()
        elif time.monotonic() - last >= 0.5 and script(wd, REFITS_SETTLED_JS):
            break
        check(time.monotonic() < deadline, "the timelines did not settle")
        time.sleep(0.05)
    fits = script(wd, "return window.__fits;")
    return (max((f[3] for f in fits), default=t) - t, sum(f[1] - f[0] for f in fits),
            sum(f[2] - f[1] for f in fits), sum(f[3] - f[2] for f in fits), len(fits))


def measure(report, rounds, refits, tall):
    driver, browser = find_browser()
    check(driver and browser, "chromium and chromedriver are needed")
    page = "file://" + os.path.join(os.path.abspath(report), "index.html")
    args = NO_NETWORK_ARGS + (["--allow-file-access-from-files"] if refits else [])
    with tempfile.TemporaryDirectory(prefix="kestrovin-zoom-bench-") as work, \
            browser_session(driver, browser, work, args) as wd:
        wd.s("POST", "/timeouts", {"script": 60000, "pageLoad": 300000})  # twenty large documents
        wd.s("POST", "/url", {"url": page}, timeout=320)
        wait(wd, "return document.readyState === 'complete' && !!window.Foundation;", "the page")
        script(wd, WATCH_LOADS_JS)
        timelines = script(wd, "return document.querySelectorAll('#timelineView .svg-container object').length;")
        height = 900
        if tall:
            height = script(wd, "return document.getElementById('timelineView').getBoundingClientRect().height;")
            height = min(int(height) + 400, 16000)
        wd.s("POST", "/window/rect", {"width": 1300, "height": height})
        script(wd, "document.getElementById('timelineSlider').scrollIntoView({block: 'start'});")
        time.sleep(0.5)  # the page asks for the timelines near the screen in its next frames
        wait(wd, LOADED_JS, "the timelines in sight")
        if refits:
            wait(wd, REFITS_SETTLED_JS, "the timelines")
            script(wd, WRAP_REFITS_JS)
        else:
            time.sleep(2)
        loaded = script(wd, "return document.querySelectorAll('#timelineView .svg-container object[data]').length;")
        one = refits_move if refits else frames_move
        one(wd, 0, 100)
        results = {m: [] for m in MOVES}
        for _ in range(rounds):
            for m in MOVES:
                results[m].append(one(wd, *m))
    how = ("refits" if refits else "page") + (", every timeline showing" if tall else ", 1300 x 900")
    print(f"{report}: {timelines} timelines ({loaded} loaded near the screen), {rounds} rounds, {how}; medians")
    if refits:
        print(f"{'move':>8} {'event to last refit':>20} {'layout before':>14} {'refit script':>13} "
              f"{'layout after':>13} {'refits':>7}")
    else:
        print(f"{'move':>8} {'first frame':>14} {'last over 25 ms':>16} {'longest frame':>14} {'beyond 16.7 ms':>15}")
    for m, rows in results.items():
        median = [statistics.median(r[k] for r in rows) for k in range(len(rows[0]))]
        if refits:
            print(f"{m[0]:>3}/{m[1]:<4} {median[0]:>17.1f} ms {median[1]:>11.1f} ms {median[2]:>10.1f} ms "
                  f"{median[3]:>10.1f} ms {median[4]:>7g}")
        else:
            print(f"{m[0]:>3}/{m[1]:<4} {median[0]:>11.1f} ms {median[1]:>13.1f} ms {median[2]:>11.1f} ms "
                  f"{median[3]:>12.1f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("report", help="report directory (made first with --make-report)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--refits", action="store_true", help="time each timeline's refits")
    parser.add_argument("--tall", action="store_true", help="a window that shows every timeline")
    parser.add_argument("--make-report", action="store_true")
    parser.add_argument("--seconds", type=float, default=44)
    args = parser.parse_args()
    if args.make_report:
        make_report(args.report, args.seconds)
    measure(args.report, args.rounds, args.refits, args.tall)


if __name__ == "__main__":
    main()
