"""The WebSocket endpoint of the real apiserver on 127.0.0.1:8888: opening
handshake, client frames, closes, and what malformed input does to it.

A raw client (api_client.py) sends exactly the bytes a test needs; the
library client python3-websocket checks that a normal client gets through.
"""

import json
import os
import re
import socket
import threading
import time
import unittest

from api_client import RawClient, accept_key, frame, handshake_request
from harness import Appliance, rss_kib, wait_for

try:
    import websocket  # python3-websocket
except ImportError:  # pragma: no cover
    websocket = None

# Built with AddressSanitizer (set by the test driver): memory figures
# mean nothing there.
SANITIZED = os.environ.get("APPLIANCE_SANITIZED", "OFF") not in ("", "0", "OFF")

INVALID_JSON = ('{"Result":{"detail":"Could not process the request as it is not valid JSON.",'
                '"error_code":10,"message":"Error: Invalid JSON"}}')


def start_appliance():
    app = Appliance()
    for prog in ("molvosim", "apiserver"):
        if not app.has_program(prog):
            app.stop()
            raise unittest.SkipTest("%s is not built" % prog)
    try:
        app.start_simulator(live_interval_ms=0)
        proc = app.start_program("apiserver", wait_port=8888)
    except Exception:
        app.stop()
        raise
    return app, proc


class EndpointTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app, cls.server = start_appliance()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def client(self):
        c = RawClient()
        self.addCleanup(c.close)
        return c

    def open_client(self, headers=()):
        c = self.client()
        head, key = c.handshake(headers=headers)
        self.assertEqual(head, "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n" % accept_key(key))
        return c

    def login(self, c):
        """Logs in as the admin: the connection may send large messages."""
        reply = json.loads(c.request(json.dumps({
            "Request": {"command": "doAuth", "mode": "read", "version": 1, "sequence": 1},
            "Auth": {"username": self.app.admin_user, "password": self.app.admin_password}})))
        self.assertEqual(reply["Result"]["error_code"], 0, reply)

    def assert_serving(self):
        c = self.open_client()
        self.assertEqual(c.request("nonsense"), INVALID_JSON)

    def output(self):
        return self.server.output()

    # -- handshake ---------------------------------------------------------------

    def test_handshake_paths(self):
        for path in ("/api", "/api/", "/api?x=1"):
            c = self.client()
            key = "dGhlIHNhbXBsZSBub25jZQ=="
            c.send(handshake_request(path, key))
            self.assertEqual(c.read_exact(len(b"HTTP/1.1 101 Web Socket Protocol Handshake\r\n")),
                             b"HTTP/1.1 101 Web Socket Protocol Handshake\r\n", path)
            rest = c.read_exact(len("Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"))
            self.assertEqual(rest, b"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                   b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")

    def test_refused_handshakes_get_no_response(self):
        cases = [
            handshake_request("/api/x"),
            handshake_request("/apix"),
            handshake_request("/"),
            handshake_request("/api", key=False),
            b"GET /api\r\nSec-WebSocket-Key: x\r\n\r\n",
            b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n",
            b"\r\n\r\n",
        ]
        for data in cases:
            c = self.client()
            c.send(data)
            self.assertEqual(c.read_until_closed(), b"", data)
        self.assert_serving()

    def test_oversized_handshake_is_dropped(self):
        c = self.client()
        try:
            c.send(b"GET /api HTTP/1.1\r\nX: " + b"a" * (200 * 1024))
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertEqual(c.read_until_closed(), b"")
        self.assert_serving()

    def test_silent_and_slow_clients_time_out_without_blocking_others(self):
        silent = self.client()
        partial = self.client()
        partial.send(b"GET /api HTTP/1.1\r\nHost: x\r\n")
        started = time.monotonic()
        # Meanwhile other clients are served.
        self.assert_serving()
        silent.sock.settimeout(15)
        partial.sock.settimeout(15)
        self.assertEqual(silent.read_until_closed(), b"")
        self.assertEqual(partial.read_until_closed(), b"")
        self.assertGreater(time.monotonic() - started, 3.5)

    # -- frames ----------------------------------------------------------------

    def test_reply_frame_and_length_forms(self):
        c = self.open_client()
        self.login(c)  # messages past 64 KiB are an uploader's
        c.send(frame(1, "[]"))
        self.assertEqual(c.read_raw_frame(), b"\x81\x04null")
        # The 126-byte failure reply takes the 2-byte length form; requests
        # of all three length forms are read.
        self.assertEqual(len(INVALID_JSON), 126)
        for size in (10, 200, 70000):
            c.send(frame(2, " " * size + "x"))  # binary frames are requests too
            self.assertEqual(c.read_raw_frame(), b"\x81\x7e\x00\x7e" + INVALID_JSON.encode())
        # A reply echoing a long request header takes the 8-byte form.
        c.send(frame(1, json.dumps({"Request": {"command": "doAuth", "mode": "read", "pad": "p" * 70000}})))
        raw = c.read_raw_frame()
        self.assertEqual(raw[:2], b"\x81\x7f")
        length = int.from_bytes(raw[2:10], "big")
        self.assertGreater(length, 70000)
        reply = json.loads(raw[10:])
        self.assertEqual(len(raw) - 10, length)
        self.assertEqual(reply["Request"]["pad"], "p" * 70000)
        self.assertEqual(reply["Result"]["error_code"], 4)

    def test_ping_and_fragments(self):
        c = self.open_client()
        c.send(frame(9, "hello?"))
        self.assertEqual(c.read_raw_frame(), b"\x8a\x00")
        # A message in three fragments, with a ping in between, is one request.
        c.send(frame(1, "[", fin=False) + frame(9, "p") + frame(0, "", fin=False) + frame(0, "]", fin=True))
        self.assertEqual(c.read_raw_frame(), b"\x8a\x00")
        self.assertEqual(c.read_raw_frame(), b"\x81\x04null")
        # Byte by byte.
        for b in frame(1, "[]"):
            c.send(bytes([b]))
        self.assertEqual(c.read_raw_frame(), b"\x81\x04null")

    def test_close_frames_are_echoed(self):
        cases = [(b"", b"\x88\x02\x00\x00"), (b"x", b"\x88\x03\x00\x00x"),
                 (b"\x03\xe8bye", b"\x88\x05\x03\xe8bye")]
        for payload, expected in cases:
            c = self.open_client()
            c.send(frame(8, payload))
            self.assertEqual(c.read_until_closed(), expected)
        # The server logs a close after echoing it, one line at a time: wait
        # for the whole entry, up to its last line.
        closed = re.compile(r"Server: Closed connection 0x[0-9a-f]+\n.* :     ip:     \n"
                            r".* :     port:   \d+\n.* :     status: 1000\n.* :     reason: bye\n")
        wait_for(lambda: closed.search(self.output()), 15, what="close log")

    def test_unmasked_frame_is_refused(self):
        c = self.open_client()
        c.send(frame(1, "[]", masked=False))
        self.assertEqual(c.read_until_closed(), b"\x88\x20\x03\xeamessage from client not masked")
        self.assert_serving()

    def test_message_too_big(self):
        c = self.open_client()
        # Only the header is sent: the length alone decides.
        c.send(frame(2, b"", length=64 * 1024 * 1024 + 1)[:10] + os.urandom(4))
        self.assertEqual(c.read_until_closed(), b"\x88\x11\x03\xf1message too big")
        wait_for(lambda: "    reason: message too big" in self.output(), 15, what="close log")
        out = self.output()
        err_at = out.rfind("    error:   generic:90")
        close_at = out.rfind("    reason: message too big")
        self.assertGreater(err_at, 0)
        self.assertLess(err_at, close_at)  # on error comes before on close
        # Fragments that add up beyond the limit take the same path (after
        # a login, the limit is that of an upload).
        c = self.open_client()
        self.login(c)
        c.send(frame(1, b"", fin=False, length=40 * 1024 * 1024)[:10] + b"mask")
        c.send(b"\0" * (40 * 1024 * 1024))
        c.send(frame(0, b"", fin=True, length=30 * 1024 * 1024)[:10])
        self.assertEqual(c.read_until_closed(), b"\x88\x11\x03\xf1message too big")
        self.assert_serving()

    def test_broken_clients_do_not_disturb_others(self):
        pid = self.server.pid
        self.assert_serving()
        before = rss_kib(pid)
        for round_ in range(40):
            # A length field larger than the data, then a disconnect.
            c = self.open_client()
            c.send(frame(1, b"", length=100000)[:4] + b"mask" + b"x" * 500)
            c.close()
            # Disconnect in the middle of the header.
            c = self.open_client()
            c.send(b"\x81")
            c.close()
            # Reset with unread replies.
            c = self.open_client()
            c.send(frame(1, "[]") * 20)
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            c.close()
            # Garbage after the handshake.
            c = self.open_client()
            c.send(os.urandom(64))
            c.close()
        self.assert_serving()
        after = rss_kib(pid)
        self.assertTrue(self.server.alive())
        # AddressSanitizer keeps freed memory in quarantine: only a plain
        # build says anything about growth.
        if not SANITIZED:
            self.assertLess(after - before, 16 * 1024, "RSS grew from %d to %d KiB" % (before, after))

    def test_client_that_does_not_read_replies(self):
        # Each request is answered with a 4 MiB reply (the request header is
        # echoed). The server stops reading from a client whose replies pile
        # up, so its memory does not follow the client's sending.
        if SANITIZED:
            self.skipTest("memory growth says nothing under AddressSanitizer")
        pid = self.server.pid
        self.assert_serving()
        before = rss_kib(pid)
        c = self.open_client()
        self.login(c)  # 4 MiB requests are an uploader's
        # 120 MiB each way: on a busy machine this takes longer than the
        # client's usual 10 s per call, which says nothing about the server.
        c.sock.settimeout(120)
        request = frame(1, json.dumps({"Request": {"pad": "p" * (4 * 1024 * 1024)}}))
        count = 30
        sender = threading.Thread(target=lambda: c.send(request * count), daemon=True)
        sender.start()
        time.sleep(3)
        grown = rss_kib(pid) - before
        self.assert_serving()  # other clients are still answered
        for _ in range(count):
            header, payload = c.read_frame()
            self.assertEqual(header, 0x81)
            self.assertEqual(json.loads(payload)["Result"]["error_code"], 4)
        sender.join(120)
        self.assertFalse(sender.is_alive())
        # Without the limit the server grows by the whole 120 MiB of replies
        # and more (their copies); with it by a few queued replies.
        self.assertLess(grown, 160 * 1024, "RSS grew by %d KiB while replies were not read" % grown)

    def test_stalled_frame_does_not_block_other_connections(self):
        stalled = self.open_client()
        stalled.send(frame(1, b"", length=1000)[:4] + b"mask" + b"x" * 10)
        self.assert_serving()
        stalled.send(b"y" * 990)  # the rest arrives: it is answered
        self.assertEqual(stalled.read_frame()[0], 0x81)

    def test_library_client(self):
        if websocket is None:
            self.skipTest("python3-websocket is not installed")
        ws = websocket.create_connection("ws://127.0.0.1:8888/api", timeout=10,
                                         header=["X-Forwarded-For: 192.0.2.1, 10.1.1.1"])
        self.addCleanup(ws.close)
        ws.send("[]")
        self.assertEqual(ws.recv(), "null")
        ws.send_frame(websocket.ABNF.create_frame("[", websocket.ABNF.OPCODE_TEXT, fin=0))
        ws.send_frame(websocket.ABNF.create_frame("]", websocket.ABNF.OPCODE_CONT, fin=1))
        self.assertEqual(ws.recv(), "null")
        ws.ping("x")
        opcode, data = ws.recv_data(control_frame=True)
        self.assertEqual((opcode, data), (websocket.ABNF.OPCODE_PONG, b""))
        self.assertIn("    ip:                      192.0.2.1, 10.1.1.1\n", self.output())

    def test_open_log_lines(self):
        c = self.open_client(headers=("X-Real-IP: 203.0.113.9", "Authorization: Basic c2VjcmV0LXVzZXI6cHc=",
                                      "cookie: session=cookie-secret-1", "Proxy-Authorization: Bearer proxy-secret-2"))
        c.request("[]")
        out = self.output()
        # Credentials in the handshake are shown by name only.
        for name in ("Authorization", "cookie", "Proxy-Authorization"):
            self.assertIsNotNone(re.search(r" :         %s: \*{8}\n" % name, out), name)
        for secret in ("c2VjcmV0LXVzZXI6cHc=", "cookie-secret-1", "proxy-secret-2"):
            self.assertFalse(secret in out + self.server.errors(), "%s is in the log" % secret)
        m = re.search(r"Server: Opened connection (0x[0-9a-f]+)\n.* :     ip:                      203\.0\.113\.9\n"
                      r".* :     port:                    (\d+)\n"
                      r".* :     connection path:         /api\n"
                      r".* :     connection query string: \n"
                      r".* :     connection header:\n", out)
        self.assertIsNotNone(m, out[-3000:])
        self.assertEqual(int(m.group(2)), c.sock.getsockname()[1])
        self.assertRegex(out, r"\n[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4} :         "
                              r"X-Real-IP: 203\.0\.113\.9\n")


class StartupTest(unittest.TestCase):
    def test_missing_or_short_id_file(self):
        with Appliance() as app:
            if not app.has_program("apiserver"):
                self.skipTest("apiserver is not built")
            proc = app.start_program("apiserver")
            self.assertEqual(proc.popen.wait(10), 1)
            self.assertRegex(proc.errors(), r" : shmat failed to assign\n$")
            self.assertIn(" : Starting apiserver\n", proc.output())

            os.makedirs(app.path("/var/tmp/shared_id"), exist_ok=True)
            with open(app.path("/var/tmp/shared_id/id_no"), "wb") as f:
                f.write(b"\x01\x02")
            proc = app.start_program("apiserver")
            self.assertEqual(proc.popen.wait(10), 1)
            self.assertIn(" : multiple elements fread from ", proc.errors())

            with open(app.path("/var/tmp/shared_id/id_no"), "wb") as f:
                f.write((0x7FFFFFF0).to_bytes(4, "little"))
            proc = app.start_program("apiserver")
            self.assertEqual(proc.popen.wait(10), 1)
            self.assertRegex(proc.errors(), r" : shmat failed to assign\n$")


if __name__ == "__main__":
    unittest.main()
