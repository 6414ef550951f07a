"""The web console in a real browser.

Runs the simulator, the real apiserver and nginx (which serves the console
and forwards /api), and drives Debian's headless Chromium through
tests/browser/driver.js (puppeteer-core, installed with `npm ci` in
tests/browser). A second, independent WebSocket client changes things
through the API, and the device image is read directly to see what the
browser's actions did. The unit tree's screenshot is saved under
<build>/test-artifacts/.
"""

import json
import os
import shutil
import struct
import subprocess
import time
import unittest

from harness import BUILD_DIR, SOURCE_DIR, Appliance, wait_for
from records import event_record, info_record

try:
    import websocket  # python3-websocket
except ImportError:  # pragma: no cover
    websocket = None

BROWSER_DIR = os.path.join(SOURCE_DIR, "tests", "browser")
CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
HTTP_PORT = 8080
URL = "http://127.0.0.1:%d/" % HTTP_PORT
ARTIFACTS = os.path.join(BUILD_DIR, "test-artifacts")
TIMINGS = {
    "APISERVER_SCAN_INTERVAL_MS": "200",
    "APISERVER_PUSH_START_DELAY_MS": "100",
    "APISERVER_PUSH_QUIET_MS": "200",
    "APISERVER_PUSH_RETRY_MS": "200",
}
CHANNELS, PROFILES = 2, 4
ADMIN_MARK = 65  # acknowledgement mark of profile 0
DAY = 86400


def missing_tools():
    if websocket is None:
        return "python3-websocket is not installed"
    if not os.access(CHROMIUM, os.X_OK):
        return "%s is not installed (Debian package chromium)" % CHROMIUM
    if shutil.which("node") is None:
        return "node is not installed"
    if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "puppeteer-core")):
        return "puppeteer-core is not installed (npm ci in tests/browser)"
    return None


