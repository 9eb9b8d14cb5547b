"""Fault injection at the Coordinator: a peer that never answers, one that resets
mid-answer, one that drips its body, 20 MB of garbage as a configuration, and one that
flaps while 1,000 checks post. In each case the agent logs the fault, keeps its
schedule, stays within bounded memory and threads, and stops on SIGTERM."""

import os
import signal
import time
import unittest

from faults import (FlappingCoordinator, RawServer, config, drips, dumps, never_answers,
                    peak_rss, process_figures, resets_mid_answer)
from support import SANITIZED, SLOW, Agent, FakeCoordinator, check, uuid_n, wait_until

# Resident memory the agent may reach in these tests: its own few MiB plus one 20 MiB
# body, its log line and its decoding (about 120 MiB at the peak); sanitizer builds keep
# shadow memory and quarantine on top, ThreadSanitizer the most per thread.
RSS_LIMIT_KIB = {"address": 1024, "thread": 4096}.get(os.environ.get("TAVIRO_SANITIZE"), 200) * 1024


class FaultCase(unittest.TestCase):
    def agent(self, coordinator_address, *args):
        agent = Agent("-n", "web01", "-c", coordinator_address, *args)

        def finish():
            agent.kill()
            self.assertEqual(agent.sanitizer_reports(), [])
        self.addCleanup(finish)
        return agent

    def serve(self, server):
        self.addCleanup(server.close)
        return server

    def figures(self, agent):
        rss, threads = process_figures(agent.proc.pid)
        self.assertLess(rss, RSS_LIMIT_KIB)
        return rss, threads

    def stop_promptly(self, agent, limit=10.0):
        start = time.monotonic()
        self.assertEqual(agent.stop(signal.SIGTERM, timeout=limit), 0)
        return time.monotonic() - start


