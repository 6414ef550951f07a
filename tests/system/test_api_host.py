"""Host, node, holiday and network service commands over the API.

Runs the controller simulator (demo configuration) and the real apiserver in
a sandbox root whose outside programs (clock synchronisation, hardware
clock, factory reset, SNMP check, restart) are fakes that log their
arguments. The generated SNMP agent file is handed to the real Debian
snmpd, which must accept every line of it.
"""

import json
import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

from harness import ApiTestCase, wait_for

SYSTEM, CHANNELS, IP_ALARMS, UNITS, HOLIDAYS, SECURITY, OUTLETS, NETWORK = 0, 2, 3, 6, 8, 9, 10, 13
FAKES = ["/nolt/sbin/sync-qel-clock", "/sbin/hwclock", "/nolt/sbin/ResetToDefaults", "/nolt/sbin/check_snmpd",
         "/bin/reboot"]
SNMPD = "/usr/sbin/snmpd"


def install_fakes(app):
    log = app.path("/var/log/outside.log")
    for program in FAKES:
        path = app.path(program)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write('#!/bin/sh\necho "$(basename "$0") $*" >> %s\n' % log)
        os.chmod(path, 0o755)
    for d in ("/part2/etc2", "/nolt/etc", "/var/log"):
        os.makedirs(app.path(d), exist_ok=True)


def outside_lines(app, at_least=0, timeout=15.0):
    path = app.path("/var/log/outside.log")
    deadline = time.time() + timeout
    while True:
        try:
            with open(path) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            lines = []
        if len(lines) >= at_least or time.time() > deadline:
            return lines
        time.sleep(0.02)


