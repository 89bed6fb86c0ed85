"""Drives the flame graph's script in headless Chromium over the WebDriver protocol.

Opens a rendered graph alone and embedded with <object>, clicks a frame and checks that the
zoom changed frame widths, resets the zoom, searches with a regular expression through the
search prompt and checks the highlighting and the matched share, and hovers for the details
line. Exits 77 (skipped) when Chromium or chromedriver is not installed. Every wait is bounded
and chromedriver (with the browser it started) is killed at the end.

Set KESTROVIN_SVG_SCREENSHOT=/path/shot.png to keep a screenshot of the page.
"""

import base64
import functools
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SKIP = 77
TOOL = os.environ["KESTROVIN_SVG_TOOL"]
LINES = [
    "main;load;read_file 20",
    "main;work;compute;inner_loop 50",
    "main;work;compute;helper 10",
    "main;work;io_wait 15",
    "main;report <&> 5",
]
CHROMIUM_ARGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage", "--window-size=1300,900",
]


def find_browser():
    driver = shutil.which("chromedriver") or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
    for candidate in ("/usr/lib/chromium/chromium", shutil.which("chromium"), shutil.which("chromium-browser")):
        if candidate and os.path.exists(candidate):
            return driver, candidate
    return driver, None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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

    def wait_for(self, source, what, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.script(source):
                return
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {what}")

    def click_at(self, x, y):
        self.s("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": int(x), "y": int(y)},
                        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
        try:
            self.s("DELETE", "/actions")
        except AssertionError:
            pass  # refused while a prompt that the click opened is showing

    def hover_at(self, x, y):
        self.s("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": int(x), "y": int(y)}]}]})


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


def check(cond, message):
    if not cond:
        raise AssertionError(message)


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


def main():
    driver, browser = find_browser()
    if not driver or not browser:
        print("chromium or chromedriver not installed: skipped")
        return SKIP

    # Whatever happens, give up well inside the ctest time-out.
    def on_alarm(signum, frame):
        raise TimeoutError("browser test took too long")
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(150)

    work = tempfile.mkdtemp(prefix="kestrovin-svg-browser-")
    profile = tempfile.mkdtemp(prefix="kestrovin-svg-profile-")
    svg = subprocess.run([TOOL, "flamegraph", "--title", "Sample flame graph", "--subtitle", "a subtitle"],
                         input="\n".join(LINES).encode(), capture_output=True, timeout=30, check=True).stdout
    with open(os.path.join(work, "graph.svg"), "wb") as f:
        f.write(svg)
    with open(os.path.join(work, "page.html"), "w") as f:
        f.write("<!DOCTYPE html><html><body><h3>Embedded</h3>"
                "<object id=\"graph\" type=\"image/svg+xml\" data=\"graph.svg\" width=\"100%\"></object>"
                "</body></html>")

    handler = functools.partial(QuietHandler, directory=work)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    http_base = f"http://127.0.0.1:{server.server_address[1]}"

    port = free_port()
    log = open(os.path.join(work, "chromedriver.log"), "wb")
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
        created = wd.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "unhandledPromptBehavior": "ignore",
            "goog:chromeOptions": {"binary": browser, "args": CHROMIUM_ARGS + [f"--user-data-dir={profile}"]},
        }}}, timeout=60)
        wd.session = created["sessionId"]
        wd.s("POST", "/timeouts", {"script": 10000, "pageLoad": 20000, "implicit": 0})

        exercise(wd, "file://" + os.path.join(work, "graph.svg"), "standalone")
        exercise(wd, http_base + "/graph.svg", "standalone over http")
        exercise(wd, http_base + "/page.html", "embedded in <object>")

        shot = os.environ.get("KESTROVIN_SVG_SCREENSHOT")
        if shot:
            wd.s("POST", "/url", {"url": "file://" + os.path.join(work, "graph.svg")})
            time.sleep(0.5)
            with open(shot, "wb") as f:
                f.write(base64.b64decode(wd.s("GET", "/screenshot")))
        print("browser checks passed")
        return 0
    finally:
        signal.alarm(0)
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
        server.shutdown()
        log.close()
        shutil.rmtree(profile, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


if __name__ == "__main__":
    sys.exit(main())
