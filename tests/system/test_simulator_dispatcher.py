"""The simulator as the alarm dispatcher: events on queue 1234 and alarm
messages on the alarm pipes."""

import os
import struct
import unittest

from harness import ApplianceTestCase, post_event, wait_for
from records import node_state_event, pipe_packet


class DispatcherTest(ApplianceTestCase):
    simulator_options = {"password": "s3cret-Pw", "event_poll_ms": 50}

    def test_event_on_queue_1234_is_logged(self):
        body = node_state_event(1700000000, bytes([10, 0, 0, 31]), unit=5, state=1, cause=4)  # removed
        post_event(body)
        events = wait_for(self.app.events, 15, what="the dispatcher to log the event")
        e = events[0]
        self.assertEqual((e["kind"], e["time"], e["ip"], e["unit"], e["cause"], e["state"]),
                         ("7", "1700000000", "10.0.0.31", "5", "4", "1"))
        self.assertEqual(bytes.fromhex(e["hex"]), bytes(body))

    def test_alarm_message_is_acknowledged_with_its_id(self):
        app = self.app
        ack_fd = os.open(app.path("/var/tmp/alarmpipes/dispatcher2nodelink"), os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, ack_fd)
        out_fd = os.open(app.path("/var/tmp/alarmpipes/nodelink2dispatcher"), os.O_WRONLY)
        self.addCleanup(os.close, out_fd)
        # The packet's bytes up to its trailer; pipe_packet writes byte 0,
        # the length.
        msg = bytearray(100)
        msg[1] = 11
        struct.pack_into("<H", msg, 2, 0x1234)
        msg[4], msg[5], msg[6], msg[7] = 2, 1, 21, 5
        struct.pack_into("<ffI", msg, 8, 35.0, 36.5, 1700000100)
        struct.pack_into("<H", msg, 24, 3)
        os.write(out_fd, pipe_packet(msg[1:]))

        def ack():
            try:
                return os.read(ack_fd, 64)
            except BlockingIOError:
                return None
        self.assertEqual(wait_for(ack, 15, what="the acknowledgement"), bytes([4, 0x1B, 0x34, 0x12, 0xA5]))
        # The dispatcher logs the alarm after acknowledging it.
        a = wait_for(app.alarms, 15, what="the alarm in the dispatcher's log")[0]
        self.assertEqual((a["disp_id"], a["channel"], a["unit"], a["input_type"], a["alarm_type"], a["limit"],
                          a["value"], a["time"], a["priority"], a["acked"]),
                         ("4660", "2", "1", "21", "5", "35", "36.5", "1700000100", "3", "1"))


if __name__ == "__main__":
    unittest.main()
