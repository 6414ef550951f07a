"""Text that a node puts into the image reaches API clients as valid JSON.

A node simulated by nodesim signs on through the real nodelink with a name
that is not valid UTF-8 (a Latin-1 byte, stray bytes and a character cut in
two); the real apiserver then reads it back. Every invalid byte arrives as
U+FFFD and the rest of the reply, and of a batch around it, stays intact.
"""

import json
import os
import sys
import unittest

from harness import ApiTestCase, SOURCE_DIR, wait_for

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "nodesim"))
import nodesim  # noqa: E402

UNITS = 6
BAD_NAME = b"Caf\xe9 \xff\xfe Pump \xc3"
SHOWN_NAME = "Caf\ufffd \ufffd\ufffd Pump \ufffd"

NODELINK_ENV = {
    "NODELINK_START_SLEEP_MS": "100",
    "NODELINK_SIGNON_LIMIT_MS": "5000",
    "NODELINK_RETX_MS": "5000",
    "NODELINK_FLASH_PAUSE_MS": "1",
}


class NodeTextTest(ApiTestCase):
    @classmethod
    def setUpClass(cls):
        probe = __import__("harness").Appliance()
        try:
            if not probe.has_program("nodelink"):
                raise unittest.SkipTest("nodelink is not built")
            cls.simulator_options = {"children": {"nodelink": probe.program_path("nodelink")},
                                     "nodes_via_link": True}
        finally:
            probe.stop()
        # nodelink is the simulator's child and takes its timers from here.
        os.environ.update(NODELINK_ENV)
        super().setUpClass()

    def node_unit(self):
        n = nodesim.Node("127.0.1.9", BAD_NAME, channels=[nodesim.Channel(1, 21.5, 0.0)])
        wait_for(lambda: self._connects(n), 15, what="nodelink to take connections")
        self.addCleanup(n.close)
        n.sign_on()
        unit = n.wait_for(0x33)[3][4]
        field = self.app.field(UNITS, "name", unit)
        wait_for(lambda: self.app.read_image(field[0], len(BAD_NAME)) == BAD_NAME, 15,
                 what="the node's name in the image")
        return unit

    @staticmethod
    def _connects(n):
        try:
            n.connect()
            return True
        except OSError:
            return False

    def test_invalid_name_is_replaced_in_replies(self):
        unit = self.node_unit()

        reply = self.call("doReadNodes", "read", {})
        self.assertEqual(reply["Result"]["error_code"], 0, reply["Result"])
        names = {n["unit_id"]: n["name"] for n in reply["Data"]["nodes"]["value"]}
        self.assertEqual(names[unit], SHOWN_NAME)

        # In a batch, the write before the read is reported as made.
        batch = [
            {"Request": {"command": "doUpdateDhcpWarning", "mode": "write", "sequence": 1},
             "Auth": {"auth": self.token}, "Data": {"warningEnabled": {"value": False}}},
            {"Request": {"command": "doReadNodes", "mode": "read", "sequence": 2},
             "Auth": {"auth": self.token}},
        ]
        self.ws.send(json.dumps(batch))
        text = self.ws.recv()
        while '"Result"' not in text:  # push notices of other changes
            text = self.ws.recv()
        replies = json.loads(text)
        self.assertIsInstance(replies, list, text[:500])
        self.assertEqual([r["Result"]["error_code"] for r in replies], [0, 0])
        self.assertIn(SHOWN_NAME, [n["name"] for n in replies[1]["Data"]["nodes"]["value"]])
        with open(self.app.path("/part2/etc2/DHCP_WARNING")) as f:
            self.assertEqual(f.read(), "off")


if __name__ == "__main__":
    unittest.main()
