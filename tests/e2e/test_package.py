"""Installs the Debian package on this machine, runs what it installed, removes it.

Installing a package changes the whole machine, so this runs only with
TAVIRO_PACKAGE_TEST=1, as root. The package comes from TAVIRO_DEB when set, and is
built with scripts/package otherwise. Whatever happens, the package is purged at the
end (the system user "taviro" stays, as it does after any purge).
"""

import os
import pathlib
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
PACKAGE = "taviro-agent"
AGENT = "/usr/bin/taviro-agent"
COORDINATOR = "/usr/bin/taviro-coordinator"
AGENT_DEFAULTS = "/etc/default/taviro-agent"
WANTS = "/etc/systemd/system/multi-user.target.wants"
UNITS = ("taviro-agent.service", "taviro-coordinator.service")
DPKG_LOCK_WAIT = 600  # seconds to wait for another dpkg or apt to finish


def run(args, timeout=120, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, **kwargs)


def dpkg(*args):
    """Runs dpkg non-interactively, waiting while another package tool holds the lock."""
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    deadline = time.monotonic() + DPKG_LOCK_WAIT
    while True:
        result = run(["dpkg", "--force-confdef", "--force-confold", *args], timeout=600, env=env)
        locked = result.returncode != 0 and "lock" in (result.stderr + result.stdout).lower()
        if not locked or time.monotonic() > deadline:
            return result
        time.sleep(2)


def package_status():
    result = run(["dpkg-query", "-W", "-f=${Status}", PACKAGE])
    status = result.stdout.strip()
    return status if result.returncode == 0 and status else "not-installed"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(interval)
    return condition()


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def unit_settings(path):
    """The unit file as {(section, key): [values]}, in file order."""
    settings, section = {}, ""
    for line in pathlib.Path(path).read_text().splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        settings.setdefault((section, key.strip()), []).append(value.strip())
    return settings


def seconds(text):
    """A systemd time span such as "90s", "1min 30s" or "90" in seconds."""
    units = {"": 1, "s": 1, "sec": 1, "min": 60, "m": 60, "h": 3600}
    return sum(float(n) * units[u] for n, u in re.findall(r"(\d+(?:\.\d+)?)\s*([a-z]*)", text))


def env_file(path):
    """KEY=VALUE lines as systemd's EnvironmentFile= reads them (no shell)."""
    env = {}
    for line in pathlib.Path(path).read_text().splitlines():
        line = line.strip()
        if line and not line.startswith(("#", ";")) and "=" in line:
            key, _, value = line.partition("=")
            value = value.strip()
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
                value = value[1:-1]
            env[key.strip()] = value
    return env


