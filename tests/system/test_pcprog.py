"""The programming server over real sockets, supervised by the controller
simulator in a sandbox root: start-up, echo of changes to every client,
access refusals, the host access list, login events, and the API's push of
a change made through it.

Clients from 127.0.0.1 skip the login (Site Admin); clients bound to
127.0.0.2 log in with a profile of the image.
"""

import fcntl
import json
import os
import shutil
import struct
import time
import unittest

from pclink_client import PcLinkClient
from harness import ApiTestCase, Appliance, find_program, receive_event, wait_for
from records import login_event

PORT = 9000

# Short waits for the tests (the appliance's own are seconds).
FAST = {
    "PCPROG_STARTUP_WAIT_MS": "0",
    "PCLINK_LOGIN_WAIT_MS": "3000",
    "PCLINK_PASSWORD_WAIT_MS": "3000",
    "PCLINK_WRITE_LIMIT_MS": "10000",
}


def read_text(path):
    try:
        with open(path, encoding="latin-1") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def connect(source="127.0.0.1"):
    return PcLinkClient(PORT, source)


def pcprog_path():
    return find_program("pcprog")


class PcprogAppliance:
    """The simulator with the real pcprog as its child; the dispatcher
    stand-in is off so that the tests read the login events."""

    @staticmethod
    def start(app, program=None, **simulator_options):
        os.environ.update(FAST)
        app.start_simulator(children={"pcprog": program or pcprog_path()}, **simulator_options)
        wait_for(lambda: "Startup complete" in PcprogAppliance.syslog(app), 40, what="pcprog to start")

    @staticmethod
    def syslog(app):
        return read_text(app.path("/var/log/syslog"))


def set_immutable(path, on):
    """chattr +i / -i on a directory: nothing is then created in it, renamed
    into it or removed from it, by root neither. False where the file
    system has no such flag."""
    size = struct.calcsize("l")
    get_flags = (2 << 30) | (size << 16) | (ord("f") << 8) | 1
    set_flags = (1 << 30) | (size << 16) | (ord("f") << 8) | 2
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        buf = bytearray(size)
        fcntl.ioctl(fd, get_flags, buf)
        flags = struct.unpack_from("i", buf)[0]
        struct.pack_into("i", buf, 0, flags | 0x10 if on else flags & ~0x10)
        fcntl.ioctl(fd, set_flags, buf)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def put_directory_in_place(path):
    """A directory with a file in it where the server keeps the file
    `path`: its replacement then fails, for root too. The server may write
    the file meanwhile, so this tries again."""
    def put():
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        try:
            os.makedirs(os.path.join(path, "in-the-way"))
            return True
        except (FileExistsError, NotADirectoryError):
            return False
    wait_for(put, 10, what="a directory in place of " + path)


def drain_events():
    while receive_event() is not None:
        pass


class PcprogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if pcprog_path() is None or find_program("molvosim") is None:
            raise unittest.SkipTest("pcprog or molvosim is not built")
        cls.app = Appliance()
        try:
            PcprogAppliance.start(cls.app, dispatcher=False, live_interval_ms=0)
            # Two more profiles through the server itself: a User and a Site Admin.
            admin = cls.admin()
            for idx, user, level in ((10, "viewer", 1), (11, "site", 2)):
                for name, value in (("username", user), ("data_password", user + "-pw"), ("in_use", "1"),
                                    ("valid", "1"), ("access_level", "%02X" % level)):
                    reply = admin.ask("set 4 %d 0 %s %s" % (idx, name, value))
                    assert reply.endswith("OK\n"), reply
            admin.close()
        except Exception:
            cls.app.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    @classmethod
    def admin(cls, source="127.0.0.2"):
        c = connect(source)
        reply = c.login(cls.app.admin_user, cls.app.admin_password)
        assert reply is not None and reply[:3] == b"  3", reply
        return c

    def user(self, name, source="127.0.0.2"):
        c = connect(source)
        self.addCleanup(c.close)
        self.assertIsNotNone(c.login(name, name + "-pw"))
        return c

    def field_bytes(self, section, name, id1=0, id2=0):
        off, width, _ = self.app.field(section, name, id1, id2)
        return self.app.read_image(off, width)

    def test_startup_announced_and_configuration_loaded(self):
        self.assertIn("startup pipe=pcprogsocket", read_text(self.app.path("/var/log/supervisor.log")))
        log = PcprogAppliance.syslog(self.app)
        for line in ("Starting up", "Startup complete, waiting for connections."):
            self.assertIn(line, log)
        # The demo configuration came back from the variable files (the
        # admin logs in at Master Admin in setUpClass); secrets stay out of
        # the log.
        self.assertNotIn(self.app.admin_password, log)
        self.assertNotIn("viewer-pw", log)

    def test_changes_echo_to_all_and_reads_to_the_requester(self):
        a = self.admin()
        self.addCleanup(a.close)
        b = self.user("viewer", "127.0.0.3")
        loop = connect()
        self.addCleanup(loop.close)
        self.assertEqual(a.ask("set 2 1 1 name Echoed"), "2 1 1 name Echoed\nOK\n")
        for c in (b, loop):
            self.assertEqual("".join(c.packets(1)), "2 1 1 name Echoed\nOK\n")
        # Reads and channel deletion go to the requester only.
        self.assertEqual(a.ask("get 2 1 1 name"), "2 1 1 name Echoed\n")
        self.assertEqual(loop.ask("delchan 2 0 5"), "OK\n")
        self.assertEqual(self.field_bytes(2, "needs_update", 0, 5), b"\x02")
        self.assertEqual(b.ask("groups").count("\n"), 17)
        for c in (a, b, loop):
            self.assertTrue(c.quiet(), "nothing else arrives")
        # Invalid requests are answered and the link stays open.
        self.assertEqual(a.ask("get 2 32 0 name"),
                         "Invalid command: 'get'  group: 2  slave: 32  channel: 0  var:'name'  data:''\n")
        self.assertEqual(a.ask("list 20"), "list 20\nError: Unknown Section\n")
        # A secret set is echoed to the others without its value.
        self.assertEqual(a.ask("set 4 11 0 data_password site-pw"), "4 11 0 data_password site-pw\nOK\n")
        for c in (b, loop):
            self.assertEqual("".join(c.packets(1)), "4 11 0 data_password ********\nOK\n")

    def test_refusals_leave_the_image_unchanged(self):
        viewer = self.user("viewer")
        site = self.user("site")
        loop = connect()
        self.addCleanup(loop.close)
        cases = [
            (viewer, "set 2 1 2 name Nope", (2, "name", 1, 2)),
            (viewer, "delchan 2 1 2", (2, "needs_update", 1, 2)),
            (viewer, "get 4 11 0 data_password", None),
            (site, "set 0 0 0 rings 7", (0, "rings", 0, 0)),
            (site, "set 4 10 0 access_level 03", (4, "access_level", 10, 0)),
            (loop, "set 13 0 0 needs_update 1", (13, "needs_update", 0, 0)),
            (loop, "default 5 0 0", (5, "name", 0, 0)),
        ]
        for client, request, watched in cases:
            with self.subTest(request):
                before = self.field_bytes(*watched) if watched else None
                self.assertEqual(client.ask(request), "ERROR access denied\n")
                if watched:
                    self.assertEqual(self.field_bytes(*watched), before)
        # Still connected and served afterwards.
        self.assertEqual(viewer.ask("get 2 1 2 name").split()[:4], ["2", "1", "2", "name"])

    def test_hosts_allow_follows_the_clients(self):
        path = self.app.path("/etc/hosts.allow")
        c = self.user("viewer", "127.0.0.9")
        wait_for(lambda: "ALL: 127.0.0.9\n" in read_text(path), 15, what="the client in hosts.allow")
        text = read_text(path)
        self.assertTrue(text.startswith("ALL: 127.0.0.1\nALL: 10.1.2.0/255.255.255.0\nALL: 10.1.4.0/255.255.255.0\n"
                                        "ALL: 10.10.10.1\nALL: LOCAL\n\n"), text)
        self.assertTrue(text.endswith("\n\n"))
        c.close()
        wait_for(lambda: "127.0.0.9" not in read_text(path), 15, what="the client to leave hosts.allow")

    def reply_packets(self, client, request):
        """The packets of a request's reply (a record's lines come one per
        packet): everything before the answer to a "version" sent after it."""
        client.send(request)
        client.send("version")
        packets = []
        while True:
            got = client.packets(1)
            self.assertEqual(len(got), 1, "reply to %r cut short after %r" % (request, packets))
            if got[0].startswith("version "):
                return packets
            packets.append(got[0])

    def test_changes_that_cannot_be_saved_say_so(self):
        not_saved = "ERROR the change was made but could not be saved\n"
        loop = connect()
        self.addCleanup(loop.close)
        # A directory in place of unit 7's variable file: it cannot be
        # replaced, by root neither.
        blocked = self.app.path("/nolt/conf/slave.7")
        self.addCleanup(shutil.rmtree, blocked, True)
        put_directory_in_place(blocked)
        self.assertEqual(loop.ask("set 2 7 1 name Unsaved"), "2 7 1 name Unsaved\n" + not_saved)
        self.assertEqual(self.reply_packets(loop, "save 2 7 1 name"), ["2 7 1 name Unsaved\n" + not_saved])
        record = self.reply_packets(loop, "save 2 7 1")
        self.assertIn("2 7 1 name Unsaved\n", record)
        self.assertEqual(record[-1], not_saved)
        self.assertEqual(record.count(not_saved), 1)

        # A whole-record default whose lines cannot leave the file: the
        # configuration directory made immutable (for root too).
        self.assertTrue(loop.ask("set 2 8 1 name Stored").endswith("\nOK\n"))
        conf = self.app.path("/nolt/conf")
        if not set_immutable(conf, True):
            self.skipTest("the file system of the sandbox has no immutable flag")
        self.addCleanup(set_immutable, conf, False)
        record = self.reply_packets(loop, "default 2 8 1")
        self.assertEqual(record[-1], not_saved)
        # The image is defaulted all the same.
        self.assertFalse(self.field_bytes(2, "name", 8, 1).startswith(b"Stored"))
        set_immutable(conf, False)
        record = self.reply_packets(loop, "default 2 8 1")
        self.assertNotIn(not_saved, record)
        self.assertNotIn("2 8 1 name=", read_text(self.app.path("/nolt/conf/slave.8")))

    def test_failed_hosts_allow_rewrite_is_logged(self):
        path = self.app.path("/etc/hosts.allow")
        self.addCleanup(shutil.rmtree, path, True)
        put_directory_in_place(path)
        c = self.user("viewer", "127.0.0.10")
        wait_for(lambda: "Could not rewrite " in PcprogAppliance.syslog(self.app), 15,
                 what="the failed rewrite in the log")
        self.assertEqual(c.ask("get 2 1 1 name").split()[:4], ["2", "1", "1", "name"])

    def test_login_events(self):
        drain_events()
        c = self.user("viewer", "127.0.0.4")
        bad = connect("127.0.0.5")
        bad.login("viewer", "wrong")
        bad.close()
        c.close()
        events = []

        # Only this test's peers: a client of an earlier test may still be
        # logging out.
        mine = {(127 << 24) | 4, (127 << 24) | 5}

        def three():
            body = receive_event()
            if body is not None and login_event(body).address in mine:
                events.append(body)
            return len(events) >= 3
        wait_for(three, 15, what="three login events")
        got = sorted((e.event_type, e.profile, e.address) for e in map(login_event, events))
        for e in map(login_event, events):
            self.assertEqual((e.kind, e.kind_again), (2, 2))
        addr = lambda last: (127 << 24) | last
        self.assertEqual(got, [(0, 10, addr(4)), (1, 99, addr(5)), (3, 10, addr(4))])


