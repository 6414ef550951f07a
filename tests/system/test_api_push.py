"""Pushed hints over the running apiserver.

The controller simulator keeps its live values still (so that only the
changes a test makes are found) and stands in for the programming server's
change echo on 127.0.0.1:9000 (tools/molvosim/pcprog_echo.h), driven
through its control FIFO. The apiserver runs with short wait times
(APISERVER_SCAN_INTERVAL_MS and friends, apiserver/push_sources.h); three
WebSocket clients watch what is pushed to them.
"""

import json
import os
import time
import unittest

from harness import ApiTestCase, wait_for

try:
    import websocket  # python3-websocket
except ImportError:  # pragma: no cover
    websocket = None

SCAN_MS = 300
QUIET_MS = 300
TIMINGS = {
    "APISERVER_SCAN_INTERVAL_MS": str(SCAN_MS),
    "APISERVER_PUSH_START_DELAY_MS": "100",
    "APISERVER_PUSH_QUIET_MS": str(QUIET_MS),
    "APISERVER_PUSH_RETRY_MS": "200",
}
CHANNEL, IP_ALARM, UNIT = 2, 3, 6
# How long a test waits for a notice it expects: a loaded machine (or a
# sanitizer build) may take several scans; waiting ends when it arrives.
WAIT = 15.0
# A unit no test watches: changes of its status mark the value monitor's scans.
MARKER_UNIT = 31


def hint(command, **keys):
    """The text of a read-request hint (members in name order, compact)."""
    text = {"Request": {"command": command}}
    if keys:
        text["Data"] = {name: {"value": value} for name, value in keys.items()}
    return json.dumps(text, sort_keys=True, separators=(",", ":"))


