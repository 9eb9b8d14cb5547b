"""Fault injection at the stop and at reconfiguration: SIGTERM while a configuration
refresh waits on a Coordinator that accepts and never answers (the refresh is abandoned),
and checks that are always busy while the Coordinator asks for a refresh every second
(one update or stop waits for the longest single run, never for the sum of the runs)."""

import signal
import time
import unittest

from faults import RawServer, config, never_answers, process_figures
from support import SLOW, Agent, FakeCoordinator, check, uuid_n, wait_until

ATTEMPT_LIMIT = 60.0


class StopDuringSilentRefresh(unittest.TestCase):
    def test_sigterm_abandons_a_refresh_that_is_never_answered(self):
        hole = RawServer(never_answers)
        self.addCleanup(hole.close)
        good = FakeCoordinator(config([check(uuid_n(1), "tick", 4, 1)]), expires_in=0)
        self.addCleanup(good.close)
        # Bootstrap from the live Coordinator; every later request (refreshes, posts)
        # goes to the silent one, and a list of many silent endpoints would each take
        # the attempt limit.
        good.config["Coordinators"] = [hole.address] * 5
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
        _, threads = process_figures(agent.proc.pid)
        self.assertLess(threads, 80)
        code = agent.wait(timeout=ATTEMPT_LIMIT)
        waited = time.monotonic() - sent
        self.assertEqual(code, 0)
        out = agent.output()
        self.assertIn("Stopping checks.", out)
        # The refresh in progress was given up, said so, and tried no further endpoint.
        abandoned = [l for l in out if "/configuration/web01" in l and "abandoned" in l]
        self.assertEqual(len(abandoned), 1, [l for l in out if hole.address in l])
        self.assertLess(waited, 5 * SLOW)
        print("\nstop during a silent refresh of 5 endpoints: SIGTERM to exit %.1f s" % waited)


class BusyChecks(unittest.TestCase):
    RUN = 8  # seconds each busy check's command runs

    def test_six_busy_checks_under_a_refresh_every_second(self):
        busy = [check(uuid_n(i), "busy%d" % i, 1, 1, command="sleep %d" % self.RUN)
                for i in range(1, 7)]
        coordinator = FakeCoordinator(config(busy), expires_in=1)
        self.addCleanup(coordinator.close)
        agent = Agent("-n", "web01", "-c", coordinator.address)

        def finish():
            agent.kill()
            self.assertEqual(agent.sanitizer_reports(), [])
        self.addCleanup(finish)

        self.assertTrue(agent.wait_line("Configured and running."))
        self.assertTrue(wait_until(lambda: agent.count("Executing check busy") >= 12, 5))
        # Refreshes go on while every check is in a run; a check added now starts with the
        # next refresh, after at most one run's length (not after the busy checks' runs
        # one after another).
        self.assertTrue(wait_until(lambda: coordinator.of("GET", "/configuration/web01"), 5))
        coordinator.config["Checks"] = busy + [check(uuid_n(7), "fresh", 4, 60)]
        changed = time.monotonic()
        self.assertTrue(agent.wait_line("Executing check fresh", timeout=self.RUN + 10))
        started = time.monotonic() - changed

        # The stop waits at most for the longest single run in progress.
        agent.send_signal(signal.SIGTERM)
        sent = time.monotonic()
        code = agent.wait(timeout=6 * self.RUN + 30)
        waited = time.monotonic() - sent
        self.assertEqual(code, 0)
        self.assertLess(waited, self.RUN + 5 * SLOW)
        self.assertLess(started, self.RUN + 4 * SLOW)
        print("\nsix checks busy %d s each: new check started %.1f s after the change, "
              "SIGTERM to exit %.1f s" % (self.RUN, started, waited))


if __name__ == "__main__":
    unittest.main()
