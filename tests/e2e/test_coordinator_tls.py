"""The reference Coordinator serving HTTPS with a certificate from a throwaway authority."""

import base64
import http.client
import json
import os
import socket
import ssl
import subprocess
import unittest
import warnings

from authority import Authority
from support import SLOW, wait_until
from test_coordinator import AGENT, CONFIG, COORDINATOR, TRUE_EVERY_SECOND, CoordinatorCase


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
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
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
        for args, code, text in rows:
            with self.subTest(args=args):
                p = subprocess.run([COORDINATOR, "--config", self.config_path, "--db", self.db_path,
                                    "--listen", "127.0.0.1:0", *args], stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=20 * SLOW)
                self.assertEqual(p.returncode, code, p.stderr)
                self.assertIn(text, p.stderr.decode())


def new_token(user, *kind):
    """Runs --new-token; returns the token and the configuration entry it printed."""
    out = subprocess.run([COORDINATOR, "--new-token", user, *kind], stdin=subprocess.DEVNULL,
                         capture_output=True, check=True, timeout=20 * SLOW).stdout.decode()
    lines = out.splitlines()
    return lines[1].strip(), json.loads(lines[3])


def basic(user, token):
    return {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (user, token)).encode()).decode()}


class Credentials(CoordinatorCase):
    def setUp(self):
        super().setUp()
        ca = Authority(os.path.join(self.dir, "ca"))
        self.cafile = ca.cert
        self.cert, self.key = ca.issue("server")
        self.tokens = {}
        agents, viewers = [], []
        for user, kind, into in (("web01", ("--subject", "web01"), agents),
                                 ("fleet", ("--fleet",), agents),
                                 ("ops", ("--viewer",), viewers)):
            self.tokens[user], entry = new_token(user, *kind)
            into.append(entry)
        self.assertEqual(len(self.tokens["web01"]), 43)
        self.assertNotEqual(self.tokens["web01"], self.tokens["fleet"])
        config = dict(CONFIG)
        config["access"] = {"agents": agents, "viewers": viewers}
        self.write_config(config)
        # Only hashes are kept in the file.
        with open(self.config_path) as f:
            text = f.read()
        for token in self.tokens.values():
            self.assertNotIn(token, text)

    def as_user(self, c, user, method, path, body=None, token=None):
        headers = {"Content-Type": "application/json"}
        if user is not None:
            headers.update(basic(user, token or self.tokens[user]))
        return c.request(method, path, body=body, headers=headers)

    def test_tokens_bind_agents_to_subjects_and_viewers_to_the_status_page(self):
        c = self.start("--tls-cert", self.cert, "--tls-key", self.key)
        c.tls_context = ssl.create_default_context(cafile=self.cafile)

        # Without a credential, or with a wrong one: 401 and a Basic challenge.
        wrong = "x" * 43
        for user, token in ((None, None), ("web01", wrong), ("nobody", wrong), ("ops", None)):
            with self.subTest(user=user):
                status, headers, _ = self.as_user(c, user, "GET",
                                                  "/configuration/web01?roles=default", token=token)
                self.assertEqual(status, 401)
                self.assertIn("Basic", headers.get("WWW-Authenticate", ""))
        self.assertEqual(self.as_user(c, None, "POST", "/checkresults", body="{}")[0], 401)

        # A subject's token serves that subject only; the fleet token serves any.
        status, _, body = self.as_user(c, "web01", "GET", "/configuration/web01?roles=default")
        self.assertEqual(status, 200, body)
        web01 = json.loads(body)
        self.assertEqual(self.as_user(c, "web01", "GET", "/configuration/db01?roles=db")[0], 403)
        status, _, body = self.as_user(c, "fleet", "GET", "/configuration/db01?roles=db")
        self.assertEqual(status, 200, body)
        db01 = json.loads(body)

        own = json.dumps(self.result(web01["ID"], web01["Checks"][0]["ID"]))
        other = json.dumps(self.result(db01["ID"], db01["Checks"][0]["ID"]))
        self.assertEqual(self.as_user(c, "web01", "POST", "/checkresults", own)[0], 201)
        self.assertEqual(self.as_user(c, "web01", "POST", "/checkresults", other)[0], 403)
        self.assertEqual(self.as_user(c, "fleet", "POST", "/checkresults", other)[0], 201)

        # The status views take the viewer credential, and no agent's.
        for path in ("/", "/api/status"):
            with self.subTest(path=path):
                self.assertEqual(self.as_user(c, None, "GET", path)[0], 401)
                self.assertEqual(self.as_user(c, "fleet", "GET", path)[0], 401)
                self.assertEqual(self.as_user(c, "ops", "GET", path)[0], 200)

        # Refusals are logged with their reason, never with the offered secret.
        self.assertTrue(c.find(r'"GET /configuration/web01\?roles=default" 401 .*'
                               r'credential refused: wrong token for user \\?"web01'))
        self.assertTrue(c.find(r'"GET /configuration/db01\?roles=db" 403 '))
        log = "\n".join(c.output())
        self.assertNotIn(wrong, log)
        for token in self.tokens.values():
            self.assertNotIn(token, log)
        self.assertEqual(c.stop(), 0)


@unittest.skipUnless(os.path.exists(AGENT), "taviro-agent is not built")
class WithTheAgent(CoordinatorCase):
    def test_agent_over_https_with_its_subject_token(self):
        token, entry = new_token("e2e-host", "--subject", "e2e-host")
        viewer, viewer_entry = new_token("ops", "--viewer")
        self.write_config(dict(TRUE_EVERY_SECOND,
                               access={"agents": [entry], "viewers": [viewer_entry]}))
        ca = Authority(os.path.join(self.dir, "ca"))
        cert, key = ca.issue("server")
        c = self.start("--tls-cert", cert, "--tls-key", key)
        c.tls_context = ssl.create_default_context(cafile=ca.cert)
        log = self.agent_posts_once(c, "https://e2e-host:%s@127.0.0.1:%d" % (token, c.port),
                                    env=dict(os.environ, SSL_CERT_FILE=ca.cert),
                                    status_headers=basic("ops", viewer))
        self.assertTrue(c.find(r'"GET /configuration/e2e-host\?roles=default" 200'))
        self.assertTrue(c.find(r'"POST /checkresults" 201'))
        self.assertNotIn(token, log)


if __name__ == "__main__":
    unittest.main()
