"""Two Coordinators on one PostgreSQL database act as one, and an agent that loses one of
them goes on through the other without losing a result that was acknowledged.

Needs a PostgreSQL server: TAVIRO_TEST_POSTGRES holds libpq key=value words for it (the
test script starts a throwaway one). Without it the test is skipped, unless
TAVIRO_TEST_POSTGRES_REQUIRED is set."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from support import SLOW, wait_until
from test_coordinator import AGENT, Coordinator

SERVER = os.environ.get("TAVIRO_TEST_POSTGRES", "")
REQUIRED = bool(os.environ.get("TAVIRO_TEST_POSTGRES_REQUIRED"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def psql(server, sql):
    out = subprocess.run(["psql", server, "-X", "-q", "-t", "-A", "-c", sql],
                         check=True, capture_output=True, text=True, timeout=60)
    return out.stdout.strip()


@unittest.skipUnless(SERVER or REQUIRED, "TAVIRO_TEST_POSTGRES is not set")
class TwoCoordinatorsOnOneDatabase(unittest.TestCase):
    def setUp(self):
        self.assertTrue(SERVER, "TAVIRO_TEST_POSTGRES is required but not set")
        self.dir = tempfile.mkdtemp(prefix="coordinator_fleet_e2e_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        name = "e2e_fleet_%d" % os.getpid()
        psql(SERVER, "DROP DATABASE IF EXISTS %s WITH (FORCE)" % name)
        psql(SERVER, "CREATE DATABASE %s" % name)
        self.addCleanup(psql, SERVER, "DROP DATABASE IF EXISTS %s WITH (FORCE)" % name)
        self.db = SERVER.replace("dbname=postgres", "dbname=" + name)

    def start_pair(self, checks):
        ports = [free_port(), free_port()]
        config = os.path.join(self.dir, "config.json")
        with open(config, "w") as f:
            json.dump({"refresh": 2, "checks": checks,
                       "coordinators": ["127.0.0.1:%d" % p for p in ports]}, f)
        pair = []
        for port in ports:
            c = Coordinator(config, self.db, "--listen", "127.0.0.1:%d" % port)
            self.addCleanup(c.kill)
            pair.append(c)
        return pair

    def count_results(self):
        return int(psql(self.db, "SELECT count(*) FROM results"))

    def test_they_share_subjects_results_and_dates(self):
        a, b = self.start_pair([{"name": "cpu", "type": "CPU", "interval": 5,
                                 "roles": ["default"]}])
        config, headers = a.first_contact("web01")
        # Known through B, with the same ID and the same Last-Modified: a refresh through
        # either of them answers 304 to the date the other gave.
        status, b_headers, _ = b.request("GET", "/configuration/web01")
        self.assertEqual(status, 200)
        self.assertEqual(b_headers["Last-Modified"], headers["Last-Modified"])
        status, _, _ = b.request("GET", "/configuration/web01",
                                 headers={"If-Modified-Since": headers["Last-Modified"]})
        self.assertEqual(status, 304)

        result = {"SubjectID": config["ID"], "CheckID": config["Checks"][0]["ID"],
                  "ID": "0187a0c4-6c1e-8f00-1234-56789abcdef0",
                  "Time": "2023-11-14T22:13:20.5Z", "Status": 2}
        self.assertEqual(a.post(result)[0], 201)
        self.assertEqual(b.post(result)[0], 200)  # the same ID through the other: stored once
        self.assertEqual(self.count_results(), 1)
        latest = b.status()["subjects"][0]["checks"][0]["latest"]
        self.assertEqual(latest["id"], result["ID"])

    @unittest.skipUnless(os.path.exists(AGENT), "taviro-agent is not built")
    def test_agent_fails_over_and_nothing_acknowledged_is_lost(self):
        a, b = self.start_pair([{"name": "true", "type": "Exec", "interval": 1,
                                 "parameters": {"command": "/bin/true"},
                                 "roles": ["default"]}])
        agent = subprocess.Popen([AGENT, "-n", "fleet-host", "-c", "127.0.0.1:%d" % a.port],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
        self.addCleanup(lambda: agent.poll() is None and (agent.kill(), agent.wait()))

        def stored_through(c):
            return sum(1 for line in c.output() if '"POST /checkresults" 201' in line)
        self.assertTrue(wait_until(lambda: stored_through(a) >= 2 and stored_through(b) >= 1,
                                   timeout=30 * SLOW), "results did not reach both")
        a.stop()
        before = stored_through(b)
        # The agent goes on through B alone.
        self.assertTrue(wait_until(lambda: stored_through(b) >= before + 3, timeout=30 * SLOW),
                        "no results through the second Coordinator after the first stopped")
        agent.send_signal(signal.SIGTERM)
        _, err = agent.communicate(timeout=10 * SLOW)
        self.assertEqual(agent.returncode, 0, err.decode(errors="replace"))
        b.stop()
        # Every result that either Coordinator acknowledged as new is in the database.
        self.assertEqual(self.count_results(), stored_through(a) + stored_through(b))


if __name__ == "__main__":
    unittest.main()
