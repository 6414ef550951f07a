"""The simulator writes the event and data logs as the controller does, and
the real apiserver reads them back: the boot, the live inputs' alarms and
returns to normal, the alarm messages, an acknowledgement made through the
API, the API login itself, past and new data moments, and the writer keeping
off a file that a reader holds.
"""

import os
import time
import unittest

from harness import ApiTestCase, wait_for

EVENT_WRITING, EVENT_READING = 1422, 1423
INTERVAL = 2  # seconds between data moments


class ControllerLogsTest(ApiTestCase):
    @classmethod
    def setUpClass(cls):
        started = int(time.time())
        super().setUpClass()
        cls.app.simulator_started = started

    simulator_options = {"write_logs": True, "datalog_interval": INTERVAL, "log_history": 1,
                         "live_interval_ms": 300}

    def events(self, **data):
        data.setdefault("is_input", False)
        data.setdefault("is_ip_alarm", False)
        reply = self.call("doReadEventLog", "read", {k: {"value": v} for k, v in data.items()})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        return reply["Data"]["events"]

    def data_log(self, unit, channel, ip=False, **extra):
        data = {"unit_id": unit, "input_id": channel, "is_ip_alarm": ip}
        data.update(extra)
        reply = self.call("doReadDataLog", "read", {k: {"value": v} for k, v in data.items()})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        return reply["Data"]["data"]

    def wait_event(self, predicate, what):
        found = []

        def seen():
            found[:] = [e for e in self.events() if predicate(e)]
            return bool(found)
        wait_for(seen, timeout=30, what=what)
        return found

    def test_boot_alarms_messages_and_login_are_events(self):
        self.wait_event(lambda e: e["description"] == "System boot occurred on Host: Host", "the boot event")
        # The host's temperature swings past both its limits (50 and 90 F).
        alarms = self.wait_event(
            lambda e: e["event_code"] == "ALARM" and e["unit_id"] == 0 and e["sub_id"] == 0
            and "Alarm Detected - Host: Server Room Temp - Level crossed limit of" in e["description"],
            "a limit alarm of the host's temperature")
        self.assertRegex(alarms[0]["description"],
                         r"^(High|Low) Alarm Detected - Host: Server Room Temp - Level crossed limit of "
                         r"(90\.0|50\.0)\u00b0F, reading is -?\d+\.\d\u00b0F$")
        self.wait_event(lambda e: e["description"] == "Return to normal - Host: Floor Water is now Normal",
                        "a contact input back to normal")
        self.wait_event(lambda e: e["description"] == "Alarm message delivered successfully via email to "
                        "Administrator, admin@example.com.", "an alarm message")
        # This test's own login through the API (from 127.0.0.1).
        self.wait_event(lambda e: e["event_code"] == "LOGIN" and e["description"] ==
                        "Administrator logged-in via website from 127.0.0.1.", "the login")
        # Newest first across everything read.
        times = [e["time_stamp"] for e in self.events()]
        self.assertEqual(times, sorted(times, reverse=True))

        # The filter of one input returns only that input's alarm events.
        mine = self.events(unit_id=0, input_id=0, is_input=True)
        self.assertTrue(mine)
        self.assertEqual({(e["unit_id"], e["sub_id"]) for e in mine}, {(0, 0)})

    def test_acknowledgement_through_the_api_is_logged(self):
        reply = self.call("doAlarmAcknowledge", "write", {"unit_id": {"value": 0}, "id": {"value": 1},
                                                          "is_ip_alarm": {"value": False}})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        self.wait_event(lambda e: e["event_code"] == "ACK" and e["description"] ==
                        "Alarm acknowledged  - from Web page - Host: Server Room Humidity was acknowledged "
                        "by Administrator.", "the acknowledgement")
        offset, width, _ = self.app.field(2, "alarm_ack", 0, 1)
        wait_for(lambda: self.app.read_u8(offset) == 0, what="the acknowledgement taken over")
        offset, _, _ = self.app.field(2, "last_ack", 0, 1)
        self.assertGreater(self.app.read_u32(offset), 0)

    def test_past_and_new_data_moments(self):
        # An hour of past moments of the demo's inputs, then a new one every
        # INTERVAL seconds.
        first = self.data_log(0, 0)
        self.assertGreater(len(first), 3600 // INTERVAL - 10)
        stamps = [d["time_stamp"] for d in first]
        self.assertEqual(stamps, sorted(set(stamps)))
        # The past moments lie on the interval's grid; the new ones are
        # stamped when the simulator took them (a busy machine may be late).
        started = self.app.simulator_started
        past = [t for t in stamps if t < started - INTERVAL]
        self.assertGreater(len(past), 3600 // INTERVAL - 10)
        self.assertTrue(all(t % INTERVAL == 0 and b - t == INTERVAL for t, b in zip(past, past[1:])), past[:10])
        for d in first:
            self.assertEqual(len(d["value"]), 7)  # one decimal, right-aligned
            self.assertTrue(72.0 - 25.1 <= float(d["value"]) <= 72.0 + 25.1, d)
        wait_for(lambda: self.data_log(0, 0)[-1]["time_stamp"] > stamps[-1], timeout=30,
                 what="a new data moment")
        # A node's input and the host's IP alarm are logged too.
        self.assertTrue(self.data_log(3, 0))
        ip = self.data_log(0, 0, ip=True)
        self.assertTrue(ip)
        self.assertEqual({d["value"] for d in ip}, {"Normal"})
        # The window of the last minute only.
        end = self.data_log(0, 0)[-1]["time_stamp"]
        window = self.data_log(0, 0, time_range_end=end, duration=60)
        self.assertTrue(window)
        self.assertTrue(all(end - 60 <= d["time_stamp"] < end for d in window))

    def test_writer_keeps_off_a_file_a_reader_holds(self):
        info = self.app.path("/datalog/al_event_info.dat")
        wait_for(lambda: os.path.exists(info), what="the event log")

        def current():
            return open(info, "rb").read(1).decode()
        letter = current()
        index = "ABCD".index(letter.upper()) + 1
        held = self.app.path("/datalog/al_dat_event_%s.dat" % letter)
        # Take the reading byte as a reader does: set it, then wait for the
        # writer to leave the file.
        self.app.write_image(EVENT_READING, bytes([index]))
        try:
            wait_for(lambda: self.app.read_u8(EVENT_WRITING) != index, what="the writer leaving the file")
            size = os.path.getsize(held)
            # Positive sync point: the writer gives up on the held file.
            wait_for(lambda: "event log: a reader kept" in self.app.simulator.errors(), timeout=60,
                     what="the writer giving up on the held file")
            if current() == letter:
                self.assertEqual(os.path.getsize(held), size)
        finally:
            self.app.write_image(EVENT_READING, b"\0")
        # Writing goes on once the reader is gone; nothing half-written.
        wait_for(lambda: current() != letter or os.path.getsize(held) > size, timeout=30, what="writing again")
        for name in os.listdir(self.app.path("/datalog")):
            if name.startswith("al_dat_event_"):
                self.assertEqual(os.path.getsize(self.app.path("/datalog/" + name)) % 28, 0, name)


if __name__ == "__main__":
    unittest.main()