class SilentAndBrokenPeers(FaultCase):
    def test_never_answering_coordinator_does_not_stall_the_schedule(self):
        hole = self.serve(RawServer(never_answers))
        good = self.serve(FakeCoordinator(config([check(uuid_n(1), "tick", 4, 1)])))
        good.config["Coordinators"] = [hole.address, good.address]
        agent = self.agent(good.address)
        self.assertTrue(agent.wait_line("Configured and running."))
        start = time.monotonic()
        # Posts that pick the silent peer first hang there (up to the attempt limit);
        # runs go on every second regardless, each on its own posting thread.
        self.assertTrue(wait_until(lambda: hole.accepted >= 2, 15))
        self.assertTrue(wait_until(lambda: agent.count("Executing check tick") >= 8, 15))
        elapsed = time.monotonic() - start
        runs = agent.count("Executing check tick")
        self.assertGreaterEqual(runs, int(elapsed * 0.7) - 1)
        self.assertTrue(good.results(), "posts that pick the live peer first go through")
        _, threads = self.figures(agent)
        self.assertLess(threads, 80)
        # No refresh is under way, so the stop does not wait for the silent peer.
        self.assertLess(self.stop_promptly(agent), 10 * SLOW)
        self.assertIn("Stopping checks.", agent.output())

    def test_reset_mid_answer_is_logged_and_the_next_endpoint_serves(self):
        reset = self.serve(RawServer(resets_mid_answer))
        good = self.serve(FakeCoordinator(config([check(uuid_n(1), "tick", 4, 1)]),
                                          expires_in=1))
        good.config["Coordinators"] = [reset.address, good.address]
        agent = self.agent(good.address)
        reset_url = "http://%s/" % reset.address
        self.assertTrue(wait_until(lambda: agent.count("Recorded tick result 0") >= 6, 20))
        # Both the posts and the refreshes that met the reset say so, and went on.
        self.assertTrue(wait_until(lambda: any(reset_url + "checkresults" in l
                                               for l in agent.output()), 10))
        self.assertTrue(wait_until(lambda: any(reset_url + "configuration" in l
                                               for l in agent.output()), 10))
        self.assertGreaterEqual(reset.accepted, 2)
        self.assertFalse(agent.has("All endpoints failed"))
        self.assertGreaterEqual(len(good.of("GET")), 2)
        self.figures(agent)
        self.stop_promptly(agent)

    def test_body_dripped_byte_by_byte_still_configures(self):
        good = self.serve(FakeCoordinator(None))
        body = dumps(config([check(uuid_n(1), "tick", 4, 1)], Coordinators=[good.address]))
        drip = self.serve(RawServer(drips(body, 0.004)))
        agent = self.agent(drip.address)
        self.assertTrue(agent.wait_line("Configured and running.", 5 + len(body) * 0.004))
        self.assertTrue(wait_until(lambda: agent.count("Recorded tick result 0") >= 2, 10))
        self.stop_promptly(agent)

    def test_twenty_megabytes_of_garbage_as_configuration(self):
        fake = self.serve(FakeCoordinator(config([check(uuid_n(1), "tick", 4, 1)]),
                                          expires_in=0))
        agent = self.agent(fake.address)
        self.assertTrue(agent.wait_line("Configured and running."))
        size = 20 << 20
        # Random bytes; nesting far past any record; and well-formed JSON whose
        # millions of tiny checks would cost gigabytes once decoded.
        garbage = [os.urandom(size), b"[" * size,
                   b'{"Checks":[' + b"{}," * (size // 3) + b"{}]}"]
        for body in garbage:
            gets = len(fake.of("GET"))
            fake.raw_config = body
            self.assertTrue(wait_until(lambda: len(fake.of("GET")) >= gets + 2, 30))
            self.figures(agent)
            self.assertLess(peak_rss(agent.proc.pid), RSS_LIMIT_KIB)
        self.assertTrue(agent.has("more than 100000 checks"))
        # Every refusal was logged, and its error line is short: it quotes at most a
        # kilobyte of the body. (The "[DEBUG] Config:" line echoes the body as received.)
        url = "http://%s/configuration/web01 => " % fake.address
        refusals = [l for l in agent.output() if l.startswith(url)]
        self.assertGreaterEqual(len(refusals), len(garbage))
        self.assertLess(max(len(l) for l in refusals), 2048)
        self.assertEqual(agent.count("Adding check"), 1)
        # The checks kept their schedule throughout.
        before = agent.count("Recorded tick result 0")
        self.assertTrue(wait_until(lambda: agent.count("Recorded tick result 0") >= before + 2, 10))
        self.stop_promptly(agent, limit=20)


class Flapping(FaultCase):
    def test_coordinator_flapping_while_a_thousand_checks_post(self):
        checks = [check(uuid_n(i), "c%d" % i, 4, 1) for i in range(1000)]
        fake = self.serve(FlappingCoordinator(config(checks)))
        agent = self.agent(fake.address)
        self.assertTrue(agent.wait_line("Configured and running.", 20))
        self.assertTrue(wait_until(lambda: len(fake.of("POST")) >= 1000, 20))
        peak_threads = 0
        rss = []
        for _ in range(3):
            fake.down()
            self.assertTrue(agent.wait_line("All endpoints failed", 10))
            time.sleep(1.5)
            fake.restart()
            posted = len(fake.of("POST"))
            self.assertTrue(wait_until(lambda: len(fake.of("POST")) >= posted + 1000, 20))
            r, t = self.figures(agent)
            rss.append(r)
            peak_threads = max(peak_threads, t)
        # Up for good: every check posts again, about once a second.
        posted = len(fake.of("POST"))
        self.assertTrue(wait_until(lambda: len(fake.of("POST")) >= posted + 2000, 30))
        # One worker per check, a bounded pool of posting threads, a few others.
        self.assertLess(peak_threads, 1000 + 64 + 16)
        self.assertIsNone(agent.proc.poll())
        self.assertEqual(agent.count("Adding check"), 1000)
        self.stop_promptly(agent, limit=30)


if __name__ == "__main__":
    unittest.main()
