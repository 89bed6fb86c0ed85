"""A stand-in for the report service, for the client's tests.

Listens on 127.0.0.1 at an ephemeral port, prints "port <n>" on standard output once it is
ready, and serves until it is terminated. The test scripts its answers and reads what it saw
through a few control paths:

  POST /_control/script    {"create": [answer, ...], "upload": [answer, ...]} replaces the
                           answers; each call takes the next answer of its list, the last one
                           repeats. answer = {"status": 200, "body": "...", "hold": false,
                           "save_to": null}. A held answer waits for /_control/release; save_to
                           keeps the request body in that file.
  POST /_control/release   lets held answers go (and every later one that asks to be held)
  GET  /_control/requests  every API request seen: kind, path, authorization, content_length
                           (null when absent), body_length, transfer_encoding
  GET  /_control/wait?kind=create&count=N
                           answers once N requests of that kind have arrived (at most 60 s)
"""

import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

LOCK = threading.Condition()
SCRIPT = {"create": [{"status": 404, "body": ""}], "upload": [{"status": 404, "body": ""}]}
REQUESTS = []
RELEASED = threading.Event()


def next_answer(kind):
    with LOCK:
        answers = SCRIPT[kind]
        return answers.pop(0) if len(answers) > 1 else answers[0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        length = self.headers.get("Content-Length")
        return self.rfile.read(int(length)) if length is not None else b""

    def do_GET(self):
        url = urlparse(self.path)
        if url.path == "/_control/requests":
            with LOCK:
                self.answer(200, json.dumps(REQUESTS))
        elif url.path == "/_control/wait":
            query = parse_qs(url.query)
            kind, count = query["kind"][0], int(query["count"][0])
            with LOCK:
                ok = LOCK.wait_for(lambda: sum(r["kind"] == kind for r in REQUESTS) >= count, timeout=60)
            self.answer(200 if ok else 504, "")
        else:
            self.answer(404, "")

    def do_POST(self):
        url = urlparse(self.path)
        body = self.read_body()
        if url.path == "/_control/script":
            with LOCK:
                SCRIPT.update(json.loads(body))
            RELEASED.clear()
            return self.answer(200, "")
        if url.path == "/_control/release":
            RELEASED.set()
            return self.answer(200, "")

        if url.path == "/v1/jobs/create":
            kind = "create"
        elif url.path.startswith("/v1/jobs/") and url.path.endswith("/report"):
            kind = "upload"
        else:
            return self.answer(404, "")
        answer = next_answer(kind)
        if answer.get("save_to"):
            with open(answer["save_to"], "wb") as f:
                f.write(body)
        with LOCK:
            REQUESTS.append({
                "kind": kind,
                "path": url.path,
                "authorization": self.headers.get("Authorization"),
                "content_length": self.headers.get("Content-Length"),
                "transfer_encoding": self.headers.get("Transfer-Encoding"),
                "body_length": len(body),
            })
            LOCK.notify_all()
        if answer.get("hold"):
            RELEASED.wait(timeout=60)
        self.answer(answer.get("status", 200), answer.get("body", ""))


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
