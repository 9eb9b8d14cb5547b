"""Operating the reference Coordinator: checking a configuration file from the command line,
reloading it on SIGHUP without a restart, and hearing about agents that went silent."""

import email.utils
import json
import os
import re
import signal
import subprocess
import unittest

from support import AGENT, SLOW, Agent, wait_until
from test_coordinator import CONFIG, COORDINATOR, CoordinatorCase

# A faulty configuration whose fault sits at line 5, column 34: the interval's value.
BROKEN = """{
  "refresh": 30,
  "checks": [
    {"name": "cpu", "type": "CPU", "roles": ["default"]},
    {"name": "disk", "interval": 0, "type": "Disk", "roles": ["default"]}
  ]
}
"""

RELOADED = {
    "refresh": 20,
    "checks": [
        {"name": "memory", "type": "Memory", "interval": 7, "roles": ["default"]},
        {"name": "cpu", "type": "CPU", "interval": 5, "roles": ["default"]},
    ],
}


def sanitizer_reports(coordinator):
    marks = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:",
             "ERROR: LeakSanitizer")
    return [line for line in coordinator.output() if any(m in line for m in marks)]


def run(*args):
    p = subprocess.run([COORDINATOR, *args], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=20 * SLOW)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class CheckConfig(CoordinatorCase):
    def test_valid_and_faulty_files(self):
        code, out, err = run("--check-config", self.config_path)
        self.assertEqual((code, err), (0, ""))
        self.assertIn("valid, 3 checks; refresh every 30s", out)

        cases = [
            (BROKEN, r"line 5, column 34: checks\[1\]\.interval: must lie between 1 and"),
            ('{\n  "refresh": 5,\n}', r".*at line 3, column 1"),  # the JSON parser's own place
            ('{"checks": [{"name": "a", "type": 1, "colour": "red"}]}',
             r"line 1, column 38: checks\[0\]: unknown member \"colour\""),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.write_config(text)
                code, out, err = run("--check-config", self.config_path)
                self.assertEqual((code, out), (1, ""))
                self.assertRegex(err, "^taviro-coordinator: " + re.escape(self.config_path) +
                                 ": " + expected)
        code, _, err = run("--check-config", self.config_path + ".missing")
        self.assertEqual(code, 1)
        self.assertIn("cannot open", err)


class Reload(CoordinatorCase):
    def refresh(self, c, since=None):
        headers = {"If-Modified-Since": since} if since else {}
        status, headers, body = c.request("GET", "/configuration/web01", headers=headers)
        return status, headers, json.loads(body) if body else None

    def test_sighup_puts_a_valid_file_in_force_and_keeps_the_old_on_a_faulty_one(self):
        c = self.start()
        config, headers = c.first_contact("web01", "default")
        first_modified = headers["Last-Modified"]
        self.assertEqual([check["Name"] for check in config["Checks"]], ["cpu", "named"])
        self.assertEqual(self.refresh(c, first_modified)[0], 304)

        self.write_config(RELOADED)
        c.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: c.find(r"Reloaded .*: 2 checks; refresh every 20s")),
                        c.output())
        # A change for every subject: agents get it at their next refresh.
        status, headers, config = self.refresh(c, first_modified)
        self.assertEqual(status, 200)
        self.assertEqual([check["Name"] for check in config["Checks"]], ["memory", "cpu"])
        second_modified = headers["Last-Modified"]
        self.assertGreater(email.utils.parsedate_to_datetime(second_modified),
                           email.utils.parsedate_to_datetime(first_modified))
        memory = config["Checks"][0]["ID"]
        self.assertEqual(c.post(self.result(config["ID"], memory))[0], 201)

        with open(self.config_path, "w") as f:
            f.write(BROKEN)
        c.proc.send_signal(signal.SIGHUP)
        line = wait_until(lambda: c.find(r"Reload refused, the configuration in force stays: "
                                         r".*: line 5, column 34: checks\[1\]\.interval"))
        self.assertTrue(line, c.output())
        # (A reload dates itself at the start of the next second, so
        # "not modified" may take up to a second to come.)
        self.assertTrue(wait_until(lambda: self.refresh(c, second_modified)[0] == 304, 3))
        status, _, config = self.refresh(c)
        self.assertEqual([check["Name"] for check in config["Checks"]], ["memory", "cpu"])
        self.assertEqual(c.post(self.result(config["ID"], memory))[0], 201)

        metrics = c.request("GET", "/metrics")[2].decode()
        self.assertIn('\ntaviro_coordinator_configuration_reloads_total{result="loaded"} 1\n', metrics)
        self.assertIn('\ntaviro_coordinator_configuration_reloads_total{result="refused"} 1\n', metrics)

        # Still serving, and stops in order.
        self.assertEqual(c.request("GET", "/api/status")[0], 200)
        self.assertEqual(c.stop(), 0)
        self.assertEqual(sanitizer_reports(c), [])


@unittest.skipUnless(os.path.exists(AGENT), "taviro-agent is not built")
class Liveness(CoordinatorCase):
    def test_heartbeat_up_down_up_and_a_silent_subject_goes_stale(self):
        # Down once a heartbeat is 2 x 1 s + 1 s overdue; stale after 3 x 1 s without results.
        self.write_config({"checks": [
            {"name": "beat", "type": "AgentDown", "interval": 1, "parameters": {"grace": "1"},
             "roles": ["default"]},
            {"name": "quiet check", "type": "Exec", "interval": 1,
             "parameters": {"command": "/bin/true"}, "roles": ["quiet"]}]})
        c = self.start()
        c.first_contact("silent", "quiet")  # registers, never posts
        agent = Agent("-n", "e2e-host", "-c", "127.0.0.1:%d" % c.port)
        self.addCleanup(lambda: (agent.kill(), agent.proc.stdout.close(), agent.proc.stderr.close()))
        self.addCleanup(agent.send_signal, signal.SIGCONT)

        def subject(name):
            return {s["name"]: s for s in c.status()["subjects"]}.get(name)

        def state(name):
            found = subject(name)
            return found and found["liveness"]["state"]

        self.assertTrue(wait_until(lambda: subject("e2e-host") and
                                   subject("e2e-host")["checks"][0]["latest"], timeout=15),
                        agent.output())
        host = subject("e2e-host")
        self.assertEqual(host["checks"][0]["latest"]["status_name"], "None")  # a heartbeat
        self.assertEqual(host["liveness"]["state"], "up")
        self.assertTrue(host["liveness"]["heartbeat"])
        self.assertEqual(host["liveness"]["limit_seconds"], 3)
        self.assertTrue(wait_until(lambda: state("silent") == "stale", timeout=6), c.status())

        agent.send_signal(signal.SIGSTOP)  # silent without a word, as a hung host
        self.assertTrue(wait_until(lambda: state("e2e-host") == "down", timeout=8), c.status())
        self.assertGreater(subject("e2e-host")["liveness"]["age_seconds"], 3)
        self.assertIn('\ntaviro_subject_state{subject="e2e-host",state="down"} 1\n',
                      c.request("GET", "/metrics")[2].decode())
        agent.send_signal(signal.SIGCONT)
        self.assertTrue(wait_until(lambda: state("e2e-host") == "up", timeout=8), c.status())

        self.assertEqual(agent.stop(), 0)
        self.assertEqual(c.stop(), 0)
        self.assertEqual(sanitizer_reports(c), [])


if __name__ == "__main__":
    unittest.main()