class ApiPushThroughPcprogTest(ApiTestCase):
    """A change made by a PC client reaches the API's WebSocket clients."""

    simulator_options = {"live_interval_ms": 0}
    apiserver_env = {"APISERVER_SCAN_INTERVAL_MS": "300", "APISERVER_PUSH_START_DELAY_MS": "100",
                     "APISERVER_PUSH_QUIET_MS": "300", "APISERVER_PUSH_RETRY_MS": "200"}
    client_ip = "10.0.0.1"
    admin_session = False

    @classmethod
    def setUpClass(cls):
        if pcprog_path() is None:
            raise unittest.SkipTest("pcprog is not built")
        os.environ.update(FAST)
        cls.simulator_options = dict(cls.simulator_options, children={"pcprog": pcprog_path()})
        super().setUpClass()

    @classmethod
    def before_apiserver(cls):
        wait_for(lambda: "Startup complete" in PcprogAppliance.syslog(cls.app), 40, what="pcprog to start")

    @classmethod
    def after_apiserver(cls):
        # The API's push handler is a loopback client of pcprog.
        wait_for(cls._loopback_seen, 15, what="the push handler to connect")

    @classmethod
    def _loopback_seen(cls):
        parts = read_text(cls.app.path("/etc/hosts.allow")).split("\n\n", 1)
        return len(parts) == 2 and "ALL: 127.0.0.1\n" in parts[1]

    def test_set_through_pcprog_is_pushed(self):
        import websocket
        watchers = []
        for _ in range(2):
            ws = self.connect()
            self.addCleanup(ws.close)
            # Notices go only to connections that have authenticated.
            self.log_in(self.app.admin_user, self.app.admin_password, ws=ws)
            watchers.append(ws)
        time.sleep(0.7)
        pc = connect("127.0.0.2")
        self.addCleanup(pc.close)
        self.assertEqual(pc.login(self.app.admin_user, self.app.admin_password)[:3], b"  3")
        self.assertEqual(pc.ask("set 2 0 5 name From the PC"), "2 0 5 name From the PC\nOK\n")
        want = json.dumps({"Request": {"command": "doUpdateInput"},
                           "Data": {"channel_id": {"value": 5}, "unit_id": {"value": 0}}},
                          sort_keys=True, separators=(",", ":"))
        for ws in watchers:
            frames = []
            deadline = time.monotonic() + 15
            ws.settimeout(0.2)
            while time.monotonic() < deadline and want not in frames:
                try:
                    frames.append(ws.recv())
                except websocket.WebSocketTimeoutException:
                    pass
            self.assertIn(want, frames)


