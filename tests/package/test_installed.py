"""Smoke test of the installed Debian packages.

tools/deb/smoke.sh runs it inside a throwaway copy of a userland into which
apt installed the packages of a build (make deb32: the i386 ones). Everything
started here is what the packages installed, at the appliance's paths: the
simulator (/usr/bin/molvosim, /usr/bin/nodesim) supervising /nolt/bin's
programs with the record commands of /nolt, the API server in /nolt/api
beside its schema, and nginx with the installed site, all in a sandbox root
(APPLIANCE_ROOT) and, through tools/isolate.sh, in private namespaces.
"""

import json
import os
import re
import ssl
import subprocess
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))

from harness import PIPE_NAMES, Appliance, wait_for  # noqa: E402
from pclink_client import PcLinkClient  # noqa: E402

NOLT = "/nolt"
SITE = "/etc/nginx/sites-available/appliance"
# Quicker starts and ticks than on the appliance; nothing else differs.
SETTINGS = {"PCSTATUS_TICK_MS": "100", "NODELINK_START_SLEEP_MS": "100", "PIPE_SERVE_WAIT_MS": "100"}


class InstalledProgramsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for path in (NOLT + "/bin/apiserver", NOLT + "/shmem_save", NOLT + "/api/schema.json", SITE,
                     "/usr/bin/molvosim", "/usr/bin/nodesim"):
            if not os.path.exists(path):
                raise unittest.SkipTest("the packages are not installed here (no %s)" % path)
        os.environ.update(SETTINGS)
        cls.app = Appliance(build_dir="/usr/bin")
        try:
            cls.app.start_simulator(bin_dir=NOLT + "/bin", record_commands=NOLT, watchdog_interval_ms=500)
            # pcprog rebuilds the image from the variable files first.
            wait_for(lambda: "controller state restored after pcprog's start-up load" in cls.app.simulator.output(),
                     60, what="pcprog's start-up load")
            cls.app.start_program("apiserver", path=NOLT + "/bin/apiserver", cwd=NOLT + "/api", wait_port=8888)
            cls.app.start_site_nginx(SITE)
        except BaseException:
            cls.app.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def request(self, ws, command, mode, auth, data=None):
        element = {"Request": {"command": command, "mode": mode, "sequence": 1}, "Auth": auth}
        if data is not None:
            element["Data"] = data
        ws.send(json.dumps(element))
        while True:
            reply = json.loads(ws.recv())
            if "Result" in reply:
                return reply

    def test_supervised_programs_answer_the_watchdog(self):
        for name, pipe in PIPE_NAMES.items():
            with self.subTest(program=name):
                wait_for(lambda: any(r.get("_") == "answer" and r.get("pipe") == pipe
                                     for r in self.app.supervisor_records()), 30,
                         what="%s to answer the watchdog" % name)
        self.assertEqual([r for r in self.app.supervisor_records() if r.get("_") == "exit"], [],
                         "no installed program ended")

    def test_api_login_and_read_through_the_site(self):
        import websocket
        ca = self.app.path("/etc/nginx/ssl/ca/qelnoltCA.crt")
        for url, options in (("ws://127.0.0.1:80/api", {}),
                             ("wss://127.0.0.1:443/api", {"sslopt": {"ca_certs": ca, "cert_reqs": ssl.CERT_REQUIRED}})):
            with self.subTest(url=url):
                ws = websocket.create_connection(url, timeout=15, **options)
                self.addCleanup(ws.close)
                reply = self.request(ws, "doAuth", "read",
                                     {"username": self.app.admin_user, "password": self.app.admin_password})
                self.assertEqual(reply["Result"]["error_code"], 0, reply)
                token = reply["Auth"]["auth"]
                reply = self.request(ws, "doReadHost", "read", {"auth": token}, {})
                self.assertEqual(reply["Result"]["error_code"], 0, reply)
                self.assertTrue(reply.get("Data"), reply)
                wrong = self.request(ws, "doAuth", "read", {"username": self.app.admin_user, "password": "wrong"})
                self.assertNotEqual(wrong["Result"]["error_code"], 0)

    def test_web_console_is_served_from_the_package(self):
        with urllib.request.urlopen("http://127.0.0.1/", timeout=15) as r:
            body = r.read()
            self.assertEqual(r.headers.get("X-Frame-Options"), "DENY")
        with open(NOLT + "/webconsole/index.html", "rb") as f:
            self.assertEqual(body, f.read())

    def test_status_server_poll(self):
        c = PcLinkClient(9001)
        self.addCleanup(c.close)
        self.assertEqual(c.ask_for("poll 2 0 1 real_value 1", "OK"), "OK\n")
        value = re.compile(r"^2 0 1 real_value -?\d+\.\d\n$")
        for k in range(2):
            c.wait(value.match, 30, "poll reply %d" % (k + 1))

    def test_node_signs_on_and_its_unit_is_saved(self):
        node = subprocess.Popen(["/usr/bin/nodesim", "--nodes", "1", "--first-address", "127.0.1.20",
                                 "--interval", "1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop_node():
            node.terminate()
            node.wait(10)
        self.addCleanup(stop_node)

        def connected():
            return [e for e in self.app.events()
                    if e.get("kind") == "7" and e.get("state") == "2" and e.get("ip") == "127.0.1.20"]
        unit = int(wait_for(connected, 30, what="the node-connected event")[0]["unit"])
        self.assertGreater(unit, 0)

        offset, width, _ = self.app.field(6, "name", unit)
        name = wait_for(lambda: self.app.read_text(offset, width), 30, what="the unit's name in the image")

        # The installed /nolt/shmem_save keeps the unit's name.
        path = self.app.path("/nolt/conf/slave.%d" % unit)
        line = "6 %d 0 name=%s\n" % (unit, name)

        def content():
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    return f.read()
            except FileNotFoundError:
                return ""
        try:
            wait_for(lambda: line in content(), 30, what="the unit's record in " + path)
        except TimeoutError:
            self.fail("%r not in %s:\n%s" % (line, path, content()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
