"""Coordinators over https:// with a throwaway authority made by openssl, on 127.0.0.1:
verified success with credentials, every kind of refused peer, no downgrade to plain
HTTP, credentials never sent in the clear and never shown."""

import base64
import os
import unittest

from faults import config
from support import Agent, FakeCoordinator, SANITIZED, check, uuid_n, wait_until
from tls_support import Pki

PASSWORD = "s3cret-Pa55"
AUTHORIZATION = "Basic " + base64.b64encode(("agent:" + PASSWORD).encode()).decode()


class TlsCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = Pki()

    @classmethod
    def tearDownClass(cls):
        cls.pki.close()

    def env(self, ca=None):
        env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_DIR", "SSL_CERT_FILE")}
        env["SSL_CERT_FILE"] = ca or self.pki.trusted.cert
        return env

    def coordinator(self, tls=None, checks=(), **kw):
        fake = FakeCoordinator(config(list(checks), **kw), tls=tls)
        self.addCleanup(fake.close)
        return fake

    def agent(self, address, ca=None):
        agent = Agent("-n", "web01", "-c", address, env=self.env(ca))
        self.addCleanup(agent.kill)
        return agent

    def assert_first_fetch_fails(self, agent, reason):
        self.assertEqual(agent.wait(10), 1)
        self.assertTrue(agent.has("Failed to get initial configuration"), agent.output())
        self.assertTrue(agent.has(reason), agent.output())


class Verified(TlsCase):
    def test_configuration_and_results_travel_over_tls_with_the_credential(self):
        tls = self.coordinator(self.pki.trusted.server_context(),
                               checks=[check(uuid_n(1), "tick", 4, 1)])
        https = "https://localhost:%d" % tls.port
        # The listed entry has no credentials of its own: the first contact's serve it.
        tls.config["Coordinators"] = [https]
        agent = self.agent("https://agent:%s@localhost:%d" % (PASSWORD, tls.port))
        self.assertTrue(agent.wait_line("Configured and running.", 10), agent.output())
        self.assertTrue(wait_until(lambda: len(tls.results()) >= 2, 10))
        # The password is gone from what ps shows as soon as the command line was read.
        with open("/proc/%d/cmdline" % agent.proc.pid, "rb") as f:
            cmdline = f.read()
        self.assertNotIn(PASSWORD.encode(), cmdline)
        self.assertIn(b"https://agent:", cmdline)
        for request in tls.of("GET") + tls.of("POST"):
            self.assertEqual(request.headers.get("Authorization"), AUTHORIZATION)
        self.assertTrue(agent.has("Saved object to %s/checkresults" % https))
        self.assertEqual(agent.stop(), 0)
        self.assertFalse([l for l in agent.output() if PASSWORD in l])


class RefusedPeers(TlsCase):
    def test_untrusted_authority_wrong_name_and_expired_certificate(self):
        rows = [
            ("untrusted authority", self.pki.untrusted.server_context(),
             "unable to get local issuer certificate"),
            ("wrong host name", self.pki.trusted.server_context(san="DNS:other.example"),
             "no alternative certificate subject name matches target host name"),
            ("expired", self.pki.trusted.server_context(start="20200101000000Z",
                                                        end="20200102000000Z"), "certificate has expired"),
        ]
        for name, context, reason in rows:
            with self.subTest(name):
                tls = self.coordinator(context)
                agent = self.agent("https://agent:%s@127.0.0.1:%d" % (PASSWORD, tls.port))
                self.assert_first_fetch_fails(agent, reason)
                self.assertEqual(tls.requests, [])
                self.assertFalse([l for l in agent.output() if PASSWORD in l])

    def test_tls_to_a_plain_port_and_plain_to_a_tls_port(self):
        plain = self.coordinator()
        agent = self.agent("https://127.0.0.1:%d" % plain.port)
        self.assert_first_fetch_fails(agent, "https://127.0.0.1:%d/configuration" % plain.port)
        self.assertEqual(plain.requests, [])

        tls = self.coordinator(self.pki.trusted.server_context())
        agent = self.agent("127.0.0.1:%d" % tls.port)
        self.assert_first_fetch_fails(agent, "http://127.0.0.1:%d/configuration" % tls.port)
        self.assertEqual(tls.requests, [])

    def test_redirect_from_https_to_http_is_refused(self):
        plain = self.coordinator(checks=[check(uuid_n(1), "tick", 4, 1)])
        tls = self.coordinator(self.pki.trusted.server_context())
        tls.redirect = "http://127.0.0.1:%d/configuration/web01" % plain.port
        agent = self.agent("https://agent:%s@127.0.0.1:%d" % (PASSWORD, tls.port))
        self.assert_first_fetch_fails(agent, "refusing a redirect from https to http://127.0.0.1")
        self.assertEqual(len(tls.of("GET")), 1)
        self.assertEqual(plain.requests, [])

    def test_credentials_on_a_plain_address_end_the_agent_before_anything_is_sent(self):
        plain = self.coordinator()
        for address in ("http://agent:%s@127.0.0.1:%d" % (PASSWORD, plain.port),
                        "agent:%s@127.0.0.1:%d" % (PASSWORD, plain.port)):
            with self.subTest(address):
                agent = self.agent(address)
                self.assertEqual(agent.wait(10), 1)
                self.assertTrue(agent.has("carries credentials: they are sent over https:// only"),
                                agent.output())
                self.assertFalse([l for l in agent.output() if PASSWORD in l])
        self.assertEqual(plain.requests, [])


class NoDowngrade(TlsCase):
    def test_after_an_https_first_contact_plain_entries_are_refused_and_the_rest_used(self):
        plain = self.coordinator()
        tls = self.coordinator(self.pki.trusted.server_context(),
                               checks=[check(uuid_n(1), "tick", 4, 1)])
        tls.config["Coordinators"] = [plain.address, "https://localhost:%d" % tls.port]
        agent = self.agent("https://agent:%s@localhost:%d" % (PASSWORD, tls.port))
        self.assertTrue(wait_until(lambda: len(tls.results()) >= 4, 15))
        self.assertTrue(agent.has('Coordinator address "%s" refused' % plain.address),
                        agent.output())
        self.assertEqual(plain.requests, [])
        self.assertFalse(agent.has("Failed"))
        self.assertEqual(agent.stop(), 0)
        if SANITIZED:
            self.assertEqual(agent.sanitizer_reports(), [])


if __name__ == "__main__":
    unittest.main()