if __name__ == "__main__":
    unittest.main()


class WithoutImageTest(unittest.TestCase):
    """A PC server that cannot attach the device image does not run on a
    private copy: it logs why and exits with status 1."""

    def test_pc_servers_refuse_to_start_without_the_image(self):
        cases = [("pcprog", ["7ffffff0"]), ("pcprog", []), ("pcstatus", ["7ffffff0"]), ("pcstatus", ["zz"])]
        for name, args in cases:
            with self.subTest(program=name, args=args):
                if find_program(name) is None:
                    self.skipTest("%s is not built" % name)
                app = Appliance()
                self.addCleanup(app.stop)
                # No supervisor: non-blocking pipes let the start-up go on.
                os.makedirs(app.path("/var/tmp/molvopipes"))
                with open(app.path("/nolt/nolt.conf"), "w") as f:
                    f.write("pipesnonblock=1\n")
                proc = app.start_program(name, args=args + ["-d", "3"] if args else [], env=FAST)
                wait_for(lambda: not proc.alive(), 30, what="%s to exit" % name)
                self.assertEqual(proc.popen.returncode, 1)
                log = read_text(app.path("/var/log/syslog"))
                self.assertIn("%s: Could not attach shared memory id %s, shutting down"
                              % (name, args[0] if args else "(none)"), log)
                self.assertNotIn("Startup complete", log)


