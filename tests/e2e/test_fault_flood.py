"""Fault injection for the memory of waiting results: a configuration that lists
100,000 Coordinators that never answer, and one check whose name is 8 MiB, while
results pile up for the posting threads. Waiting results share their check's name and
the Coordinators list, and the queue is bounded by bytes as well as by count, so
resident memory stays flat instead of growing with every result made."""

import os
import time
import unittest

from faults import RawServer, config, never_answers, process_figures
from support import Agent, FakeCoordinator, check, uuid_n

SECONDS = float(os.environ.get("TAVIRO_FLOOD_SECONDS", "10"))
# Growth of resident memory allowed once configured: the posting threads (64 at most)
# each with one post under way. Before, every waiting result held its own copy of the
# list or the name: 66 MiB a second with the list, 10 MiB a second with the name.
# Sanitizer builds keep shadow memory and quarantine on top.
GROWTH_LIMIT_KIB = {"address": 256, "thread": 512}.get(os.environ.get("TAVIRO_SANITIZE"), 48) * 1024


class Flood(unittest.TestCase):
    def run_flood(self, checks, coordinators):
        hole = RawServer(never_answers)
        self.addCleanup(hole.close)
        good = FakeCoordinator(config(checks))
        self.addCleanup(good.close)
        good.config["Coordinators"] = coordinators(hole.address)
        agent = Agent("-n", "web01", "-c", good.address)

        def finish():
            agent.kill()
            self.assertEqual(agent.sanitizer_reports(), [])
        self.addCleanup(finish)
        self.assertTrue(agent.wait_line("Configured and running.", timeout=30))
        start = time.monotonic()
        first, _ = process_figures(agent.proc.pid)
        peak = first
        while time.monotonic() - start < SECONDS:
            time.sleep(0.5)
            rss, _ = process_figures(agent.proc.pid)
            peak = max(peak, rss)
        self.assertEqual(agent.stop(timeout=30), 0)
        return first, peak

    def test_many_silent_coordinators(self):
        first, peak = self.run_flood(
            [check(uuid_n(i), "c%d" % i, 4, 1) for i in range(20)],
            lambda hole: [hole] * 100000)
        print("\n100,000 silent Coordinators, 20 checks at Interval 1, %.0f s: RSS %d KiB "
              "after start, %d KiB at the peak" % (SECONDS, first, peak))
        self.assertLess(peak - first, GROWTH_LIMIT_KIB)

    def test_a_check_name_of_8_mib(self):
        first, peak = self.run_flood([check(uuid_n(1), "n" * (8 << 20), 4, 1)],
                                     lambda hole: [hole])
        print("\none check named 8 MiB at Interval 1, silent Coordinator, %.0f s: RSS %d KiB "
              "after start, %d KiB at the peak" % (SECONDS, first, peak))
        self.assertLess(peak - first, GROWTH_LIMIT_KIB)


if __name__ == "__main__":
    unittest.main()
