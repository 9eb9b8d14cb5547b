"""Fault injection for the delivery grant: a Coordinator that grants retries and then
refuses a result for good (no retry), asks for a pause with Retry-After (the next try
waits for it), or goes down and comes back (everything held is delivered, once). A
configuration without the grant keeps the single attempt."""

import signal
import time
import unittest

from faults import FlappingCoordinator, config
from support import SLOW, Agent, FakeCoordinator, check, uuid_n, wait_until

GRANT = {"Retry": True}


class DeliveryCase(unittest.TestCase):
    def agent(self, address):
        agent = Agent("-n", "web01", "-c", address)

        def finish():
            agent.kill()
            self.assertEqual(agent.sanitizer_reports(), [])
        self.addCleanup(finish)
        self.assertTrue(agent.wait_line("Configured and running."))
        return agent

    def coordinator(self, checks, cls=FakeCoordinator, **extra):
        coordinator = cls(config(checks, **extra))
        self.addCleanup(coordinator.close)
        return coordinator


class Grant(DeliveryCase):
    def test_a_final_refusal_is_not_retried_with_or_without_the_grant(self):
        for extra in ({"Delivery": GRANT}, {}):
            with self.subTest(grant=bool(extra)):
                coordinator = self.coordinator([check(uuid_n(1), "once", 4, 3600)], **extra)
                coordinator.post_status, coordinator.post_body = 400, b"bad result"
                agent = self.agent(coordinator.address)
                self.assertTrue(agent.wait_line("All endpoints failed."))
                time.sleep(2.5)  # a retry would come after about a second
                self.assertEqual(len(coordinator.of("POST")), 1)
                self.assertEqual(agent.count("returned 400"), 1)
                self.assertEqual(agent.stop(), 0)

    def test_retry_after_sets_the_next_try(self):
        coordinator = self.coordinator([check(uuid_n(1), "paced", 4, 3600)], Delivery=GRANT)
        coordinator.post_status, coordinator.post_headers = 503, [("Retry-After", "5")]
        agent = self.agent(coordinator.address)
        self.assertTrue(wait_until(lambda: coordinator.of("POST"), 5))
        coordinator.post_status, coordinator.post_headers = 204, []
        self.assertTrue(wait_until(lambda: len(coordinator.of("POST")) >= 2, 10))
        first, second = coordinator.of("POST")[:2]
        waited = second.at - first.at
        self.assertGreater(waited, 4.5)
        self.assertLess(waited, 5 + 2 * SLOW)
        # The same result, with its identifier and time.
        self.assertEqual(first.json(), second.json())
        self.assertTrue(agent.wait_line("Delivered 1 held results to Coordinators"))
        self.assertEqual(agent.stop(), 0)
        print("\n503 with Retry-After: 5: next try %.1f s later" % waited)

    def test_results_held_while_the_coordinator_is_down_are_delivered_once(self):
        checks = [check(uuid_n(i), "beat%d" % i, 4, 1) for i in range(1, 4)]
        coordinator = self.coordinator(checks, cls=FlappingCoordinator, Delivery=GRANT)
        agent = self.agent(coordinator.address)
        self.assertTrue(wait_until(lambda: len(coordinator.of("POST")) >= 6, 5))
        coordinator.down()
        down_at = time.monotonic()
        time.sleep(6)
        runs_while_down = agent.count("Executing check beat") - 3  # less the "every" lines
        coordinator.restart()
        up_at = time.monotonic()
        self.assertTrue(agent.wait_line("held results to Coordinators", timeout=90))
        delivered_in = time.monotonic() - up_at
        agent.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait(), 0)
        runs = agent.count("Executing check beat") - 3
        ids = [r["ID"] for r in coordinator.results()]
        # Every run before the stop reached the Coordinator (those of the last second may
        # still have been on their way), and none twice.
        self.assertGreaterEqual(len(set(ids)), runs - 3)
        self.assertEqual(len(ids), len(set(ids)))
        # A few lines for the outage, not one per result per try.
        outage_lines = [l for l in agent.output() if "=>" in l or "All endpoints failed" in l]
        self.assertLess(len(outage_lines), 20, outage_lines)
        print("\nCoordinator down %.1f s: %d results delivered after it came back within %.1f s"
              % (up_at - down_at, len(ids), delivered_in))
        self.assertGreater(runs_while_down, 0)


if __name__ == "__main__":
    unittest.main()
