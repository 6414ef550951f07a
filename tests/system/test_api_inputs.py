"""Input, IP alarm, camera and power controller commands over the API.

Runs the controller simulator (demo configuration, live values held still)
and the real apiserver, and checks for each command the reply, the bytes it
changed in the shared segment and the record commands it ran (the
simulator's stand-ins log them as "<command> <args...>").
"""

import json
import os
import secrets
import struct
import unittest

from harness import ApiTestCase

CHANNELS, IP_ALARMS, PROFILES, UNITS, OUTLETS, CAMERAS = 2, 3, 4, 6, 10, 12
SCHEDULE_CHANGE = (0, "schedule_change", 0, 0)
DEMO_WIRELESS_SN = 0x00A1B2C3  # unit 3, channel 0 of the demo configuration
OPERATOR_PROFILE = 2


def ok(detail=""):
    return {"error_code": 0, "message": "OK", "detail": detail}


def error(detail):
    return {"error_code": 2, "message": "Error", "detail": detail}


class ApiInputCommandsTest(ApiTestCase):
    simulator_options = {"live_interval_ms": 0}
    client_ip = None  # straight from the client, no proxy header

    @classmethod
    def before_apiserver(cls):
        cls.operator_password = secrets.token_urlsafe(9)
        cls.add_operator(cls.operator_password)

    @classmethod
    def after_apiserver(cls):
        cls.admin_token = cls.token
        cls.operator_token = cls.log_in("operator", cls.operator_password)
        with open(os.path.join(cls.app.source_dir, "libapicore", "schema", "schema.json"), encoding="utf-8") as f:
            cls.schema = {c["command"]: c for c in json.load(f)}

    # -- set-up helpers -----------------------------------------------------------

    @classmethod
    def put(cls, section, name, id1, id2, data):
        offset, width, _ = cls.app.field(section, name, id1, id2)
        cls.app.write_image(offset, data.ljust(width, b"\0")[:width])

    @classmethod
    def add_operator(cls, password):
        """Profile 2: a second Master Admin who logs in as "operator"."""
        p = OPERATOR_PROFILE
        cls.put(PROFILES, "username", p, 0, b"operator")
        cls.put(PROFILES, "data_password", p, 0, password.encode())
        cls.put(PROFILES, "access_level", p, 0, bytes([3] * 32))
        cls.put(PROFILES, "in_use", p, 0, b"\1")
        cls.put(PROFILES, "valid", p, 0, b"\1")

    def setUp(self):
        self.ws = self.connect()
        self.addCleanup(self.ws.close)

    # -- request helpers ----------------------------------------------------------

    def ask(self, command, mode, data, token=None):
        self.ws.send(json.dumps({"Request": {"command": command, "mode": mode, "sequence": 1},
                                 "Auth": {"auth": token or self.admin_token},
                                 "Data": {k: {"value": v} for k, v in data.items()}}))
        reply = json.loads(self.ws.recv())
        while "Result" not in reply and "Request" in reply:
            # A push notice, not the reply: the connection is authenticated.
            reply = json.loads(self.ws.recv())
        reply.pop("Request", None)
        return reply

    def full(self, command, **values):
        """Every required member of an update command with a value the schema
        accepts, then `values` on top."""
        data = {}
        for m in self.schema[command]["data"]:
            if not (m.get("is_required") and m.get("is_parameter")) or m.get("dependency"):
                continue
            t = m["type"]
            if t == "integer":
                v = m.get("range", [{}])[0].get("min", 0)
            elif t == "float":
                v = 1.5
            elif t == "bool":
                v = False
            elif t == "string":
                v = "T"
            elif t == "kvp":
                v = m["range"][0]["value"][0]
            else:  # bitmap
                v = [1] * m["selection"][0]["min"]
            data[m["name"]] = v
        data.update(values)
        return data

    def image(self):
        return self.app.read_image(0, 694536)

    def clear_record_log(self):
        with open(self.app.path("/var/log/record-commands.log"), "w"):
            pass

    def span(self, section, name, id1=0, id2=0):
        offset, width, _ = self.app.field(section, name, id1, id2)
        return offset, width

    def record_span(self, section, id1, id2=0):
        sec = self.app.layout()["sections"][section]
        return sec["start"] + sec["stride1"] * id1 + sec["stride2"] * id2, sec["record_size"]

    def run_case(self, command, mode, data, result=None, fields=None, records=(), anywhere=(), token=None,
                 data_check=None):
        """Sends one command and checks the reply's "Result", that every
        changed byte lies in `fields` (field -> expected value: an int stored
        little-endian or bytes) or in the `anywhere` spans, and the record
        commands run."""
        self.clear_record_log()
        before = self.image()
        reply = self.ask(command, mode, data, token)
        after = self.image()
        if result is not None:
            self.assertEqual(reply["Result"], result, reply)
        if data_check is not None:
            data_check(reply)
        fields = fields or {}
        allowed = [self.span(*f) for f in fields] + list(anywhere)
        changed = [i for i in range(len(before)) if before[i] != after[i]]
        stray = [i for i in changed if not any(o <= i < o + w for o, w in allowed)]
        self.assertEqual(stray, [], "bytes changed outside the expected fields")
        for f, value in fields.items():
            offset, width = self.span(*f)
            expected = value if isinstance(value, bytes) else value.to_bytes(width, "little")
            self.assertEqual(after[offset:offset + width], expected, f)
        self.assertEqual(self.app.record_command_lines(), list(records))
        return reply

    # -- the cases ----------------------------------------------------------------

    def test_acknowledgement_marks_and_update_bytes(self):
        self.put(CHANNELS, "last_ack", 1, 2, struct.pack("<I", 1700000999))
        reply = self.run_case("doAlarmAcknowledge", "write", {"unit_id": 1, "id": 2, "is_ip_alarm": False},
                              result=ok("Alarm(s) Acknowledged"), token=self.operator_token,
                              fields={(CHANNELS, "alarm_ack", 1, 2): ord("C"), (CHANNELS, "phone_ack", 1, 2): ord("C"),
                                      (CHANNELS, "needs_update", 1, 2): 1},
                              records=["shmem_save 2 1 2"])
        self.assertEqual(reply["Data"], {"last_ack": 1700000999})
        self.run_case("doAlarmAcknowledge", "write", {"unit_id": 0, "id": 0, "is_ip_alarm": True},
                      result=ok("Alarm(s) Acknowledged"),
                      fields={(IP_ALARMS, "alarm_ack", 0, 0): ord("A"), (IP_ALARMS, "phone_ack", 0, 0): ord("A"),
                              (IP_ALARMS, "needs_update", 0, 0): 1},
                      records=["shmem_save 3 0 0"])

    def test_channel_commands(self):
        cases = [
            ("doResetMinMaxForInput", {"unit_id": 2, "channel_id": 1},
             ok('Min/Max reset for input on unit "2" with ID "1"'), {(CHANNELS, "minmax_reset", 2, 1): 1}, []),
            ("doDeleteInput", {"unit_id": 1, "channel_id": 0},
             error('Channel 0 has status "0" which is not the expected trouble value 8'), {}, []),
            ("doDeleteInput", {"unit_id": 3, "channel_id": 0}, ok(), {(CHANNELS, "needs_update", 3, 0): 2},
             ["shmem_default 2 3 0"]),
            ("doAddWirelessInput", self.full("doAddWirelessInput", unit_id=2, channel_id=5, wireless_sn=DEMO_WIRELESS_SN),
             error('Serial number "%d" has already been added to unit "3" channel "1"' % DEMO_WIRELESS_SN), {}, []),
            ("doAddWirelessInput", self.full("doAddWirelessInput", unit_id=2, channel_id=5, wireless_sn=4000000001,
                                             wireless_type=7, wireless_rate=3),
             None, {(CHANNELS, "wireless_sn", 2, 5): 4000000001, (CHANNELS, "wireless_type", 2, 5): 7,
                    (CHANNELS, "wireless_rate", 2, 5): 3, (CHANNELS, "wireless_adding", 2, 5): 1},
             ["shmem_save 2 2 5", "shmem_save 2 2 5"]),
            # The serial just paired is taken as well.
            ("doAddWirelessInput", self.full("doAddWirelessInput", unit_id=0, channel_id=9, wireless_sn=4000000001),
             error('Serial number "4000000001" has already been added to unit "2" channel "6"'), {}, []),
        ]
        for command, data, result, fields, records in cases:
            with self.subTest(command=command, data=data):
                reply = self.run_case(command, "write", data, result=result, fields=fields, records=records)
                self.assertEqual(reply["Result"]["error_code"], 0 if result is None else result["error_code"], reply)

    def test_update_input_raises_schedule_change(self):
        self.put(0, "schedule_change", 0, 0, b"\0")
        name = self.span(CHANNELS, "name", 2, 2)
        reply = self.run_case("doUpdateInput", "write", self.full("doUpdateInput", unit_id=2, channel_id=2, name="Vent"),
                              fields={SCHEDULE_CHANGE: 1}, anywhere=[self.record_span(CHANNELS, 2, 2)],
                              records=["shmem_save 2 2 2"])
        self.assertEqual(reply["Result"], ok(), reply)
        self.assertEqual(self.app.read_text(name[0], name[1]), "Vent")

    def test_alarm_limits_in_the_wrong_order_are_refused(self):
        """A low limit above the high one is refused with code 7 and the
        reason; nothing is written and no record command runs. Equal limits
        are taken."""
        detail = ("The low alarm limit (80.5) is above the high alarm limit (20.0): "
                  "the low limit must not be above the high limit.")
        for command, ids in (("doUpdateInput", {"unit_id": 2, "channel_id": 2}),
                             ("doUpdateInputTemplate", {"template_id": 3})):
            data = self.full(command, alarm_low=80.5, alarm_high=20.0, **ids)
            self.run_case(command, "write", data,
                          result={"error_code": 7, "message": "Value Dependency Failure", "detail": detail})
        self.put(0, "schedule_change", 0, 0, b"\0")
        self.run_case("doUpdateInput", "write",
                      self.full("doUpdateInput", unit_id=2, channel_id=2, alarm_low=20.0, alarm_high=20.0),
                      result=ok(), fields={SCHEDULE_CHANGE: 1}, anywhere=[self.record_span(CHANNELS, 2, 2)],
                      records=["shmem_save 2 2 2"])

    def test_reads_of_inputs(self):
        reply = self.run_case("doReadInputs", "read", {"unit_id": 1}, result=ok())
        self.assertEqual([i["name"]["value"] for i in reply["Data"]["inputs"]["value"]],
                         ["Warehouse Temp", "Tank Level", "Loading Door"])
        for channel in range(11):  # a unit with no sensor reported on any channel
            self.put(CHANNELS, "io_type", 9, channel, b"\x0f")
        reply = self.run_case("doReadInputs", "read", {"unit_id": 9}, result=ok())
        self.assertEqual(reply["Data"], {"inputs": {"value": []}, "unit_id": {"value": 9}})
        reply = self.run_case("doReadInputValues", "read", {}, result=ok())
        units = [(v["unit_id"], v["channel_id"]) for v in reply["Data"]["inputs"]["value"]]
        expected = [(0, 0), (0, 1), (0, 2), (0, 3), (0, 4), (1, 0), (1, 1), (1, 2), (2, 0), (2, 1), (2, 2), (3, 0)]
        if self.app.read_u32(self.span(CHANNELS, "wireless_sn", 2, 5)[0]):
            expected.insert(-1, (2, 5))  # paired by another test: configured without a reported type
        self.assertEqual(units, expected)
        self.assertEqual(self.run_case("doReadInputTemplates", "read", {}),
                         {"Result": error("This command is not currently supported")})
        reply = self.run_case("doReadInputTemplate", "read", {"template_id": 0}, result=ok())
        self.assertEqual(reply["Data"]["name"]["value"], "Room Temperature")

    def test_ip_alarm_custom_port_and_slots(self):
        # A listed port: the edit reply keeps it, the read reply gives it as custom.
        reply = self.run_case("doReadIPAlarm", "read", {"unit_id": 0, "alarm_id": 0}, result=ok())
        self.assertEqual((reply["Data"]["port"]["value"], reply["Data"]["custom_port"]["value"]), (65536, 80))
        reply = self.run_case("doReadIPAlarm", "edit", {"unit_id": 0, "alarm_id": 0}, result=ok())
        self.assertEqual(reply["Data"]["port"]["value"], 80)

        # Added with a custom port: the first free slot, listed and saved.
        added = self.run_case(
            "doAddIPAlarm", "write",
            self.full("doAddIPAlarm", unit_id=0, in_use=True, name="Printer", port={"65536": "Custom port"},
                      custom_port=9100),
            result=ok(), fields={(IP_ALARMS, "port", 0, 1): 9100, (IP_ALARMS, "valid", 0, 1): 1,
                                 (IP_ALARMS, "in_use", 0, 1): 1},
            anywhere=[self.record_span(IP_ALARMS, 0, 1)], records=["shmem_save 3 0 1"])
        self.assertEqual(added["Data"]["alarm_id"]["value"], 1)
        reply = self.run_case("doReadIPAlarm", "edit", {"unit_id": 0, "alarm_id": 1}, result=ok())
        self.assertEqual((reply["Data"]["port"]["value"], reply["Data"]["custom_port"]["value"]), (65536, 9100))

        # Updated to a custom port, then to a listed one.
        self.put(0, "schedule_change", 0, 0, b"\0")
        self.run_case("doUpdateIPAlarm", "write",
                      self.full("doUpdateIPAlarm", unit_id=0, alarm_id=1, name="Printer",
                                port={"65536": "Custom port"}, custom_port=8080),
                      result=ok(), fields={(IP_ALARMS, "port", 0, 1): 8080, SCHEDULE_CHANGE: 1},
                      anywhere=[self.record_span(IP_ALARMS, 0, 1)], records=["shmem_save 3 0 1"])
        self.run_case("doUpdateIPAlarm", "write",
                      self.full("doUpdateIPAlarm", unit_id=0, alarm_id=1, name="Printer", port={"443": "HTTPS (443)"}),
                      result=ok(), fields={(IP_ALARMS, "port", 0, 1): 443}, records=["shmem_save 3 0 1"])

        reply = self.run_case("doReadIPAlarms", "read", {"unit_id": 0}, result=ok())
        self.assertEqual([a["name"]["value"] for a in reply["Data"]["alarms"]["value"]], ["Gateway", "Printer"])
        reply = self.run_case("doReadIPAlarmValues", "read", {}, result=ok())
        self.assertEqual([(a["unit_id"], a["alarm_id"]) for a in reply["Data"]["alarms"]["value"]], [(0, 0), (0, 1)])

        self.run_case("doDeleteIPAlarm", "write", {"unit_id": 0, "alarm_id": 1}, result=ok(),
                      fields={(IP_ALARMS, "valid", 0, 1): 0, (IP_ALARMS, "in_use", 0, 1): 0},
                      records=["shmem_save 3 0 1"])

    def test_cameras(self):
        lobby = self.full("doAddCamera", name="Lobby", port=8081)
        reply = self.run_case("doAddCamera", "write", lobby, result=ok(), fields={(CAMERAS, "type", 0, 0): 1},
                              anywhere=[self.record_span(CAMERAS, 0)],
                              records=["shmem_save 12 0 0", "shmem_save 12 0 0"])
        self.assertEqual(reply["Data"]["camera_id"]["value"], 0)
        self.assertEqual(self.app.read_u8(self.span(CAMERAS, "type", 0)[0]), 1)
        self.assertEqual(self.app.read_u16(self.span(CAMERAS, "port", 0)[0]), 8081)

        # Refused adds and renames change nothing.
        for command, data, detail in [
                ("doAddCamera", lobby, "Camera name already exists."),
                ("doAddCamera", self.full("doAddCamera", name="Deleting..."), 'Invalid camera name "Deleting..."'),
                ("doUpdateCamera", self.full("doUpdateCamera", camera_id=3, name="Lobby"), "Camera name already exists.")]:
            with self.subTest(command=command, name=data["name"]):
                self.run_case(command, "write", data, result=error(detail))

        self.run_case("doDeleteCamera", "write", {"camera_id": 0}, result=ok('Delete camera with id "0"'),
                      fields={(CAMERAS, "type", 0, 0): 0}, records=["shmem_save 12 0 0"])
        # The freed slot keeps its name.
        self.run_case("doAddCamera", "write", lobby, result=error("Camera name already exists."))
        reply = self.run_case("doReadCamera", "read", {"camera_id": 0}, result=ok())
        self.assertEqual(reply["Data"]["name"]["value"], "Lobby")
        self.assertNotIn("password", reply["Data"])

    def test_power_controller(self):
        expected = ["shmem_save 6 1 0 pgate_in_use 2", "shmem_default 6 1 0 pgate_name",
                    "shmem_default 6 1 0 pgate_custom_voice"]
        for outlet in range(8):
            expected += ["shmem_default 10 1 %d name" % outlet, "shmem_default 10 1 %d custom_voice" % outlet]
        reply = self.run_case("doReadZezerEdud", "read", {"unit_id": 1}, result=ok())
        self.assertEqual(reply["Data"]["name"]["value"], "Rack PDU")
        reply = self.run_case("doReadZezerEdudOutput", "read", {"unit_id": 1, "outlet_id": 2}, result=ok())
        self.assertEqual(reply["Data"]["name"]["value"], "Outlet 3")
        self.run_case("doUpdateZezerEdudOutput", "write",
                      self.full("doUpdateZezerEdudOutput", unit_id=1, outlet_id=2, state={"0": "Off"}),
                      result=ok(), fields={(OUTLETS, "state", 1, 2): 0}, records=["shmem_save 10 1 2"])
        self.run_case("doDeleteZezerEdud", "write", {"unit_id": 1}, result=ok(), records=expected)
        self.run_case("doDeleteZezerEdud", "write", {"unit_id": 2}, result=ok(), records=[])

    def test_out_of_range_ids_are_refused_without_a_write(self):
        cases = [
            ("doAlarmAcknowledge", {"unit_id": 0, "id": 11, "is_ip_alarm": False}),
            ("doAlarmAcknowledge", {"unit_id": 0, "id": 64, "is_ip_alarm": True}),
            ("doAlarmAcknowledge", {"unit_id": 32, "id": 0, "is_ip_alarm": False}),
            ("doDeleteInput", {"unit_id": 0, "channel_id": 11}),
            ("doResetMinMaxForInput", {"unit_id": -1, "channel_id": 0}),
            ("doDeleteIPAlarm", {"unit_id": 0, "alarm_id": 64}),
            ("doDeleteCamera", {"camera_id": 128}),
            ("doDeleteZezerEdud", {"unit_id": 32}),
            ("doAddIPAlarm", self.full("doAddIPAlarm", unit_id=32, in_use=True)),
            ("doUpdateInputTemplate", self.full("doUpdateInputTemplate", template_id=15)),
        ]
        for command, data in cases:
            with self.subTest(command=command, data=data):
                reply = self.run_case(command, "write", data, records=[])
                self.assertNotEqual(reply["Result"]["error_code"], 0, reply)


if __name__ == "__main__":
    unittest.main()
