"""The programming file through the API: "doReadProgramming" downloads it
from the local programming service, "doUpdateProgramming" uploads a new one.

Runs the controller simulator (whose service on 127.0.0.1:4002 holds the
file behind the login dialogue) and the real apiserver.
"""

import base64
import unittest

from harness import ApiTestCase, wait_for


class ApiProgrammingTest(ApiTestCase):
    def read_programming(self):
        reply = self.call("doReadProgramming", "download", {})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        return base64.b64decode(reply["Data"]["programming"]["value"], validate=True)

    def test_download_then_upload_byte_exact(self):
        with open(self.app.programming_file_path(), "rb") as f:
            original = f.read()
        self.assertEqual(self.read_programming(), original)

        # Binary, with NUL bytes and line ends, larger than many reads.
        new = bytes(range(256)) * 200 + b"\0\r\nd\r\nu\r\n\xff"
        # Data members come as plain values or as {"value": ...} objects.
        reply = self.call("doUpdateProgramming", "write",
                          {"programming": {"value": base64.b64encode(b"first").decode()}})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        reply = self.call("doUpdateProgramming", "write",
                          {"programming": base64.b64encode(new).decode()})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        wait_for(lambda: any(l.startswith("upload bytes=%d" % len(new)) for l in self.app.service_lines()),
                 what="the upload to be stored")
        with open(self.app.programming_file_path(), "rb") as f:
            self.assertEqual(f.read(), new)
        self.assertEqual(self.read_programming(), new)

    def test_invalid_base64_is_refused_without_a_transfer(self):
        before = len(self.app.service_lines())
        reply = self.call("doUpdateProgramming", "write",
                          {"programming": "not base64!"})
        self.assertEqual(reply["Result"]["error_code"], 2, reply)
        self.assertNotIn("Exception", reply["Result"]["detail"])
        self.assertEqual(len(self.app.service_lines()), before)

    def test_reading_needs_master_admin_mode(self):
        # The file holds the whole configuration: mode "read" is not offered.
        reply = self.call("doReadProgramming", "read", {})
        self.assertNotEqual(reply["Result"]["error_code"], 0, reply)
        self.assertNotIn("Data", reply)


if __name__ == "__main__":
    unittest.main()