class SecretsInTheDebugLogTest(unittest.TestCase):
    """The real pcprog at debug level 9 with its log file: no secret value
    reaches the file or the system log, whatever the case of the field
    name, the command or the way the request arrives."""

    @classmethod
    def setUpClass(cls):
        if pcprog_path() is None or find_program("molvosim") is None:
            raise unittest.SkipTest("pcprog or molvosim is not built")
        cls.app = Appliance()
        try:
            cls.debug_file = cls.app.path("/var/log/pcprog-debug.log")
            # The simulator starts its child with the segment id only.
            wrapper = cls.app.path("/bin/pcprog-debug")
            with open(wrapper, "w") as f:
                f.write('#!/bin/sh\nexec "%s" "$@" -d 9 -l "%s"\n' % (pcprog_path(), cls.debug_file))
            os.chmod(wrapper, 0o755)
            PcprogAppliance.start(cls.app, wrapper, dispatcher=False, live_interval_ms=0)
        except Exception:
            cls.app.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_no_secret_value_in_any_log(self):
        admin = PcprogTest.admin.__func__(self)
        self.addCleanup(admin.close)
        loop = connect()
        self.addCleanup(loop.close)
        secrets = []

        def secret(tag):
            secrets.append("Zq%sSecret" % tag)
            return secrets[-1]

        requests = [
            (admin, "set 4 12 0 DATA_PASSWORD %s" % secret("A")),
            (admin, "SETUP 4 12 0 Data_Password %s" % secret("B")),
            (admin, "set 0 0 0 SMTP_PASSWORD %s" % secret("C")),
            (admin, "set 0 0 0 snmp_rocommunity %s" % secret("D")),
            (loop, "set 12 3 0 PassWord %s" % secret("E")),
            (admin, "set 9 0 0 super_pass %s with blanks" % secret("F")),
            # Refused (out of bounds, or not Master Admin) and answered with
            # the invalid or refusal text.
            (admin, "set 4 99 0 data_password %s" % secret("G")),
            (loop, "set 4 12 0 DATA_PASSWORD %s" % secret("H")),
            # Reads and record replies that carry the values.
            (admin, "get 4 12 0 data_password"),
            (admin, "GET 0 0 0 Smtp_Password"),
            (admin, "save 4 12 0"),
            (admin, "init 0 0 0"),
        ]
        for client, request in requests:
            with self.subTest(request):
                self.assertNotEqual(client.ask_for(request, ""), "")
        # A request split over two reads, in the middle of the field name.
        admin.sendall(b"\x02set 4 12 0 data_pass")
        wait_for(lambda: "set 4 12 0 data_pass'" in read_text(self.debug_file), 15,
                 what="the first part in the buffer")
        admin.sendall(("word %s\x07" % secret("I")).encode())
        self.assertTrue(admin.wait(lambda p: secrets[-1] in p).startswith("4 12 0 data_password"))
        # The admin (Master Admin) reads the last value back: the secrets
        # were taken, only the logs do not show them.
        admin.send("get 4 12 0 data_password")
        expected = "4 12 0 data_password %s\n" % secrets[-1]
        admin.wait(lambda p: p == expected, what=expected)
        wait_for(lambda: "Sending Reply" in read_text(self.debug_file).rsplit("get 4 12 0", 1)[-1], 15,
                 what="the last reply in the debug file")
        logs = {"debug file": read_text(self.debug_file), "syslog": read_text(self.app.path("/var/log/syslog"))}
        self.assertIn("  Command: 'set'", logs["debug file"])
        self.assertIn("Data: '", logs["debug file"])
        for name, text in logs.items():
            for s in secrets + [self.app.admin_password]:
                shown = [line for line in text.splitlines() if s in line]
                self.assertEqual(shown, [], "%s shows %s" % (name, s))


# Timing lower bounds allow for the server's whole milliseconds.
SLACK = 0.05


