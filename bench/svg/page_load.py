"""How fast the report page of a wide or long run opens, in headless Chromium driven over the
DevTools pipe with the standard library alone. Budget: for 60 threads x 10 s, the load event
within 2.5 s of the navigation and the browser's whole process tree within 0.8 GB (PSS) at that
moment; the last thread timeline drawn within 1 s of being scrolled into view.

    bench/svg/page_load.py --make ROOT [--shapes 1x5,20x5,20x20,60x10,60x30]
    bench/svg/page_load.py [--rounds N] REPORT_DIR...

--make writes one report per shape (threads x seconds) into ROOT/<threads>x<seconds> through
scripts/kestrovin (KESTROVIN_LIBRARY_DIR picks another build's library, e.g. one of an older
commit): a program whose threads each run random call paths through three functions at each of
six levels, allocating and working or sleeping at the end of each path. Then it measures them.

Each round starts a fresh browser with a new empty profile, window 1300 x 900, the page opened
from file:// as a reader opens it. Per report, medians over the rounds:
- load: from the navigation to the page's load event; the longest task of the page until then;
- PSS: the proportional set size of the browser's whole process tree, read at the load event;
- nodes: DOM nodes of the renderer at the load event; objects: the `object` elements with a
  document requested (those with a `data` attribute) then, out of all;
- last drawn: the last thread timeline scrolled into view (centred), from the scroll until it has
  loaded and two animation frames have passed;
- walk: every thread timeline scrolled into view in turn, each waited for as above and then
  looked at for --dwell seconds (default 1, a reader's pace; 0 skips the walk): the most PSS and
  the most objects with a document requested along the way. (The documents of timelines the page
  dropped are freed by the browser's garbage collector, which keeps up at a reader's pace; a walk
  without pauses reaches a higher peak before it runs.)
A blank page's PSS is printed first. PSS counts pages shared with other processes in part, so
other browsers running at the same time lower it: take figures from a quiet machine.
"""

import argparse
import json
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "tests", "support"))
from headless_browser import CHROMIUM_ARGS, NO_NETWORK_ARGS, find_browser  # noqa: E402

SHAPES = "1x5,20x5,20x20,60x10,60x30"
LEVELS, WIDTH = 6, 3


def workload_source():
    """The program: THREADS threads for SECONDS seconds, each walking random paths through
    WIDTH functions at each of LEVELS levels; the end of a path allocates, then works or sleeps."""
    lines = ["import random, sys, threading, time", "",
             "THREADS, SECONDS = int(sys.argv[1]), float(sys.argv[2])", "",
             "def leaf(rng, kept):",
             "    kept.append(bytearray(rng.randrange(1 << 10, 1 << 17)))",
             "    if len(kept) > 32:",
             "        kept.pop(0)",
             "    if rng.random() < 0.7:",
             "        time.sleep(rng.uniform(0.005, 0.03))",
             "        return",
             "    end = time.perf_counter() + rng.uniform(0.001, 0.005)",
             "    while time.perf_counter() < end:",
             "        sum(range(200))", ""]
    names = [[f"{verb}_{level}" for verb in ("load", "transform", "store")] for level in range(LEVELS)]
    for level in range(LEVELS):
        for name in names[level]:
            call = "leaf(rng, kept)" if level == LEVELS - 1 else \
                f"({', '.join(names[level + 1])})[rng.randrange({WIDTH})](rng, kept)"
            lines += [f"def {name}(rng, kept):", f"    {call}", ""]
    lines += ["def worker(seed, deadline):",
              "    rng, kept = random.Random(seed), []",
              "    while time.monotonic() < deadline:",
              f"        ({', '.join(names[0])})[rng.randrange({WIDTH})](rng, kept)", "",
              "deadline = time.monotonic() + SECONDS",
              "threads = [threading.Thread(target=worker, args=(i, deadline)) for i in range(THREADS)]",
              "for t in threads:", "    t.start()", "for t in threads:", "    t.join()", ""]
    return "\n".join(lines)


def make_reports(root, shapes):
    os.makedirs(root, exist_ok=True)
    made = []
    with tempfile.TemporaryDirectory(prefix="kestrovin-page-bench-") as work:
        program = os.path.join(work, "threads.py")
        with open(program, "w") as f:
            f.write(workload_source())
        for threads, seconds in shapes:
            report = os.path.join(root, f"{threads}x{seconds}")
            subprocess.run([os.path.join(TOP, "scripts", "kestrovin"), "run", "-o", report, program,
                            str(threads), str(seconds)], check=True, cwd=work)
            made.append(report)
    return made


