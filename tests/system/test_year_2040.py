"""The appliance living in 2040: the simulator, the API server, the status
server and the node link run in a sandbox root whose clock offset
(APPLIANCE_CLOCK_OFFSET) puts every program's wall clock in June 2040, past
the signed 32-bit limit of 2038-01-19. The host clock is never touched.

Covered: the image's time, logins and token expiry, event and data log
windows through the API, the status server's log updates and client list,
the node clock (sign-on reply, clock synchronisation), node alarms and
events to the dispatcher, and the host clock commands.
"""

import calendar
import os
import struct
import sys
import time
import unittest

from harness import ApiTestCase, SOURCE_DIR, find_program, port_open, wait_for
from pclink_client import PcLinkClient
from records import data_log, data_log_update, event_record, info_record, input_info

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "nodesim"))
import nodesim  # noqa: E402

START = calendar.timegm((2040, 6, 15, 12, 0, 0))
SIGNED_LIMIT = 2 ** 31 - 1      # 2038-01-19 03:14:07
UNSIGNED_LIMIT = 2 ** 32 - 1    # 2106-02-07 06:28:15
SESSION_SECONDS = 6
STATUS_PORT = 9001
SYSTEM, CHANNELS = 0, 2
# Interlock bytes at the end of the datalog record.
LOCK_BYTES = (1420, 1421, 1422, 1423)

ENV = {
    "APICORE_SESSION_LIFETIME_S": str(SESSION_SECONDS),
    "PCSTATUS_TICK_MS": "100",
    "PCSTATUS_IDLE_WAIT_MS": "300",
    "PCSTATUS_LOG_TICKS": "3",
    "PIPE_SERVE_WAIT_MS": "100",
    "NODELINK_START_SLEEP_MS": "100",
    "NODELINK_SYNC_INTERVAL_MS": "500",
    "NODELINK_RETX_MS": "5000",
}


