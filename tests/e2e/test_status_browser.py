"""The status page as a browser shows it: headless Chromium renders the page of the demo set-up
(see test_demo) once every check has a result; each check's row must carry its status badge, and
a subject whose heartbeat stopped shows as down, first.
Also takes a screenshot; with TAVIRO_SCREENSHOT set it is kept at that path (a relative one
is taken from the repository's top folder)."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from html.parser import HTMLParser

from demo_run import BUILT, EXPECTED, ROOT, STATUS_CODES, DemoRun
from support import SLOW, wait_until

CHROMIUM = shutil.which("chromium")
TIME_LIMIT = 90 * SLOW


class StatusRows(HTMLParser):
    """Collects, per table row, the check's name (the first text of td.name) and the text
    and classes of its status badge."""

    def __init__(self):
        super().__init__()
        self.rows = {}
        self.row = None
        self.in_name = False
        self.in_badge = False

    def handle_starttag(self, tag, attrs):
        classes = (dict(attrs).get("class") or "").split()
        if tag == "tr":
            self.row = {"name": "", "badge": "", "classes": []}
        elif self.row is None:
            return
        elif tag == "td" and "name" in classes:
            self.in_name = True
        elif tag == "div":
            self.in_name = False  # the check ID below the name
        elif tag == "span" and "badge" in classes:
            self.in_badge = True
            self.row["classes"] = classes

    def handle_endtag(self, tag):
        if tag == "td":
            self.in_name = False
        elif tag == "span":
            self.in_badge = False
        elif tag == "tr" and self.row is not None:
            if self.row["name"]:
                self.rows[self.row["name"].strip()] = self.row
            self.row = None

    def handle_data(self, data):
        if self.row is None:
            return
        if self.in_name:
            self.row["name"] += data
        elif self.in_badge:
            self.row["badge"] += data.strip()


def chromium(profile, *args):
    """Runs headless Chromium with a private profile; on the time limit it kills that pid only.
    Returns (exit status, standard output, standard error)."""
    proc = subprocess.Popen(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
         "--no-first-run", "--user-data-dir=" + profile, *args],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise AssertionError("chromium took over %d s: %s" % (TIME_LIMIT, err.decode(errors="replace")[-2000:]))
    return proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
@unittest.skipUnless(BUILT, "taviro-agent and taviro-coordinator are not built")
class StatusPageInABrowser(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="status_browser_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # "ghost" registers and never posts its heartbeat: down two seconds later.
        self.demo = DemoRun(extra_checks=[
            {"name": "ghost heartbeat", "type": "AgentDown", "interval": 1,
             "parameters": {"grace": "0"}, "subjects": ["ghost"]}])
        self.addCleanup(self.demo.close)
        code, body = self.demo.request("/configuration/ghost?roles=ghost")
        self.assertEqual(code, 200, body)
        self.assertTrue(self.demo.checks_with_results(), "not every check has a result" +
                        self.demo.diagnostics())
        self.url = "http://%s/" % self.demo.address

        def ghost_down():
            ghost = [s for s in self.demo.status()["subjects"] if s["name"] == "ghost"]
            return ghost and ghost[0]["liveness"]["state"] == "down"
        self.assertTrue(wait_until(ghost_down, timeout=10), self.demo.status())

    def test_every_check_shows_its_status_badge_and_a_screenshot_is_taken(self):
        code, dom, err = chromium(os.path.join(self.tmp, "profile-dom"), "--dump-dom", self.url)
        self.assertEqual(code, 0, err[-2000:])
        rows = StatusRows()
        rows.feed(dom)
        self.assertIn("Taviro Coordinator", dom)
        for name, (kind, status) in EXPECTED.items():
            with self.subTest(check=name):
                self.assertIn(name, rows.rows, "no row for the check; rows: %r" % list(rows.rows))
                row = rows.rows[name]
                if status:
                    self.assertEqual(row["badge"], status)
                else:
                    self.assertIn(row["badge"], STATUS_CODES)
                # The badge's colour follows its text.
                self.assertIn("s-" + row["badge"].lower(), row["classes"])

        # Every subject's heartbeat column, in page order: the down one comes first.
        heard = re.findall(r'<h2>([^<]*)</h2>.*?<span class="live l-(\w+)"[^>]*>([^<]*)</span>', dom,
                           re.S)
        self.assertEqual(len(heard), 2, heard)
        self.assertEqual(heard[0], ("ghost", "down", "down"))
        self.assertEqual(heard[1][1:], ("up", "up"))

        shot = os.path.join(self.tmp, "status.png")
        code, _, err = chromium(os.path.join(self.tmp, "profile-shot"), "--hide-scrollbars",
                                "--window-size=1200,800", "--screenshot=" + shot, self.url)
        self.assertEqual(code, 0, err[-2000:])
        self.assertEqual(png_size(shot), (1200, 800), err[-2000:])
        keep = os.environ.get("TAVIRO_SCREENSHOT")
        if keep:
            shutil.copyfile(shot, os.path.join(ROOT, keep))

        self.assertEqual(self.demo.stop(), (0, 0), self.demo.diagnostics())


if __name__ == "__main__":
    unittest.main()
