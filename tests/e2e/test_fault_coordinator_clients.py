"""Hostile clients against the reference Coordinator: oversized and compressed bodies,
slow and crowding connections, and a stop while they are connected. Every connection
goes to the Coordinator that the test started on 127.0.0.1."""

import gzip
import http.client
import json
import os
import select
import signal
import socket
import threading
import time
import unittest
import zlib

from faults import peak_rss, read_message
from support import SLOW, wait_until
from test_coordinator import CoordinatorCase

MiB = 1 << 20


def read_answer(sock, timeout):
    """The status code and body of the HTTP answer on `sock` (None and what came instead
    if no answer came)."""
    sock.settimeout(timeout)
    head, body = read_message(sock, tolerate=(ConnectionError, socket.timeout))
    if head is None or not head.startswith(b"HTTP/1.1 "):
        return None, body if head is None else head
    return int(head[9:12]), body


def send_until_answered(sock, pieces, limit_bytes):
    """Sends pieces until the server answers, the connection breaks or `limit_bytes` went."""
    sent = 0
    for piece in pieces:
        if sent >= limit_bytes:
            break
        if select.select([sock], [], [], 0)[0]:
            break
        try:
            sock.sendall(piece)
        except (BrokenPipeError, ConnectionResetError):
            break
        sent += len(piece)
    return sent