def tree_pss_kb(root_pid):
    """PSS of `root_pid` and every descendant, in kB."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(name))
    total, todo = 0, [root_pid]
    while todo:
        pid = todo.pop()
        todo += children.get(pid, [])
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


class Browser:
    """Headless Chromium spoken to over --remote-debugging-pipe: it reads commands from its
    descriptor 3 and writes answers and events to 4, each a JSON text ended by a NUL byte."""

    def __init__(self, chromium):
        self.profile = tempfile.mkdtemp(prefix="kestrovin-page-bench-profile-")
        commands_r, self.commands = os.pipe()
        self.answers, answers_w = os.pipe()
        devnull = os.open(os.devnull, os.O_RDWR)
        actions = [(os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1),
                   (os.POSIX_SPAWN_DUP2, devnull, 2), (os.POSIX_SPAWN_DUP2, commands_r, 3),
                   (os.POSIX_SPAWN_DUP2, answers_w, 4)]
        args = [chromium, *CHROMIUM_ARGS, *NO_NETWORK_ARGS, f"--user-data-dir={self.profile}",
                "--remote-debugging-pipe", "about:blank"]
        self.pid = os.posix_spawn(chromium, args, os.environ, file_actions=actions, setsid=True)
        for fd in (commands_r, answers_w, devnull):
            os.close(fd)
        self.buffer, self.events, self.next_id = b"", [], 0
        self.session = None

    def _read(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.answers], [], [], left)[0]:
                raise TimeoutError("the browser did not answer in time")
            chunk = os.read(self.answers, 1 << 20)
            if not chunk:
                raise RuntimeError("the browser closed its pipe")
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(text)

    def call(self, method, params=None, session=True, timeout=120):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._read(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer.get("result", {})
            self.events.append(answer)

    def wait_event(self, method, timeout=600):
        deadline = time.monotonic() + timeout
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == method:
                    del self.events[i]
                    return event
            self.events.append(self._read(deadline))

    def attach_page(self):
        targets = self.call("Target.getTargets", session=False)["targetInfos"]
        page = next((t["targetId"] for t in targets if t["type"] == "page"), None)
        if page is None:
            page = self.call("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": page, "flatten": True},
                                 session=False)["sessionId"]

    def evaluate(self, expression, timeout=120):
        result = self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True}, timeout=timeout)
        if "exceptionDetails" in result:
            raise RuntimeError(f"script failed: {result['exceptionDetails']}")
        return result["result"].get("value")

    def close(self):
        try:
            self.call("Browser.close", session=False, timeout=10)
        except (OSError, RuntimeError, TimeoutError):
            pass
        deadline = time.monotonic() + 10
        while os.waitpid(self.pid, os.WNOHANG) == (0, 0):
            if time.monotonic() >= deadline:
                os.killpg(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                break
            time.sleep(0.05)
        for fd in (self.commands, self.answers):
            os.close(fd)
        subprocess.run(["rm", "-rf", self.profile], check=False)


# Runs in the page before its own scripts: notes when each `object` loads (load does not bubble,
# but the document sees it while capturing) and forgets it when its document is dropped or
# replaced; notes the page's longest task until its load event.
OBSERVE_JS = """
(function () {
  window.__longest = 0;
  try {
    new PerformanceObserver(function (list) {
      list.getEntries().forEach(function (e) { window.__longest = Math.max(window.__longest, e.duration); });
    }).observe({type: "longtask", buffered: true});
  } catch (e) {}
  window.__loadedAt = new WeakMap();
  document.addEventListener("load", function (e) {
    if (e.target.tagName === "OBJECT") window.__loadedAt.set(e.target, performance.now());
  }, true);
  new MutationObserver(function (records) {
    records.forEach(function (r) { window.__loadedAt.delete(r.target); });
  }).observe(document, {subtree: true, attributes: true, attributeFilter: ["data"]});
})();
"""

# Scrolls timeline `index` into view and resolves, once it has loaded and two animation frames
# have passed, with the milliseconds since the scroll.
DRAWN_JS = """
new Promise(function (resolve) {
  var o = document.querySelectorAll("#timelineView .svg-container object")[%d];
  o.scrollIntoView({block: "center"});
  var t0 = performance.now();
  (function poll() {
    if (o.getAttribute("data") && window.__loadedAt.has(o)) {
      requestAnimationFrame(function () { requestAnimationFrame(function () {
        resolve(performance.now() - t0); }); });
    } else {
      setTimeout(poll, 5);
    }
  })();
})
"""

COUNTS_JS = """
({objects: document.querySelectorAll("object").length,
  requested: document.querySelectorAll("object[data]").length,
  timelines: document.querySelectorAll("#timelineView .svg-container object").length,
  load: performance.getEntriesByType("navigation")[0].loadEventStart,
  longest: window.__longest})
