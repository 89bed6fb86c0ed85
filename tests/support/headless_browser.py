"""Headless Chromium driven over the WebDriver protocol with the standard library alone.

Shared by the browser tests: `find_browser` locates Debian's chromium and chromedriver (a test
exits with `SKIP` when they are missing), `browser_session` starts chromedriver, opens a session
and always ends both, `time_limit` bounds a whole test. Every wait here is bounded.
"""

import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77
CHROMIUM_ARGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage", "--window-size=1300,900",
]
# No name resolves and every connection goes to a closed local port: the page gets no network.
NO_NETWORK_ARGS = ["--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=http://127.0.0.1:9",
                   "--proxy-bypass-list=<-loopback>"]


# A function of the flame graphs' browser checks, run with the graph's document: the widths of
# its root and of its frames' viewport, its rows, and the shown labels that run out of their frames.
# Only labels in the font's own characters (Latin-1) are measured: others may come from a wider
# fallback font.
GRAPH_FIT_JS = """
function graphFit(doc) {
  var root = doc.documentElement.getBoundingClientRect(), frames = doc.getElementById('frames');
  var gs = frames.children, overflowing = [], labels = 0, chars = 0, rows = {};
  for (var i = 0; i < gs.length; i++) {
    var g = gs[i], r = g.getElementsByTagName('rect')[0].getBoundingClientRect();
    if (g.classList.contains('hide')) continue;
    rows[Math.round(r.height * 100) / 100] = true;
    var t = g.getElementsByTagName('text')[0];
    if (!t || !t.textContent) continue;
    labels += 1;
    chars += t.textContent.length;
    if (/[^\\u0000-\\u00ff]/.test(t.textContent)) continue;
    var need = t.getComputedTextLength() + 3;
    if (need > r.width + 0.5) overflowing.push([t.textContent, need, r.width]);
  }
  return {root: root.width, height: root.height, pad: parseFloat(frames.getAttribute('x')),
          frames: parseFloat(frames.getAttribute('width')), rows: Object.keys(rows).map(Number),
          labels: labels, chars: chars, overflowing: overflowing.slice(0, 5)};
}
"""


# Run in a graph's document with the part of it that shows, [left, right] in its own pixels, as
# arguments: every label of a frame that shows starts in the shown part of its frame and ends there
# (only labels in the font's own characters, Latin-1, are measured at their right end: others may
# come from a wider fallback font); the frames that span the shown part carry labels of at least
# `least` characters of their names (all of a shorter name); Search stands in the shown part and
# the title (when there is one) in its middle.
# Returns {ok, spanning, labels, bad: [...]} with the first faults.
SHOWN_PART_JS = """
var left = arguments[0], right = arguments[1], least = arguments[2];
var gs = document.getElementById('frames').children, bad = [], spanning = 0, labels = 0;
for (var i = 0; i < gs.length; i++) {
  var g = gs[i], r = g.getElementsByTagName('rect')[0].getBoundingClientRect();
  if (g.classList.contains('hide') || r.right <= left || r.left >= right) continue;
  var tip = g.getElementsByTagName('title')[0].textContent, name = tip.substring(0, tip.lastIndexOf(' ('));
  var t = g.getElementsByTagName('text')[0], text = t ? t.textContent : '';
  var from = Math.max(r.left, left), to = Math.min(r.right, right);
  if (r.left < left && r.right > right) {
    spanning += 1;
    var shown = text.slice(-2) === '..' && text !== name ? text.slice(0, -2) : text;
    if (name.lastIndexOf(shown, 0) !== 0 || shown.length < Math.min(name.length, least))
      bad.push(['spanning frame without its name', name, text]);
  }
  if (!text) continue;
  labels += 1;
  var b = t.getBoundingClientRect(), latin = !/[^\\u0000-\\u00ff]/.test(text);
  if (b.left < from - 0.5 || b.left > from + 4 || (latin && b.right > to + 0.5))
    bad.push(['label out of the shown part of its frame', text, [b.left, b.right], [from, to]]);
}
var search = document.getElementById('search').getBoundingClientRect();
if (search.left < left || search.right > right) bad.push(['Search out of sight', [search.left, search.right]]);
var title = document.getElementById('title'), tb = title.getBoundingClientRect();
if (title.textContent.trim() && Math.abs((tb.left + tb.right) / 2 - (left + right) / 2) > 2)
  bad.push(['title not in the middle of the shown part', [tb.left, tb.right]]);
return {ok: !bad.length && spanning > 0, spanning: spanning, labels: labels, bad: bad.slice(0, 5)};
"""

# Run in a graph's document: every label starts at its frame's left edge (plus the inset).
LABELS_AT_FRAME_LEFT_JS = """
var gs = document.getElementById('frames').children, bad = [], labels = 0;
for (var i = 0; i < gs.length; i++) {
  var t = gs[i].getElementsByTagName('text')[0];
  if (!t || !t.textContent) continue;
  labels += 1;
  var r = gs[i].getElementsByTagName('rect')[0].getBoundingClientRect(), b = t.getBoundingClientRect();
  if (Math.abs(b.left - (r.left + 3)) > 1) bad.push([t.textContent, b.left, r.left]);
}
return {ok: !bad.length && labels > 0, labels: labels, bad: bad.slice(0, 5)};
"""


def graph_fitted(fit):
    """The frames span the measured width less the padding and every label fits its frame."""
    return abs(fit["frames"] - (fit["root"] - 2 * fit["pad"])) < 0.5 and not fit["overflowing"]


