"""The agent as a whole against a fake Coordinator: configuration, checks, posting, stop."""

import signal
import socket
import unittest

from support import (SUBJECT_ID, Agent, FakeCoordinator, check, uuid_n, wait_until)


def config(checks, **extra):
    c = {"ID": SUBJECT_ID, "Name": "web01", "Checks": checks, "Modified": "2026-01-01T00:00:00Z"}
    c.update(extra)
    return c


def dead_address():
    """An address on which nothing listens (bound, then closed)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return "127.0.0.1:%d" % port


class AgentCase(unittest.TestCase):
    def start(self, coordinator, *args):
        return self.track(Agent("-n", "web01", "-c", coordinator.address, *args))

    def track(self, agent):
        def finish():
            agent.kill()
            self.assertEqual(agent.sanitizer_reports(), [])
        self.addCleanup(finish)
        return agent

    def coordinator(self, cfg, **kw):
        fake = FakeCoordinator(cfg, **kw)
        self.addCleanup(fake.close)
        return fake


class StartAndStop(AgentCase):
    def test_bootstrap_posts_results_and_stops_on_sigterm(self):
        fake = self.coordinator(config([check(uuid_n(1), "down", 4, 1)]))
        agent = self.start(fake)
        self.assertTrue(agent.wait_line("Recorded down result 0"))
        self.assertEqual(agent.output()[0], "Starting reconfig routine")
        self.assertTrue(agent.has("Configured and running."))
        get = fake.of("GET")[0]
        self.assertEqual(get.path, "/configuration/web01?roles=default")
        self.assertEqual(get.headers["Accept"], "application/json")
        self.assertRegex(get.headers["User-Agent"], r"^Taviro/0\.4\.1 \(linux; \w+\) \S+$")
        post = fake.of("POST")[0]
        self.assertEqual(post.headers["Content-Type"], "application/json")
        result = post.json()
        self.assertEqual(list(result), ["SubjectID", "CheckID", "ID", "Time", "Status"])
        self.assertEqual(result["SubjectID"], SUBJECT_ID)
        self.assertEqual(result["CheckID"], uuid_n(1))
        self.assertEqual(result["Status"], 0)
        self.assertEqual(agent.stop(signal.SIGTERM), 0)
        out = agent.output()
        for line in ("Got signal:  terminated", "Stopping configuration loop.", "Stopping checks."):
            self.assertIn(line, out)
        self.assertLess(out.index("Got signal:  terminated"), out.index("Stopping checks."))
        self.assertTrue(agent.stdout.startswith(b"Taviro Agent v0.4.1 (9b0b8469)\n"))
        self.assertTrue(agent.stdout.endswith(b"\n\n"))

    def test_sigint_is_an_orderly_stop_too(self):
        fake = self.coordinator(config([]))
        agent = self.start(fake)
        self.assertTrue(agent.wait_line("Configured and running."))
        self.assertEqual(agent.stop(signal.SIGINT), 0)
        self.assertIn("Got signal:  interrupt", agent.output())

    def test_failed_bootstrap_exits_with_status_one(self):
        agent = self.track(Agent("-n", "web01", "-c", dead_address()))
        self.assertEqual(agent.wait(), 1)
        out = agent.output()
        self.assertEqual(sum("Received object from" in l for l in out), 1)
        self.assertEqual(out[-1], "Failed to get initial configuration: "
                                  "All endpoints failed. See log for individual errors.")

    def test_signal_during_slow_bootstrap_waits_for_it(self):
        fake = self.coordinator(config([check(uuid_n(1), "down", 4, 1)]))
        fake.config_delay = 1.5
        agent = self.start(fake)
        self.assertTrue(wait_until(lambda: fake.of("GET")))
        agent.send_signal(signal.SIGTERM)
        self.assertTrue(agent.wait_line("Stopping configuration loop."))
        self.assertFalse(agent.has("Stopping checks."))
        self.assertEqual(agent.wait(), 0)
        out = agent.output()
        self.assertLess(out.index("Configured and running."), out.index("Stopping checks."))

    def test_odd_subject_name_reaches_the_coordinator_escaped(self):
        fake = self.coordinator(config([]))
        agent = self.track(Agent("-n", "a b/c?d#e", "-r", "x&y", "-c", fake.address))
        self.assertTrue(agent.wait_line("Configured and running."))
        self.assertEqual(fake.of("GET")[0].path, "/configuration/a%20b%2Fc%3Fd%23e?roles=x%26y")
        self.assertEqual(agent.stop(), 0)

    def test_interval_zero_runs_back_to_back_and_still_stops(self):
        fake = self.coordinator(config([check(uuid_n(1), "busy", 4, 0)]))
        agent = self.start(fake)
        self.assertTrue(wait_until(lambda: agent.count("Recorded busy result 0") >= 20, 10))
        self.assertEqual(agent.stop(), 0)


class Reconciliation(AgentCase):
    def test_not_modified_refresh_keeps_checks_running(self):
        fake = self.coordinator(config([check(uuid_n(1), "a", 4, 1), check(uuid_n(2), "b", 99, 1)]),
                                expires_in=0)
        fake.not_modified = True
        agent = self.start(fake)
        self.assertTrue(wait_until(lambda: len(fake.of("GET", "/configuration/web01")) >= 3, 10))
        refresh = fake.of("GET")[1]
        self.assertEqual(refresh.path, "/configuration/web01")
        self.assertIn("If-Modified-Since", refresh.headers)
        self.assertTrue(agent.wait_line("Recorded b result 0"))
        self.assertEqual(agent.count("Adding check a"), 1)
        self.assertEqual(agent.count("Adding check b"), 1)
        self.assertEqual(agent.stop(), 0)

    def test_changed_configurations_update_stop_and_add_workers(self):
        fake = self.coordinator(config([check(uuid_n(1), "keep", 4, 60), check(uuid_n(2), "drop", 4, 1),
                                         check(uuid_n(3), "renumber", 4, 60)]), expires_in=1)
        agent = self.start(fake)
        self.assertTrue(agent.wait_line("Recorded drop result 0"))
        fake.config = config([check(uuid_n(1), "keep", 4, 1), check(uuid_n(4), "renumber", 4, 60),
                              check(uuid_n(5), "twin", 4, 60), check(uuid_n(5), "twin-later", 4, 60)],
                             Coordinators=[fake.address])
        self.assertTrue(agent.wait_line("Check drop stopped.", 10))
        self.assertTrue(agent.wait_line("Check renumber stopped."))
        self.assertTrue(agent.wait_line("Recorded twin-later result 0"))
        # The shortened interval takes effect without a new worker.
        self.assertTrue(wait_until(lambda: agent.count("Recorded keep result 0") >= 3, 10))
        self.assertEqual(agent.count("Adding check keep"), 1)
        self.assertEqual(agent.count("Adding check renumber"), 2)
        self.assertNotIn("Adding check twin", agent.output())
        dropped = [r for r in fake.results() if r["CheckID"] == uuid_n(2)]
        count = len(dropped)
        wait_until(lambda: False, 1.5)
        self.assertEqual(len([r for r in fake.results() if r["CheckID"] == uuid_n(2)]), count)
        self.assertEqual(agent.stop(), 0)


class Posting(AgentCase):
    def test_posting_fails_over_to_a_live_coordinator(self):
        fake = self.coordinator(config([check(uuid_n(1), "down", 4, 1)]))
        fake.config["Coordinators"] = [dead_address(), fake.address]
        agent = self.start(fake)
        self.assertTrue(wait_until(lambda: agent.count("Recorded down result 0") >= 4, 10))
        self.assertTrue(agent.has("Saved object to http://%s/checkresults in " % fake.address))
        self.assertEqual(agent.stop(), 0)

    def test_rejected_post_logs_the_coordinators_answer(self):
        fake = self.coordinator(config([check(uuid_n(1), "down", 4, 1)]))
        fake.post_status, fake.post_body = 500, b"oops"
        agent = self.start(fake)
        url = "http://%s/checkresults" % fake.address
        self.assertTrue(agent.wait_line(
            "%s => %s returned 500 Internal Server Error: oops" % (url, url)))
        self.assertTrue(agent.wait_line("All endpoints failed. See log for individual errors."))
        self.assertFalse(agent.has("Recorded"))
        self.assertEqual(agent.stop(), 0)

    def test_empty_coordinator_list_posts_nothing(self):
        fake = self.coordinator(config([check(uuid_n(1), "down", 4, 1)], Coordinators=[]))
        agent = self.start(fake)
        self.assertTrue(agent.wait_line("No endpoints provided."))
        self.assertEqual(fake.of("POST"), [])
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    unittest.main()
