"""The reference Coordinator as a process: its three exchanges, refusals, the status
views, persistence across a restart and an orderly stop."""

import email.utils
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import uuid

from support import SLOW, wait_until

BIN_DIR = os.environ.get("TAVIRO_BIN_DIR",
                         os.path.join(os.path.dirname(__file__), "../../build/default/bin"))
COORDINATOR = os.path.join(BIN_DIR, "taviro-coordinator")
AGENT = os.path.join(BIN_DIR, "taviro-agent")
LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
IMF_FIXDATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} "
                         r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
                         r"\d{2}:\d{2}:\d{2} GMT$")

CONFIG = {
    "_comment": "test configuration",
    "refresh": 30,
    "checks": [
        {"name": "cpu", "type": "CPU", "interval": 5,
         "parameters": {"warning": "95", "critical": "99"}, "roles": ["default"]},
        {"name": "db port", "type": "Port", "parameters": {"port": "5432"}, "roles": ["db"]},
        {"id": "9c0e6f3a-1b2d-4e5f-8a7b-6c5d4e3f2a1b", "name": "named", "type": "Exec",
         "parameters": {"command": "/bin/true"}, "subjects": ["web01"]},
    ],
}


# One check for the agent to run: its result shows within a second or two.
TRUE_EVERY_SECOND = {"checks": [{"name": "true", "type": "Exec", "interval": 1,
                                 "parameters": {"command": "/bin/true"},
                                 "roles": ["default"]}]}


def http_date(unix_seconds):
    return email.utils.formatdate(unix_seconds, usegmt=True)


def rfc3339_now():
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime()) + ".5Z"


class Coordinator:
    """The built Coordinator as a child process on 127.0.0.1 with a port of its choosing;
    its log lines (without the date prefix) are collected as they come."""

    def __init__(self, config_path, db_path, *extra):
        self.proc = subprocess.Popen(
            [COORDINATOR, "--config", config_path, "--db", db_path, "--listen", "127.0.0.1:0", *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.lines = []
        self.lock = threading.Lock()
        self.tls_context = None  # an ssl.SSLContext when it serves HTTPS
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        first = wait_until(lambda: self.find(r"listening on 127\.0\.0\.1:(\d+)"), timeout=10)
        if not first:
            self.kill()
            raise AssertionError("no listening line: %r" % self.output())
        self.port = int(first.group(1))

    def _read(self):
        for raw in self.proc.stderr:
            text = raw.decode("utf-8", "replace").rstrip("\n")
            with self.lock:
                self.lines.append(LOG_PREFIX.sub("", text))

    def output(self):
        with self.lock:
            return list(self.lines)

    def find(self, pattern):
        for line in self.output():
            m = re.search(pattern, line)
            if m:
                return m
        return None

    def request(self, method, path, body=None, headers=None):
        if self.tls_context is not None:
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=10 * SLOW,
                                               context=self.tls_context)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10 * SLOW)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def first_contact(self, name="web01", roles="default"):
        status, headers, body = self.request(
            "GET", "/configuration/%s?roles=%s" % (urllib.parse.quote(name, safe=""), roles))
        assert status == 200, (status, body)
        return json.loads(body), headers

    def post(self, result):
        body = result if isinstance(result, (bytes, str)) else json.dumps(result)
        return self.request("POST", "/checkresults", body=body,
                            headers={"Content-Type": "application/json"})

    def status(self):
        status, _, body = self.request("GET", "/api/status")
        assert status == 200, status
        return json.loads(body)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(10 * SLOW)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self.reader.join(5)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join(5)
        self.proc.stderr.close()


class CoordinatorCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="coordinator_e2e_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.config_path = os.path.join(self.dir, "config.json")
        self.db_path = os.path.join(self.dir, "coordinator.db")
        self.write_config(CONFIG)

    def write_config(self, config):
        with open(self.config_path, "w") as f:
            f.write(config if isinstance(config, str) else json.dumps(config))

    def start(self, *extra):
        coordinator = Coordinator(self.config_path, self.db_path, *extra)
        self.addCleanup(coordinator.kill)
        return coordinator

    def result(self, subject_id, check_id, status=1, result_id=None):
        return {"SubjectID": subject_id, "CheckID": check_id,
                "ID": result_id or str(uuid.uuid4()), "Time": rfc3339_now(), "Status": status}

    def agent_posts_once(self, c, coordinator, env=None, status_headers=None):
        """Runs the agent as "e2e-host" against `coordinator` (its -c value) until the first
        result of TRUE_EVERY_SECOND shows on c's status page, then stops it with SIGTERM.
        Checks that the result is OK and that the agent ended well; returns its log."""
        agent = subprocess.Popen([AGENT, "-n", "e2e-host", "-c", coordinator],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, env=env)
        self.addCleanup(lambda: agent.poll() is None and (agent.kill(), agent.wait()))

        def latest():
            status, _, body = c.request("GET", "/api/status", headers=status_headers)
            subjects = json.loads(body)["subjects"] if status == 200 else []
            return subjects and subjects[0]["checks"][0]["latest"]
        result = wait_until(latest, timeout=15)
        agent.send_signal(signal.SIGTERM)
        _, err = agent.communicate(timeout=10 * SLOW)
        log = err.decode(errors="replace")
        self.assertTrue(result, log)
        self.assertEqual(result["status_name"], "OK")
        self.assertEqual(agent.returncode, 0, log)
        return log


class ConfigurationExchange(CoordinatorCase):
    def test_first_contact_refresh_not_modified_and_unknown_subject(self):
        c = self.start()
        before = time.time()
        config, headers = c.first_contact("web01", "default,db")
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(list(config), ["ID", "Name", "Coordinators", "Checks", "Modified", "Delivery"])
        uuid.UUID(config["ID"])
        self.assertEqual(config["Name"], "web01")
        self.assertEqual(config["Coordinators"], ["127.0.0.1:%d" % c.port])
        self.assertEqual([ch["Name"] for ch in config["Checks"]], ["cpu", "db port", "named"])
        named = config["Checks"][2]
        self.assertEqual(named["ID"], "9c0e6f3a-1b2d-4e5f-8a7b-6c5d4e3f2a1b")
        self.assertEqual((named["Type"], named["Interval"], named["Parameters"]),
                         (1, 60, {"command": "/bin/true"}))
        self.assertRegex(headers["Expires"], IMF_FIXDATE)
        expires = email.utils.parsedate_to_datetime(headers["Expires"]).timestamp()
        # The refresh period on, moved by the subject's own offset of at most a tenth of it.
        self.assertGreaterEqual(expires, int(before) + 27)
        self.assertLessEqual(expires, time.time() + 33)

        again, _ = c.first_contact("web01", "default,db")
        self.assertEqual(again["ID"], config["ID"])
        self.assertEqual(again["Checks"], config["Checks"])

        status, headers, body = c.request("GET", "/configuration/web01",
                                          headers={"If-Modified-Since": http_date(time.time())})
        self.assertEqual((status, body), (304, b""))
        self.assertRegex(headers["Expires"], IMF_FIXDATE)

        status, headers, body = c.request("GET", "/configuration/web01",
                                          headers={"If-Modified-Since": http_date(before - 3600)})
        self.assertEqual(status, 200)
        self.assertRegex(headers["Expires"], IMF_FIXDATE)
        refreshed = json.loads(body)
        self.assertEqual(refreshed["ID"], config["ID"])
        self.assertEqual(len(refreshed["Checks"]), 3)  # the stored roles

        status, _, body = c.request("GET", "/configuration/ghost",
                                    headers={"If-Modified-Since": http_date(time.time())})
        self.assertEqual(status, 404)
        self.assertIn(b"ghost", body)

        # One log line per request, with the request line and the status.
        self.assertTrue(wait_until(lambda: c.find(r'"GET /configuration/ghost" 404')))
        self.assertTrue(c.find(r'^127\.0\.0\.1 "GET /configuration/web01\?roles=default,db" 200 \d+$'))
        self.assertTrue(c.find(r'^127\.0\.0\.1 "GET /configuration/web01" 304 0$'))

    def test_checks_follow_roles_and_names(self):
        c = self.start()
        cases = [("web01", "default", ["cpu", "named"]),
                 ("db01", "db", ["db port"]),
                 ("db02", "", []),
                 ("host with blank", "default", ["cpu"])]
        for name, roles, checks in cases:
            with self.subTest(name=name):
                config, _ = c.first_contact(name, roles)
                self.assertEqual(config["Name"], name)
                self.assertEqual([ch["Name"] for ch in config["Checks"]], checks)

    def test_hostile_names_are_refused_or_escaped(self):
        c = self.start()
        status, _, _ = c.request("GET", "/configuration/bad%0Aname?roles=default")
        self.assertEqual(status, 400)
        config, _ = c.first_contact("<script>alert(1)</script>", "default")
        status, _, page = c.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertNotIn(b"<script>alert(1)", page)
        self.assertIn(b"&lt;script&gt;alert(1)&lt;/script&gt;", page)
        names = [s["name"] for s in c.status()["subjects"]]
        self.assertEqual(names, ["<script>alert(1)</script>"])

    def test_status_page_shows_one_page_of_a_large_fleet(self):
        c = self.start()
        for i in range(101):
            c.first_contact("host%03d" % i, "")
        self.assertEqual(len(c.status()["subjects"]), 101)  # the JSON view lists them all
        cases = [("/", ["host%03d" % i for i in range(100)], False, True),
                 ("/?page=2", ["host100"], True, False),
                 ("/?page=7", ["host100"], True, False),
                 ("/?page=x", ["host%03d" % i for i in range(100)], False, True)]
        for path, names, previous, following in cases:
            with self.subTest(path=path):
                status, _, page = c.request("GET", path)
                self.assertEqual(status, 200)
                text = page.decode()
                self.assertIn("101 subjects", text)
                self.assertEqual(re.findall(r"<h2>([^<]*)</h2>", text), names)
                self.assertEqual('rel="prev"' in text, previous)
                self.assertEqual('rel="next"' in text, following)


