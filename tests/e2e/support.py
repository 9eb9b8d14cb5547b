"""Shared pieces of the end-to-end tests: a scriptable fake Coordinator on 127.0.0.1 and a
runner for the built agent that collects its output lines."""

import email.utils
import json
import os
import re
import signal
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BIN_DIR = os.environ.get("TAVIRO_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/default/bin"))
AGENT = os.path.join(BIN_DIR, "taviro-agent")
SANITIZED = bool(os.environ.get("TAVIRO_SANITIZE"))
# Sanitizer builds run several times slower: scale every deadline.
SLOW = 4.0 if SANITIZED else 1.0

SUBJECT_ID = "0d3b2a64-7f5e-4c1a-9a47-2f6e0c9b8d11"
LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def http_date(seconds_from_now):
    return email.utils.formatdate(time.time() + seconds_from_now, usegmt=True)


def check(check_id, name, kind, interval, **params):
    return {"ID": check_id, "Name": name, "Type": kind, "Parameters": params,
            "Interval": interval, "Roles": [], "Tags": [], "Modified": "2026-01-01T00:00:00Z"}


def uuid_n(n):
    return "9c0e6f3a-1b2d-4e5f-8a7b-%012x" % n


def wait_until(predicate, timeout=5.0, interval=0.02):
    deadline = time.monotonic() + timeout * SLOW
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


class Request:
    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.body = method, path, headers, body
        self.at = time.monotonic()

    def json(self):
        return json.loads(self.body)


class QuietServer(ThreadingHTTPServer):
    """Drops the traceback of a peer that went away mid-request: agents are killed."""
    daemon_threads = True

    def handle_error(self, request, client_address):
        import sys
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


class FakeCoordinator:
    """Serves a scripted configuration and records every request.

    config: the AgentConfig as a dict (its Coordinators default to this server), or raw
    bytes via `raw_config`. expires_in: seconds until the Expires header (None: no header).
    not_modified: answer 304 to refreshes that carry If-Modified-Since.
    post_status / config_status: status codes for results and configurations."""

    def __init__(self, config=None, expires_in=3600, port=0, tls=None):
        self.lock = threading.Lock()
        self.requests = []
        self.config = config
        self.raw_config = None
        self.expires_in = expires_in
        self.not_modified = False
        self.post_status = 204
        self.post_body = b""
        self.post_headers = []
        self.config_status = 200
        self.config_delay = 0.0
        self.redirect = None  # a Location: configuration requests are answered 302 to it
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _record(self, body):
                req = Request(self.command, self.path, dict(self.headers.items()), body)
                with fake.lock:
                    fake.requests.append(req)
                return req

            def _reply(self, code, body=b"", headers=()):
                self.send_response(code)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if body:
                    self.wfile.write(body)

            def do_GET(self):
                req = self._record(b"")
                if fake.config_delay:
                    time.sleep(fake.config_delay)
                headers = []
                if fake.expires_in is not None:
                    headers.append(("Expires", http_date(fake.expires_in)))
                if fake.config_status >= 400:
                    return self._reply(fake.config_status, b"nope", headers)
                if fake.redirect:
                    return self._reply(302, b"", [("Location", fake.redirect)])
                if fake.not_modified and "If-Modified-Since" in req.headers:
                    return self._reply(304, b"", headers)
                body = fake.raw_config if fake.raw_config is not None else json.dumps(fake.config).encode()
                headers.append(("Content-Type", "application/json"))
                self._reply(200, body, headers)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                self._record(body)
                self._reply(fake.post_status, fake.post_body, fake.post_headers)

        self.server = QuietServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        if tls is not None:
            # An ssl.SSLContext: serve HTTPS on the same listening socket.
            self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.address = "127.0.0.1:%d" % self.port
        if self.config is not None and "Coordinators" not in self.config:
            self.config["Coordinators"] = [self.address]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def of(self, method, prefix=""):
        with self.lock:
            return [r for r in self.requests if r.method == method and r.path.startswith(prefix)]

    def results(self):
        return [r.json() for r in self.of("POST", "/checkresults")]


class Agent:
    """The built agent as a child process; its standard error is collected line by line
    (without the date prefix) as it comes."""

    def __init__(self, *args, env=None):
        self.proc = subprocess.Popen([AGENT, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env=env)
        self.lines = []
        self.raw = []
        self.lock = threading.Lock()
        self.stdout = b""
        self._err_thread = threading.Thread(target=self._read_err, daemon=True)
        self._out_thread = threading.Thread(target=self._read_out, daemon=True)
        self._err_thread.start()
        self._out_thread.start()

    def _read_err(self):
        for raw in self.proc.stderr:
            text = raw.decode("utf-8", "replace").rstrip("\n")
            with self.lock:
                self.raw.append(text)
                self.lines.append(LOG_PREFIX.sub("", text))

    def _read_out(self):
        self.stdout = self.proc.stdout.read()

    def sanitizer_reports(self):
        marks = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:",
                 "ERROR: LeakSanitizer")
        with self.lock:
            return [l for l in self.raw if any(m in l for m in marks)]

    def output(self):
        with self.lock:
            return list(self.lines)

    def has(self, text):
        return any(text in line for line in self.output())

    def count(self, text):
        return sum(1 for line in self.output() if text in line)

    def wait_line(self, text, timeout=5.0):
        return wait_until(lambda: self.has(text), timeout)

    def send_signal(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def wait(self, timeout=10.0):
        try:
            code = self.proc.wait(timeout * SLOW)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self._err_thread.join(5)
        self._out_thread.join(5)
        return code

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        self.send_signal(sig)
        return self.wait(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
