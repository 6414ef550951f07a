"""The programming file through the API: "doReadProgramming" downloads it
from the local programming service, "doUpdateProgramming" uploads a new one.

Runs the controller simulator (whose service on 127.0.0.1:4002 holds the
file behind the login dialogue) and the real apiserver.
"""

import base64
import json
import unittest

from harness import Appliance, wait_for

try:
    import websocket  # python3-websocket
except ImportError:  # pragma: no cover
    websocket = None

API_URL = "ws://127.0.0.1:8888/api"


class ApiProgrammingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if websocket is None:
            raise unittest.SkipTest("python3-websocket is not installed")
        cls.app = Appliance()
        for prog in ("molvosim", "apiserver"):
            if not cls.app.has_program(prog):
                cls.app.stop()
                raise unittest.SkipTest("%s is not built" % prog)
        try:
            cls.app.start_simulator()
            cls.app.start_program("apiserver", wait_port=8888)
        except Exception:
            cls.app.stop()
            raise
        cls.ws = websocket.create_connection(API_URL, timeout=30, header=["X-Real-IP: 127.0.0.1"])
        reply = cls.call("doAuth", "read", {"username": cls.app.admin_user,
                                            "password": cls.app.admin_password})
        cls.token = reply["Auth"]["auth"]

    @classmethod
    def tearDownClass(cls):
        cls.ws.close()
        cls.app.stop()

    @classmethod
    def call(cls, command, mode, auth, data=None):
        element = {"Request": {"command": command, "mode": mode, "sequence": 1}, "Auth": auth}
        if data is not None:
            element["Data"] = data
        cls.ws.send(json.dumps(element))
        return json.loads(cls.ws.recv())

    def read_programming(self):
        reply = self.call("doReadProgramming", "download", {"auth": self.token}, {})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        return base64.b64decode(reply["Data"]["programming"]["value"], validate=True)

    def test_download_then_upload_byte_exact(self):
        with open(self.app.programming_file_path(), "rb") as f:
            original = f.read()
        self.assertEqual(self.read_programming(), original)

        # Binary, with NUL bytes and line ends, larger than many reads.
        new = bytes(range(256)) * 200 + b"\0\r\nd\r\nu\r\n\xff"
        # Data members come as plain values or as {"value": ...} objects.
        reply = self.call("doUpdateProgramming", "write", {"auth": self.token},
                          {"programming": {"value": base64.b64encode(b"first").decode()}})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        reply = self.call("doUpdateProgramming", "write", {"auth": self.token},
                          {"programming": base64.b64encode(new).decode()})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        wait_for(lambda: any(l.startswith("upload bytes=%d" % len(new)) for l in self.app.service_lines()),
                 what="the upload to be stored")
        with open(self.app.programming_file_path(), "rb") as f:
            self.assertEqual(f.read(), new)
        self.assertEqual(self.read_programming(), new)

    def test_invalid_base64_is_refused_without_a_transfer(self):
        before = len(self.app.service_lines())
        reply = self.call("doUpdateProgramming", "write", {"auth": self.token},
                          {"programming": "not base64!"})
        self.assertEqual(reply["Result"]["error_code"], 2, reply)
        self.assertNotIn("Exception", reply["Result"]["detail"])
        self.assertEqual(len(self.app.service_lines()), before)

    def test_reading_needs_master_admin_mode(self):
        # The file holds the whole configuration: mode "read" is not offered.
        reply = self.call("doReadProgramming", "read", {"auth": self.token}, {})
        self.assertNotEqual(reply["Result"]["error_code"], 0, reply)
        self.assertNotIn("Data", reply)


if __name__ == "__main__":
    unittest.main()