class ResultExchange(CoordinatorCase):
    def test_good_result_is_stored_and_bad_bodies_are_refused(self):
        c = self.start()
        config, _ = c.first_contact("web01", "default")
        subject = config["ID"]
        cpu = config["Checks"][0]["ID"]
        good = self.result(subject, cpu, status=2)
        status, _, _ = c.post(good)
        self.assertEqual(status, 201)
        status, _, _ = c.post(good)  # the same result again: accepted, kept once
        self.assertEqual(status, 200)

        db_port = None
        other, _ = c.first_contact("db01", "db")
        db_port = other["Checks"][0]["ID"]
        bad = [
            ("bad JSON", '{"SubjectID": "%s", ' % subject),
            ("not JSON at all", "hello"),
            ("bad subject UUID", dict(self.result(subject, cpu), SubjectID="not-a-uuid")),
            ("bad result UUID", dict(self.result(subject, cpu), ID="0187a0c4-6c1e-8f00-1234-56789abcdefX")),
            ("bad time", dict(self.result(subject, cpu), Time="yesterday")),
            ("unknown subject", self.result(str(uuid.uuid4()), cpu)),
            ("unknown check", self.result(subject, str(uuid.uuid4()))),
            ("check of another subject", self.result(subject, db_port)),
            ("empty body", ""),
        ]
        for name, body in bad:
            with self.subTest(name):
                status, _, text = c.post(body)
                self.assertEqual(status, 400, text)
                self.assertTrue(text.strip(), "a 400 says why")

        status, _, text = c.post(b"{" + b" " * (70 * 1024) + b"}")
        self.assertEqual(status, 413)

        checks = {ch["name"]: ch for ch in c.status()["subjects"][1]["checks"]}
        self.assertEqual(c.status()["subjects"][1]["name"], "web01")
        self.assertEqual(checks["cpu"]["latest"]["id"], good["ID"])
        self.assertEqual(checks["cpu"]["latest"]["status_name"], "Warning")
        self.assertEqual(checks["cpu"]["last_hour"], 1)
        self.assertIsNone(checks["named"]["latest"])
        self.assertTrue(wait_until(lambda: c.find(r'"POST /checkresults" 400 \d+ \(unknown check '), timeout=5))

    def test_results_and_subject_ids_survive_a_restart(self):
        c = self.start()
        config, _ = c.first_contact("web01", "default")
        stored = [self.result(config["ID"], config["Checks"][i]["ID"], status=s)
                  for i, s in ((0, 1), (1, 3))]
        for r in stored:
            self.assertEqual(c.post(r)[0], 201)
        self.assertEqual(c.stop(signal.SIGTERM), 0)
        self.assertTrue(c.find(r"^Received SIGTERM, stopping$"))
        self.assertEqual(c.output()[-1], "Coordinator stopped.")

        c2 = self.start()
        again, _ = c2.first_contact("web01", "default")
        self.assertEqual(again["ID"], config["ID"])
        self.assertEqual([ch["ID"] for ch in again["Checks"]], [ch["ID"] for ch in config["Checks"]])
        checks = c2.status()["subjects"][0]["checks"]
        self.assertEqual([ch["latest"]["id"] for ch in checks], [r["ID"] for r in stored])
        self.assertEqual([ch["latest"]["status"] for ch in checks], [1, 3])
        # The old result ID is still known: posting it again stores nothing new.
        self.assertEqual(c2.post(stored[0])[0], 200)
        self.assertEqual(c2.stop(signal.SIGINT), 0)
        self.assertTrue(c2.find(r"^Received SIGINT, stopping$"))


