"""The PC link library over real sockets, through a small echo server built
on it (tests/pclink/pclink_testserver.cpp): framing, logins, echo to all
clients, the client table and login events.

Clients from 127.0.0.1 skip the login; clients bound to 127.0.0.2 log in.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from pclink_client import ETX, STX, PcLinkClient, frame
from harness import BUILD_DIR, find_program, receive_event, wait_for
from records import login_event, pipe_packet


PROFILES = [
    # index:user:password:in_use:valid:level
    "0:master:m-pass:1:1:3",
    "1:site:s-pass:1:1:2",
    "2:viewer:v-pass:1:1:1",
    "3:noaccess:n-pass:1:1:0",
    "4:retired:r-pass:1:0:3",       # in use but not valid
    "5:factory:f-pass:0:3:3",       # not in use, valid 3
    "6:flagged:g-pass:1:1:131",     # level byte with bit 7 set
    "7:spare:x-pass:0:2:3",         # not in use, valid 2
]


class Server:
    def __init__(self, extra_args=(), env=None, prepare=None):
        self.root = tempfile.mkdtemp(prefix="pclink-")
        os.makedirs(os.path.join(self.root, "var/log"))
        if prepare is not None:
            prepare(self.root)
        path = find_program("pclink_testserver", BUILD_DIR)
        if path is None:
            raise unittest.SkipTest("pclink_testserver not built")
        args = [path, "-d", "3"] + list(extra_args)
        full_env = dict(os.environ, APPLIANCE_ROOT=self.root, PCLINK_LOGIN_WAIT_MS="600",
                        PCLINK_PASSWORD_WAIT_MS="600", PCLINK_WRITE_LIMIT_MS="10000",
                        PCLINK_TEST_PROFILES=";".join(PROFILES))
        full_env.update(env or {})
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=full_env)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("listening "):
            self.stop()
            raise RuntimeError("test server did not start: " + line)
        self.port = int(line.split()[1])

    def syslog(self):
        try:
            with open(os.path.join(self.root, "var/log/syslog"), encoding="latin-1") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(2)  # SIGINT: the loop ends
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def connect(self, source="127.0.0.1"):
        return PcLinkClient(self.port, source)


def login(server, user, password, source="127.0.0.2"):
    """Runs the dialogue; returns (client, reply bytes or None when closed)."""
    c = server.connect(source)
    return c, c.login(user, password)


class FramingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_framing_table(self):
        cases = [
            # (what, [sends], expected replies)
            ("two packets in one read", [frame("one") + frame("two")], ["echo: one", "echo: two"]),
            ("split packet", [STX + b"spl", b"it 1 2 3 x" + ETX], ["echo: split 1 2 3 x"]),
            ("junk before STX", [b"garbage" + frame("after")], ["echo: after"]),
            ("multi-line reply", [frame("LINES")], ["one\n", "two\n", "three\n"]),
        ]
        for what, sends, expected in cases:
            with self.subTest(what):
                s = self.server.connect()
                try:
                    for chunk in sends:
                        s.sendall(chunk)
                        time.sleep(0.05)
                    self.assertEqual(s.packets(len(expected)), expected)
                    self.assertTrue(s.quiet())
                finally:
                    s.close()

    def test_no_stx_waits_until_one_arrives(self):
        s = self.server.connect()
        try:
            s.sendall(b"no start byte" + ETX)
            self.assertTrue(s.quiet())
            s.sendall(frame("late"))
            self.assertEqual(s.packets(1), ["echo: late"])
        finally:
            s.close()

    def test_overlong_buffer_is_dropped_and_the_link_recovers(self):
        s = self.server.connect()
        try:
            s.sendall(STX + b"x" * (70 * 1024))
            self.assertTrue(s.quiet(0.5))
            s.sendall(ETX + frame("fresh"))
            self.assertEqual(s.packets(1), ["echo: fresh"])
            # Over-long words get a reply, not a crash.
            s.sendall(frame("get 0 0 0 " + "n" * 5000))
            self.assertEqual(s.packets(1), ["Invalid command\n"])
        finally:
            s.close()
        self.assertIn("without a packet, dropped", self.server.syslog())

    def test_large_reply_arrives_whole(self):
        s = self.server.connect()
        try:
            s.sendall(frame("BIG 20"))  # 2,000,000 bytes
            time.sleep(0.3)             # let the server fill the socket first
            got = s.packets(1, timeout=30)
            self.assertEqual(len(got), 1)
            self.assertEqual(len(got[0]), 2000000)
        finally:
            s.close()


class LoginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A login wait well above what a busy machine may take to echo a
        # packet, so that a loop held up by a silent login shows clearly.
        # Failed logins here test the dialogue, not the delays after them.
        cls.server = Server(env={"PCLINK_LOGIN_WAIT_MS": "3000", "PCLINK_LOGIN_FREE_FAILURES": "1000"})

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_eligibility_and_levels(self):
        cases = [
            ("master", "m-pass", b"  3  0"),
            ("site", "s-pass", b"  2  1"),
            ("viewer", "v-pass", b"  1  2"),
            ("noaccess", "n-pass", None),    # level 0 cannot log in
            ("retired", "r-pass", None),     # in use, not valid
            ("factory", "f-pass", b"  3  5"),
            ("flagged", "g-pass", b"  3  6"),  # 131 & 127 = 3
            ("spare", "x-pass", None),       # not in use, valid 2
            ("master", "wrong", None),
            ("nobody", "m-pass", None),
        ]
        for user, password, expected in cases:
            with self.subTest(user=user, password=password):
                s, reply = login(self.server, user, password)
                try:
                    self.assertEqual(reply, expected)
                    if expected is None:
                        self.assertTrue(s.closed_by_server())
                    else:
                        s.sendall(frame("hello"))
                        self.assertEqual(s.packets(1), ["echo: hello"])
                finally:
                    s.close()
        self.assertNotIn("m-pass", self.server.syslog())

    def test_requests_sent_with_the_password_are_kept(self):
        s = self.server.connect("127.0.0.2")
        try:
            self.assertEqual(s.recv_exactly(7), b"login: ")
            s.sendall(b"viewer\n")
            self.assertEqual(s.recv_exactly(10), b"password: ")
            s.sendall(b"v-pass\n" + frame("first") + frame("second"))
            self.assertEqual(s.recv_exactly(6), b"  1  2")
            self.assertEqual(s.packets(2), ["echo: first", "echo: second"])
        finally:
            s.close()

    def test_silent_login_does_not_stop_other_clients(self):
        silent = self.server.connect("127.0.0.2")
        try:
            self.assertEqual(silent.recv_exactly(7), b"login: ")
            other = self.server.connect()
            try:
                start = time.monotonic()
                other.sendall(frame("meanwhile"))
                self.assertEqual(other.packets(1), ["echo: meanwhile"])
                self.assertLess(time.monotonic() - start, 2.0)
            finally:
                other.close()
            # The login wait (3 s here) ends the silent connection.
            self.assertTrue(silent.closed_by_server())
        finally:
            silent.close()
        self.assertIn("Timeout on login", self.server.syslog())


class LoginFloodTest(unittest.TestCase):
    """Dialogues in progress are bounded per address, and an address closed
    after failed logins holds no room: another address gets its prompt at
    once whatever one address does."""

    def setUp(self):
        self.server = Server(env={
            # Half-open dialogues stay for the whole test unless closed.
            "PCLINK_LOGIN_WAIT_MS": "30000",
            "PCLINK_PASSWORD_WAIT_MS": "30000",
            "PCLINK_LOGIN_FREE_FAILURES": "1",
            "PCLINK_LOGIN_DELAY_MS": "2500",
            "PCLINK_LOGIN_DELAY_MAX_MS": "5000",
        })
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.server.stop()

    def connect(self, source):
        c = self.server.connect(source)
        self.clients.append(c)
        return c

    def prompt_within(self, source, seconds):
        """A connection from `source` and the bytes it got within `seconds`
        (b"login: ", or b"" when the server closed it first)."""
        c = self.connect(source)
        start = time.monotonic()
        try:
            got = c.recv_exactly(7, timeout=seconds)
        except socket.timeout:
            got = b"(none)"
        return c, got, time.monotonic() - start

    def test_one_address_cannot_hold_every_dialogue(self):
        flood = [self.prompt_within("127.0.0.2", 2)[1] for _ in range(12)]
        # Two dialogues of that address at once; the others closed unprompted.
        self.assertEqual(flood.count(b"login: "), 2, flood)
        self.assertEqual(flood.count(b""), 10, flood)
        for source in ("127.0.0.3", "127.0.0.4"):
            c, got, took = self.prompt_within(source, 2)
            self.assertEqual(got, b"login: ", source)
            self.assertLess(took, 1.0)
        # They log in while the flood's dialogues are still open.
        c = self.connect("127.0.0.5")
        self.assertEqual(c.login("viewer", "v-pass"), b"  1  2")
        self.assertIn("logins from that address in progress", self.server.syslog())

    def test_a_closed_address_holds_no_dialogue(self):
        def to_password(c):
            self.assertEqual(c.recv_exactly(7), b"login: ")
            c.sendall(b"master\n")
            self.assertEqual(c.recv_exactly(10), b"password: ")

        a, b = self.connect("127.0.0.2"), self.connect("127.0.0.2")
        to_password(a)
        to_password(b)
        a.sendall(b"wrong\n")
        start = time.monotonic()
        self.assertTrue(a.closed_by_server(5))
        # The address's other dialogue ends at once, its password never
        # asked for, and a new connection gets no prompt during the delay.
        self.assertTrue(b.closed_by_server(2))
        _, got, _ = self.prompt_within("127.0.0.2", 2)
        self.assertEqual(got, b"")
        self.assertLess(time.monotonic() - start, 2.0)
        # Meanwhile another address logs in.
        self.assertEqual(self.connect("127.0.0.3").login("site", "s-pass"), b"  2  1")
        # After the delay the address gets its dialogue again, and the
        # right password clears it.
        wait_for(lambda: self.prompt_within("127.0.0.2", 2)[1] == b"login: ", 10, interval=0.1,
                 what="the delay to pass")
        self.assertGreaterEqual(time.monotonic() - start, 2.5 - 0.05)
        self.assertEqual(self.connect("127.0.0.2").login("master", "m-pass"), b"  3  0")
        log = self.server.syslog()
        self.assertIn("Logins from 127.0.0.2 closed for", log)
        self.assertIn("refused for", log)


class EchoAndSlotsTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(["--events"])
        while receive_event() is not None:
            pass

    def tearDown(self):
        self.server.stop()

    def test_changing_commands_reach_every_client(self):
        a = self.server.connect()
        b = self.server.connect()
        c, reply = login(self.server, "site", "s-pass")
        self.assertEqual(reply, b"  2  1")
        try:
            a.sendall(frame("SET 4 1 0 name x"))
            self.assertEqual(a.packets(1), ["set: SET 4 1 0 name x"])
            self.assertEqual(b.packets(1), ["other: SET 4 1 0 name x"])
            self.assertEqual(c.packets(1), ["other: SET 4 1 0 name x"])
            # Other commands answer the requester only.
            b.sendall(frame("get 4 1 0 name"))
            self.assertEqual(b.packets(1), ["echo: get 4 1 0 name"])
            self.assertTrue(a.quiet())
            self.assertTrue(c.quiet())
        finally:
            for s in (a, b, c):
                s.close()

    def test_thirty_first_client_is_refused_and_events_are_posted(self):
        clients = []
        try:
            for _ in range(29):
                s = self.server.connect()
                s.sendall(frame("ping"))
                self.assertEqual(s.packets(1), ["echo: ping"])
                clients.append(s)
            s, reply = login(self.server, "viewer", "v-pass")
            self.assertEqual(reply, b"  1  2")
            clients.append(s)
            # Slot 31: the login succeeds, then there is no room.
            s, reply = login(self.server, "master", "m-pass")
            self.assertEqual(reply, b"  3  0")
            self.assertTrue(s.closed_by_server())
            s.close()
            extra = self.server.connect()
            self.assertTrue(extra.closed_by_server())
            extra.close()
            # A failed login, and a logout.
            s, reply = login(self.server, "viewer", "nope")
            self.assertIsNone(reply)
            s.close()
            clients.pop().close()   # the logged-in viewer leaves
            wait_for(lambda: "Removing client" in self.server.syslog(), timeout=15, what="logout")
        finally:
            for s in clients:
                s.close()
        events = []

        def five():
            body = receive_event()
            if body is not None:
                events.append(body)
            return len(events) >= 5
        # The logout event may be posted after the log line.
        wait_for(five, 15, interval=0.01, what="five login events")
        time.sleep(0.2)
        while True:
            body = receive_event()
            if body is None:
                break
            events.append(body)
        got = [(e.kind, e.kind_again, e.event_type, e.profile, e.address) for e in map(login_event, events)]
        peer = 0x7F000002
        self.assertEqual(got, [
            (2, 2, 0, 2, peer),          # viewer logged in
            (2, 2, 2, 0, peer),          # master refused, no room
            (2, 2, 2, 255, 0x7F000001),  # loopback refused, no room
            (2, 2, 1, 99, peer),         # failed login
            (2, 2, 3, 2, peer),          # viewer logged out
        ])
        self.assertIn("denied, no room for more clients.", self.server.syslog())


class WatchdogTest(unittest.TestCase):
    """The supervisor pipes served by the loop, in both ways of waiting."""

    def run_mode(self, extra):
        fds = {}

        def controller(root):
            d = os.path.join(root, "var/tmp/molvopipes")
            os.makedirs(d)
            for name in ("molvo2pcprogsocket", "pcprogsocket2molvo"):
                os.mkfifo(os.path.join(d, name), 0o600)
                fds[name] = os.open(os.path.join(d, name), os.O_RDWR | os.O_NONBLOCK)

        server = Server(["--pipes", "pcprogsocket"] + extra, prepare=controller)
        try:
            to_server, from_server = fds["molvo2pcprogsocket"], fds["pcprogsocket2molvo"]

            def read_some():
                try:
                    return os.read(from_server, 256)
                except BlockingIOError:
                    return b""

            self.assertEqual(wait_for(read_some, timeout=15, what="STARTUP"), bytes([4, 0, 0xFF, 0xFF, 0xA5]))
            client = server.connect()
            try:
                for seq in (1, 2, 3):
                    poll = pipe_packet(bytes([0xFF, seq, 0, seq]))
                    os.write(to_server, poll)
                    self.assertEqual(wait_for(read_some, timeout=15, what="watchdog answer"), poll)
                    client.sendall(frame("ping %d" % seq))
                    self.assertEqual(client.packets(1), ["echo: ping %d" % seq])
                os.write(to_server, pipe_packet(bytes([0x01, 7])))  # not a poll: no answer
                time.sleep(0.8)
                self.assertEqual(read_some(), b"")
            finally:
                client.close()
        finally:
            server.stop()
            for fd in fds.values():
                os.close(fd)
        return server

    def test_pipe_served_before_each_wait(self):
        self.run_mode([])

    def test_pipe_in_the_poll_set(self):
        self.run_mode(["--pipe-in-poll"])


if __name__ == "__main__":
    unittest.main()
