"""Hostile peers and process figures for the fault-injection tests (test_fault*.py).

Every server here listens on 127.0.0.1 at an ephemeral port, answers only the agent
that the test started, and is closed by the test."""

import json
import os
import socket
import struct
import threading
import time

from support import SLOW, SUBJECT_ID, FakeCoordinator, QuietServer


def config(checks, **extra):
    c = {"ID": SUBJECT_ID, "Name": "web01", "Checks": checks, "Modified": "2026-01-01T00:00:00Z"}
    c.update(extra)
    return c


def process_figures(pid):
    """Resident memory in KiB and thread count of a live process, from /proc."""
    rss = threads = None
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


def peak_rss(pid):
    """The highest resident memory of a live process so far, in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


def descendants(pid):
    """Pids of every live descendant of `pid` (children, grandchildren, ...)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


class RawServer:
    """Accepts connections on 127.0.0.1 and hands each to `handler(conn)` on a thread of
    its own. Connections the handler leaves open stay open until close()."""

    def __init__(self, handler):
        self.handler = handler
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        self.lock = threading.Lock()
        self.conns = []
        self.accepted = 0
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                if self.closed:
                    conn.close()
                    return
                self.conns.append(conn)
                self.accepted += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            self.handler(conn)
        except OSError:
            pass

    def close(self):
        with self.lock:
            self.closed = True
            conns, self.conns = self.conns, []
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for c in conns:
            try:
                c.close()
            except OSError:
                pass


def read_message(sock, tolerate=()):
    """Reads one HTTP message from `sock`: its head up to the blank line, then as much body
    as its Content-Length names. Returns (head, body) as bytes; head is None when no whole
    head came (body then holds what did). The peer closing, or an exception of a type in
    `tolerate`, ends the reading with what came."""
    data = b""
    head, body = None, b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return None, data
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
    except tolerate:
        if head is None:
            return None, data
    return head, body


def read_request(conn):
    """Reads one request head and its body; returns the head (None if none came whole)."""
    head, _ = read_message(conn)
    return None if head is None else head.decode("latin-1")


def never_answers(conn):
    """Takes the request and then says nothing, holding the connection open."""
    while conn.recv(65536):
        pass


def resets_mid_answer(conn):
    """Starts a 200 answer with half a body, then resets the connection (RST)."""
    while read_request(conn) is not None:
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 400\r\n\r\n{\"ID\":\"0d3b2a64-7f5e")
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        return


def drips(body, delay):
    """A handler that answers every request 200 with `body`, one byte per `delay` s."""
    def handler(conn):
        while read_request(conn) is not None:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(body))
            for i in range(len(body)):
                conn.sendall(body[i:i + 1])
                time.sleep(delay)
    return handler


class FlappingCoordinator(FakeCoordinator):
    """A FakeCoordinator that can go down (listening socket closed, open connections cut)
    and come back up on the same port."""

    def __init__(self, cfg, **kw):
        super().__init__(cfg, **kw)
        self._track(self.server)
        self.up = True

    def _track(self, server):
        conns = []
        self._conns = conns
        original = server.process_request

        def process_request(request, client_address):
            conns.append(request)
            original(request, client_address)
        server.process_request = process_request

    def down(self):
        self.server.shutdown()
        self.server.server_close()
        for c in list(self._conns):
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.up = False

    def restart(self):
        handler = self.server.RequestHandlerClass
        deadline = time.monotonic() + 10
        while True:
            try:
                self.server = QuietServer(("127.0.0.1", self.port), handler)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.server.daemon_threads = True
        self._track(self.server)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.up = True

    def close(self):
        if self.up:
            self.down()


def within(seconds):
    """A deadline `seconds` from now, scaled for sanitizer builds."""
    return time.monotonic() + seconds * SLOW


def dumps(obj):
    return json.dumps(obj).encode()
