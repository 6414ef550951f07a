"""Requests through the real apiserver: the reply envelope as clients see
it, whole-message failures, the request-time log, the reboot switch-off and
the reverse proxy in front of the server.
"""

import json
import os
import re
import unittest

from api_client import RawClient, frame
from harness import ApiTestCase, Appliance, wait_for

try:
    import websocket  # python3-websocket
except ImportError:  # pragma: no cover
    websocket = None

INVALID_JSON = ('{"Result":{"detail":"Could not process the request as it is not valid JSON.",'
                '"error_code":10,"message":"Error: Invalid JSON"}}')
LOG_LINE = re.compile(r'^Server: Message responded: "(.*)" from (0x[0-9a-f]+)\t\t(\d+)ms$')


def answers_each(test, open_all):
    """Opens connections (open_all appends them to the list it is given),
    sends a request on each and checks each gets its own reply; closes
    them all, also those opened before a failure."""
    clients = []
    try:
        open_all(clients)
        for i, c in enumerate(clients):
            c.send(json.dumps({"Request": {"sequence": i}}))
        for i, c in enumerate(clients):
            test.assertEqual(json.loads(c.recv())["Request"]["sequence"], i)
    finally:
        for c in clients:
            c.close()


class RequestTest(ApiTestCase):
    client_ip = None  # straight from the client, no proxy header

    def setUp(self):
        self.ws = self.connect()
        self.addCleanup(self.ws.close)

    def ask(self, text):
        self.ws.send(text)
        return self.ws.recv()

    def token_auth(self):
        return {"auth": self.token}

    def log_lines(self):
        try:
            with open(self.app.path("/var/log/webserver-request-time")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_whole_message_failures(self):
        self.assertEqual(self.ask("{not json"), INVALID_JSON)
        self.assertEqual(self.ask("[]"), "null")
        # Bytes that are not UTF-8 (sent as a binary frame) are not JSON.
        self.ws.send_binary(b'{"Request":{"command":"\xff"}}')
        self.assertEqual(self.ws.recv(), INVALID_JSON)
        # 200 KB: past the 64 KiB of a connection that has not logged in.
        self.log_in(self.app.admin_user, self.app.admin_password, ws=self.ws)
        self.assertEqual(self.ask("[" * 100000 + "]" * 100000), INVALID_JSON)
        reply = json.loads(self.ask('[{"Request":{"command":"doAuth","mode":"read"}}, "x"]'))
        self.assertEqual(list(reply), ["Result"])
        self.assertEqual(reply["Result"]["error_code"], 2)
        self.assertTrue(reply["Result"]["detail"].startswith("Exception: [json.exception.type_error"))
        err = self.server.errors()
        self.assertIn(" : \x1b[1;31mnlohmann::detail::parse_error\x1b[0m\n", err)
        self.assertIn(" : \x1b[1;31mjson::exception\x1b[0m\n", err)

    def test_reply_envelope(self):
        text = self.ask('{"Request":{"mode":"read","command":"doReadHost","sequence":12.5,"version":"x","zz":[1]}}')
        reply = json.loads(text)
        # Compact, members in ascending order.
        self.assertEqual(text, json.dumps(reply, separators=(",", ":"), sort_keys=True, ensure_ascii=False))
        self.assertEqual(reply["Request"], {"command": "doReadHost", "mode": "read", "sequence": 12.5,
                                            "type": "reply", "version": 1, "zz": [1]})
        self.assertEqual(reply["Result"]["error_code"], 4)  # no credentials

        two = json.loads(self.ask('[{"Request":{"sequence":1}},{"Request":{"sequence":2}}]'))
        self.assertEqual([r["Request"] for r in two], [{"sequence": n, "type": "reply", "version": 1} for n in (1, 2)])
        one = json.loads(self.ask('[{"Request":{"sequence":3}}]'))
        self.assertEqual(one["Request"]["sequence"], 3)

    def test_authenticated_paths(self):
        auth = self.token_auth()
        reply = json.loads(self.ask(json.dumps({"Request": {"command": "doAuth", "mode": "read", "sequence": 5},
                                                "Auth": auth})))
        self.assertEqual(reply["Result"]["error_code"], 0)
        self.assertEqual(reply["Request"], {"command": "doAuth", "mode": "read", "sequence": 5,
                                            "type": "reply", "version": 1})
        self.assertEqual(reply["Auth"]["auth"], auth["auth"])
        # A known command runs its handler with the session's rights.
        reply = json.loads(self.ask(json.dumps({"Request": {"command": "doReadHost", "mode": "read"},
                                                "Auth": auth, "Data": {}})))
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        self.assertEqual(reply["Data"]["name"]["value"], "Host")

    def test_request_time_log(self):
        before = len(self.log_lines())
        self.ask('{"Request":{"command":"doReadHost","mode":"read"}}')
        self.ask('{"Request":{"mode":"read","command":"doReadHost"}}')
        self.ask("garbage")
        self.ask('{"command":"sneaky","x":1}')
        # A line is written once its reply has gone out.
        wait_for(lambda: len(self.log_lines()) >= before + 4, timeout=15, what="four request-time lines")
        lines = self.log_lines()[before:]
        self.assertEqual(len(lines), 4, lines)
        parsed = [LOG_LINE.match(line) for line in lines]
        self.assertTrue(all(parsed), lines)
        # Only a command of the API is named: "sneaky" is none.
        self.assertEqual([m.group(1) for m in parsed],
                         ["doReadHost", "invalid command", "invalid command", "invalid command"])
        self.assertEqual(len({m.group(2) for m in parsed}), 1)  # one connection
        self.assertIn("Server: Opened connection " + parsed[0].group(2) + "\n", self.server.output())

    def test_refused_reboot_does_not_silence_the_server(self):
        reply = json.loads(self.ask('{"Request":{"command":"reboot","mode":"run"}}'))
        self.assertEqual(reply["Request"]["command"], "reboot")
        self.assertNotEqual(reply["Result"]["error_code"], 0)
        other = self.connect()
        self.addCleanup(other.close)
        other.send("[]")
        self.assertEqual(other.recv(), "null")
        reply = json.loads(self.ask(json.dumps({"Request": {"command": "reboot", "mode": "run"},
                                                "Auth": self.token_auth()})))
        self.assertNotEqual(reply["Result"]["error_code"], 0)  # "run" is no mode of the command
        self.assertEqual(self.ask("[]"), "null")

    def test_server_survives_many_connections(self):
        answers_each(self, lambda clients: [clients.append(self.connect()) for _ in range(50)])
        self.assertTrue(self.server.alive())


class ProxyTest(unittest.TestCase):
    """nginx in front of the server passes the client's address."""

    def test_client_address_through_nginx(self):
        if websocket is None:
            self.skipTest("python3-websocket is not installed")
        with Appliance() as app:
            for prog in ("molvosim", "apiserver"):
                if not app.has_program(prog):
                    self.skipTest("%s is not built" % prog)
            if not os.path.exists("/usr/sbin/nginx"):
                self.skipTest("nginx is not installed")
            app.start_simulator()
            server = app.start_program("apiserver", wait_port=8888)
            app.start_nginx(port=8080, api_port=8888)
            ws = websocket.create_connection("ws://127.0.0.1:8080/api", timeout=10)
            try:
                ws.send("[]")
                self.assertEqual(ws.recv(), "null")
                ws.send(json.dumps({"Request": {"command": "doAuth", "mode": "read"},
                                    "Auth": {"username": app.admin_user, "password": app.admin_password}}))
                login = json.loads(ws.recv())
            finally:
                ws.close()
            out = server.output()
            self.assertIn("    ip:                      127.0.0.1\n", out)
            self.assertRegex(out, r" :         X-Real-IP: 127\.0\.0\.1\n")
            if login["Result"]["error_code"] == 0:
                # The login event carries the address nginx passed on.
                def event():
                    evs = [e for e in app.events() if e.get("kind") == "2" and e.get("type") == "0"]
                    return evs[-1] if evs else None
                ev = wait_for(event, 10, what="login event")
                self.assertEqual(int(ev["addr"], 16), 0x7F000001)

            # A busy site's 200 clients at once: each takes two of the
            # proxy's connections.
            answers_each(self, lambda clients: [
                clients.append(websocket.create_connection("ws://127.0.0.1:8080/api", timeout=30))
                for _ in range(200)])


if __name__ == "__main__":
    unittest.main()