class Year2040Test(ApiTestCase):
    client_ip = None

    @classmethod
    def setUpClass(cls):
        cls.offset = START - int(time.time())
        env = dict(ENV, APPLIANCE_CLOCK_OFFSET=str(cls.offset))
        cls.saved_env = {k: os.environ.get(k) for k in env}
        os.environ.update(env)  # the simulator, its children and the API server
        children = {name: find_program(name) for name in ("nodelink", "pcstatus")}
        missing = [name for name, path in children.items() if path is None]
        if missing:
            cls.restore_env()
            raise unittest.SkipTest("not built: " + ", ".join(missing))
        cls.simulator_options = {"children": children, "nodes_via_link": True}
        try:
            super().setUpClass()
        except BaseException:
            cls.restore_env()
            raise

    @classmethod
    def before_apiserver(cls):
        # The hardware clock's stand-in: the host time commands run it.
        path = cls.app.path("/sbin/hwclock")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(path, 0o755)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.restore_env()

    @classmethod
    def restore_env(cls):
        for k, v in cls.saved_env.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v

    @classmethod
    def now(cls):
        """The programs' time: the host's plus the sandbox's offset."""
        return int(time.time()) + cls.offset

    def assertNow(self, value, slack=30):
        self.assertGreater(value, SIGNED_LIMIT)
        self.assertLessEqual(abs(value - self.now()), slack, "%d is not the sandbox's now" % value)

    def setUp(self):
        self.ws = self.connect()
        self.addCleanup(self.ws.close)

    def ask(self, command, mode, data=None, token=None):
        """One request with a fresh session (sessions last SESSION_SECONDS)."""
        token = token or self.log_in(self.app.admin_user, self.app.admin_password)
        data = None if data is None else {k: {"value": v} for k, v in data.items()}
        return self.call(command, mode, data, auth={"auth": token}, ws=self.ws)

    def write(self, absolute, data):
        with open(self.app.path(absolute), "wb") as f:
            f.write(data)

    # -- clock of the programs and the host clock commands ---------------------

    def test_image_time_and_host_clock_commands(self):
        off, _, _ = self.app.field(SYSTEM, "time")
        # Written by the simulator and by every pass of the status server.
        wait_for(lambda: abs(self.app.read_u32(off) - self.now()) <= 3, 15, what="the image's time in 2040")
        reply = self.ask("doReadHostClock", "read", {})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        self.assertNow(reply["Data"]["time"]["value"])

        for t in (START + 86400, UNSIGNED_LIMIT):
            reply = self.ask("doUpdateHostTime", "write", {"time": t})
            self.assertEqual(reply["Result"]["error_code"], 0, reply)
            with open(self.app.path("/var/log/host-clock.log")) as f:
                self.assertIn("set host clock %d\n" % t, f.read())
        # Past what the appliance's 32-bit stored times hold: refused.
        reply = self.ask("doUpdateHostTime", "write", {"time": UNSIGNED_LIMIT + 1})
        self.assertNotEqual(reply["Result"]["error_code"], 0, reply)
        with open(self.app.path("/var/log/host-clock.log")) as f:
            self.assertNotIn("set host clock %d\n" % (UNSIGNED_LIMIT + 1), f.read())

    # -- logins and sessions ------------------------------------------------------

    def test_login_event_and_token_expiry(self):
        reply = self.call("doAuth", "read", auth={"username": self.app.admin_user,
                                                   "password": self.app.admin_password}, ws=self.ws)
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        self.assertEqual(reply["Auth"]["session_expiration"], SESSION_SECONDS)
        token = reply["Auth"]["auth"]

        # Valid before its expiry, with the time left counted in 2040 ...
        reply = self.call("doAuth", "read", auth={"auth": token}, ws=self.ws)
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        self.assertIn(reply["Auth"]["session_expiration"], range(0, SESSION_SECONDS + 1))
        # ... refused after it.
        expired = "Access Denied: Session has expired. Please log back in."

        def refused():
            r = self.call("doAuth", "read", auth={"auth": token}, ws=self.ws)
            return r["Result"]["error_code"] == 4 and r["Result"]["detail"] == expired
        wait_for(refused, 30, interval=0.5, what="the token to expire")

        # The login event reached the dispatcher with its 2040 time.
        logins = wait_for(lambda: [e for e in self.app.events() if e["kind"] == "2"], 15, what="login events")
        self.assertNow(int(logins[-1]["time"]))

    # -- log readers through the API ----------------------------------------------

    def test_event_and_data_log_windows(self):
        for offset in LOCK_BYTES:
            self.app.write_image(offset, b"\0")
        t0 = START - 7200
        self.write("/datalog/al_dat_event_A.dat",
                   event_record(SIGNED_LIMIT, 1) + event_record(SIGNED_LIMIT + 1, 1) +
                   event_record(t0, 1) + event_record(t0 + 60, 7, unit=1, type_=2) + event_record(t0 + 120, 1))
        self.write("/datalog/al_event_info.dat", info_record("A"))

        def events(data):
            reply = self.ask("doReadEventLog", "read", dict(data, is_input=False, is_ip_alarm=False))
            self.assertEqual(reply["Result"]["error_code"], 0, reply)
            return [e["time_stamp"] for e in reply["Data"]["events"]]
        self.assertEqual(events({}), [t0 + 120, t0 + 60, t0, SIGNED_LIMIT + 1, SIGNED_LIMIT])
        self.assertEqual(events({"time_range_end": t0 + 60, "duration": 60}), [t0 + 60])
        self.assertEqual(events({"time_range_end": SIGNED_LIMIT + 1, "duration": 1}), [SIGNED_LIMIT + 1])

        info = input_info(0, 0, 0)
        moments = [(t0, 70.5), (t0 + 60, 71.0), (t0 + 120, 71.5), (t0 + 180, 72.0)]
        header, data = data_log([(ts, [(info, value)]) for ts, value in moments])
        self.write("/datalog/tm_hder_log_A.dat", header)
        self.write("/datalog/tm_dat_log_A.dat", data)
        self.write("/datalog/tm_logger_info.dat", info_record("A"))

        def samples(data):
            reply = self.ask("doReadDataLog", "read", dict(data, unit_id=0, input_id=0, is_ip_alarm=False))
            self.assertEqual(reply["Result"]["error_code"], 0, reply)
            return [(d["time_stamp"], d["value"]) for d in reply["Data"]["data"]]
        # Without an end: up to the second-to-last moment.
        self.assertEqual(samples({}), [(t0, "   70.5"), (t0 + 60, "   71.0")])
        self.assertEqual(samples({"time_range_end": t0 + 180, "duration": 120}),
                         [(t0 + 60, "   71.0"), (t0 + 120, "   71.5")])
        self.assertEqual(samples({"time_range_end": UNSIGNED_LIMIT, "duration": 60}), [])
        self.assertEqual(samples({"time_range_end": t0 + 181, "duration": 1}), [(t0 + 180, "   72.0")])

    # -- status server ---------------------------------------------------------------

    def test_status_server_log_updates_and_client_list(self):
        c = PcLinkClient(STATUS_PORT, "127.0.0.1")
        self.addCleanup(c.close)
        rows = c.ask_for("diag 0 0 0 ulist", "diag ulist").splitlines()[1:]
        self.assertTrue(rows)
        for row in rows:
            connected_at, last_access = (int(x) for x in row.split()[-2:])
            self.assertNow(connected_at)
            self.assertNow(last_access)

        # The files' times (the host's) are seen on the programs' clock, in 2040.
        ts = self.now() + 2
        rec = event_record(ts, 41, unit=0, sub_id=3)
        self.write("/datalog/al_dat_event_C.dat", rec)
        want = "ELU " + rec.hex().upper() + "\n"
        self.assertEqual(c.wait(lambda p: p == want, 15, "ELU packet"), want)

        header, data = data_log([(ts, [(input_info(13, 4, 7), 21.5)])])  # type 13, unit 4, channel 7
        self.write("/datalog/tm_dat_log_D.dat", data)
        self.write("/datalog/tm_hder_log_D.dat", header)
        block = data_log_update(ts, [(4, 7, 13, 21.5)])
        want = "DLU " + block.hex().upper() + "\n"
        self.assertEqual(c.wait(lambda p: p == want, 15, "DLU packet"), want)

    # -- node link ----------------------------------------------------------------------

    def test_node_clock_alarm_and_events(self):
        wait_for(lambda: port_open(9002), 15, what="nodelink on 9002")
        n = nodesim.Node("127.0.1.9", "Far node", 2, channels=[nodesim.Channel(1, 20.0, 0.0)])
        n.connect()
        self.addCleanup(n.close)
        n.sign_on()
        reply = n.wait_for(0x33, 15)[3]
        self.assertNow(struct.unpack(">I", reply[:4])[0])
        unit = reply[4]

        # Clock synchronisation: 0x0A carries the 2040 time; the node answers.
        sync = n.wait_for(0x0A, 30)[3]
        self.assertNow(struct.unpack(">I", sync[:4])[0])

        # The connection event and a node alarm reach the dispatcher with
        # their 2040 times (the alarm's as the node sent it).
        # The node answers the host's commands while the test waits.
        def answering(found):
            return lambda: (n.poll(), found())[1]
        state = wait_for(answering(lambda: [e for e in self.app.events()
                                            if e["kind"] == "7" and e["unit"] == str(unit)]),
                         15, what="node state event")
        self.assertNow(int(state[-1]["time"]))
        when = self.now() - 10
        n.send_alarm(0, 2, 0.0, 1.0, when=when)
        alarm = wait_for(answering(lambda: [a for a in self.app.alarms() if a["unit"] == str(unit)]), 15,
                         what="node alarm")
        self.assertEqual(int(alarm[-1]["time"]), when)


if __name__ == "__main__":
    unittest.main()