def find_browser():
    """(chromedriver, chromium) paths; either may be None."""
    driver = shutil.which("chromedriver") or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
    for candidate in ("/usr/lib/chromium/chromium", shutil.which("chromium"), shutil.which("chromium-browser")):
        if candidate and os.path.exists(candidate):
            return driver, candidate
    return driver, None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check(cond, message):
    if not cond:
        raise AssertionError(message)


@contextlib.contextmanager
def time_limit(seconds, what="browser test"):
    """Raises TimeoutError in the main thread when the block takes longer than `seconds`."""
    def on_alarm(signum, frame):
        raise TimeoutError(f"{what} took too long")
    previous = signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        if method == "POST" and data is None:
            data = b"{}"
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise AssertionError(f"{method} {path}: {e.code} {e.read()[:500]!r}") from None

    def s(self, method, path, body=None, timeout=30):
        return self.call(method, f"/session/{self.session}{path}", body, timeout)

    def script(self, source, *args):
        return self.s("POST", "/execute/sync", {"script": source, "args": list(args)})

    def function(self, body, *args):
        """Runs `body`, a function body that reads its arguments from `arguments`, with `args`."""
        return self.script("return (function () {" + body + "}).apply(null, arguments);", *args)

    def wait_ok(self, body, args, what, timeout=15):
        """Waits until `body` (as for `function`) returns an object whose `ok` is true; fails with
        its last answer otherwise. Returns that object."""
        deadline = time.monotonic() + timeout
        while True:
            state = self.function(body, *args)
            if state.get("ok"):
                return state
            if time.monotonic() >= deadline:
                raise AssertionError(f"timed out waiting for {what}: {state}")
            time.sleep(0.1)

    def wait_for(self, source, what, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.script(source):
                return
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {what}")

    def element(self, css):
        """The WebDriver reference of the first element matching `css`."""
        found = self.s("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def elements(self, css):
        """The WebDriver references of every element matching `css`."""
        found = self.s("POST", "/elements", {"using": "css selector", "value": css})
        return [next(iter(e.values())) for e in found]

    @staticmethod
    def ref(element):
        """An element reference as a script argument."""
        return {"element-6066-11e4-a52e-4f735466cecf": element}

    @contextlib.contextmanager
    def in_frame(self, element):
        """Scripts run in the document that `element` (an object or iframe) shows, also when it is
        of another origin, until the block ends."""
        self.s("POST", "/frame", {"id": self.ref(element)})
        try:
            yield
        finally:
            self.s("POST", "/frame/parent")

    def click_at(self, x, y):
        self.s("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": int(x), "y": int(y)},
                        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
        try:
            self.s("DELETE", "/actions")
        except AssertionError:
            pass  # refused while a prompt that the click opened is showing

    def drag(self, from_xy, to_xy, steps=10):
        moves = [{"type": "pointerMove", "duration": 20, "origin": "viewport",
                  "x": int(from_xy[0] + (to_xy[0] - from_xy[0]) * i / steps),
                  "y": int(from_xy[1] + (to_xy[1] - from_xy[1]) * i / steps)} for i in range(1, steps + 1)]
        self.s("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "duration": 0, "origin": "viewport",
                         "x": int(from_xy[0]), "y": int(from_xy[1])},
                        {"type": "pointerDown", "button": 0}] + moves + [{"type": "pointerUp", "button": 0}]}]})
        self.s("DELETE", "/actions")

    def hover_at(self, x, y):
        self.s("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": int(x), "y": int(y)}]}]})

    def browser_log(self):
        """Console entries since the last call (needs the session's goog:loggingPrefs)."""
        return self.s("POST", "/se/log", {"type": "browser"}) or []

    def screenshot(self):
        import base64
        return base64.b64decode(self.s("GET", "/screenshot"))


@contextlib.contextmanager
def browser_session(driver, browser, log_dir, extra_args=(), capabilities=None):
    """A WebDriver with an open session; chromedriver and the browser it started end with the block."""
    profile = tempfile.mkdtemp(prefix="kestrovin-browser-profile-")
    port = free_port()
    log = open(os.path.join(log_dir, "chromedriver.log"), "wb")
    proc = subprocess.Popen([driver, f"--port={port}"], stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    wd = WebDriver(port)
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                if wd.call("GET", "/status", timeout=2).get("ready"):
                    break
            except (OSError, AssertionError):
                pass
            check(proc.poll() is None, "chromedriver exited")
            check(time.monotonic() < deadline, "chromedriver did not become ready")
            time.sleep(0.2)
        always = {
            "browserName": "chrome",
            "unhandledPromptBehavior": "ignore",
            "goog:chromeOptions": {"binary": browser,
                                   "args": CHROMIUM_ARGS + list(extra_args) + [f"--user-data-dir={profile}"]},
        }
        always.update(capabilities or {})
        created = wd.call("POST", "/session", {"capabilities": {"alwaysMatch": always}}, timeout=60)
        wd.session = created["sessionId"]
        wd.s("POST", "/timeouts", {"script": 10000, "pageLoad": 20000, "implicit": 0})
        yield wd
    finally:
        if wd.session:
            try:
                wd.call("DELETE", f"/session/{wd.session}", timeout=10)
            except Exception:
                pass
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=5)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait(timeout=5)
        log.close()
        shutil.rmtree(profile, ignore_errors=True)