class Bodies(CoordinatorCase):
    def post_raw(self, port, head, body_pieces, limit_bytes=512 * MiB):
        sock = socket.create_connection(("127.0.0.1", port))
        try:
            sock.sendall(head)
            sent = send_until_answered(sock, body_pieces, limit_bytes)
            status, body = read_answer(sock, 10 * SLOW)
            return status, body, sent
        finally:
            sock.close()

    def test_chunked_flood_is_refused_with_bounded_memory(self):
        c = self.start()
        c.first_contact()
        before = peak_rss(c.proc.pid)
        chunk = b"%x\r\n%s\r\n" % (MiB, b"x" * MiB)

        def chunks():
            while True:
                yield chunk

        head = (b"POST /checkresults HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
        status, body, sent = self.post_raw(c.port, head, chunks())
        self.assertEqual(status, 413, body)
        self.assertIn(b"too large", body)
        self.assertLess(sent, 512 * MiB, "the whole flood was read")
        # The refusal costs a connection's buffers, not the body.
        self.assertLess(peak_rss(c.proc.pid) - before, 48 * 1024)
        self.assertEqual(c.status()["subjects"][0]["name"], "web01")
        self.assertEqual(c.stop(), 0)

    def test_compressed_bodies_are_bounded_after_decoding(self):
        c = self.start()
        config, _ = c.first_contact()
        def good():
            return json.dumps(self.result(config["ID"], config["Checks"][0]["ID"])).encode()

        bomb = gzip.compress(b" " * (60 * MiB), 9)
        self.assertLess(len(bomb), 64 * 1024)
        rows = [
            ("gzip result", "gzip", gzip.compress(good()), 201),
            ("deflate result", "deflate", zlib.compress(good()), 201),
            ("gzip just over the limit", "gzip", gzip.compress(b" " * (64 * 1024 + 1)), 413),
            ("gzip bomb", "gzip", bomb, 413),
            ("deflate bomb", "deflate", zlib.compress(b" " * (60 * MiB), 9), 413),
            ("unknown encoding", "zstd", good(), 415),
        ]
        for name, encoding, body, expected in rows:
            with self.subTest(name):
                status, _, answer = c.request("POST", "/checkresults", body=body, headers={
                    "Content-Type": "application/json", "Content-Encoding": encoding})
                self.assertEqual(status, expected, answer)

        # Eight bombs at once.
        before = peak_rss(c.proc.pid)
        statuses = []

        def post_bomb():
            statuses.append(c.request("POST", "/checkresults", body=bomb, headers={
                "Content-Type": "application/json", "Content-Encoding": "gzip"})[0])

        threads = [threading.Thread(target=post_bomb) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(statuses, [413] * 8)
        self.assertLess(peak_rss(c.proc.pid) - before, 48 * 1024)

    def test_declared_length_and_bodies_on_other_routes(self):
        c = self.start()
        rows = [
            # A declared length over the limit is refused before the body is sent.
            (b"POST /checkresults HTTP/1.1\r\nHost: x\r\nContent-Length: 536870912\r\n\r\n", 413),
            # Routes that take no body do not read one, whatever its size.
            (b"POST /elsewhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 404),
            (b"PUT /checkresults HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\n"
             b"Content-Length: 536870912\r\n\r\n", 404),
        ]
        for head, expected in rows:
            with self.subTest(head[:30]):
                sock = socket.create_connection(("127.0.0.1", c.port))
                try:
                    sock.sendall(head)
                    status, body = read_answer(sock, 10 * SLOW)
                finally:
                    sock.close()
                self.assertEqual(status, expected, body)
        self.assertEqual(c.stop(), 0)


class SlowAndCrowdingClients(CoordinatorCase):
    def drip(self, port, stop, answers):
        sock = socket.create_connection(("127.0.0.1", port))
        sock.settimeout(0)
        text = b"GET /api/status HTTP/1.1\r\nHost: x\r\n" + b"X-Pad: " + b"a" * 100 + b"\r\n\r\n"
        started = time.monotonic()
        try:
            for byte in text:
                if stop.is_set():
                    break
                try:
                    sock.send(bytes([byte]))
                except OSError:
                    break
                if select.select([sock], [], [], 3)[0]:
                    break
            status, _ = read_answer(sock, 5 * SLOW)
            answers.append((status, time.monotonic() - started))
        finally:
            sock.close()

    def test_dripping_clients_do_not_block_others_and_are_cut_off(self):
        c = self.start()
        stop = threading.Event()
        answers = []
        drippers = [threading.Thread(target=self.drip, args=(c.port, stop, answers))
                    for _ in range(64)]
        for t in drippers:
            t.start()
        self.addCleanup(stop.set)
        time.sleep(1)
        started = time.monotonic()
        status, _, _ = c.request("GET", "/api/status")
        self.assertEqual(status, 200)
        self.assertLess(time.monotonic() - started, 2 * SLOW)
        for t in drippers:
            t.join(30 * SLOW)
        # Each was cut off at the whole-request deadline (10 s), not at the end of its
        # text, which would take minutes at this pace.
        self.assertEqual(len(answers), 64)
        for status, seconds in answers:
            self.assertEqual(status, 408)
            self.assertLess(seconds, 10 + 5 * SLOW)
        self.assertTrue(c.find(r'127\.0\.0\.1 "- -" 408 .*request not complete within 10 s'))

    def test_connections_are_capped_per_address(self):
        c = self.start()
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for _ in range(256):
            held.append(socket.create_connection(("127.0.0.1", c.port)))
            # A request begun holds its connection for the whole-request limit (10 s),
            # not just the idle limit (5 s), which a slow machine can spend on the 256
            # accepts alone: the first ones would end before the extra one comes.
            held[-1].sendall(b"GET /api/status HTTP/1.1\r\n")
        extra = socket.create_connection(("127.0.0.1", c.port))
        held.append(extra)
        status, body = read_answer(extra, 5 * SLOW)
        self.assertEqual(status, 503)
        self.assertIn(b"too many connections from this address", body)
        # Another client address is still served.
        other = http.client.HTTPConnection("127.0.0.1", c.port, timeout=5 * SLOW,
                                           source_address=("127.0.0.2", 0))
        other.request("GET", "/api/status")
        self.assertEqual(other.getresponse().status, 200)
        other.close()
        self.assertTrue(wait_until(
            lambda: c.find(r"127\.0\.0\.1 connection refused: 256 connections open from this")))

    def test_stop_with_slow_and_idle_clients_is_prompt(self):
        c = self.start()
        idle = socket.create_connection(("127.0.0.1", c.port))
        slow = socket.create_connection(("127.0.0.1", c.port))
        body_slow = socket.create_connection(("127.0.0.1", c.port))
        for s in (idle, slow, body_slow):
            self.addCleanup(s.close)
        slow.sendall(b"GET /api/sta")
        body_slow.sendall(b"POST /checkresults HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{")
        time.sleep(0.5)
        started = time.monotonic()
        self.assertEqual(c.stop(), 0)
        self.assertLess(time.monotonic() - started, 2 * SLOW)
        self.assertTrue(c.find(r"Coordinator stopped\."))


if __name__ == "__main__":
    unittest.main()
