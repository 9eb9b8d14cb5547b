"""The reference Coordinator serving HTTPS with a certificate from a throwaway authority."""

import http.client
import os
import socket
import ssl
import unittest

from authority import Authority
from support import SLOW, wait_until
from test_coordinator import CoordinatorCase


class Https(CoordinatorCase):
    def setUp(self):
        super().setUp()
        self.ca = Authority(os.path.join(self.dir, "ca"))
        self.cert, self.key = self.ca.issue("server")

    def https(self, c, cafile, host="127.0.0.1"):
        context = ssl.create_default_context(cafile=cafile)
        return http.client.HTTPSConnection(host, c.port, timeout=10 * SLOW, context=context)

    def test_serves_https_that_verifies_and_refuses_plain_http(self):
        c = self.start("--tls-cert", self.cert, "--tls-key", self.key)
        self.assertTrue(c.find(r"listening on 127\.0\.0\.1:\d+ \(HTTPS\)"))
        c.tls_context = ssl.create_default_context(cafile=self.ca.cert)
        # Handed-out address keeps the scheme, so agents stay on HTTPS.
        config, _ = c.first_contact()
        self.assertEqual(config["Coordinators"], ["https://127.0.0.1:%d" % c.port])

        for host in ("127.0.0.1", "localhost"):
            conn = self.https(c, self.ca.cert, host)
            conn.request("GET", "/api/status")
            response = conn.getresponse()
            self.assertEqual(response.status, 200)
            response.read()
            # A second request on the same TLS connection.
            conn.request("GET", "/configuration/web01")
            self.assertEqual(conn.getresponse().status, 200)
            conn.close()

        # A client that trusts another authority refuses the certificate.
        other = Authority(os.path.join(self.dir, "other"), "Other Authority")
        with self.assertRaises(ssl.SSLCertVerificationError):
            conn = self.https(c, other.cert)
            conn.request("GET", "/api/status")

        # Plain HTTP to the HTTPS port gets no HTTP answer; the failure is logged.
        with socket.create_connection(("127.0.0.1", c.port), timeout=10 * SLOW) as plain:
            plain.sendall(b"GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n")
            try:
                answer = plain.recv(4096)
            except ConnectionResetError:
                answer = b""
        self.assertNotIn(b"HTTP/1.1", answer)
        self.assertTrue(wait_until(lambda: c.find(r"127\.0\.0\.1 TLS handshake failed: .+")))

        # TLS below 1.2 is refused.
        old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        old.load_verify_locations(self.ca.cert)
        old.minimum_version = old.maximum_version = ssl.TLSVersion.TLSv1_1
        with self.assertRaises(ssl.SSLError):
            conn = http.client.HTTPSConnection("127.0.0.1", c.port, timeout=10 * SLOW,
                                               context=old)
            conn.request("GET", "/api/status")
        self.assertEqual(c.stop(), 0)

    def test_unusable_certificate_or_key_stops_the_start(self):
        other_cert, other_key = self.ca.issue("other")
        rows = [
            (["--tls-cert", self.cert], 2, "--tls-cert and --tls-key go together"),
            (["--tls-cert", os.path.join(self.dir, "missing.pem"), "--tls-key", self.key], 1,
             "cannot use the certificate"),
            (["--tls-cert", self.cert, "--tls-key", other_key], 1, "cannot use the private key"),
        ]
        import subprocess
        from test_coordinator import COORDINATOR
        for args, code, text in rows:
            with self.subTest(args=args):
                p = subprocess.run([COORDINATOR, "--config", self.config_path, "--db", self.db_path,
                                    "--listen", "127.0.0.1:0", *args], stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=20 * SLOW)
                self.assertEqual(p.returncode, code, p.stderr)
                self.assertIn(text, p.stderr.decode())


if __name__ == "__main__":
    unittest.main()
