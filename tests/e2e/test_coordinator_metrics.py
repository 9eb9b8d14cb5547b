"""The Coordinator's /metrics as Prometheus reads it: parsed by the exposition-format parser of
the Python client library and checked against what was stored; the example alert rules checked
and unit-tested by promtool. Each part is skipped when its tool is not installed."""

import http.client
import os
import shutil
import subprocess
import sys
import time
import unittest

from support import SLOW
from test_coordinator import CoordinatorCase, rfc3339_now

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # Debian's package, when this Python is not Debian's own
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        from prometheus_client.parser import text_string_to_metric_families
    except ImportError:
        text_string_to_metric_families = None

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "../.."))
PROMTOOL = shutil.which("promtool")

CONFIG = {
    "refresh": 30,
    "checks": [
        {"name": "cpu", "type": "CPU", "interval": 5, "roles": ["default"]},
        {"name": "beat", "type": "AgentDown", "interval": 60, "roles": ["default"]},
        {"name": "db \"port\"", "type": "Port", "parameters": {"port": "5432"}, "roles": ["db"]},
    ],
}


def samples(text):
    """{(name, frozenset(labels)): value} of every sample, and the families by name."""
    families = {f.name: f for f in text_string_to_metric_families(text)}
    values = {}
    for family in families.values():
        for s in family.samples:
            key = (s.name, frozenset(s.labels.items()))
            assert key not in values, "a sample twice: %r" % (key,)
            values[key] = s.value
    return values, families


def value(values, name, **labels):
    return values.get((name, frozenset(labels.items())))


@unittest.skipUnless(text_string_to_metric_families, "python3-prometheus-client is not installed")
class Metrics(CoordinatorCase):
    def test_metrics_parse_and_agree_with_what_was_stored(self):
        self.write_config(CONFIG)
        started = time.time()
        c = self.start()
        web, headers = c.first_contact("web01", "default")
        db, _ = c.first_contact("db01", "db")
        checks = {check["Name"]: check["ID"] for check in web["Checks"] + db["Checks"]}

        critical = self.result(web["ID"], checks["cpu"], status=3)
        self.assertEqual(c.post(critical)[0], 201)
        self.assertEqual(c.post(critical)[0], 200)  # the same ID again
        self.assertEqual(c.post(self.result(db["ID"], checks['db "port"'], status=1))[0], 201)
        self.assertEqual(c.post(self.result(web["ID"], checks['db "port"']))[0], 400)  # not its check
        self.assertEqual(c.post(self.result(web["ID"], "11111111-2222-4333-8444-555555555555"))[0], 400)
        self.assertEqual(c.post(b"{not json")[0], 400)
        self.assertEqual(c.request("GET", "/configuration/ghost")[0], 404)
        self.assertEqual(c.request("GET", "/no/such/page")[0], 404)
        self.assertEqual(c.request("GET", "/configuration/web01",
                                   headers={"If-Modified-Since": headers["Last-Modified"]})[0], 304)

        status, headers, body = c.request("GET", "/metrics")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        values, families = samples(body.decode())

        # Per subject and check: the latest status and its age.
        cpu = {"subject": "web01", "check": "cpu", "check_id": checks["cpu"]}
        port = {"subject": "db01", "check": 'db "port"', "check_id": checks['db "port"']}
        self.assertEqual(value(values, "taviro_check_status", **cpu), 3)
        self.assertEqual(value(values, "taviro_check_status", **port), 1)
        self.assertIsNone(value(values, "taviro_check_status", subject="web01", check="beat",
                                check_id=checks["beat"]))  # no result yet
        age = value(values, "taviro_check_result_age_seconds", **cpu)
        self.assertGreater(age, -1)  # the posted time is "now" at .5 of the second
        self.assertLess(age, 10 * SLOW)
        self.assertEqual(families["taviro_check_status"].type, "gauge")

        # Subjects: web01 waits for its first heartbeat (up), db01 posted (up).
        self.assertEqual(value(values, "taviro_subject_state", subject="web01", state="up"), 1)
        self.assertEqual(value(values, "taviro_subject_state", subject="web01", state="down"), 0)
        self.assertEqual(value(values, "taviro_subjects", state="up"), 2)
        self.assertEqual(value(values, "taviro_subjects", state="down"), 0)

        # The Coordinator's own counters.
        self.assertEqual(value(values, "taviro_coordinator_results_stored_total"), 2)
        self.assertEqual(value(values, "taviro_coordinator_results_duplicate_total"), 1)
        refused = {dict(labels)["reason"]: v for (name, labels), v in values.items()
                   if name == "taviro_coordinator_requests_refused_total"}
        self.assertEqual({k: v for k, v in refused.items() if v},
                         {"check_not_assigned": 1, "unknown_check": 1, "invalid_result": 1,
                          "unknown_subject": 1, "not_found": 1})
        self.assertEqual(families["taviro_coordinator_requests_refused"].type, "counter")
        self.assertEqual(value(values, "taviro_coordinator_configuration_answers_total", code="200"), 2)
        self.assertEqual(value(values, "taviro_coordinator_configuration_answers_total", code="304"), 1)

        # Store latencies: every stored or refused-as-duplicate result went through the store.
        histogram = families["taviro_coordinator_store_operation_duration_seconds"]
        self.assertEqual(histogram.type, "histogram")
        self.assertEqual(value(values, "taviro_coordinator_store_operation_duration_seconds_count",
                               operation="add_result"), 3)
        self.assertEqual(value(values, "taviro_coordinator_store_operation_duration_seconds_bucket",
                               operation="add_result", le="+Inf"), 3)
        self.assertGreater(value(values, "taviro_coordinator_store_operation_duration_seconds_sum",
                                 operation="add_result"), 0)

        # Process figures.
        self.assertGreater(value(values, "process_resident_memory_bytes"), 1 << 20)
        self.assertGreater(value(values, "process_open_fds"), 3)
        self.assertGreaterEqual(value(values, "process_cpu_seconds_total"), 0)  # a fresh process may not have used a tick yet
        start = value(values, "process_start_time_seconds")
        self.assertGreaterEqual(start, int(started) - 2)
        self.assertLessEqual(start, time.time())
        self.assertEqual(c.stop(), 0)


@unittest.skipUnless(PROMTOOL, "promtool (Debian package prometheus) is not installed")
class AlertRules(unittest.TestCase):
    def promtool(self, *args):
        p = subprocess.run([PROMTOOL, *args], cwd=HERE, capture_output=True, timeout=60 * SLOW)
        return p.returncode, (p.stdout + p.stderr).decode(errors="replace")

    def test_example_rules_are_valid_and_fire_as_documented(self):
        code, out = self.promtool("check", "rules", os.path.join(ROOT, "examples/prometheus-alerts.yml"))
        self.assertEqual(code, 0, out)
        code, out = self.promtool("test", "rules", "prometheus_alerts_test.yml")
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
