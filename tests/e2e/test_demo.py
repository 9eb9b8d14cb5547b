"""The demo end to end: the reference Coordinator with examples/demo.json (moved to a free
port) and the agent told only where it is; every check of every kind gets a stored result."""

import socket
import unittest

from demo_run import BUILT, EXPECTED, STATUS_CODES, DemoRun


@unittest.skipUnless(BUILT, "taviro-agent and taviro-coordinator are not built")
class Demo(unittest.TestCase):
    def test_every_demo_check_reports_to_the_coordinator(self):
        run = DemoRun()
        self.addCleanup(run.close)
        subject = run.checks_with_results()
        self.assertTrue(subject, "not every check has a result" + run.diagnostics())

        self.assertEqual(subject["name"], socket.gethostname())
        self.assertEqual(subject["roles"], ["default"])
        self.assertEqual([c["name"] for c in subject["checks"]], list(EXPECTED))
        for check in subject["checks"]:
            kind, status = EXPECTED[check["name"]]
            latest = check["latest"]
            with self.subTest(check=check["name"]):
                self.assertEqual(check["type_name"], kind)
                if status:
                    self.assertEqual(latest["status_name"], status)
                else:
                    self.assertIn(latest["status_name"], STATUS_CODES)
                self.assertEqual(latest["status"], STATUS_CODES[latest["status_name"]])
                self.assertGreaterEqual(check["last_hour"], 1)

        # The agent's first configuration came on first contact, and the Coordinator took
        # every result it was sent.
        self.assertTrue(run.find(r'"GET /configuration/[^?"]+\?roles=default" 200'), run.diagnostics())
        self.assertEqual(run.find(r'"POST /checkresults" [^2]'), [], run.diagnostics())

        agent_code, coordinator_code = run.stop()
        self.assertEqual((agent_code, coordinator_code), (0, 0), run.diagnostics())
        self.assertEqual(run.output()[-1], "Coordinator stopped.")


if __name__ == "__main__":
    unittest.main()