class LoginLimitsTest(unittest.TestCase):
    """Connections in the login dialogue are bounded, and an address with
    repeated failed logins gets no dialogue for a while (one outcome per
    delay), while other addresses and loopback clients are served as
    before."""

    LIMITS = {
        "PCLINK_MAX_LOGINS": "3",
        "PCLINK_LOGIN_FREE_FAILURES": "2",
        "PCLINK_LOGIN_DELAY_MS": "1500",
        "PCLINK_LOGIN_DELAY_MAX_MS": "3000",
        # Silent dialogues stay open for the whole test.
        "PCLINK_LOGIN_WAIT_MS": "120000",
    }

    @classmethod
    def setUpClass(cls):
        if pcprog_path() is None or find_program("molvosim") is None:
            raise unittest.SkipTest("pcprog or molvosim is not built")
        cls.saved = {k: os.environ.get(k) for k in list(FAST) + list(cls.LIMITS)}
        cls.app = Appliance()
        try:
            os.environ.update(FAST)
            os.environ.update(cls.LIMITS)
            PcprogAppliance.start(cls.app, dispatcher=False, live_interval_ms=0)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        for k, v in cls.saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v

    def client(self, source):
        c = connect(source)
        self.addCleanup(c.close)
        return c

    def test_dialogues_in_progress_are_bounded(self):
        silent = [self.prompted("127.0.1.%d" % i) for i in (1, 2, 3)]
        # A fourth is closed without a prompt; a loopback client is served.
        extra = self.client("127.0.1.4")
        self.assertTrue(extra.closed_by_server())
        self.assertEqual(extra.buf, b"")
        loop = self.client("127.0.0.1")
        self.assertTrue(loop.ask("version").startswith("version 9\n"))
        # Once a dialogue ends, a new one starts and logs in.
        silent[0].close()
        fresh = self.prompted("127.0.1.5")
        fresh.sendall(self.app.admin_user.encode() + b"\n")
        self.assertEqual(fresh.recv_exactly(10), b"password: ")
        fresh.sendall(self.app.admin_password.encode() + b"\n")
        self.assertEqual(fresh.recv_exactly(6)[:3], b"  3")

    def prompted(self, source):
        """A connection that got its login prompt (the dialogues a test
        before left may take a pass to be closed)."""
        got = []

        def prompt():
            c = connect(source)
            if c.recv_exactly(7) == b"login: ":
                got.append(c)
                return True
            c.close()
            return False
        wait_for(prompt, 15, what="a login prompt")
        self.addCleanup(got[0].close)
        return got[0]

    def failed_login(self, source, wrong="wrong"):
        """A failed login: the times of sending the password and of the close."""
        c = self.prompted(source)
        c.sendall(self.app.admin_user.encode() + b"\n")
        self.assertEqual(c.recv_exactly(10), b"password: ")
        sent = time.monotonic()
        c.sendall(wrong.encode() + b"\n")
        self.assertTrue(c.closed_by_server(30))
        return sent, time.monotonic()

    def test_repeated_failures_close_that_address_for_a_while(self):
        drain_events()
        guesser, other = "127.0.2.1", "127.0.2.2"
        # The free failures are answered at once; the second closes the
        # address for the first delay: a connection meanwhile is closed
        # without a prompt, and the next dialogue comes no earlier.
        self.failed_login(guesser)
        _, closed2 = self.failed_login(guesser)
        early = self.client(guesser)
        self.assertTrue(early.closed_by_server(5))
        self.assertEqual(early.buf, b"")
        a = self.prompted(guesser)
        self.assertGreaterEqual(time.monotonic() - closed2, 1.5 - SLACK)
        # Two dialogues of the address at once (the most it may have): the
        # first failure ends the other at once, without its outcome, and
        # closes the address for the doubled delay.
        b = self.prompted(guesser)
        self.assertTrue(self.client(guesser).closed_by_server(5))
        for c in (a, b):
            c.sendall(self.app.admin_user.encode() + b"\n")
            self.assertEqual(c.recv_exactly(10), b"password: ")
        a.sendall(b"wrong\n")
        self.assertTrue(a.closed_by_server(5))
        closed3 = time.monotonic()
        self.assertTrue(b.closed_by_server(5))
        self.assertLess(time.monotonic() - closed3, 1.0)
        # Meanwhile another address logs in and loopback is served.
        self.assertEqual(self.client(other).login(self.app.admin_user, self.app.admin_password)[:3], b"  3")
        self.assertTrue(self.client("127.0.0.1").ask("version").startswith("version 9\n"))
        # The right password works after the delay, and clears the address.
        ok = self.prompted(guesser)
        self.assertGreaterEqual(time.monotonic() - closed3, 3.0 - SLACK)
        ok.sendall(self.app.admin_user.encode() + b"\n")
        self.assertEqual(ok.recv_exactly(10), b"password: ")
        ok.sendall(self.app.admin_password.encode() + b"\n")
        self.assertEqual(ok.recv_exactly(6)[:3], b"  3")
        self.failed_login(guesser)
        # Every failed login was posted as an event, the dialogue ended
        # unanswered too; connections closed without a prompt were none.
        address = (127 << 24) | (2 << 8) | 1
        failed = []

        def collect():
            body = receive_event()
            if body is not None and login_event(body).event_type == 1 and login_event(body).address == address:
                failed.append(body)
            return body
        wait_for(lambda: collect() is not None and len(failed) >= 5, 15, what="five failed-login events")
        time.sleep(0.3)
        while collect() is not None:
            pass
        self.assertEqual(len(failed), 5)