class Browser:
    """The driver process: one JSON command line in, one JSON answer out."""

    def __init__(self):
        env = dict(os.environ)
        env["PUPPETEER_SKIP_DOWNLOAD"] = "1"
        env["CHROMIUM"] = CHROMIUM
        env["NODE_PATH"] = os.pathsep.join(filter(None, [os.path.join(BROWSER_DIR, "node_modules"),
                                                          "/usr/share/nodejs", env.get("NODE_PATH")]))
        self.proc = subprocess.Popen(["node", os.path.join(BROWSER_DIR, "driver.js")], cwd=BROWSER_DIR,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                     universal_newlines=True, bufsize=1)
        ready = self._answer()
        if not ready.get("ok"):
            raise RuntimeError("browser did not start: %s" % ready)

    def _answer(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the browser driver ended (exit %s)" % self.proc.poll())
        return json.loads(line)

    def __call__(self, command, **args):
        args["do"] = command
        self.proc.stdin.write(json.dumps(args) + "\n")
        self.proc.stdin.flush()
        answer = self._answer()
        if not answer.get("ok"):
            raise AssertionError("browser %s %s: %s" % (command, args, answer))
        return answer

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write('{"do": "quit"}\n')
                self.proc.stdin.flush()
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait(5)


class ConsoleFixture(unittest.TestCase):
    """The appliance behind nginx, two lower-level users, the browser and
    the other client; the tests are in the subclasses."""

    @classmethod
    def prepare_root(cls):
        """Puts what a test class needs into the sandbox before the start."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        reason = missing_tools()
        if reason:
            raise unittest.SkipTest(reason)
        cls.app = Appliance()
        cls.browser = None
        try:
            cls.prepare_root()
            cls.app.start_simulator(live_interval_ms=0)
            cls.app.start_program("apiserver", env=TIMINGS, wait_port=8888)
            cls.app.start_nginx(port=HTTP_PORT)
            cls.ws = cls.connect()
            cls.token = cls.log_in(cls.app.admin_user, cls.app.admin_password)
            cls.user_password = "level-pw"
            # A User everywhere, and a Site Admin of units 0 and 2 only.
            for name, username, access in (("Una User", "una", [1] * 32),
                                           ("Sam Site", "sam", [2, 0, 2] + [0] * 29)):
                reply = cls.call("doAddProfile", "write", {
                    "name": name, "company": "", "department": "", "title": "", "username": username,
                    "password": cls.user_password, "access": access, "ack_code": "", "allow_ppp": False,
                    "allow_ras": False, "time_zone": 14, "class": [255] * 64})
                assert reply["Result"]["error_code"] == 0, reply
            cls.browser = Browser()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "browser", None) is not None:
            cls.browser.close()
        if getattr(cls, "ws", None) is not None:
            cls.ws.close()
        cls.app.stop()
        super().tearDownClass()

    # -- the other client: through nginx, like the browser ----------------------

    @classmethod
    def connect(cls):
        return websocket.create_connection("ws://127.0.0.1:%d/api" % HTTP_PORT, timeout=10)

    @classmethod
    def call(cls, command, mode, data=None, auth=None):
        element = {"Request": {"command": command, "mode": mode, "sequence": 1},
                   "Auth": auth or {"auth": cls.token}}
        if data is not None:
            element["Data"] = data
        cls.ws.send(json.dumps(element))
        while True:
            reply = json.loads(cls.ws.recv())
            if "Result" in reply:  # pushed notices have none
                return reply

    @classmethod
    def log_in(cls, user, password):
        reply = cls.call("doAuth", "read", auth={"username": user, "password": password})
        assert reply["Result"]["error_code"] == 0, reply
        return reply["Auth"]["auth"]

    def image_u8(self, section, name, id1, id2=0):
        off, _, _ = self.app.field(section, name, id1, id2)
        return self.app.read_u8(off)

    # -- browser steps ------------------------------------------------------------------

    def open_console(self):
        self.browser("newtab")
        self.browser("goto", url=URL)
        self.browser("wait", selector="#login-form")

    def login(self, user, password):
        self.open_console()
        self.browser("type", selector="#login-user", text=user)
        self.browser("type", selector="#login-password", text=password)
        self.browser("click", selector="#login-submit")

    def login_admin(self):
        self.login(self.app.admin_user, self.app.admin_password)
        self.browser("wait", selector="#nav")

    def message(self):
        self.browser("wait", selector="#message")
        return self.browser("text", selector="#message")["text"]

    def assert_words(self, text):
        self.assertTrue(text.strip(), "an empty message")
        for raw in ("{", "}", "error_code", "\"Result\""):
            self.assertNotIn(raw, text, "the message shows raw JSON")


class WebConsoleTest(ConsoleFixture):
    def test_wrong_password_is_refused_in_words(self):
        self.login(self.app.admin_user, "not-the-password")
        text = self.message()
        self.assert_words(text)
        self.assertIn("Invalid Username or Password.", text)
        self.assertFalse(self.browser("visible", selector="#nav")["visible"])
        self.assertTrue(self.browser("visible", selector="#login-form")["visible"])
        self.assertIsNone(self.browser("storage", key="appliance.token")["value"])

    def test_token_kept_for_the_tab_until_logout(self):
        self.login_admin()
        token = self.browser("storage", key="appliance.token")["value"]
        self.assertRegex(token, r"^[0-9a-f]{64}$")
        self.browser("reload")
        self.browser("wait", selector="#nav")
        self.assertFalse(self.browser("visible", selector="#login-form")["visible"])
        self.browser("wait", selector="tr.input")
        self.browser("click", selector="#logout")
        self.browser("wait", selector="#login-form")
        self.assertIsNone(self.browser("storage", key="appliance.token")["value"])
        self.assertEqual(self.browser("texts", selector="tr.input")["texts"], [], "the tree left in the page")
        reply = self.call("doAuth", "read", auth={"auth": token})
        self.assertNotEqual(reply["Result"]["error_code"], 0, "the session ended on the appliance")

    def test_first_view_draws_the_tree_once_its_units_are_in(self):
        # A site that answers at once is drawn once, not again for each unit
        # as it comes in: the units put into the tree are counted from the
        # press of "Log in" to the whole tree on screen.
        self.open_console()
        self.browser("eval", expr="""(() => {
            window.unitsDrawn = 0;
            new MutationObserver((records) => {
              for (const r of records) {
                for (const n of r.addedNodes) if (n.matches && n.matches("details.unit")) window.unitsDrawn++;
              }
            }).observe(document.getElementById("unit-tree"), { childList: true });
            return true;
          })()""")
        self.browser("type", selector="#login-user", text=self.app.admin_user)
        self.browser("type", selector="#login-password", text=self.app.admin_password)
        self.browser("click", selector="#login-submit")
        self.browser("wait", selector='#unit-tree[aria-busy="false"] details.unit')
        units = len(self.browser("texts", selector="details.unit summary")["texts"])
        drawn = self.browser("eval", expr="window.unitsDrawn")["value"]
        self.assertGreaterEqual(units, 4)
        # Once, or twice on a machine slow enough for a drawing of the units
        # read so far (every 100 ms).
        self.assertLessEqual(drawn, 2 * units, "%d units drawn %d times in all" % (units, drawn))

    def test_unit_tree_follows_changes_without_reload(self):
        self.login_admin()
        row = 'tr.input[data-unit="0"][data-channel="0"]'
        self.browser("wait", selector=row + " td.name", text="Server Room Temp")
        self.browser("wait", selector='details.unit[data-unit="3"]')
        self.browser("mark")

        # Another client renames the input through the API.
        self.rename_input(0, 0, "Renamed By Another Client")
        self.browser("wait", selector=row + " td.name", text="Renamed By Another Client", timeout=15000)

        # The reading changes in the image: the value monitor's notice brings it.
        off, _, _ = self.app.field(CHANNELS, "real_value", 0, 0)
        self.app.write_image(off, struct.pack("<f", 12.5))
        self.browser("wait", selector=row + " td.value", text="12.50", timeout=15000)
        self.assertTrue(self.browser("marked")["marked"], "the page was reloaded")

        self.browser("screenshot", path=os.path.join(ARTIFACTS, "webconsole-unit-tree.png"))
        self.assertGreater(os.path.getsize(os.path.join(ARTIFACTS, "webconsole-unit-tree.png")), 1000)

    def rename_input(self, unit, channel, name):
        current = self.call("doReadInput", "read", {"unit_id": unit, "channel_id": channel})
        self.assertEqual(current["Result"]["error_code"], 0, current)
        keep = ["sub_type", "user_in_use", "alarm_on_clear", "datalog", "io_class", "custom_voice", "response",
                "schedule", "table_low", "table_high", "calibration", "alarm_low", "alarm_high", "rec_time",
                "reset_time", "priority", "snmp_level"]
        data = {k: current["Data"][k]["value"] for k in keep}
        data.update(unit_id=unit, channel_id=channel, name=name)
        reply = self.call("doUpdateInput", "write", data)
        self.assertEqual(reply["Result"]["error_code"], 0, reply)

    def test_console_reconnects_when_the_proxy_restarts(self):
        self.login_admin()
        row = 'tr.input[data-unit="1"][data-channel="0"]'
        self.browser("wait", selector=row + " td.name")
        self.browser("mark")
        token = self.browser("storage", key="appliance.token")["value"]
        proxy = [p for p in self.app.processes if p.name == "nginx" and p.alive()][-1]
        proxy.stop()
        self.browser("wait", selector="#link-state", text="disconnected")
        self.app.start_nginx(port=HTTP_PORT)
        type(self).ws.close()
        type(self).ws = self.connect()  # the other client's connection went with the proxy too
        self.browser("wait", selector="#link-state", text="connected", timeout=20000)
        self.rename_input(1, 0, "After The Restart")
        self.browser("wait", selector=row + " td.name", text="After The Restart", timeout=15000)
        self.assertTrue(self.browser("marked")["marked"], "the page was reloaded")
        self.assertEqual(self.browser("storage", key="appliance.token")["value"], token, "the same session")

    def test_acknowledge_alarm_changes_the_image(self):
        # Input 1 of the host goes into high alarm.
        for name, raw in (("alarm_ack", b"\0"), ("status", bytes([5])),
                          ("last_alarm", struct.pack("<I", int(time.time()))), ("last_ack", bytes(4))):
            off, width, _ = self.app.field(CHANNELS, name, 0, 1)
            self.assertEqual(width, len(raw), name)
            self.app.write_image(off, raw)
        before = len(self.app.record_command_lines())
        self.login_admin()
        self.browser("click", selector='nav button[data-page="alarms"]')
        row = 'tr.alarm-row[data-unit="0"][data-id="1"][data-ip="0"]'
        self.browser("wait", selector=row, text="Server Room Humidity")
        self.browser("click", selector=row + " button.ack")
        self.assertIn("acknowledged", self.message().lower())
        wait_for(lambda: self.image_u8(CHANNELS, "alarm_ack", 0, 1) == ADMIN_MARK, 15,
                 what="the acknowledgement mark in the image")
        self.assertEqual(self.image_u8(CHANNELS, "phone_ack", 0, 1), ADMIN_MARK)
        self.assertIn("shmem_save 2 0 1", self.app.record_command_lines()[before:])

    def test_level_one_user_sees_no_user_management(self):
        self.login("una", self.user_password)
        self.browser("wait", selector="#nav")
        # Reading is open to every level: units, alarms and the event log are shown.
        for page, shown in (("users", False), ("events", True), ("units", True), ("alarms", True),
                            ("account", True)):
            visible = self.browser("visible", selector='nav button[data-page="%s"]' % page)["visible"]
            self.assertEqual(visible, shown, page)
        self.assertFalse(self.browser("visible", selector="#users-page")["visible"])
        self.assertFalse(self.browser("visible", selector="#profile-list")["visible"])
        self.assertIn("una - User", self.browser("text", selector="#who")["text"])
        # Acknowledging is offered by number, and the API's answer is shown.
        self.browser("click", selector='nav button[data-page="alarms"]')
        self.browser("type", selector="#ack-unit", text="0")
        self.browser("type", selector="#ack-id", text="2")
        self.browser("click", selector="#ack-form button[type=submit]")
        self.assert_words(self.message())
        wait_for(lambda: self.image_u8(CHANNELS, "alarm_ack", 0, 2) == 65 + self.profile_of("una"), 15,
                 what="the level-1 user's acknowledgement mark")

        # Their own password: a wrong current one is refused in words, then changed.
        self.browser("click", selector='nav button[data-page="account"]')
        for current, expected in (("wrong-pw", "Current password is incorrect"),
                                  (self.user_password, "Your password was changed.")):
            self.browser("type", selector="#op-current", text=current)
            self.browser("type", selector="#op-new", text="una-new-pw")
            self.browser("click", selector="#own-password-form button[type=submit]")
            self.browser("wait", selector="#message", text=expected)
            self.assert_words(self.message())
        self.log_in("una", "una-new-pw")

    def test_site_admin_sees_the_inputs_of_their_units_only(self):
        self.login("sam", self.user_password)
        self.browser("wait", selector="tr.input")
        for page, shown in (("users", False), ("events", True), ("units", True), ("alarms", True)):
            visible = self.browser("visible", selector='nav button[data-page="%s"]' % page)["visible"]
            self.assertEqual(visible, shown, page)
        summaries = self.browser("texts", selector="details.unit summary")["texts"]
        self.assertEqual([int(t.split()[1]) for t in summaries], [0, 2], summaries)
        self.assertEqual(self.browser("text", selector="#message")["text"], "")

    def profile_of(self, username):
        for p in self.call("doReadProfiles", "read", {})["Data"]["profiles"]["value"]:
            reply = self.call("doReadProfile", "read", {"profile_id": p["profile_id"]})
            if reply["Data"]["username"]["value"] == username:
                return p["profile_id"]
        raise KeyError(username)

    def test_master_admin_manages_profiles_and_contacts(self):
        self.login_admin()
        self.browser("click", selector='nav button[data-page="users"]')
        self.browser("wait", selector="tr.profile td.name", text="Administrator")

        # Add a profile.
        self.browser("click", selector="#profile-new")
        for field, text in (("#pf-name", "Carl Console"), ("#pf-username", "carl"), ("#pf-company", "Acme"),
                            ("#pf-password", "carl-pw-1")):
            self.browser("type", selector=field, text=text)
        self.browser("select", selector="#pf-access", value="2")
        self.browser("click", selector="#pf-save")
        self.browser("wait", selector="tr.profile td.name", text="Carl Console")
        carl = self.profile_of("carl")
        self.assertEqual(self.image_u8(PROFILES, "in_use", carl), 1)
        self.log_in("carl", "carl-pw-1")

        # The same user name again: the API's refusal in words.
        self.browser("click", selector="#profile-new")
        for field, text in (("#pf-name", "Other"), ("#pf-username", "carl"), ("#pf-password", "x")):
            self.browser("type", selector=field, text=text)
        self.browser("click", selector="#pf-save")
        text = self.message()
        self.assert_words(text)
        self.assertIn("Username already exists", text)
        self.browser("click", selector="#pf-cancel")

        # Change it (the password stays).
        self.browser("click", selector='tr.profile[data-profile="%d"] button.edit' % carl)
        self.browser("wait", selector="#profile-form")
        self.browser("type", selector="#pf-name", text="Carl Changed")
        self.browser("click", selector="#pf-save")
        self.browser("wait", selector="tr.profile td.name", text="Carl Changed")
        self.log_in("carl", "carl-pw-1")

        # A contact for it: add, change, delete.
        self.browser("select", selector="#contact-profile", value=str(carl))
        self.browser("wait", selector="#no-contacts")
        self.browser("click", selector="#contact-new")
        self.browser("type", selector="#cf-name", text="Desk")
        self.browser("type", selector="#cf-destination", text="carl@example.com")
        self.browser("select", selector="#cf-type", value="1")
        self.browser("click", selector="#cf-save")
        self.browser("wait", selector="tr.contact td.name", text="Desk")
        self.assertEqual(self.browser("text", selector='tr.contact[data-contact="0"] td.type')["text"], "Email")
        reply = self.call("doReadContact", "read", {"profile_id": carl, "contact_id": 0})
        self.assertEqual(reply["Data"]["destination"]["value"], "carl@example.com")
        self.assertEqual(reply["Data"]["comm_type"]["value"], 1)
        self.browser("click", selector='tr.contact[data-contact="0"] button.edit')
        self.browser("type", selector="#cf-name", text="Mobile")
        self.browser("click", selector="#cf-save")
        self.browser("wait", selector="tr.contact td.name", text="Mobile")
        self.browser("click", selector='tr.contact[data-contact="0"] button.delete')
        self.browser("wait", selector="#no-contacts")

        # Delete the profile.
        self.browser("click", selector='tr.profile[data-profile="%d"] button.delete' % carl)
        self.browser("wait", selector='tr.profile[data-profile="%d"]' % carl, hidden=True)
        wait_for(lambda: self.image_u8(PROFILES, "in_use", carl) == 0, 15, what="the profile to be deleted")

    def test_event_log_time_window(self):
        now = int(time.time())
        with open(self.app.path("/datalog/al_dat_event_A.dat"), "wb") as f:
            f.write(event_record(now - 3 * DAY, 1, unit=2) + event_record(now - 600, 1, unit=1))
        with open(self.app.path("/datalog/al_event_info.dat"), "wb") as f:
            f.write(info_record("A"))
        self.login_admin()
        self.browser("click", selector='nav button[data-page="events"]')
        self.browser("wait", selector="#event-form")
        expected = self.call("doReadEventLog", "read", {"is_input": False, "is_ip_alarm": False,
                                                       "time_range_end": now + 60, "duration": 7 * DAY})
        descriptions = [e["description"] for e in expected["Data"]["events"]]
        self.assertEqual(len(descriptions), 2, expected)

        self.browser("select", selector="#event-window", value=str(DAY))
        self.browser("click", selector="#event-form button[type=submit]")
        self.browser("wait", selector="tr.event")
        self.assertEqual(self.browser("texts", selector="tr.event td.description")["texts"], descriptions[:1])

        self.browser("select", selector="#event-window", value=str(7 * DAY))
        self.browser("click", selector="#event-form button[type=submit]")
        wait_for(lambda: len(self.browser("texts", selector="tr.event")["texts"]) == 2, 15, what="both events")
        self.assertEqual(self.browser("texts", selector="tr.event td.description")["texts"], descriptions)

        # A window that ends two days ago holds the older event only.
        end = time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(now - 2 * DAY))
        self.browser("set", selector="#event-end", value=end)
        self.browser("click", selector="#event-form button[type=submit]")
        wait_for(lambda: len(self.browser("texts", selector="tr.event")["texts"]) == 1, 15, what="the older event")
        self.assertEqual(self.browser("texts", selector="tr.event td.description")["texts"], descriptions[1:])


if __name__ == "__main__":
    unittest.main()