class ApiHostCommandsTest(ApiTestCase):
    simulator_options = {"live_interval_ms": 0}
    client_ip = None

    @classmethod
    def before_apiserver(cls):
        install_fakes(cls.app)
        with open(cls.app.path("/part2/etc2/SECURITY"), "w") as f:
            f.write("1111110111")

    @classmethod
    def after_apiserver(cls):
        with open(os.path.join(cls.app.source_dir, "libapicore", "schema", "schema.json"), encoding="utf-8") as f:
            cls.schema = {c["command"]: c for c in json.load(f)}

    def setUp(self):
        try:
            os.unlink(self.app.path("/var/log/outside.log"))
        except FileNotFoundError:
            pass

    def ask(self, command, mode, data):
        reply = self.call(command, mode, {k: {"value": v} for k, v in data.items()})
        reply.pop("Request", None)
        return reply

    def u8(self, section, name, id1=0, id2=0):
        return self.app.read_u8(self.app.field(section, name, id1, id2)[0])

    def text(self, section, name, id1=0, id2=0):
        offset, width, _ = self.app.field(section, name, id1, id2)
        return self.app.read_text(offset, width)

    def host_data(self, **changes):
        """What "doReadHost" in mode "edit" shows, as an update, with changes."""
        reply = self.ask("doReadHost", "read", {})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        data = {}
        for m in self.schema["doUpdateHost"]["data"]:
            name = m["name"]
            if m.get("dependency") or name.startswith("change_"):
                continue
            value = reply["Data"][name]["value"]
            if m["type"] == "kvp" and isinstance(value, dict):
                value = int(next(iter(value)))
            data[name] = value
        data.update(changes)
        return data

    def test_update_host_side_effects(self):
        with open(self.app.path("/nolt/etc/msmtp.conf"), "w") as f:
            f.write("account default\n")
        unchanged = self.host_data()
        self.assertEqual(self.ask("doUpdateHost", "write", unchanged)["Result"]["error_code"], 0)
        self.assertEqual(self.u8(NETWORK, "needs_update", 0), 0)
        self.assertTrue(os.path.exists(self.app.path("/nolt/etc/msmtp.conf")))
        time.sleep(0.2)
        self.assertEqual(outside_lines(self.app), [])

        reply = self.ask("doUpdateHost", "write", self.host_data(gateway=0xC0A80AFE, smtp_port=2525,
                                                                 time_server="time.example", enable_locator=False))
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        self.assertEqual(self.u8(NETWORK, "needs_update", 0), 1)
        self.assertFalse(os.path.exists(self.app.path("/nolt/etc/msmtp.conf")))
        self.assertEqual(outside_lines(self.app, 1), ["sync-qel-clock "])
        self.assertEqual(self.text(SYSTEM, "time_server"), "time.example")
        with open(self.app.path("/part2/etc2/LOCATOR")) as f:
            self.assertEqual(f.read(), "off")

    def test_host_time_and_nodes(self):
        self.assertEqual(self.ask("doUpdateHostTime", "write", {"time": 1900000000})["Result"]["error_code"], 0)
        with open(self.app.path("/var/log/host-clock.log")) as f:
            self.assertIn("set host clock 1900000000\n", f.read())
        self.assertEqual(outside_lines(self.app, 1), ["hwclock --utc --systohc"])

        nodes = self.ask("doReadNodes", "read", {})["Data"]["nodes"]["value"]
        self.assertEqual([n["unit_id"] for n in nodes][:4], [0, 1, 2, 3])
        self.assertEqual(nodes[1]["name"], self.text(UNITS, "name", 1))

    def test_failures_outside_the_image_are_answered_as_failures(self):
        # The clock is set but the hardware clock fails: not answered OK.
        hwclock = self.app.path("/sbin/hwclock")
        with open(hwclock) as f:
            fake = f.read()
        self.addCleanup(lambda: open(hwclock, "w").write(fake))
        with open(hwclock, "w") as f:
            f.write(fake + "exit 1\n")
        reply = self.ask("doUpdateHostTime", "write", {"time": 1900000100})
        self.assertEqual(reply["Result"]["error_code"], 2, reply)
        self.assertIn("hardware clock", reply["Result"]["detail"])
        self.assertEqual(outside_lines(self.app, 1), ["hwclock --utc --systohc"])

        # A security flags file cut short (an old in-place write) or a
        # directory in its place: the flag is not stored, and the reply says so.
        security = self.app.path("/part2/etc2/SECURITY")
        self.addCleanup(lambda: open(security, "w").write("1111110111"))
        data = {"version": 3, "enabled": 0, "privacy": False, "rouser": "monitor", "rwuser": "admin",
                "trapversion": 3, "trapprivacy": False, "trapuser": "trap"}
        for broken in ("short", "directory"):
            if os.path.isdir(security):
                os.rmdir(security)
            else:
                os.unlink(security)
            if broken == "short":
                with open(security, "w") as f:
                    f.write("1111")
            else:
                os.mkdir(security)
            reply = self.ask("doUpdateSNMP", "write", data)
            self.assertEqual(reply["Result"]["error_code"], 2, (broken, reply))
            self.assertIn("security file", reply["Result"]["detail"])
        os.rmdir(security)

    def test_delete_node_record_commands(self):
        unit = 2
        channels = [c for c in range(11) if self.u8(CHANNELS, "in_use", unit, c)]
        alarms = [a for a in range(64) if self.u8(IP_ALARMS, "in_use", unit, a)]
        self.assertTrue(channels)
        before = len(self.app.record_command_lines())
        self.assertEqual(self.ask("doDeleteNode", "write", {"unit_id": unit})["Result"]["error_code"], 0)
        expected = ["/nolt/shmem_save 6 %d 0 in_use 0" % unit, "/nolt/shmem_default 6 %d 0" % unit]
        for c in channels:
            expected += ["/nolt/shmem_default 2 %d %d" % (unit, c), "/nolt/shmem_save 2 %d %d" % (unit, c)]
        expected += ["/nolt/shmem_default 3 %d %d" % (unit, a) for a in alarms]
        lines = self.app.record_command_lines()[before:]
        self.assertEqual([l.split(None, 1)[-1] for l in lines],
                         [e.split(None, 1)[-1] for e in expected], lines)
        self.assertEqual([self.u8(CHANNELS, "in_use", unit, c) for c in channels], [0] * len(channels))

    def test_snmp_agent_file_is_accepted_by_snmpd(self):
        if not os.path.exists(SNMPD):
            self.skipTest("snmpd is not installed")
        data = {"version": 3, "enabled": 1, "privacy": True, "rouser": "monitor", "rwuser": "admin",
                "change_ropass": True, "ropass": "read only pass", "change_rwpass": True, "rwpass": "writepass123",
                "change_roprivpass": True, "roprivpass": "privacy-ro-1", "change_rwprivpass": True,
                "rwprivpass": "privacy-rw-2", "trapversion": 3, "trapprivacy": False, "trapuser": "trap"}
        reply = self.ask("doUpdateSNMP", "write", data)
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        conf = self.app.path("/nolt/etc/snmpd.conf")
        self.assertEqual(stat.S_IMODE(os.stat(conf).st_mode), 0o600)
        with open(self.app.path("/part2/etc2/SECURITY")) as f:
            self.assertEqual(f.read(), "1111111111")
        self.assertEqual(outside_lines(self.app, 1), ["check_snmpd "])
        with open(conf) as f:
            text = f.read()
        self.assertIn('createUser monitor SHA "read only pass" AES "privacy-ro-1"\n', text)
        self.assertEqual(self.check_with_snmpd(text), [])
        # The check notices a line snmpd does not know.
        self.assertNotEqual(self.check_with_snmpd(text + "rouzer x\n"), [])

        # An attempt to add a directive through a value is refused.
        injected = dict(data, version=1, change_rocommunity=True, rocommunity="public\nrwcommunity evil")
        reply = self.ask("doUpdateSNMP", "write", injected)
        self.assertEqual(reply["Result"]["error_code"], 2, reply)
        with open(conf) as f:
            self.assertEqual(f.read(), text)
        self.assertEqual(self.u8(SYSTEM, "snmp_version"), 3)

    def check_with_snmpd(self, text):
        """snmpd's complaints about the agent file, read on loopback only."""
        work = tempfile.mkdtemp(prefix="snmpd-check.")
        self.addCleanup(shutil.rmtree, work, True)
        conf = os.path.join(work, "snmpd.conf")
        with open(conf, "w") as f:
            f.write(text.replace("agentAddress udp:161\n", "agentAddress udp:127.0.0.1:16161\n"))
        env = dict(os.environ, SNMP_PERSISTENT_DIR=os.path.join(work, "persist"), MIBS="", MIBDIRS=work,
                   SNMPCONFPATH=work)
        out_path = os.path.join(work, "out")
        with open(out_path, "w") as out:
            proc = subprocess.Popen([SNMPD, "-f", "-Lo", "-C", "-c", conf, "-p", os.path.join(work, "pid")],
                                    stdout=out, stderr=subprocess.STDOUT, env=env)
        try:
            def started():
                with open(out_path) as f:
                    return "NET-SNMP version" in f.read() or proc.poll() is not None
            wait_for(started, timeout=15, what="snmpd start-up")
        finally:
            if proc.poll() is None:
                proc.terminate()
            proc.wait(timeout=10)
        with open(out_path) as f:
            out = f.read()
        self.assertIn("NET-SNMP version", out)  # it read the whole file and started
        return [l for l in out.splitlines() if conf in l]

    def test_dhcp_warning_and_holidays(self):
        self.assertEqual(self.ask("doReadDhcpWarning", "read", {})["Data"]["warningEnabled"]["value"], True)
        with open(self.app.path("/part2/etc2/DHCP_WARNING")) as f:
            self.assertEqual(f.read(), "on")
        self.assertEqual(self.ask("doUpdateDhcpWarning", "write", {"warningEnabled": False})["Result"]["error_code"], 0)
        self.assertEqual(self.ask("doReadDhcpWarning", "read", {})["Data"]["warningEnabled"]["value"], False)

        free = [h for h in range(24) if not self.text(HOLIDAYS, "name", h)]
        reply = self.ask("doAddHoliday", "write", {"name": "Harvest", "month": 10, "day": 2, "year": 2026,
                                                   "reoccur": False})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        self.assertEqual(reply["Data"]["holiday_id"]["value"], free[0])
        self.assertEqual(self.text(HOLIDAYS, "name", free[0]), "Harvest")
        self.assertEqual(self.ask("doDeleteHoliday", "write", {"holiday_id": free[0]})["Result"]["error_code"], 0)
        self.assertEqual(self.text(HOLIDAYS, "name", free[0]), "")

    def test_holidays_that_are_no_date_are_refused(self):
        """31 February and the like are refused with code 7 and the reason,
        a month 13 by the schema (code 6); 29 February only in a leap year
        or every year. Nothing is stored for a refused date."""
        free = [h for h in range(24) if not self.text(HOLIDAYS, "name", h)]
        refused = (
            ({"month": 2, "day": 31, "year": 2027, "reoccur": False}, 7,
             "31 February 2027 is not a date: February 2027 has 28 days."),
            ({"month": 2, "day": 29, "year": 2027, "reoccur": False}, 7,
             "29 February 2027 is not a date: February 2027 has 28 days."),
            ({"month": 2, "day": 30, "year": 2028, "reoccur": True}, 7,
             "30 February is not a date: February has 29 days."),
            ({"month": 4, "day": 31, "year": 2027, "reoccur": False}, 7,
             "31 April 2027 is not a date: April has 30 days."),
            ({"month": 13, "day": 1, "year": 2027, "reoccur": False}, 6,
             'Element "month" of type "integer" and value "13" is outside of the range (1, 12).'),
        )
        for date, code, detail in refused:
            for command, ids in (("doAddHoliday", {}), ("doUpdateHoliday", {"holiday_id": free[0]})):
                reply = self.ask(command, "write", dict(name="Nonsense", **date, **ids))
                self.assertEqual((reply["Result"]["error_code"], reply["Result"]["detail"]), (code, detail),
                                 (command, date))
                self.assertEqual(self.text(HOLIDAYS, "name", free[0]), "", (command, date))
        for date in ({"month": 2, "day": 29, "year": 2028, "reoccur": False},
                     {"month": 2, "day": 29, "year": 2027, "reoccur": True},
                     {"month": 12, "day": 31, "year": 2027, "reoccur": False}):
            reply = self.ask("doAddHoliday", "write", dict(name="Leap", **date))
            self.assertEqual(reply["Result"]["error_code"], 0, (reply, date))
            h = reply["Data"]["holiday_id"]["value"]
            self.assertEqual(self.u8(HOLIDAYS, "day", h), date["day"])
            self.assertEqual(self.ask("doDeleteHoliday", "write", {"holiday_id": h})["Result"]["error_code"], 0)

    def test_reset_to_defaults_password(self):
        reply = self.ask("doResetToDefaults", "write", {"password": self.app.admin_password + "x"})
        self.assertEqual(reply["Result"]["detail"], "Invalid password")
        time.sleep(0.2)
        self.assertEqual(outside_lines(self.app), [])
        reply = self.ask("doResetToDefaults", "write", {"password": self.app.admin_password})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        self.assertEqual(outside_lines(self.app, 1), ["ResetToDefaults Y"])


class RebootTest(ApiTestCase):
    """Only a restart that was carried out stops the server answering."""
    client_ip = None

    @classmethod
    def before_apiserver(cls):
        install_fakes(cls.app)

    def test_asking_about_reboot_keeps_the_server_answering(self):
        for mode in ("info", "auth"):
            reply = self.call("reboot", mode)
            self.assertEqual(reply["Result"]["error_code"], 0, reply)
            other = self.connect()
            try:
                other.send("[]")
                self.assertEqual(other.recv(), "null")
            finally:
                other.close()
        self.assertEqual(outside_lines(self.app), [])

        reply = self.call("reboot", "write", {})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        self.assertEqual(outside_lines(self.app, 1), ["reboot "])
        other = self.connect()
        try:
            other.settimeout(1.0)
            other.send("[]")
            with self.assertRaises(Exception):
                other.recv()
        finally:
            other.close()


if __name__ == "__main__":
    unittest.main()
