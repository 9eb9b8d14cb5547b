"""Operating the reference Coordinator: checking a configuration file from the command line
and reloading it on SIGHUP without a restart."""

import email.utils
import json
import re
import signal
import subprocess
import unittest

from support import SLOW, wait_until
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

        # Still serving, and stops in order.
        self.assertEqual(c.request("GET", "/api/status")[0], 200)
        self.assertEqual(c.stop(), 0)
        self.assertEqual(sanitizer_reports(c), [])


if __name__ == "__main__":
    unittest.main()