class Robustness(CoordinatorCase):
    def test_slow_client_does_not_block_others_and_stop_is_orderly(self):
        c = self.start()
        slow = socket.create_connection(("127.0.0.1", c.port))
        self.addCleanup(slow.close)
        slow.sendall(b"POST /checkresults HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{")
        config, _ = c.first_contact("web01", "default")
        self.assertEqual(c.request("GET", "/")[0], 200)
        self.assertEqual(c.stop(), 0)

    def test_bad_command_lines_and_unusable_files(self):
        def run(*args):
            p = subprocess.run([COORDINATOR, *args], stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=20 * SLOW)
            return p.returncode, p.stdout.decode(), p.stderr.decode()

        code, out, _ = run("--help")
        self.assertEqual(code, 0)
        self.assertIn("--config", out)
        for args in (["--bogus"], [], ["--config", self.config_path, "--listen", "nohostport"]):
            with self.subTest(args=args):
                code, _, err = run(*args)
                self.assertEqual(code, 2)
                self.assertIn("Usage:", err)

        self.write_config('{"checks": [{"name": "x", "type": "Ping"}]}')
        code, _, err = run("--config", self.config_path, "--db", self.db_path, "--listen", "127.0.0.1:0")
        self.assertEqual(code, 1)
        self.assertIn("checks[0].type", err)

        self.write_config(CONFIG)
        busy = socket.socket()
        self.addCleanup(busy.close)
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        code, _, err = run("--config", self.config_path, "--db", self.db_path,
                           "--listen", "127.0.0.1:%d" % busy.getsockname()[1])
        self.assertEqual(code, 1)
        self.assertIn("cannot listen", err)


@unittest.skipUnless(os.path.exists(AGENT), "taviro-agent is not built")
class WithTheAgent(CoordinatorCase):
    def test_agent_bootstraps_and_its_results_show(self):
        self.write_config(TRUE_EVERY_SECOND)
        c = self.start()
        self.agent_posts_once(c, "127.0.0.1:%d" % c.port)
        self.assertTrue(wait_until(lambda: c.find(r'"POST /checkresults" 201'), timeout=5))


if __name__ == "__main__":
    unittest.main()
