"""Fault injection at the stop: SIGTERM while a configuration refresh waits on a
Coordinator that accepts and never answers. The orderly stop waits for the configuration
task to be between refreshes, so it comes when the attempt limit (60 s, fixed in the
agent) ends that refresh; meanwhile the checks keep running and the agent stays small."""

import signal
import time
import unittest

from faults import RawServer, config, never_answers, process_figures
from support import SLOW, Agent, FakeCoordinator, check, uuid_n, wait_until

ATTEMPT_LIMIT = 60.0


class StopDuringSilentRefresh(unittest.TestCase):
    def test_sigterm_during_a_refresh_that_is_never_answered(self):
        hole = RawServer(never_answers)
        self.addCleanup(hole.close)
        good = FakeCoordinator(config([check(uuid_n(1), "tick", 4, 1)]), expires_in=0)
        self.addCleanup(good.close)
        # Bootstrap from the live Coordinator; every later request (refreshes, posts)
        # goes to the silent one.
        good.config["Coordinators"] = [hole.address]
        agent = Agent("-n", "web01", "-c", good.address)

        def finish():
            agent.kill()
            self.assertEqual(agent.sanitizer_reports(), [])
        self.addCleanup(finish)

        self.assertTrue(agent.wait_line("Configured and running."))
        self.assertTrue(wait_until(lambda: hole.accepted >= 2, 10))  # a refresh and posts
        agent.send_signal(signal.SIGTERM)
        sent = time.monotonic()
        self.assertTrue(agent.wait_line("Stopping configuration loop."))
        # Until the refresh ends, the checks go on: runs continue once a second.
        runs = agent.count("Executing check tick")
        self.assertTrue(wait_until(lambda: agent.count("Executing check tick") >= runs + 3, 10))
        _, threads = process_figures(agent.proc.pid)
        self.assertLess(threads, 80)
        code = agent.wait(timeout=ATTEMPT_LIMIT + 30)
        waited = time.monotonic() - sent
        self.assertEqual(code, 0)
        out = agent.output()
        self.assertIn("Stopping checks.", out)
        # The refresh ended by its attempt limit, was logged, and only then the stop went on.
        self.assertTrue(any(("/configuration/web01" in l and hole.address in l and "=>" in l)
                            for l in out), [l for l in out if hole.address in l])
        self.assertLess(waited, ATTEMPT_LIMIT + 15 * SLOW)
        print("\nstop during a silent refresh: SIGTERM to exit %.1f s, %d threads while waiting"
              % (waited, threads))


if __name__ == "__main__":
    unittest.main()
