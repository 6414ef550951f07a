"""What unfinished messages may cost the real apiserver: the small message
limit before a login that may upload, the budget of all connections'
unfinished messages, and the close of a connection silent in the middle of
a message. Other clients are answered throughout.

The server runs with a small budget (4 MiB) and a short silence (2 s) so
that the limits show quickly.
"""

import json
import os
import time
import unittest

from api_client import RawClient, frame
from harness import Appliance, rss_kib, wait_for

SANITIZED = os.environ.get("APPLIANCE_SANITIZED", "OFF") not in ("", "0", "OFF")

TOO_BIG = b"\x88\x11\x03\xf1message too big"
INCOMPLETE = b"\x88\x14\x03\xf0message incomplete"
MIB = 1024 * 1024
BUDGET = 4 * MIB
SILENCE_S = 2


class MessageLimitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Appliance()
        for prog in ("molvosim", "apiserver"):
            if not cls.app.has_program(prog):
                cls.app.stop()
                raise unittest.SkipTest("%s is not built" % prog)
        try:
            cls.app.start_simulator(live_interval_ms=0)
            cls.server = cls.app.start_program(
                "apiserver", wait_port=8888,
                env={"APISERVER_ASSEMBLY_BUDGET_BYTES": str(BUDGET),
                     "APISERVER_PARTIAL_MESSAGE_TIMEOUT_S": str(SILENCE_S)})
        except Exception:
            cls.app.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def client(self):
        c = RawClient()
        self.addCleanup(c.close)
        c.handshake()
        return c

    @staticmethod
    def send_quietly(c, data):
        """Sends what the server takes before it closes the connection."""
        try:
            c.send(data)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def closes(self):
        return self.server.output().count("Server: Error in connection")

    def login(self, c):
        reply = json.loads(c.request(json.dumps({
            "Request": {"command": "doAuth", "mode": "read", "version": 1, "sequence": 1},
            "Auth": {"username": self.app.admin_user, "password": self.app.admin_password}},
            separators=(",", ":"))))
        self.assertEqual(reply["Result"]["error_code"], 0, reply)

    def assert_serving(self):
        c = self.client()
        reply = json.loads(c.request(json.dumps({"Request": {"command": "doReadHost", "mode": "read"}})))
        self.assertEqual(reply["Result"]["error_code"], 4)  # answered: no login given

    @staticmethod
    def padded(size):
        """A request of about `size` bytes (answered with code 4: no login)."""
        return json.dumps({"Request": {"command": "doReadHost", "mode": "read", "pad": "p" * size}})

    def test_small_limit_until_a_login_that_may_upload(self):
        # Before any login: a message of 1 MiB is refused from its header.
        c = self.client()
        c.send(frame(1, b"", length=MIB)[:10] + os.urandom(4))
        self.assertEqual(c.read_until_closed(), TOO_BIG)
        # Fragments are counted together.
        c = self.client()
        c.send(frame(1, b"x" * 40000, fin=False))
        c.send(frame(0, b"x" * 40000, fin=True))
        self.assertEqual(c.read_until_closed(), TOO_BIG)
        # Up to 64 KiB is any request's.
        c = self.client()
        self.assertEqual(json.loads(c.request(self.padded(60000)))["Result"]["error_code"], 4)
        # A failed login changes nothing.
        c.request(json.dumps({"Request": {"command": "doAuth", "mode": "read"},
                              "Auth": {"username": "admin", "password": "wrong"}}))
        c.send(frame(1, b"", length=MIB)[:10] + os.urandom(4))
        self.assertEqual(c.read_until_closed(), TOO_BIG)
        # After the admin's login the same connection may send an upload's size.
        c = self.client()
        self.login(c)
        c.sock.settimeout(60)
        self.assertEqual(json.loads(c.request(self.padded(3 * MIB)))["Result"]["error_code"], 4)
        self.assert_serving()

    def test_budget_of_all_connections(self):
        # Two logged-in clients each hold 2.5 MiB of a 3 MiB message: the
        # second passes the 4 MiB budget and is closed as too big.
        first, second = self.client(), self.client()
        self.login(first)
        self.login(second)
        whole = frame(1, self.padded(3 * MIB))
        cut = len(whole) * 5 // 6
        first.send(whole[:cut])
        time.sleep(0.5)
        self.send_quietly(second, whole[:cut])
        self.assertEqual(second.read_until_closed(), TOO_BIG)
        self.assert_serving()  # small messages still fit
        # The first finishes and is answered.
        first.sock.settimeout(60)
        first.send(whole[cut:])
        header, payload = first.read_frame()
        self.assertEqual(header, 0x81)
        self.assertEqual(json.loads(payload)["Result"]["error_code"], 4)
        # Nothing of the budget is kept by finished, refused or dropped
        # messages: 20 clients that leave in the middle of 3 MiB, one by one.
        closes = self.closes()
        for _ in range(20):
            c = self.client()
            self.login(c)
            self.send_quietly(c, whole[:len(whole) - 1000])
            c.close()
        wait_for(lambda: self.closes() >= closes + 20, 30, what="the server to see the clients go")
        for _ in range(3):
            c = self.client()
            self.login(c)
            c.sock.settimeout(60)
            c.send(whole)
            header, payload = c.read_frame()
            self.assertEqual(json.loads(payload)["Result"]["error_code"], 4)

    def test_request_time_log_holds_only_known_commands(self):
        log = self.app.path("/var/log/webserver-request-time")

        def size():
            return os.path.getsize(log) if os.path.exists(log) else 0

        before = size()
        c = self.client()
        self.login(c)
        c.sock.settimeout(60)
        # A line end in the command would forge a line of its own.
        forged = ('{"Request":{"command":"fake\" from 0x1\t\t999999999999ms\nServer: Message responded: '
                  '\"x","mode":"read"}}')
        c.send(frame(1, forged))
        c.read_frame()
        # Megabytes of a name the API does not know (3 MiB: the budget here is 4).
        c.send(frame(1, '{"Request":{"command":"' + "x" * (3 * MIB) + '","mode":"read"}}'))
        c.read_frame()
        c.request('{"Request":{"command":"doReadHost","mode":"read"}}')
        wait_for(lambda: size() >= before + 4 * 40, 10, what="the log lines")
        time.sleep(0.2)
        with open(log, "rb") as f:
            f.seek(before)
            lines = f.read().decode().splitlines()
        self.assertEqual(len(lines), 4, lines)
        for line, command in zip(lines, ("doAuth", "invalid command", "invalid command", "doReadHost")):
            self.assertRegex(line, r'^Server: Message responded: "%s" from 0x[0-9a-f]+\t\t\d+ms$' % command)

    def test_silence_in_the_middle_of_a_message(self):
        pid = self.server.pid
        before = rss_kib(pid)
        # A frame header announcing 60 KiB with 10 bytes of it; another
        # client's first fragment; a third idle between messages.
        half_frame, half_message, idle = self.client(), self.client(), self.client()
        started = time.monotonic()
        half_frame.send(frame(1, b"", length=60000)[:4] + os.urandom(4) + b"x" * 10)
        half_message.send(frame(1, b"[", fin=False))
        for _ in range(3):  # others are answered meanwhile
            self.assert_serving()
        self.assertEqual(half_frame.read_until_closed(), INCOMPLETE)
        self.assertEqual(half_message.read_until_closed(), INCOMPLETE)
        waited = time.monotonic() - started
        self.assertGreaterEqual(waited, SILENCE_S - 0.5)
        self.assertLess(waited, SILENCE_S + 8)
        # The idle client is still there.
        reply = json.loads(idle.request(json.dumps({"Request": {"command": "doReadHost", "mode": "read"}})))
        self.assertEqual(reply["Result"]["error_code"], 4)
        # Traffic keeps a slow sender alive: one byte a second for 4 s.
        slow = self.client()
        body = self.padded(100).encode()
        whole = frame(1, body)
        slow.send(whole[:20])
        for i in range(4):
            time.sleep(1)
            slow.send(whole[20 + i:21 + i])
        slow.send(whole[24:])
        self.assertEqual(slow.read_frame()[0], 0x81)
        if not SANITIZED:
            self.assertLess(rss_kib(pid) - before, 8 * 1024)


if __name__ == "__main__":
    unittest.main()