def expand_exec(settings, overrides):
    """The agent's command line as systemd makes it from ExecStart=: the unit's
    Environment=, then its EnvironmentFile=, then `overrides`; each ${VAR} is one
    argument or part of one."""
    env = {}
    for assignment in settings.get(("Service", "Environment"), []):
        for item in assignment.split():
            key, _, value = item.partition("=")
            env[key] = value
    for path in settings.get(("Service", "EnvironmentFile"), []):
        path = path.lstrip("-")
        if os.path.exists(path):
            env.update(env_file(path))
    env.update(overrides)
    (command,) = settings[("Service", "ExecStart")]
    return [re.sub(r"\$\{(\w+)\}", lambda m: env.get(m.group(1), ""), word)
            for word in command.split()]


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.environ.get("TAVIRO_PACKAGE_TEST") != "1":
            raise unittest.SkipTest("installs a package machine-wide: set TAVIRO_PACKAGE_TEST=1")
        if os.geteuid() != 0:
            raise unittest.SkipTest("installing a package needs root")
        deb = os.environ.get("TAVIRO_DEB")
        if not deb:
            built = run([str(REPO / "scripts/package")], timeout=3000, cwd=REPO)
            if built.returncode != 0:
                raise AssertionError("scripts/package failed:\n" + built.stderr[-5000:])
            deb = built.stdout.strip().splitlines()[-1]
        cls.deb = deb

    def setUp(self):
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix="taviro-package-")
        os.chmod(self.tmp, 0o755)  # the agent runs as "taviro" and writes its log here
        # Cleanups run last first: processes end, then the package goes.
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.addCleanup(dpkg, "--purge", PACKAGE)
        self.addCleanup(self.stop_all)

    # --- processes started by this test, ended by pid only

    def start(self, name, args, **kwargs):
        log = open(os.path.join(self.tmp, name + ".log"), "w")
        self.addCleanup(log.close)
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                cwd="/", **kwargs)
        proc.log_path = log.name
        self.procs.append(proc)
        return proc

    def stop(self, proc, timeout=30):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        return proc.returncode

    def stop_all(self):
        for proc in self.procs:
            self.stop(proc, timeout=10)

    @staticmethod
    def log_of(proc):
        return pathlib.Path(proc.log_path).read_text(errors="replace")

    def start_coordinator(self, name, config, port=None):
        port = port or free_port()
        proc = self.start(name, [COORDINATOR, "--config", config,
                                 "--db", os.path.join(self.tmp, name + ".db"),
                                 "--listen", f"127.0.0.1:{port}"])
        up = wait_until(lambda: accepts(port) or proc.poll() is not None, 30)
        self.assertTrue(up and proc.poll() is None,
                        f"coordinator with {config} did not start:\n{self.log_of(proc)}")
        return proc, port

    # --- the phases

    def test_install_run_remove(self):
        installed = dpkg("--install", self.deb)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertTrue(package_status().startswith("install ok installed"), package_status())
        files = run(["dpkg", "-L", PACKAGE]).stdout.split()
        unit_paths = {os.path.basename(f): f for f in files if f.endswith(".service")}

        with self.subTest("binaries"):
            for path in (AGENT, COORDINATOR):
                self.assertTrue(os.path.isfile(path) and os.access(path, os.X_OK), path)
            version = run([AGENT, "--version"])
            self.assertEqual(version.returncode, 0, version.stderr)
            self.assertIn("Taviro Agent v", version.stdout)

        with self.subTest("units"):
            self.assertEqual(sorted(unit_paths), sorted(UNITS))
            self.check_units(unit_paths)

        with self.subTest("user, enablement, conffiles"):
            user = pwd.getpwnam("taviro")
            self.assertLess(user.pw_uid, 1000, "not a system user")
            for unit in UNITS:
                link = os.path.join(WANTS, unit)
                self.assertTrue(os.path.islink(link), f"{unit} is not enabled")
                self.assertEqual(os.path.basename(os.readlink(link)), unit)
            conffiles = run(["dpkg-query", "-W", "-f=${Conffiles}", PACKAGE]).stdout
            self.assertIn(AGENT_DEFAULTS, conffiles)
            # It may hold the Coordinator password: root only.
            defaults = os.stat(AGENT_DEFAULTS)
            self.assertEqual((defaults.st_uid, defaults.st_mode & 0o777), (0, 0o600))

        with self.subTest("manual"):
            where = run(["man", "-w", "taviro-agent"])
            self.assertEqual(where.returncode, 0, where.stderr)
            page = where.stdout.strip()
            self.assertTrue(page.startswith("/usr/share/man/man8/taviro-agent.8"), page)
            shown = run(["man", "-P", "cat", "-l", page], env=dict(os.environ, MANWIDTH="80"))
            self.assertEqual(shown.returncode, 0, shown.stderr)
            for heading in ("OPTIONS", "EXIT STATUS", "SIGNALS", "CHECKS", "LIMITS"):
                self.assertIn(heading, shown.stdout)

        with self.subTest("shipped coordinator configuration"):
            shipped = "/etc/taviro/coordinator.json"
            if os.path.exists(shipped):
                proc, _ = self.start_coordinator("shipped", shipped)
                self.stop(proc)

        with self.subTest("agent against coordinator"):
            self.run_agent(unit_paths["taviro-agent.service"])

        self.remove_and_purge(files)

    def check_units(self, unit_paths):
        analyze = shutil.which("systemd-analyze")
        if analyze:
            # Works without systemd as PID 1; it also runs `man` on Documentation=.
            verify = run([analyze, "verify", *unit_paths.values()])
            complaints = [line for line in (verify.stdout + verify.stderr).splitlines()
                          if "taviro" in line]
            self.assertEqual(complaints, [])
            self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        # What the service needs, read off the installed files (also where
        # systemd-analyze is missing).
        agent = unit_settings(unit_paths["taviro-agent.service"])
        expected = {
            ("Service", "Type"): "simple",
            ("Service", "User"): "taviro",
            ("Service", "Restart"): "on-failure",
            ("Service", "NoNewPrivileges"): "yes",
            ("Service", "ProtectSystem"): "strict",
            ("Service", "PrivateTmp"): "yes",
            ("Install", "WantedBy"): "multi-user.target",
        }
        for key, value in expected.items():
            self.assertEqual(agent.get(key), [value], key)
        self.assertIn("network-online.target", " ".join(agent[("Unit", "After")]))
        self.assertIn("-" + AGENT_DEFAULTS, agent[("Service", "EnvironmentFile")])
        self.assertGreater(seconds(agent[("Service", "RestartSec")][0]), 0)
        # Above the longest run the agent lets a command have (60 s).
        self.assertGreater(seconds(agent[("Service", "TimeoutStopSec")][0]), 60)
        coordinator = unit_settings(unit_paths["taviro-coordinator.service"])
        self.assertEqual(coordinator[("Service", "StateDirectory")], ["taviro-coordinator"])
        self.assertIn("/var/lib/taviro-coordinator/",
                      coordinator[("Service", "ExecStart")][0])

    def run_agent(self, unit_path):
        config = os.path.join(self.tmp, "coordinator.json")
        port = free_port()  # the Coordinator's, and the port check's target
        with open(config, "w") as f:
            f.write("""{"refresh": 60, "checks": [
              {"name": "package exec", "type": "Exec", "interval": 2,
               "parameters": {"command": "true"}, "roles": ["pkgtest"]},
              {"name": "package disk", "type": "Disk", "interval": 2,
               "parameters": {"filesystem": "/", "critical": "101", "warning": "100"},
               "roles": ["pkgtest"]},
              {"name": "package port", "type": "Port", "interval": 2,
               "parameters": {"port": "%d"}, "roles": ["pkgtest"]}]}""" % port)
        os.chmod(config, 0o644)
        coordinator, _ = self.start_coordinator("coordinator", config, port)

        # The agent's command line as the unit builds it from the installed defaults,
        # pointed at this test's Coordinator; run as the unit's user.
        settings = unit_settings(unit_path)
        args = expand_exec(settings, {"TAVIRO_NAME": f"pkgtest-{os.getpid()}",
                                      "TAVIRO_COORDINATOR": f"127.0.0.1:{port}",
                                      "TAVIRO_ROLES": "pkgtest"})
        self.assertEqual(args[0], AGENT)
        (user,) = settings[("Service", "User")]
        setpriv = shutil.which("setpriv")
        if setpriv:
            args = [setpriv, f"--reuid={user}", f"--regid={user}", "--init-groups", *args]
        agent = self.start("agent", args, env={"PATH": "/usr/local/bin:/usr/bin:/bin",
                                                "LANG": "C.UTF-8"})
        recorded = wait_until(lambda: "Recorded " in self.log_of(agent) or
                              agent.poll() is not None, 30)
        log = self.log_of(agent)
        self.assertTrue(recorded and agent.poll() is None, f"agent log:\n{log}")
        self.assertIn("Configured and running.", log)
        self.assertRegex(log, r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Recorded package ")

        self.assertEqual(self.stop(agent), 0, f"agent log:\n{self.log_of(agent)}")
        self.assertIn("Got signal:", self.log_of(agent))
        self.stop(coordinator)

    def remove_and_purge(self, files):
        removed = dpkg("--remove", PACKAGE)
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertTrue(package_status().endswith("config-files"), package_status())
        for path in (AGENT, COORDINATOR, "/usr/share/man/man8/taviro-agent.8.gz"):
            self.assertFalse(os.path.exists(path), path)
        # Configuration files stay until the purge.
        self.assertTrue(os.path.exists(AGENT_DEFAULTS))

        purged = dpkg("--purge", PACKAGE)
        self.assertEqual(purged.returncode, 0, purged.stdout + purged.stderr)
        self.assertTrue(package_status().endswith("not-installed"), package_status())
        leftovers = [f for f in files if os.path.isfile(f) or os.path.islink(f)]
        for unit in UNITS:
            leftovers += [p for p in (os.path.join(WANTS, unit),
                                      os.path.join("/etc/systemd/system", unit))
                          if os.path.lexists(p)]
        leftovers += [d for d in ("/etc/taviro",) if os.path.exists(d)]
        self.assertEqual(leftovers, [])


if __name__ == "__main__":
    unittest.main()
