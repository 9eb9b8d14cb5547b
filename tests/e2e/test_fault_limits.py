"""Fault injection at the checks: a command that never ends, one whose grandchild never
ends, one whose child never ends in a session of its own, and an HTTP target that accepts
and never answers. Each run is ended by its time limit (60 s, fixed in the agent), every
process the command started is killed and collected, and the other checks keep their
schedule meanwhile. One agent carries all of them, so the test
waits for the limit once (about 70 s)."""

import os
import signal
import time
import unittest

from faults import RawServer, config, descendants, never_answers, peak_rss, process_figures
from support import SANITIZED, SLOW, Agent, FakeCoordinator, check, uuid_n, wait_until

RUN_LIMIT = 60.0
RSS_LIMIT_KIB = (512 if SANITIZED else 64) * 1024


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def command_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[:-1]
    except OSError:
        return []


class RunLimits(unittest.TestCase):
    def test_endless_runs_are_ended_at_the_limit_and_the_schedule_goes_on(self):
        hole = RawServer(never_answers)
        self.addCleanup(hole.close)
        long = 3600  # one run each: after the limit they stay idle
        fake = FakeCoordinator(config([
            check(uuid_n(1), "forever", 1, long, command="sleep 1000"),
            check(uuid_n(2), "grandchild", 1, long, command='sh -c "sleep 1001 & wait"'),
            check(uuid_n(3), "silent-web", 2, long, url="http://%s/health" % hole.address),
            check(uuid_n(5), "new-session", 1, long, command="setsid -w sleep 1002"),
            check(uuid_n(4), "tick", 4, 1),
        ]))
        self.addCleanup(fake.close)
        agent = Agent("-n", "web01", "-c", fake.address)

        def finish():
            agent.kill()
            self.assertEqual(agent.sanitizer_reports(), [])
        self.addCleanup(finish)

        self.assertTrue(agent.wait_line("Configured and running."))
        started = time.monotonic()
        # The three commands' processes, grandchild included, all under the agent.
        def sleep_pids():
            pids = [p for p in descendants(agent.proc.pid) if command_of(p)[:1] == [b"sleep"]]
            return pids if len(pids) >= 3 else None
        sleepers = wait_until(sleep_pids, 10)
        self.assertTrue(sleepers, "the three sleep processes started")
        self.assertTrue(wait_until(lambda: hole.accepted >= 1, 10))

        peak_threads = 0
        deadline = started + RUN_LIMIT + 30 * SLOW
        while time.monotonic() < deadline:
            _, threads = process_figures(agent.proc.pid)
            peak_threads = max(peak_threads, threads)
            if (agent.has("Command sleep timed out") and agent.has("Command sh timed out")
                    and agent.has("Command setsid timed out")
                    and agent.count("silent-web") >= 2 and agent.count("Recorded forever") >= 1
                    and agent.count("Recorded grandchild") >= 1
                    and agent.count("Recorded new-session") >= 1):
                break
            time.sleep(0.5)
        elapsed = time.monotonic() - started

        out = agent.output()
        self.assertIn("Command sleep timed out after 1m0s, killed", out)
        self.assertIn("Command sh timed out after 1m0s, killed", out)
        self.assertIn("Command setsid timed out after 1m0s, killed", out)
        # The killed commands post Critical; the silent web target logs its error and
        # posts nothing.
        self.assertIn("Recorded forever result 3", out)
        self.assertIn("Recorded grandchild result 3", out)
        self.assertIn("Recorded new-session result 3", out)
        self.assertFalse(agent.has("Recorded silent-web"))
        self.assertTrue(wait_until(lambda: any("/health" in l and "silent-web" not in l
                                               for l in agent.output()), 10),
                        "the HTTP check's error names its URL")
        self.assertGreaterEqual(elapsed, RUN_LIMIT - 1)
        # Every process the commands started is gone, the one in its own session included,
        # and none is left a zombie of the agent.
        self.assertTrue(wait_until(lambda: not any(alive(p) for p in sleepers), 10), sleepers)
        self.assertTrue(wait_until(lambda: not descendants(agent.proc.pid), 10),
                        descendants(agent.proc.pid))
        # Meanwhile the quick check kept its schedule of one run a second.
        self.assertGreaterEqual(agent.count("Recorded tick result 0"), int(elapsed * 0.8))
        self.assertLess(peak_threads, 32)
        peak = peak_rss(agent.proc.pid)
        self.assertLess(peak, RSS_LIMIT_KIB)
        # Nothing is running now, so the stop is prompt.
        start = time.monotonic()
        self.assertEqual(agent.stop(signal.SIGTERM, timeout=10), 0)
        print("\nlimits: runs ended after %.1f s, peak threads %d, peak RSS %d KiB, stop %.2f s"
              % (elapsed, peak_threads, peak, time.monotonic() - start))


if __name__ == "__main__":
    unittest.main()
