"""The demo set-up of scripts/demo on a free port: the reference Coordinator serving a copy of
examples/demo.json whose own address is replaced by that port, and the agent pointed at it."""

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

from support import AGENT, BIN_DIR, LOG_PREFIX, SLOW, Agent, wait_until

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
DEMO_CONFIG = os.path.join(ROOT, "examples/demo.json")
COORDINATOR = os.path.join(BIN_DIR, "taviro-coordinator")
DEMO_ADDRESS = "127.0.0.1:13100"
BUILT = os.path.exists(AGENT) and os.path.exists(COORDINATOR)

# What each demo check must report. Memory, CPU and disk depend on this host: any verdict
# passes there, but not Failed (the check could not measure) nor None.
EXPECTED = {
    "heartbeat": ("AgentDown", "None"),
    "command passes": ("Exec", "OK"),
    "command warns": ("Exec", "Warning"),
    "coordinator page": ("HTTP", "OK"),
    "coordinator port": ("Port", "OK"),
    "memory": ("Memory", None),
    "cpu": ("CPU", None),
    "root disk": ("Disk", None),
}
STATUS_CODES = {"None": 0, "OK": 1, "Warning": 2, "Critical": 3}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def demo_config(port, extra_checks=()):
    """examples/demo.json with every mention of the demo's address moved to `port`, so that
    the HTTP and port checks look at this Coordinator and not at a demo that may be running;
    `extra_checks` are appended."""
    with open(DEMO_CONFIG) as f:
        config = json.load(f)
    config["checks"].extend(extra_checks)
    address = "127.0.0.1:%d" % port
    config["coordinators"] = [address]
    for check in config["checks"]:
        params = check.get("parameters", {})
        for key, value in params.items():
            if value == DEMO_ADDRESS.split(":")[1]:
                params[key] = str(port)
            else:
                params[key] = value.replace(DEMO_ADDRESS, address)
    text = json.dumps(config, indent=2)
    assert DEMO_ADDRESS.split(":")[1] not in text, "demo.json names its port in a new way: " + text
    return config


class DemoRun:
    """Starts the Coordinator (temporary database) and then the agent; stop() ends them in that
    reverse order by pid and returns their exit statuses."""

    def __init__(self, extra_checks=()):
        self.dir = tempfile.mkdtemp(prefix="demo_e2e_")
        self.agent = None
        self.lines = []
        self.lock = threading.Lock()
        # A port picked here can be taken before the Coordinator binds it: try a few.
        for _ in range(3):
            self.port = free_port()
            self.address = "127.0.0.1:%d" % self.port
            self.config = demo_config(self.port, extra_checks)
            self.config_path = os.path.join(self.dir, "demo.json")
            with open(self.config_path, "w") as f:
                json.dump(self.config, f)
            if self._start_coordinator():
                break
        else:
            self.close()
            raise AssertionError("the Coordinator did not start: %r" % self.output())
        self.agent = Agent("-c", self.address)

    def _start_coordinator(self):
        with self.lock:
            self.lines = []
        self.proc = subprocess.Popen(
            [COORDINATOR, "--config", self.config_path, "--db", os.path.join(self.dir, "demo.db"),
             "--listen", self.address],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, args=(self.proc,), daemon=True)
        self.reader.start()
        listening = "listening on %s" % self.address
        if wait_until(lambda: any(listening in l for l in self.output()) or self.proc.poll() is not None,
                      timeout=10) and self.proc.poll() is None:
            return True
        self._kill_coordinator()
        self.proc.stderr.close()
        return False

    def _read(self, proc):
        for raw in proc.stderr:
            with self.lock:
                self.lines.append(LOG_PREFIX.sub("", raw.decode("utf-8", "replace").rstrip("\n")))

    def output(self):
        with self.lock:
            return list(self.lines)

    def find(self, pattern):
        return [l for l in self.output() if re.search(pattern, l)]

    def request(self, path):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10 * SLOW)
        try:
            conn.request("GET", path)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def status(self):
        code, body = self.request("/api/status")
        assert code == 200, (code, body)
        return json.loads(body)

    def checks_with_results(self, timeout=30):
        """Waits until the agent's subject (the one subject that no extra check names) has a
        stored result of every demo check; returns its entry of /api/status, or None."""
        names = [c["name"] for c in self.config["checks"] if "default" in c.get("roles", [])]
        others = {n for c in self.config["checks"] for n in c.get("subjects", [])}

        def ready():
            subjects = [s for s in self.status()["subjects"] if s["name"] not in others]
            if len(subjects) != 1:
                return None
            checks = subjects[0]["checks"]
            if [c["name"] for c in checks] == names and all(c["latest"] for c in checks):
                return subjects[0]
            return None
        return wait_until(ready, timeout=timeout, interval=0.2)

    def diagnostics(self):
        agent = self.agent.output()[-40:] if self.agent else []
        return "\ncoordinator log:\n%s\nagent log:\n%s" % (
            "\n".join(self.output()[-40:]), "\n".join(agent))

    def _kill_coordinator(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join(5)

    def stop(self):
        """SIGTERM to the agent, then to the Coordinator: (agent status, Coordinator status)."""
        agent_code = self.agent.stop(signal.SIGTERM) if self.agent else None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            coordinator_code = self.proc.wait(10 * SLOW)
        except subprocess.TimeoutExpired:
            self._kill_coordinator()
            coordinator_code = self.proc.returncode
        self.reader.join(5)
        return agent_code, coordinator_code

    def close(self):
        """Cleanup after a failure: kills whatever still runs."""
        if self.agent:
            self.agent.kill()
            self.agent.wait(5)
            self.agent.proc.stdout.close()
            self.agent.proc.stderr.close()
        if getattr(self, "proc", None):
            self._kill_coordinator()
            self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)