class ApiPushTest(ApiTestCase):
    # Three connections of each test log in on their own.
    simulator_options = {"live_interval_ms": 0, "pcprog_echo": True}
    apiserver_env = TIMINGS
    client_ip = "10.0.0.1"
    admin_session = False

    @classmethod
    def after_apiserver(cls):
        wait_for(lambda: "connect clients=1" in cls.echo_log(), 15, what="the local push handler to connect")
        # One session that every watching connection presents (notices go
        # only to connections on which a request has authenticated).
        cls.watch_token = cls.log_in(cls.app.admin_user, cls.app.admin_password)

    @classmethod
    def echo_log(cls):
        try:
            with open(cls.app.path("/var/log/pcprog-echo.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def echo(self, command):
        """One command to the programming server stand-in."""
        with open(self.app.path("/var/tmp/molvosim/pcprog-echo.ctl"), "w") as f:
            f.write(command + "\n")

    def setUp(self):
        self.clients = []
        for _ in range(3):
            ws = self.connect()
            ws.settimeout(10)
            self.addCleanup(ws.close)
            self.clients.append(ws)
            self.authenticate(ws)
        # Whatever an earlier test left in flight is not this test's.
        time.sleep(QUIET_MS / 1000.0)
        self.settle()

    # -- helpers ---------------------------------------------------------------

    @staticmethod
    def drain(ws, wait):
        """Every frame that arrives on ws within `wait` seconds of quiet."""
        frames = []
        ws.settimeout(wait)
        try:
            while True:
                frames.append(ws.recv())
        except websocket.WebSocketTimeoutException:
            pass
        finally:
            ws.settimeout(10)
        return frames

    def frames_on_all(self, wait):
        return [self.drain(ws, wait) for ws in self.clients]

    def collect(self, counts, timeout=WAIT, quiet=0.5, clients=None):
        """Frames on each client: waits (up to `timeout`) until client i
        holds counts[i] frames, then adds whatever else arrives within
        `quiet` seconds, so that an extra or repeated notice is seen too."""
        clients = clients or self.clients
        got = [[] for _ in clients]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and any(len(g) < n for g, n in zip(got, counts)):
            for i, ws in enumerate(clients):
                if len(got[i]) < counts[i]:
                    got[i] += self.drain(ws, 0.05)
        return [g + self.drain(ws, quiet) for g, ws in zip(got, clients)]

    def wait_for_frame(self, ws, want, timeout=WAIT):
        """The frames arriving on ws up to and including `want` (the test
        fails if it does not come)."""
        got = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and want not in got:
            got += self.drain(ws, 0.05)
        self.assertIn(want, got)
        return got

    def settle(self, scans=3):
        """Returns once every change made to the image before the call has
        been pushed (and drained): the marker unit's status is changed and
        its hint awaited `scans` times. The monitor scans the image, pushes
        that scan's changes and sleeps, so a marker seen in scan k means
        scan k+1 starts after every earlier write; two more markers after
        the first cover a change the first scan read just before it was
        written."""
        off, _, _ = self.app.field(UNIT, "status", MARKER_UNIT, 0)
        want = hint("doUpdateNodeSetup", unit_id=MARKER_UNIT)
        for _ in range(scans):
            self.app.write_image(off, bytes([(self.app.read_u8(off) + 1) % 256]))
            for ws in self.clients:
                self.wait_for_frame(ws, want)

    def call_on(self, ws, command, mode, auth, data=None, sequence=7):
        return self.call(command, mode, data, auth=auth, ws=ws, sequence=sequence)

    def login(self, ws):
        reply = self.call_on(ws, "doAuth", "read", {"username": self.app.admin_user,
                                                  "password": self.app.admin_password})
        if reply["Result"]["error_code"] != 0:
            self.skipTest("login is not available: %s" % reply["Result"])
        return reply["Auth"]["auth"], reply["Auth"]["profile_id"]

    def authenticate(self, ws, token=None):
        """A "doAuth" with a session token on ws: from then on ws receives notices."""
        reply = self.call_on(ws, "doAuth", "read", {"auth": token or self.watch_token})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        return reply["Auth"]["profile_id"]

    def poke(self, section, name, id1, id2, value_bytes):
        off, width, _ = self.app.field(section, name, id1, id2)
        self.assertEqual(len(value_bytes), width)
        self.app.write_image(off, value_bytes)

    # -- reply-derived notices --------------------------------------------------

    def test_change_on_one_connection_reaches_the_others_once(self):
        a, b, c = self.clients
        token, profile = self.login(a)
        self.assertEqual(self.drain(b, 0.3) + self.drain(c, 0.3), [], "a login (mode read) is not pushed")

        reply = self.call_on(a, "doLogout", "write", {"auth": token}, data={}, sequence=41)
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        # The notice names the requester's profile.
        expected = json.dumps({"Request": {"command": "doLogout", "mode": "write",
                                           "profile_id": profile,
                                           "type": "reply", "version": 1}},
                              sort_keys=True, separators=(",", ":"))
        got = self.collect([0, 1, 1])
        self.assertEqual(got[0], [], "the requester gets its reply only")
        self.assertEqual(got[1], [expected])
        self.assertEqual(got[2], [expected])
        self.assertNotIn(token, got[1][0])

    def test_input_update_notice_names_the_record_only(self):
        a, b, c = self.clients
        token, profile = self.login(a)
        current = self.call_on(a, "doReadInput", "read", {"auth": token}, data={"unit_id": 0, "channel_id": 1})
        if current["Result"]["error_code"] != 0:
            self.skipTest("doReadInput is not available: %s" % current["Result"])
        self.drain(b, 0.2)
        self.drain(c, 0.2)
        required = ["unit_id", "channel_id", "sub_type", "user_in_use", "alarm_on_clear", "datalog", "io_class",
                    "custom_voice", "response", "schedule", "table_low", "table_high", "calibration", "alarm_low",
                    "alarm_high", "rec_time", "reset_time", "priority", "snmp_level"]
        data = {k: current["Data"][k]["value"] for k in required if k in current["Data"]}
        data["name"] = "Pushed Name"
        reply = self.call_on(a, "doUpdateInput", "write", {"auth": token}, data=data, sequence=9)
        if reply["Result"]["error_code"] != 0:
            self.skipTest("doUpdateInput did not succeed here: %s" % reply["Result"])
        got = self.collect([0, 1, 1])
        self.assertEqual(got[0], [])
        for frames in got[1:]:
            self.assertEqual(len(frames), 1, frames)
            notice = json.loads(frames[0])
            self.assertEqual(notice["Request"]["command"], "doUpdateInput")
            # The requester's profile (the handler's reply carries no "Auth").
            self.assertNotIn("Auth", reply)
            self.assertEqual(notice["Request"]["profile_id"], profile)
            self.assertIsInstance(profile, int)
            self.assertNotIn("sequence", notice["Request"])
            self.assertEqual(set(notice.get("Data", {})), {"unit_id", "channel_id"} & set(reply.get("Data", {})))
            self.assertNotIn("Auth", notice)
            self.assertNotIn("Pushed Name", frames[0])
            self.assertNotIn(token, frames[0])

    def test_failed_or_reading_requests_push_nothing(self):
        a, b, c = self.clients
        token, _ = self.login(a)
        for command, mode, data in (("doUpdateInput", "write", {"unit_id": 0, "channel_id": 1}),  # missing data
                                    ("doLogout", "info", None),
                                    ("doLogout", "auth", None),
                                    ("doReadEventLog", "read", {})):
            reply = self.call_on(a, command, mode, {"auth": token}, data=data)
            self.assertIn("Result", reply)
        self.call_on(a, "doLogout", "write", {"auth": "0" * 64}, data={})  # refused token
        # A change that is pushed, made last on the same connection: the
        # others' first frame must be its notice.
        reply = self.call_on(a, "doLogout", "write", {"auth": token}, data={})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        got = self.collect([0, 1, 1])
        self.assertEqual(got[0], [])
        for frames in got[1:]:
            self.assertEqual([json.loads(f)["Request"]["command"] for f in frames], ["doLogout"], frames)

    def test_notices_reach_only_connections_with_an_open_session(self):
        a, b, c = self.clients
        token, profile = self.login(a)
        quiet = self.connect()  # handshake only, never authenticated
        self.addCleanup(quiet.close)
        refused = self.connect()  # its only request presents a token that is not valid
        self.addCleanup(refused.close)
        self.assertNotEqual(self.call_on(refused, "doAuth", "read", {"auth": "0" * 64})["Result"]["error_code"], 0)
        # b ends the session it authenticated with (its own login); c's goes on.
        b_token, _ = self.login(b)
        self.assertEqual(self.call_on(b, "doLogout", "write", {"auth": b_token}, data={})["Result"]["error_code"], 0)
        self.collect([1, 0, 1], quiet=0.3)  # b's logout, noticed by a and c
        for ws in (quiet, refused):
            self.drain(ws, 0.1)

        # A reply-derived notice.
        reply = self.call_on(a, "doUpdateClass", "write", {"auth": token}, data={"class_id": 3, "name": "Pushed"})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        frames = self.collect([1], clients=[c])[0]
        self.assertEqual(len(frames), 1, frames)
        notice = json.loads(frames[0])
        self.assertEqual(notice["Request"], {"command": "doUpdateClass", "mode": "write", "profile_id": profile,
                                             "type": "reply", "version": 1})
        self.assertEqual(notice.get("Data"), {k: v for k, v in reply.get("Data", {}).items() if k == "class_id"}
                         or None)
        # A value-monitor notice.
        self.poke(6, "status", 4, 0, bytes([9]))
        want = hint("doUpdateNodeSetup", unit_id=4)
        got = self.collect([1], quiet=0.05, clients=[c])[0]
        self.assertEqual(got, [want])
        self.wait_for_frame(a, want)
        for name, ws in (("never authenticated", quiet), ("refused token", refused), ("logged out", b)):
            self.assertEqual(self.drain(ws, 0.3), [], name)

        # Authenticating again (with a token) brings the notices back.
        self.authenticate(b)
        self.poke(6, "status", 4, 0, bytes([10]))
        got = self.collect([1], quiet=0.05, clients=[b])[0]
        self.assertEqual(got, [want])
        self.assertEqual(self.drain(quiet, 0.2), [])

    # -- value monitor ------------------------------------------------------------

    def test_image_changes_reach_every_connection_within_one_scan(self):
        import struct
        self.poke(6, "status", 5, 0, bytes([10]))
        self.poke(CHANNEL, "last_alarm", 3, 7, struct.pack("<I", 1700000123))
        self.poke(IP_ALARM, "status", 2, 63, bytes([1]))
        expected = [hint("doUpdateNodeSetup", unit_id=5),
                    hint("doUpdateInput", unit_id=3, channel_id=7),
                    hint("doUpdateIPAlarm", unit_id=2, alarm_id=63)]
        expected_sorted = sorted(expected)
        got = self.collect([3, 3, 3], quiet=0.05)
        for frames in got:
            # All three arrive, each once (they may come from one scan or
            # two, depending on where the scan was when they were written).
            self.assertEqual(sorted(frames), expected_sorted)
        self.assertEqual(self.frames_on_all(2 * SCAN_MS / 1000.0), [[], [], []], "each change once")

    def test_float_threshold(self):
        import struct
        off, _, _ = self.app.field(CHANNEL, "real_value", 4, 2)
        self.app.write_image(off, struct.pack("<f", 20.0))
        self.settle()  # 20.0 may itself be a change
        self.app.write_image(off, struct.pack("<f", 20.005))
        self.assertEqual(self.frames_on_all(3 * SCAN_MS / 1000.0), [[], [], []])
        self.app.write_image(off, struct.pack("<f", 20.02))
        want = hint("doUpdateInput", unit_id=4, channel_id=2)
        got = self.collect([1, 1, 1], quiet=0.1)
        self.assertEqual(got, [[want]] * 3)

    # -- programming server echo ------------------------------------------------------

    def wait_frames(self, count, timeout):
        got = [[] for _ in self.clients]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and any(len(g) < count for g in got):
            for i, ws in enumerate(self.clients):
                got[i] += self.drain(ws, 0.05)
        return got

    def test_listing_of_one_record_gives_one_hint_after_quiet(self):
        self.echo("frame 2 0 5 name A\\n2 0 5 type 1\\n2 0 5 min 0\\n2 0 5 max 9\\n2 0 5 units C\\n")
        sent = time.monotonic()
        got = self.wait_frames(1, WAIT)
        elapsed = time.monotonic() - sent
        want = hint("doUpdateInput", unit_id=0, channel_id=5)
        self.assertEqual(got, [[want]] * 3)
        self.assertGreaterEqual(elapsed, QUIET_MS / 1000.0 * 0.8, "reported only once the stream was quiet")
        self.assertEqual(self.frames_on_all(3 * QUIET_MS / 1000.0), [[], [], []])

    def test_set_echo_and_line_for_another_record(self):
        # A set: reported at its "OK" line.
        self.echo("set 5 3 2 name Alice")
        self.assertEqual(self.wait_frames(1, WAIT), [[hint("doUpdateContact", profile_id=3, contact_id=2)]] * 3)
        # Two records in one frame without "OK": the second line reports the
        # first at once, the second follows after the quiet period.
        self.echo("frame 4 7 0 name Bob\\n4 8 0 name Carol\\n")
        got = self.wait_frames(2, WAIT)
        self.assertEqual(got, [[hint("doUpdateProfile", profile_id=7), hint("doUpdateProfile", profile_id=8)]] * 3)
        # A group without a command gives a hint with a null command.
        self.echo("set 9 0 0 web_prog 2")
        self.assertEqual(self.wait_frames(1, WAIT), [['{"Request":{"command":null}}']] * 3)

    def test_end_of_stream_is_noticed_and_the_handler_reconnects(self):
        before = self.echo_log().count("connect clients=1")
        self.echo("close")
        wait_for(lambda: self.echo_log().count("connect clients=1") > before, 20,
                 what="the local push handler to reconnect")
        err = [p for p in self.app.processes if p.name == "apiserver"][-1].errors()
        self.assertIn("Local push notification socket closed.", err)
        self.assertIn("local_push_handler.run finished", self.app.log("apiserver"))
        # The new connection carries hints again.
        self.echo("set 2 1 1 name X")
        self.assertEqual(self.wait_frames(1, WAIT), [[hint("doUpdateInput", unit_id=1, channel_id=1)]] * 3)


if __name__ == "__main__":
    unittest.main()
