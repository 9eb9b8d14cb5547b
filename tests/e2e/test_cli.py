"""The agent's command line, usage listing, version banner, exit statuses and the stop on
SIGINT/SIGTERM, run against the built binary."""

import email.utils
import json
import os
import re
import signal
import subprocess
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

AGENT = os.path.join(os.environ.get("TAVIRO_BIN_DIR", "../../build/default/bin"), "taviro-agent")
# Sanitizer builds run several times slower: scale every deadline.
SLOW = 4.0 if os.environ.get("TAVIRO_SANITIZE") else 1.0
LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")

USAGE_ENTRIES = (
    "  -c, --coordinator string\n"
    "    \tAddress of a Coordinator node (default \"localhost:13100\")\n"
    "  -h, --help\n"
    "    \tPrint usage information\n"
    "  -n, --name string\n"
    "    \tSubject's unique name (default hostname)\n"
    "  -r, --roles string\n"
    "    \tComma-separated list of roles to bootstrap to (default \"default\")\n"
    "  -v, --version\n"
    "    \tPrint version information and exit\n")
USAGE = "Usage of %s:\n%s" % (AGENT, USAGE_ENTRIES)

# The banner's three lines, then the empty line its printer adds.
BANNER = re.compile(r"\ATaviro Agent v0\.4\.1 \(9b0b8469\)\n[^\n]+\n\S+ linux/\S+\n\n\Z")


def run(*args, argv0=AGENT):
    """Runs the agent to its end; returns (exit status, stdout, stderr) as text."""
    proc = subprocess.run([argv0, *args], executable=AGENT, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=30 * SLOW)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


class StandInCoordinator:
    """Answers every GET /configuration/... with an empty configuration that expires in an
    hour, on 127.0.0.1 and a port of the system's choosing."""

    def __init__(self):
        coordinator = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                if not self.path.startswith("/configuration/"):
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                body = json.dumps({"ID": "0d3b2a64-7f5e-4c1a-9a47-2f6e0c9b8d11", "Name": "web01",
                                   "Coordinators": [coordinator.address], "Checks": []}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Expires", email.utils.formatdate(time.time() + 3600, usegmt=True))
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.address = "127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class StartedAgent:
    """The agent as a child process; standard error is collected line by line, without the
    log prefix, as it comes."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([AGENT, *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lock = threading.Lock()
        self.lines = []
        self.stdout = b""
        self.readers = [threading.Thread(target=self._read_err, daemon=True),
                        threading.Thread(target=self._read_out, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read_err(self):
        for raw in self.proc.stderr:
            with self.lock:
                self.lines.append(LOG_PREFIX.sub("", raw.decode("utf-8", "replace").rstrip("\n")))

    def _read_out(self):
        self.stdout = self.proc.stdout.read()

    def output(self):
        with self.lock:
            return list(self.lines)

    def wait_line(self, text, timeout=10.0):
        deadline = time.monotonic() + timeout * SLOW
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        for reader in self.readers:
            reader.join(1)
        return text in self.output()

    def signal(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def wait(self, timeout=20.0):
        """The exit status; a child still running after `timeout` is killed (status None)."""
        try:
            code = self.proc.wait(timeout * SLOW)
        except subprocess.TimeoutExpired:
            self.kill()
            code = None
        for reader in self.readers:
            reader.join(5)
        return code

    def stop(self, sig):
        self.signal(sig)
        return self.wait()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for reader in self.readers:
            reader.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()


class HelpAndVersion(unittest.TestCase):
    def test_help_wins_and_prints_only_the_usage_listing(self):
        for args in (["--help"], ["-h"], ["-hv"], ["-vh"], ["--version", "--help"],
                     ["--help=true", "extra"], ["-r", "x", "-h"]):
            with self.subTest(args=args):
                self.assertEqual(run(*args), (0, "", USAGE))

    def test_usage_without_invocation_name(self):
        self.assertEqual(run("--help", argv0=""), (0, "", "Usage:\n" + USAGE_ENTRIES))

    def test_version_prints_banner_and_empty_line(self):
        for args in (["--version"], ["-v"], ["--version", "extra", "words"],
                     ["--help=false", "--version"], ["-vn", "web01"], ["-v", "--", "-h"]):
            with self.subTest(args=args):
                code, out, err = run(*args)
                self.assertEqual((code, err), (0, ""))
                self.assertRegex(out, BANNER)


class BadCommandLine(unittest.TestCase):
    def test_errors_print_message_and_usage_and_exit_2(self):
        rows = [
            (["--name", "web01"], "flag needs an argument: --name"),
            (["--help=maybe"],
             'invalid argument "maybe" for --help=maybe: strconv.ParseBool: parsing "maybe": '
             "invalid syntax"),
            (["-h=false"], "unknown shorthand flag: '=' in -h=false"),
            (["--help", "--bogus"], "unknown flag: --bogus"),
            (["--version", "-x"], "unknown shorthand flag: 'x' in -x"),
            (["-n"], "flag needs an argument: 'n' in -n"),
            (["-vc"], "flag needs an argument: 'c' in -vc"),
            (["---x"], "bad flag syntax: ---x"),
            (["--=x"], "bad flag syntax: --=x"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                self.assertEqual(run(*args), (2, "", message + "\n" + USAGE))


class StartAndSignals(unittest.TestCase):
    """A started agent, with a stand-in Coordinator so that it has a configuration to fetch."""

    def setUp(self):
        self.coordinator = StandInCoordinator()
        self.addCleanup(self.coordinator.close)

    def start(self, *args):
        agent = StartedAgent("-c", self.coordinator.address, *args)
        self.addCleanup(agent.kill)
        self.assertTrue(agent.wait_line("Starting reconfig routine"), agent.output())
        return agent

    def assert_orderly_stop(self, agent, code, signal_name):
        self.assertEqual(code, 0, agent.output())
        lines = agent.output()
        self.assertEqual(lines[0], "Starting reconfig routine")
        self.assertIn("Got signal:  " + signal_name, lines)
        self.assertEqual(sum(1 for l in lines if l.startswith("Got signal:")), 1, lines)
        # The configuration task may log between these lines; only their order is fixed.
        got = lines.index("Got signal:  " + signal_name)
        self.assertIn("Stopping configuration loop.", lines[got + 1:])
        stopping = lines.index("Stopping configuration loop.")
        self.assertIn("Stopping checks.", lines[stopping + 1:])
        self.assertNotIn("Usage", "\n".join(lines))
        self.assertRegex(agent.stdout.decode(), BANNER)
        marks = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:")
        self.assertEqual([l for l in lines if any(m in l for m in marks)], [])

    def test_help_after_double_dash_starts_agent_and_sigterm_stops_it(self):
        agent = self.start("-n", "web01", "--", "--help")
        self.assert_orderly_stop(agent, agent.stop(signal.SIGTERM), "terminated")

    def test_sigint_stops_agent(self):
        agent = self.start("-n", "web01")
        self.assert_orderly_stop(agent, agent.stop(signal.SIGINT), "interrupt")

    def test_second_signal_changes_nothing(self):
        agent = self.start("-n", "web01")
        agent.signal(signal.SIGINT)
        agent.signal(signal.SIGTERM)
        agent.signal(signal.SIGINT)
        self.assert_orderly_stop(agent, agent.wait(), "interrupt")

    def test_empty_name_starts_with_host_name(self):
        agent = self.start("--name=")
        self.assert_orderly_stop(agent, agent.stop(signal.SIGTERM), "terminated")


if __name__ == "__main__":
    unittest.main()
