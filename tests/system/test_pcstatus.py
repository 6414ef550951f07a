"""The status server over real sockets: the real pcstatus against the
controller simulator in a sandbox root, with short idle ticks.

Clients from 127.0.0.1 skip the login; clients bound to 127.0.0.2 log in.
"""

import os
import re
import struct
import time
import unittest

from pclink_client import PcLinkClient
from harness import Appliance, wait_for
from records import data_log, data_log_update, event_record, input_info

PORT = 9001

# Short waits: idle ticks of 100 ms, log updates every 3 ticks.
TIMING = {
    "PCSTATUS_TICK_MS": "100",
    "PCSTATUS_IDLE_WAIT_MS": "300",
    "PCSTATUS_LOG_TICKS": "3",
    "PIPE_SERVE_WAIT_MS": "100",
    "PCLINK_LOGIN_WAIT_MS": "2000",
    "PCLINK_PASSWORD_WAIT_MS": "2000",
}

# Image offsets of the datalog record (section 1).
SECTION_DATALOG = 1


def connect(source="127.0.0.1", user=None, password=None):
    """A status client, logged in when `user` is given."""
    c = PcLinkClient(PORT, source)
    if user is not None and c.login(user, password, user_end=b"\n") is None:
        c.close()
        raise ConnectionError("closed during login")
    return c


class StatusServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Appliance()
        try:
            cls.app.start_simulator(poll_all=True)
            shmid = "%x" % cls.app.shm_id
            cls.proc = cls.app.start_program("pcstatus", args=[shmid, "-d", "7", "-s"], env=TIMING, wait_port=PORT)
        except Exception:
            cls.app.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def setUp(self):
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()

    def client(self, **kw):
        c = connect(**kw)
        self.clients.append(c)
        return c

    def debug_log(self):
        return self.app.log("pcstatus")

    def wait_log(self, pattern, timeout=15):
        """Waits for a debug-log line matching `pattern`: the server logs what it sent
        after the write, so a client may hold the packet before the line is there."""
        return wait_for(lambda: re.search(pattern, self.debug_log()), timeout, what=pattern)

    # -- requests and their refusals ------------------------------------------

    def test_replies_and_refusals(self):
        c = self.client()
        cases = [
            ("version", "version 9\nslaves 32\nchannels 11\n"),
            ("groups", "groups 16\nsystem 0\ndatalog 1\nchannels 2\n"),
            ("list 2", "list 2\ntype "),
            ("list 20", "list 20\nError: Unknown Section\n"),
            ("LIST -1", "list -1\nError: Unknown Section\n"),
            ("get 2 0 1 no_such_field", "ERROR Unknown Request (2 0 1 no_such_field)\n"),
            ("get 2 32 1 real_value", "ERROR Unknown Request (2 32 1 real_value)\n"),
            ("get 2 0 11 real_value", "ERROR Unknown Request (2 0 11 real_value)\n"),
            ("get 2 -1 1 real_value", "ERROR Unknown Request (2 -1 1 real_value)\n"),
            ("get -2 0 0 time", "ERROR Unknown Request (-2 0 0 time)\n"),
            ("get 4 0 0 data_password", "ERROR Unknown Request (4 0 0 data_password)\n"),
            ("poll 2 32 1 real_value 1", "ERROR\n"),
            ("poll 2 0 -1 real_value 1", "ERROR\n"),
            ("poll 4 0 0 data_password 1", "ERROR\n"),
            ("poll 2 0 1 nothing 1", "ERROR\n"),
            ("unpoll 2 0 1 real_value", "ERROR\n"),
            ("frobnicate 1 2 3 x", "Unknown command: 'frobnicate'  group: 1  slave: 2  channel: 3  var:'x'\n"),
            ("diag 0 0 0 bogus", "Unknown Diagnostic command: 'bogus'\n"),
            ("diag uptime", "Unknown Diagnostic command: ''\n"),
        ]
        for request, want in cases:
            with self.subTest(request=request):
                c.send(request)
                got = c.wait(lambda p: True, what="reply to %r" % request)
                if want.endswith("\n") and not want.startswith(("version", "groups", "list 2")):
                    self.assertEqual(got, want)
                else:
                    self.assertTrue(got.startswith(want), got[:200])
        got = c.ask_for("GET 2 0 1 Real_Value", "2 0 1 ")
        self.assertRegex(got, r"^2 0 1 Real_Value -?\d+\.\d\n$")

    # -- polls ------------------------------------------------------------------

    def plist(self, c):
        text = c.ask_for("diag 0 0 0 plist", "diag plist\n")
        return [l.split() for l in text.splitlines()[1:]]

    def test_poll_merging_unpoll_and_delivery_per_socket(self):
        a = self.client()
        b = self.client()
        self.assertEqual(a.ask_for("poll 2 0 1 real_value 1", "OK"), "OK\n")
        self.assertEqual(a.ask_for("poll 2 0 1 REAL_VALUE 5", "OK"), "OK\n")
        self.assertEqual(b.ask_for("poll 2 0 1 real_value 2", "OK"), "OK\n")
        rows = [r for r in self.plist(a) if r[-1] == "real_value"]
        # socket peer profile count frequency group slave channel name
        self.assertEqual(sorted((r[3], r[4]) for r in rows), [("1", "2"), ("2", "1")])
        self.assertEqual(rows[0][1:3], ["127.0.0.1", "-1"])

        # Each socket receives its own poll replies, named as registered.
        value = re.compile(r"^2 0 1 real_value -?\d+\.\d\n$")
        a.wait(value.match, 15, "poll reply on a")
        b.wait(value.match, 15, "poll reply on b")
        # Frequency 1: one per idle tick (100 ms); frequency 2: every other
        # one. They keep coming (each wait ends as soon as they are in).
        for c, count in ((a, 4), (b, 2)):
            for k in range(count):
                c.wait(value.match, 15, "poll reply %d of %d" % (k + 1, count))

        self.assertEqual(a.ask_for("unpoll 2 0 1 real_value", "OK"), "OK\n")
        rows = [r for r in self.plist(a) if r[-1] == "real_value" and r[3] == "1" and r[4] == "1"]
        self.assertEqual(len(rows), 1)
        self.assertEqual(a.ask_for("unpoll 2 0 1 real_value", "OK"), "OK\n")
        self.assertEqual(a.ask_for("unpoll 2 0 1 real_value", "ERROR"), "ERROR\n")
        a.collect(0.3)
        self.assertEqual([p for p in a.collect(0.5) if value.match(p)], [])
        self.assertEqual(len([r for r in self.plist(b) if r[-1] == "real_value"]), 1)

    def test_disconnect_removes_the_clients_polls(self):
        a = self.client()
        a.ask_for("poll 3 1 4 name 3", "OK")
        a.ask_for("poll 2 1 2 status 3", "OK")
        fd = self.plist(a)[-1][0]
        a.close()
        self.clients.remove(a)
        b = self.client()
        wait_for(lambda: all(r[0] != fd or r[-1] not in ("name", "status") for r in self.plist(b)), 15,
                 what="polls of the closed socket to go")
        self.wait_log(re.escape("Removing all polls on socket %s" % fd))
        # The status server reports a peer that closed as a read problem.
        self.wait_log(re.escape("socket read problem: nread=0"))

    # -- diagnostics --------------------------------------------------------------

    def test_diagnostics(self):
        with open(self.app.path("/part2/etc2/IPADDRESS"), "w") as f:
            f.write("10.0.0.2\n")
        user = self.client(source="127.0.0.2", user=self.app.admin_user, password=self.app.admin_password)
        local = self.client()
        self.assertRegex(local.ask_for("diag 0 0 0 uptime", "diag"), r"^diag uptime \d+\n$")
        self.assertRegex(local.ask_for("diag 0 0 0 UPT", "diag"), r"^diag uptime \d+\n$")
        self.assertRegex(local.ask_for("diag 0 0 0 dfree", "diag"), r"^diag dfree \d+ \d+\n$")
        self.assertRegex(local.ask_for("diag 0 0 0 rfree", "diag"), r"^diag rfree \d+\n$")
        user.ask_for("poll 0 0 0 time 50", "OK")
        lines = local.ask_for("diag 0 0 0 ulist", "diag ulist\n").splitlines()[1:]
        rows = {l.split()[1]: l.split() for l in lines}
        self.assertIn("127.0.0.2", rows)
        remote = rows["127.0.0.2"]
        # socket peer profile username level connected last-access
        self.assertEqual(remote[3], self.app.admin_user)
        self.assertEqual(remote[4], "3")
        self.assertGreaterEqual(int(remote[6]), int(remote[5]))
        self.assertEqual(rows["127.0.0.1"][2:4], ["-1", "localhost"])
        self.wait_log(re.escape("New client attempting logon from 127.0.0.2 on fd "))
        plist = [l.split() for l in local.ask_for("diag 0 0 0 plist", "diag plist\n").splitlines()[1:]]
        mine = [r for r in plist if r[-1] == "time"]
        self.assertEqual(mine[0][1:3], ["127.0.0.2", remote[2]])

    # -- log updates ---------------------------------------------------------------

    def event_bytes(self, ts, code):
        return event_record(ts, code, unit=0, sub_id=3, input_type=0, limit=1.5, reading=2.5, address=0x0A000001,
                            status=1)

    def datalog_byte(self, name):
        off, _, _ = self.app.field(SECTION_DATALOG, name)
        return off

    def test_event_record_arrives_as_elu(self):
        c = self.client()
        ts = int(time.time()) + 2
        rec = self.event_bytes(ts, 41)
        with open(self.app.path("/datalog/al_dat_event_C.dat"), "ab") as f:
            f.write(rec)
        want = "ELU " + rec.hex().upper() + "\n"
        self.assertEqual(c.wait(lambda p: p == want, 15, "ELU packet"), want)
        self.wait_log(r"EVENTLOG: Wrote %d chars to fd \d+" % (len(want) + 2))
        # Sent once only.
        self.assertNotIn(want, c.collect(1.0))

    def test_data_moment_arrives_as_dlu(self):
        c = self.client()
        ts = int(time.time()) + 2
        header, data = data_log([(ts, [(input_info(13, 4, 7), 21.5)])])  # type 13, unit 4, channel 7
        with open(self.app.path("/datalog/tm_dat_log_D.dat"), "wb") as f:
            f.write(data)
        with open(self.app.path("/datalog/tm_hder_log_D.dat"), "wb") as f:
            f.write(header)
        block = data_log_update(ts, [(4, 7, 13, 21.5)])
        want = "DLU " + block.hex().upper() + "\n"
        self.assertEqual(c.wait(lambda p: p == want, 15, "DLU packet"), want)
        self.wait_log(r"DATALOG: Wrote %d chars to fd \d+" % (len(want) + 2))

    def test_nobody_connected_skips_the_update_pass(self):
        start = len(self.debug_log())
        wait_for(lambda: "No one logged in, skipping updates." in self.debug_log()[start:], 15,
                 what="a skipped update pass")
        self.assertNotIn("Sending EVENTLOG update...", self.debug_log()[start:].split("No one logged in")[0])

    def test_held_lock_is_skipped_not_waited_on_nor_cleared(self):
        c = self.client()
        reading = self.datalog_byte("event_reading")
        self.app.write_image(reading, b"\x03")  # another reader holds the event log
        try:
            ts = int(time.time()) + 2
            rec = self.event_bytes(ts, 42)
            with open(self.app.path("/datalog/al_dat_event_B.dat"), "ab") as f:
                f.write(rec)
            want = "ELU " + rec.hex().upper() + "\n"
            # Several update passes: nothing sent, the byte is untouched and
            # requests are answered at once meanwhile.
            deadline = time.monotonic() + 1.5
            while time.monotonic() < deadline:
                t0 = time.monotonic()
                c.ask_for("diag 0 0 0 uptime", "diag uptime")
                # Well under the 5 s a reader would wait for the lock.
                self.assertLess(time.monotonic() - t0, 2.5)
                time.sleep(0.1)
            self.assertNotIn(want, c.collect(0.2))
            self.assertEqual(self.app.read_u8(reading), 3)
        finally:
            self.app.write_image(reading, b"\x00")
        self.assertEqual(c.wait(lambda p: p == want, 15, "ELU after release"), want)
        # Taken only while a file is read (a later pass may be reading now).
        wait_for(lambda: self.app.read_u8(reading) == 0, 15, what="the reading byte to be given back")

    # -- image clock and watchdog -------------------------------------------------

    def test_time_and_dst_are_kept_current(self):
        off, _, _ = self.app.field(0, "time")
        self.app.write_image(off, struct.pack("<I", 12345))
        wait_for(lambda: abs(self.app.read_u32(off) - time.time()) < 3, 15, what="image time")
        dst_off, _, _ = self.app.field(0, "in_dst")
        self.assertEqual(self.app.read_u8(dst_off), 1 if time.localtime().tm_isdst > 0 else 0)

    def test_watchdog_is_answered(self):
        wait_for(lambda: any("answer pipe=pcstatussocket" in l for l in self.app.supervisor_lines()), 15,
                 what="watchdog answer")


class SupervisedTest(unittest.TestCase):
    def test_simulator_starts_pcstatus_and_it_serves(self):
        app = Appliance()
        try:
            app.start_simulator(children={"pcstatus": app.program_path("pcstatus")})
            wait_for(lambda: os.path.exists(app.path("/var/log/supervisor.log")) and
                     any("start program=pcstatus" in l for l in app.supervisor_lines()), 15, what="start")
            c = None
            deadline = time.monotonic() + 20
            while c is None:
                try:
                    c = connect()
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)
            self.assertTrue(c.ask_for("version", "version").startswith("version 9\n"))
            c.close()
        finally:
            app.stop()


if __name__ == "__main__":
    unittest.main()
