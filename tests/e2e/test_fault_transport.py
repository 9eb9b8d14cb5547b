"""Fault injection on the agent's HTTP path: a Coordinator that refuses every result with
a body of megabytes. The agent quotes only the start of each refusal, on one line, and
its memory stays flat however large and frequent those bodies are."""

import os
import unittest

from faults import config, peak_rss, process_figures
from support import Agent, FakeCoordinator, check, uuid_n, wait_until

# The agent's own few MiB plus one kilobyte per refusal in flight; sanitizer builds keep
# shadow memory and quarantine on top, ThreadSanitizer the most per thread.
RSS_LIMIT_KIB = {"address": 512, "thread": 1024}.get(os.environ.get("TAVIRO_SANITIZE"), 48) * 1024


class RefusedResults(unittest.TestCase):
    def test_megabyte_refusals_are_quoted_briefly_and_cost_no_memory(self):
        checks = [check(uuid_n(i), "c%d" % i, 4, 1) for i in range(20)]
        fake = FakeCoordinator(config(checks))
        self.addCleanup(fake.close)
        fake.post_status = 400
        fake.post_body = b"refused: " + b"x" * (8 << 20)
        agent = Agent("-n", "web01", "-c", fake.address)
        self.addCleanup(agent.kill)
        self.assertTrue(agent.wait_line("Configured and running.", 10))
        self.assertTrue(wait_until(lambda: len(fake.of("POST")) >= 100, 30))
        rss, _ = process_figures(agent.proc.pid)
        peak = peak_rss(agent.proc.pid)
        print("refused-body flood: %d posts of 8 MiB answers, rss %d KiB, peak %d KiB"
              % (len(fake.of("POST")), rss, peak))
        self.assertLess(peak, RSS_LIMIT_KIB)

        url = "http://%s/checkresults => " % fake.address
        refusals = [l for l in agent.output() if l.startswith(url)]
        self.assertGreaterEqual(len(refusals), 50)
        self.assertLess(max(len(l) for l in refusals), 2048)
        self.assertTrue(all(l.endswith("bytes in all]") for l in refusals), refusals[0][-80:])
        self.assertEqual(agent.stop(), 0)
        self.assertEqual([l for l in agent.output() if "ERROR: " in l or "WARNING: " in l], [])


if __name__ == "__main__":
    unittest.main()
