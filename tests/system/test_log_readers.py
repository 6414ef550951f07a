"""The event and data log through the real apiserver: binary log files in
the sandbox root, "doReadEventLog" and "doReadDataLog" over the WebSocket,
the replies compared as exact texts, and the log interlock bytes of the
device image.
"""

import json
import unittest

from harness import ApiTestCase, wait_for
from records import data_log, event_record, info_record, input_info

# Offsets of the interlock bytes at the end of the datalog record.
DATA_WRITING, DATA_READING, EVENT_WRITING, EVENT_READING = 1420, 1421, 1422, 1423
DEG_F = "\u00b0F"


class LogReaderTest(ApiTestCase):
    client_ip = None  # straight from the client, no proxy header

    def setUp(self):
        self.ws = self.connect()
        self.addCleanup(self.ws.close)
        for offset in (DATA_WRITING, DATA_READING, EVENT_WRITING, EVENT_READING):
            self.app.write_image(offset, b"\0")

    def ask(self, command, data, sequence=1):
        self.ws.send(json.dumps({"Request": {"command": command, "mode": "read", "sequence": sequence},
                                 "Auth": {"auth": self.token},
                                 "Data": {k: {"value": v} for k, v in data.items()}}))
        return self.ws.recv()

    def write(self, absolute, data):
        with open(self.app.path(absolute), "wb") as f:
            f.write(data)

    def name(self, section, field, id1, id2, text):
        offset, width, _ = self.app.field(section, field, id1, id2)
        self.app.write_text(offset, width, text)

    def test_event_log_newest_first_and_filtered(self):
        self.name(6, "name", 3, 0, "Cellar")
        self.name(2, "name", 3, 2, "Wine Rack")
        self.write("/datalog/al_dat_event_A.dat", event_record(1700000010, 1, unit=3))
        self.write("/datalog/al_dat_event_B.dat",
                   event_record(1700000020, 3, unit=3, sub_id=2, input_type=0, alarm_type=0x85,
                                limit=60.0, reading=61.25)
                   + event_record(1700000030, 7, unit=3, sub_id=2, input_type=0, type_=2,
                                  address=0x0700000A)
                   + b"\x01" * 11)  # a record the writer has not finished
        self.write("/datalog/al_event_info.dat", info_record("B"))  # C and D are not written yet

        everything = json.loads(self.ask("doReadEventLog", {"is_input": False, "is_ip_alarm": False}))
        self.assertEqual(everything["Result"]["error_code"], 0, everything)
        self.assertEqual([e["time_stamp"] for e in everything["Data"]["events"]],
                         [1700000030, 1700000020, 1700000010])

        reply = self.ask("doReadEventLog", {"unit_id": 3, "input_id": 2, "is_input": True,
                                            "is_ip_alarm": False}, sequence=7)
        self.assertEqual(reply, json.dumps({
            "Data": {"events": [{
                "description": "High Alarm Detected - Cellar: Wine Rack - Level crossed limit of 60.0"
                               + DEG_F + ", reading is 61.2" + DEG_F,
                "event_code": "ALARM", "sub_id": 2, "time_stamp": 1700000020, "unit_id": 3}]},
            "Request": {"command": "doReadEventLog", "mode": "read", "sequence": 7, "type": "reply",
                        "version": 1},
            "Result": {"detail": "", "error_code": 0, "message": "OK"}},
            separators=(",", ":"), sort_keys=True, ensure_ascii=False))

    def test_event_log_errors_release_the_read_lock(self):
        self.write("/datalog/al_dat_event_A.dat", event_record(1700000010, 1))
        self.write("/datalog/al_event_info.dat", info_record("C"))
        reply = json.loads(self.ask("doReadEventLog", {"is_input": False, "is_ip_alarm": False}))
        self.assertEqual(reply["Result"], {"detail": "Failed to open event log file /datalog/al_dat_event_C.dat",
                                           "error_code": 2, "message": "Error"})
        self.assertNotIn("Data", reply)

        # The controller is writing the current file: after the wait the
        # reader gives up with its text and frees its reading byte.
        self.write("/datalog/al_event_info.dat", info_record("A"))
        self.app.write_image(EVENT_WRITING, b"\x01")
        reply = json.loads(self.ask("doReadEventLog", {"is_input": False, "is_ip_alarm": False}))
        self.assertEqual(reply["Result"]["detail"],
                         "ERROR: timed out while waiting to read event log while write was occurring.")
        self.assertEqual(self.app.read_u8(EVENT_READING), 0)

    def test_wait_on_the_interlock_holds_up_only_its_own_request(self):
        import time
        self.write("/datalog/al_dat_event_A.dat", event_record(1700000010, 1))
        self.write("/datalog/al_event_info.dat", info_record("A"))
        self.app.write_image(EVENT_WRITING, b"\x01")
        other = self.connect()
        self.addCleanup(other.close)
        started = time.monotonic()
        self.ws.send(json.dumps({"Request": {"command": "doReadEventLog", "mode": "read", "sequence": 1},
                                 "Auth": {"auth": self.token},
                                 "Data": {"is_input": {"value": False}, "is_ip_alarm": {"value": False}}}))
        # The same connection's next request waits for the log read's reply.
        self.ws.send(json.dumps({"Request": {"command": "doAuth", "mode": "read", "sequence": 2},
                                 "Auth": {"auth": self.token}}))
        # The log read holds the event reading byte while it waits 5 s for
        # the writer.
        wait_for(lambda: self.app.read_u8(EVENT_READING) == 1, what="the log read taking its reading byte")
        # Meanwhile another connection is answered, again and again: the
        # reading byte is still held once all three replies are in.
        for sequence in range(3):
            reply = self.call("doAuth", "read", ws=other, sequence=10 + sequence)
            self.assertEqual(reply["Result"]["error_code"], 0, reply)
        other.ping("still there")
        self.assertEqual(other.recv_data_frame(True)[0], 0xA, "a ping is answered meanwhile")
        self.assertEqual(self.app.read_u8(EVENT_READING), 1, "another connection waited for the log read")

        first = json.loads(self.ws.recv())
        second = json.loads(self.ws.recv())
        self.assertGreater(time.monotonic() - started, 4.0)
        self.assertEqual(first["Request"]["sequence"], 1)
        self.assertEqual(first["Result"]["detail"],
                         "ERROR: timed out while waiting to read event log while write was occurring.")
        self.assertEqual((second["Request"]["sequence"], second["Result"]["error_code"]), (2, 0))
        self.assertEqual(self.app.read_u8(EVENT_READING), 0)
        self.app.write_image(EVENT_WRITING, b"\0")

    def test_data_log_of_one_input(self):
        samples = [
            (1700000000, [(input_info(0, 1, 4), 71.5), (input_info(20, 1, 4), 9.0)]),
            (1700000300, [(input_info(0, 1, 4), 72.25)]),
            (1700000600, [(input_info(0, 1, 4), 73.0)]),
        ]
        header, data = data_log(samples)
        self.write("/datalog/tm_hder_log_A.dat", header)
        self.write("/datalog/tm_dat_log_A.dat", data)
        self.write("/datalog/tm_logger_info.dat", info_record("A"))

        # Without an end: up to (not including) the second-to-last moment's time.
        reply = self.ask("doReadDataLog", {"unit_id": 1, "input_id": 4, "is_ip_alarm": False})
        self.assertEqual(reply, json.dumps({
            "Data": {"data": [{"channel_id": 4, "time_stamp": 1700000000, "unit_id": 1, "value": "   71.5"}]},
            "Request": {"command": "doReadDataLog", "mode": "read", "sequence": 1, "type": "reply", "version": 1},
            "Result": {"detail": "", "error_code": 0, "message": "OK"}}, separators=(",", ":"), sort_keys=True))

        reply = json.loads(self.ask("doReadDataLog", {"unit_id": 1, "input_id": 4, "is_ip_alarm": False,
                                                      "time_range_end": 1700001000, "duration": 700}))
        self.assertEqual([(d["time_stamp"], d["value"]) for d in reply["Data"]["data"]],
                         [(1700000300, "   72.2"), (1700000600, "   73.0")])
        reply = json.loads(self.ask("doReadDataLog", {"unit_id": 1, "input_id": 4, "is_ip_alarm": True,
                                                      "time_range_end": 1700001000}))
        self.assertEqual(reply["Data"]["data"],
                         [{"ip_alarm_id": 4, "time_stamp": 1700000000, "unit_id": 1, "value": "IP Down"}])
        self.assertEqual(self.app.read_u8(DATA_READING), 0)


if __name__ == "__main__":
    unittest.main()
