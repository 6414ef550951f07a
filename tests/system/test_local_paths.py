"""The system's files under world-writable /var/tmp, as somebody else on the
appliance could plant them: the metrics exporter reading the API's session
count next to a FIFO, /dev/zero or another user's file put in its place
answers every scrape at once and stays small, and says why in its log."""

import base64
import os
import subprocess
import time
import unittest
import urllib.request

from harness import Appliance, find_program, rss_kib, wait_for

METRICS_PORT = 9120
USER = "prometheus"


class SessionCountFileTest(unittest.TestCase):

    def setUp(self):
        if find_program("metricsd") is None:
            self.skipTest("metricsd not built")
        self.app = app = Appliance()
        self.addCleanup(app.stop)
        app.start_simulator(live_interval_ms=0)
        password = "pw-" + base64.urlsafe_b64encode(os.urandom(9)).decode()
        subprocess.run([app.program_path("metricsd"), "--set-credential", USER], input=password + "\n",
                       env=app.env(), stdout=subprocess.DEVNULL, check=True, universal_newlines=True)
        self.metricsd = app.start_program("metricsd", ["--port", METRICS_PORT], wait_port=METRICS_PORT)
        self.auth = "Basic " + base64.b64encode((USER + ":" + password).encode()).decode()
        self.dir = app.path("/var/tmp/apiserver")
        os.makedirs(self.dir, exist_ok=True)
        self.file = os.path.join(self.dir, "sessions")

    def scrape(self):
        """The session gauge (None when absent) and how long the scrape took."""
        req = urllib.request.Request("http://127.0.0.1:%d/metrics" % METRICS_PORT, headers={"Authorization": self.auth})
        started = time.monotonic()
        with urllib.request.urlopen(req, timeout=10) as r:
            text = r.read().decode()
        took = time.monotonic() - started
        for line in text.splitlines():
            if line.startswith("appliance_api_sessions "):
                return float(line.split()[1]), took
        return None, took

    def plant(self, make):
        try:
            os.unlink(self.file)
        except FileNotFoundError:
            pass
        make()

    def test_only_the_servers_own_file_is_read(self):
        self.plant(lambda: open(self.file, "w").write("3\n"))
        self.assertEqual(self.scrape()[0], 3)
        before = rss_kib(self.metricsd.pid)

        planted = [
            ("a FIFO", lambda: os.mkfifo(self.file, 0o666), "is not a regular file"),
            ("a symlink to /dev/zero", lambda: os.symlink("/dev/zero", self.file), "is a symlink"),
            ("another user's file",
             lambda: (open(self.file, "w").write("5\n"), os.chown(self.file, 4321, 4321)), "is owned by uid 4321"),
        ]
        for what, make, reason in planted:
            with self.subTest(what):
                self.plant(make)
                value, took = self.scrape()
                self.assertIsNone(value)
                self.assertLess(took, 5.0)
                wait_for(lambda: reason in self.metricsd.errors(), 10, what="the reason in the exporter's log")
        # /dev/zero was not read: the exporter did not grow by it.
        self.assertLess(rss_kib(self.metricsd.pid), before + 16 * 1024)

        # A directory somebody else made first is refused as a whole.
        self.plant(lambda: open(self.file, "w").write("4\n"))
        self.assertEqual(self.scrape()[0], 4)
        os.chown(self.dir, 4321, 4321)
        self.assertIsNone(self.scrape()[0])
        os.chown(self.dir, 0, 0)
        self.assertEqual(self.scrape()[0], 4)


if __name__ == "__main__":
    unittest.main()