"""


def report_size(report):
    total = 0
    for folder, _, files in os.walk(report):
        total += sum(os.path.getsize(os.path.join(folder, f)) for f in files)
    return total


def blank_pss(chromium):
    browser = Browser(chromium)
    try:
        browser.attach_page()
        browser.call("Page.enable")
        browser.call("Page.navigate", {"url": "about:blank"})
        browser.wait_event("Page.loadEventFired")
        time.sleep(1)  # a quiet moment for a blank page: the number is only printed
        return tree_pss_kb(browser.pid)
    finally:
        browser.close()


def one_round(chromium, report, dwell):
    browser = Browser(chromium)
    try:
        browser.attach_page()
        browser.call("Page.enable")
        browser.call("Runtime.enable")
        browser.call("Page.addScriptToEvaluateOnNewDocument", {"source": OBSERVE_JS})
        url = "file://" + os.path.join(os.path.abspath(report), "index.html")
        browser.call("Page.navigate", {"url": url})
        browser.wait_event("Page.loadEventFired")
        pss = tree_pss_kb(browser.pid)
        nodes = browser.call("Memory.getDOMCounters")["nodes"]
        counts = browser.evaluate(COUNTS_JS)
        timelines = counts["timelines"]
        last = browser.evaluate(DRAWN_JS % (timelines - 1)) if timelines else 0.0
        most_pss, most_requested = pss, counts["requested"]
        for i in range(timelines if dwell > 0 else 0):
            browser.evaluate(DRAWN_JS % i)
            time.sleep(dwell)
            most_pss = max(most_pss, tree_pss_kb(browser.pid))
            most_requested = max(most_requested, browser.evaluate(COUNTS_JS)["requested"])
        return {"load": counts["load"], "longest": counts["longest"], "pss": pss, "nodes": nodes,
                "requested": counts["requested"], "objects": counts["objects"], "last": last,
                "walk_pss": most_pss, "walk_requested": most_requested}
    finally:
        browser.close()


def measure(reports, rounds, dwell):
    _, chromium = find_browser()
    if not chromium:
        sys.exit("chromium is needed")
    print(f"blank page: {blank_pss(chromium) / 1048576:.2f} GB PSS")
    print(f"{'report':>28} {'size':>8} {'load':>8} {'longest':>8} {'PSS':>8} {'nodes':>8} {'objects':>8} "
          f"{'last drawn':>11} {'walk PSS':>9} {'walk objects':>13}")
    for report in reports:
        results = [one_round(chromium, report, dwell) for _ in range(rounds)]

        def med(key):
            return statistics.median(r[key] for r in results)
        name = os.path.join(*os.path.normpath(os.path.abspath(report)).split(os.sep)[-2:])
        print(f"{name:>28} {report_size(report) / 1e6:>5.1f} MB "
              f"{med('load') / 1000:>6.2f} s {med('longest') / 1000:>6.2f} s {med('pss') / 1048576:>5.2f} GB "
              f"{med('nodes') / 1000:>6.0f} k {med('requested'):>3g} / {results[0]['objects']:<3} "
              f"{med('last') / 1000:>8.2f} s {med('walk_pss') / 1048576:>6.2f} GB {med('walk_requested'):>13g}",
              flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("reports", nargs="*", help="report directories to measure")
    parser.add_argument("--make", metavar="ROOT", help="first write a report per shape into ROOT")
    parser.add_argument("--shapes", default=SHAPES, help=f"threads x seconds, comma-separated (default {SHAPES})")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dwell", type=float, default=1.0, help="seconds at each timeline of the walk (0: no walk)")
    args = parser.parse_args()
    reports = list(args.reports)
    if args.make:
        shapes = [tuple(int(n) for n in s.split("x")) for s in args.shapes.split(",")]
        reports += make_reports(args.make, shapes)
    if not reports:
        parser.error("no report to measure")
    measure(reports, args.rounds, args.dwell)


if __name__ == "__main__":
    main()
