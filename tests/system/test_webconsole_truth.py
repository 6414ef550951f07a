"""What the web console tells a person, in a real browser.

Runs the simulator, the real apiserver and nginx like test_webconsole.py and
drives Debian's headless Chromium through tests/browser/driver.js. Each test
checks what the console shows or stores against an independent API client,
the device image or the files: a node that is not connected (its unit, its
alarm), addresses typed as dotted quads and stored as 32-bit numbers, the
event log's filters, the time server set in one form only, values checked
beside their fields, the login screen, uploads and deletes, a phone-sized
screen, and axe-core on every page. Screenshots go to <build>/test-artifacts/.
"""

import base64
import json
import os
import socket
import struct
import subprocess
import sys
import time
import unittest

from harness import SOURCE_DIR, Appliance, environment, wait_for
from records import event_record as event
from test_webconsole import ARTIFACTS, CHANNELS, HTTP_PORT, TIMINGS, URL, Browser, ConsoleFixture, missing_tools

try:
    import websocket  # python3-websocket
except ImportError:  # pragma: no cover
    websocket = None

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "nodesim"))
import nodesim  # noqa: E402

UNITS, IP_ALARMS, NETWORK = 6, 3, 13
DEAD, NOT_CONNECTED = 10, 1
PHONE = (390, 844)


def data(reply):
    return {k: (v["value"] if isinstance(v, dict) and "value" in v else v)
            for k, v in (reply.get("Data") or {}).items()}


class ConsoleTruthTest(ConsoleFixture):
    NOW = int(time.time())
    # Unit 2 stopped answering ten minutes ago and was declared dead.
    DISCONNECTED = NOW - 600
    DECLARED_DEAD = NOW - 240

    @classmethod
    def prepare_root(cls):
        for d in ("/datalog", "/upgrades/current", "/voice/custom"):
            os.makedirs(cls.app.path(d), exist_ok=True)
        # A CA and a device certificate it signed (the prefix's server file is not used).
        prefix = cls.app.path("/var/nginx-tls")
        os.makedirs(prefix, exist_ok=True)
        subprocess.run([os.path.join(SOURCE_DIR, "tools", "nginx", "tls_setup.sh"), cls.app.root, prefix,
                        "127.0.0.1:8443", "127.0.0.1:8888"], check=True, capture_output=True)
        t = cls.NOW
        records = [
            event(t - 3000, 1),                                               # boot of the host
            event(t - 2400, 2, status=0, user=0, method=1, address=0x7F000001),  # a login
            event(t - 1800, 3, unit=0, sub_id=0, input_type=0, alarm_type=5, limit=80.0, reading=81.25),
            event(t - 1200, 3, unit=0, sub_id=0, input_type=20, alarm_type=6, address=0xC0A80A01),
            event(cls.DISCONNECTED, 7, unit=2, input_type=1, type_=1, address=0x2120A8C0),
            event(cls.DECLARED_DEAD, 3, unit=2, input_type=15, alarm_type=10),
        ]
        with open(cls.app.path("/datalog/al_dat_event_A.dat"), "wb") as f:
            f.write(b"".join(records))
        with open(cls.app.path("/datalog/al_event_info.dat"), "wb") as f:
            f.write(b"A" + b"\0" * 123)

    # -- helpers ------------------------------------------------------------------------

    def read(self, command, **keys):
        reply = self.call(command, "read", keys)
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        return data(reply)

    def page(self, name, ready=None):
        if not self.browser("visible", selector="#%s-page" % name)["visible"]:
            self.browser("click", selector='nav button[data-page="%s"]' % name)
        self.browser("wait", selector=ready or "#%s-page section.task" % name)

    def screenshot(self, name):
        path = os.path.join(ARTIFACTS, "webconsole-%s.png" % name)
        self.browser("screenshot", path=path)
        self.assertGreater(os.path.getsize(path), 1000)

    def js(self, expr):
        return self.browser("eval", expr=expr)["value"]

    def field_error(self, field, words, form=""):
        selector = '%s .field-error[data-field="%s"]' % (form, field) if form else \
            '.field-error[data-field="%s"]' % field
        self.browser("wait", selector=selector, text=words)
        text = self.browser("text", selector=selector)["text"]
        self.assert_words(text)
        return text

    def set_unit_status(self, unit, status):
        off, width, _ = self.app.field(UNITS, "status", unit)
        self.assertEqual(width, 1)
        self.app.write_image(off, bytes([status]))

    # -- a node that is not connected ----------------------------------------------------

    def test_dead_node_shows_at_its_unit_and_as_an_alarm(self):
        self.set_unit_status(2, DEAD)
        self.set_unit_status(3, NOT_CONNECTED)
        try:
            self.assertEqual(self.read("doReadNodeDiagnostics", unit_id=2)["status"], DEAD)
            name2 = self.read("doReadNodeSetup", unit_id=2)["name"]
            self.login_admin()
            self.browser("wait", selector='details.unit[data-unit="2"] tr.input')
            self.browser("wait", selector='details.unit[data-unit="3"] tr.input')
            self.screenshot("units-dead-node")

            heading = 'details.unit[data-unit="2"] > summary'
            self.browser("wait", selector=heading + " .unit-state", text="Not responding")
            state = self.browser("text", selector=heading)["text"]
            last = self.js("new Date(%d * 1000).toLocaleString()" % self.DISCONNECTED)
            self.assertIn("last contact " + last, state)
            # Its values are the last ones received, not live: greyed, said so.
            rows = 'details.unit[data-unit="2"] tr.input'
            self.assertEqual(self.browser("texts", selector=rows + ":not(.stale)")["texts"], [])
            self.assertEqual(set(self.browser("texts", selector=rows + " td.status")["texts"]), {"Not connected"})
            self.assertIn(last, self.browser("text", selector='details.unit[data-unit="2"] .stale-note')["text"])
            grey = self.js("getComputedStyle(document.querySelector('%s td.value')).color" % rows)
            self.assertNotEqual(grey, "rgb(29, 38, 48)", "the stale value is drawn like a live one")
            # Unit 3 is not connected (not yet dead); the host and unit 1 are live.
            self.browser("wait", selector='details.unit[data-unit="3"] .unit-state', text="Not connected")
            for live in (0, 1):
                self.assertFalse(self.browser("visible", selector='details.unit[data-unit="%d"] .unit-state'
                                              % live)["visible"], live)
                self.assertEqual(self.browser("texts", selector='details.unit[data-unit="%d"] tr.stale'
                                              % live)["texts"], [])

            # The dead node is an alarm beside the input alarms; the one not yet dead is not.
            self.browser("click", selector='nav button[data-page="alarms"]')
            row = 'tr.node-alarm[data-unit="2"]'
            self.browser("wait", selector=row, text="Not responding")
            self.assertIn(name2, self.browser("text", selector=row)["text"])
            self.assertIn(self.js("new Date(%d * 1000).toLocaleString()" % self.DECLARED_DEAD),
                          self.browser("text", selector=row)["text"])
            self.assertFalse(self.browser("visible", selector='tr.node-alarm[data-unit="3"]')["visible"])
            self.screenshot("alarms-dead-node")

            # Back again: the console follows without a reload.
            self.browser("click", selector='nav button[data-page="units"]')
            self.set_unit_status(2, 0)
            self.browser("click", selector='nav button[data-page="units"]')
            self.browser("wait", selector='details.unit[data-unit="2"] .unit-state', hidden=True)
        finally:
            self.set_unit_status(2, 0)
            self.set_unit_status(3, 0)

    # -- addresses --------------------------------------------------------------------------

    def test_addresses_are_dotted_quads_stored_as_numbers(self):
        self.login_admin()
        self.page("host", ready='form[data-command="doUpdateHost"] #f-ip')
        form = 'form[data-command="doUpdateHost"]'
        # Shown as the image holds it (first octet most significant).
        off, _, _ = self.app.field(NETWORK, "ip", 0)
        stored = self.app.read_u32(off)
        shown = self.browser("eval", expr="document.querySelector('%s #f-ip').value" % form)["value"]
        self.assertEqual(shown, "%d.%d.%d.%d" % (stored >> 24, stored >> 16 & 255, stored >> 8 & 255, stored & 255))

        self.browser("type", selector=form + " #f-ip", text="192.168.1")
        self.browser("click", selector=form + " button.submit")
        self.field_error("ip", "like 192.168.1.5", form)
        self.assertEqual(self.app.read_u32(off), stored)

        for field, text in (("ip", "192.168.1.5"), ("netmask", "255.255.255.0"), ("gateway", "192.168.1.254"),
                            ("dns", "10.0.0.53")):
            self.browser("type", selector="%s #f-%s" % (form, field), text=text)
        self.browser("click", selector=form + " button.submit")
        self.browser("wait", selector=form + " .form-status.info")
        host = self.read("doReadHost")
        self.assertEqual((host["ip"], host["netmask"], host["gateway"], host["dns"]),
                         (3232235781, 4294967040, 3232236030, 167772213))
        self.assertEqual(self.app.read_u32(off), 3232235781)

        # An IP alarm: a host name that is none is refused beside it; the address is stored as a number.
        self.page("setup")
        self.browser("click", selector="#task-ipalarms button.add-ipalarm")
        add = 'form[data-command="doAddIPAlarm"]'
        self.browser("type", selector=add + " #f-name", text="Printer")
        self.browser("type", selector=add + " #f-address", text="not a host name!!")
        self.browser("type", selector=add + " #f-ip_address", text="10.1.2.3")
        self.browser("click", selector=add + " button.submit")
        self.field_error("address", "not a host name", add)
        self.browser("type", selector=add + " #f-address", text="printer.example.com")
        self.browser("click", selector=add + " button.submit")
        self.browser("wait", selector="tr.setup-ipalarm td.name", text="Printer")
        alarms = [data({"Data": a}) for a in self.read("doReadIPAlarms", unit_id=0)["alarms"]]
        printer = [a for a in alarms if a["name"] == "Printer"]
        self.assertEqual(len(printer), 1, alarms)
        self.assertEqual((printer[0]["address"], printer[0]["ip_address"]), ("printer.example.com", 167838211))
        off, _, _ = self.app.field(IP_ALARMS, "ip_address", 0, printer[0]["alarm_id"])
        self.assertEqual(self.app.read_u32(off), 167838211)

    # -- the event log ----------------------------------------------------------------------------

    def test_event_log_filters_by_kind_unit_input_and_words(self):
        everything = self.read("doReadEventLog", is_input=False, is_ip_alarm=False)["events"]
        by_text = {e["description"]: e for e in everything}
        ip_event = [d for d in by_text if " @ 192.168.10.1 is not responding" in d]
        input_event = [d for d in by_text if d.startswith("High Alarm Detected")]
        node_events = [d for d in by_text if d.startswith("Node: ") or "is not responding." in d and "Node 2" in d]
        self.assertEqual((len(ip_event), len(input_event), len(node_events)), (1, 1, 2), everything)
        host_input = self.read("doReadInput", unit_id=0, channel_id=0)["name"]

        self.login_admin()
        self.page("events", ready="#event-form")
        self.browser("select", selector="#event-window", value="0")

        def shown(kind, **extra):
            self.browser("select", selector="#event-kind", value=kind)
            for selector, value in extra.items():
                if selector == "text":
                    self.browser("type", selector="#event-text", text=value)
                else:
                    self.browser("select", selector="#event-" + selector, value=value)
            self.browser("click", selector="#event-form button[type=submit]")
            self.browser("wait", selector="#event-count, #no-events")
            return self.browser("texts", selector="tr.event td.description")["texts"]

        self.assertEqual(shown("inputs"), input_event)
        self.assertEqual(self.browser("text", selector="tr.event td.item")["text"], "0 " + host_input)
        self.assertEqual(self.browser("text", selector="tr.event td.code")["text"], "Alarm")
        self.assertEqual(shown("ipalarms"), ip_event)
        self.assertEqual(sorted(shown("nodes")), sorted(node_events))
        self.assertEqual(len(shown("logins")), 1)
        self.assertEqual(len(shown("all")), len(everything))
        # One unit, then one of its inputs (the appliance's own filter), then words.
        self.assertEqual(sorted(shown("all", unit="2")), sorted(node_events))
        self.assertIn("Unit 2", self.browser("text", selector="tr.event td.unit")["text"])
        self.assertEqual(shown("all", unit="0", input="c:0"), input_event)
        self.assertEqual(shown("all", input="", text="LEVEL CROSSED"), input_event)
        self.assertEqual(shown("all", unit="", text="no such words"), [])

    # -- one field, one form ----------------------------------------------------------------------

    def test_time_server_is_set_in_one_form_only(self):
        self.login_admin()
        self.page("host", ready='form[data-command="doUpdateHostClock"] #f-time_server')
        self.assertEqual(self.js("document.querySelectorAll('[id=\"f-time_server\"]').length"), 1)
        clock = 'form[data-command="doUpdateHostClock"]'
        self.browser("type", selector=clock + " #f-time_server", text="ntp.example.org")
        self.browser("click", selector=clock + " button.submit")
        self.browser("wait", selector=clock + " .form-status.info")
        self.assertEqual(self.read("doReadHostClock")["time_server"], "ntp.example.org")
        # The big form, opened before that change, is saved after it.
        host = 'form[data-command="doUpdateHost"]'
        self.browser("type", selector=host + " #f-description", text="Rack room appliance")
        self.browser("click", selector=host + " button.submit")
        self.browser("wait", selector=host + " .form-status.info")
        self.assertEqual(self.read("doReadHost")["description"], "Rack room appliance")
        self.assertEqual(self.read("doReadHostClock")["time_server"], "ntp.example.org", "the clock form's change undone")

    # -- nonsense is refused beside the field -------------------------------------------------------

    def test_values_are_checked_beside_their_fields(self):
        self.login_admin()
        before_host = self.read("doReadHost")

        # The host: an empty name, a return address that is none.
        self.page("host", ready='form[data-command="doUpdateHost"] #f-name')
        host = 'form[data-command="doUpdateHost"]'
        self.assertTrue(self.browser("visible", selector=host + ' .field[data-field="name"] .required')["visible"])
        self.browser("type", selector=host + " #f-name", text=" ")
        self.browser("click", selector=host + " button.submit")
        self.field_error("name", "must not be empty", host)
        self.browser("type", selector=host + " #f-name", text=before_host["name"] or "Host")
        self.browser("type", selector=host + " #f-mail_return", text="not-an-email")
        self.browser("click", selector=host + " button.submit")
        self.field_error("mail_return", "not an e-mail address", host)
        self.assertEqual(self.read("doReadHost")["mail_return"], before_host["mail_return"])

        # An input whose low limit is above its high one.
        self.page("setup")
        self.browser("click", selector='tr.setup-input[data-channel="1"] button.edit')
        form = 'form[data-command="doUpdateInput"]'
        before = self.read("doReadInput", unit_id=0, channel_id=1)
        self.browser("type", selector=form + " #f-alarm_low", text="90")
        self.browser("type", selector=form + " #f-alarm_high", text="20")
        self.browser("click", selector=form + " button.submit")
        self.field_error("alarm_low", "above the high limit", form)
        # A name too long for its field is refused, not cut.
        self.browser("type", selector=form + " #f-alarm_low", text="10")
        self.browser("set", selector=form + " #f-name", value="x" * 10000)
        self.browser("click", selector=form + " button.submit")
        self.field_error("name", "this has 10000", form)
        after = self.read("doReadInput", unit_id=0, channel_id=1)
        self.assertEqual((after["name"], after["alarm_low"], after["alarm_high"]),
                         (before["name"], before["alarm_low"], before["alarm_high"]))

        # A holiday on 31 February.
        self.page("notify")
        self.browser("click", selector="#task-holidays button.add-holiday")
        form = 'form[data-command="doAddHoliday"]'
        self.browser("type", selector=form + " #f-name", text="Nonsense Day")
        self.browser("type", selector=form + " #f-day", text="31")
        self.browser("type", selector=form + " #f-month", text="2")
        self.browser("type", selector=form + " #f-year", text="2027")
        self.browser("click", selector=form + " button.submit")
        self.field_error("day", "February has no day 31", form)
        for h in range(24):
            reply = self.call("doReadHoliday", "read", {"holiday_id": h})
            self.assertNotEqual(data(reply).get("name"), "Nonsense Day")

        # A profile: a pasted name too long, a short password warned of; a
        # contact e-mail that is none.
        self.page("users", ready="tr.profile")
        self.browser("click", selector="#profile-new")
        self.browser("set", selector="#pf-name", value="y" * 10000)
        self.browser("type", selector="#pf-username", text="longname")
        self.browser("type", selector="#pf-password", text="x")
        self.browser("wait", selector="#pf-password-field-warning", text="fewer than 8 characters")
        self.browser("click", selector="#pf-save")
        self.browser("wait", selector="#pf-name-field-error", text="too long")
        self.assertNotIn("longname", [data(self.call("doReadProfile", "read", {"profile_id": p["profile_id"]}))
                                      ["username"] for p in self.read("doReadProfiles")["profiles"]])
        self.browser("click", selector="#pf-cancel")
        self.browser("select", selector="#contact-profile",
                     value=self.js("document.querySelector('#contact-profile').options[0].value"))
        self.browser("click", selector="#contact-new")
        self.browser("type", selector="#cf-name", text="Desk")
        self.browser("select", selector="#cf-type", value="1")
        self.browser("type", selector="#cf-destination", text="not-an-email")
        self.browser("click", selector="#cf-save")
        self.browser("wait", selector="#cf-destination-field-error", text="not an e-mail address")
        contacts = [data(self.call("doReadContact", "read", {"profile_id": 0, "contact_id": c})) for c in range(8)]
        self.assertNotIn("not-an-email", [c.get("destination") for c in contacts])
        self.screenshot("field-checks")

    # -- acknowledging ---------------------------------------------------------------------------------

    def test_acknowledged_row_says_so_at_once(self):
        for name, raw in (("alarm_ack", b"\0"), ("status", bytes([5])),
                          ("last_alarm", struct.pack("<I", int(time.time()))), ("last_ack", bytes(4))):
            off, _, _ = self.app.field(CHANNELS, name, 0, 2)
            self.app.write_image(off, raw)
        self.login_admin()
        self.browser("click", selector='nav button[data-page="alarms"]')
        row = 'tr.alarm-row[data-unit="0"][data-id="2"][data-ip="0"]'
        self.browser("wait", selector=row + " button.ack")
        self.assertEqual(self.browser("text", selector=row + " td.acked")["text"], "no")
        self.browser("click", selector=row + " button.ack")
        self.browser("wait", selector=row + " td.acked", text="yes", timeout=3000)
        self.assertFalse(self.browser("visible", selector=row + " button.ack")["visible"])
        off, _, _ = self.app.field(CHANNELS, "alarm_ack", 0, 2)
        self.assertEqual(self.app.read_u8(off), 65)

    # -- login screen -------------------------------------------------------------------------------

    def drawn(self, selector):
        # What the browser draws, whatever the attributes say.
        return self.js("[...document.querySelectorAll('%s')].filter((n) => n.getClientRects().length)"
                       ".map((n) => n.textContent.trim())" % selector)

    def test_no_navigation_before_login_or_after_logout(self):
        self.open_console()
        self.assertEqual(self.drawn("#nav, #nav button"), [])
        self.login_admin()
        self.browser("wait", selector='body[data-levels="known"]')
        self.assertIn("Users", self.drawn("#nav button"))
        self.browser("click", selector="#logout")
        self.browser("wait", selector="#login-form")
        self.assertEqual(self.drawn("#nav, #nav button"), [])
        self.assertEqual(self.drawn(".page"), [])

    # -- a User reads what the API lets a User read ---------------------------------------------------

    def test_user_level_sees_the_values(self):
        value = self.read("doReadInput", unit_id=0, channel_id=0)
        self.login("una", self.user_password)
        self.browser("wait", selector='tr.input[data-unit="0"][data-channel="0"] td.name', text=value["name"])
        self.assertIn("\u00b0", self.browser("text", selector='tr.input[data-unit="0"][data-channel="0"] td.value')
                      ["text"])
        self.assertFalse(self.browser("visible", selector='nav button[data-page="users"]')["visible"])

    # -- uploads and deletes ------------------------------------------------------------------------

    def test_upload_shows_progress_and_stays_pending_and_delete_asks(self):
        self.login_admin()
        self.page("maintenance")
        self.js("(() => { window.sawProgress = false; new MutationObserver(() => {"
                " if (document.querySelector('.upload-progress')) window.sawProgress = true; })"
                ".observe(document.body, {childList: true, subtree: true}); return true; })()")
        image = os.urandom(3 * 1024 * 1024)
        src = self.app.path("/var/tmp/site-3.0.qel")
        with open(src, "wb") as f:
            f.write(image)
        self.browser("upload", selector="#up-doUpdateFirmware input[type=file]", path=src)
        self.browser("click", selector="#up-doUpdateFirmware button.submit")
        self.browser("wait", selector="li.pending-firmware", text="site-3.0.qel", timeout=30000)
        self.assertTrue(self.js("window.sawProgress"), "no progress bar was shown")
        # The page was drawn anew with the file listed; the message stays.
        self.assertIn("site-3.0.qel was uploaded and is pending", self.message())

        pending = self.app.path("/upgrades/site-3.0.qel")
        self.browser("click", selector="li.pending-firmware button.delete")
        self.browser("wait", selector="#task-firmware .confirm-text", text="site-3.0.qel")
        self.browser("click", selector="#task-firmware button.confirm-no")
        self.assertTrue(os.path.exists(pending))
        self.browser("click", selector="li.pending-firmware button.delete")
        self.browser("click", selector="#task-firmware button.confirm-yes")
        wait_for(lambda: not os.path.exists(pending), 15, what="the pending firmware to be deleted")
        self.browser("wait", selector="#no-firmware-pending")

        # The programming file asks before it replaces every setting.
        src = self.app.path("/var/tmp/site.prg")
        with open(src, "wb") as f:
            f.write(b"not sent")
        before = len(self.app.service_lines())
        self.browser("upload", selector="#up-doUpdateProgramming input[type=file]", path=src)
        self.browser("click", selector="#up-doUpdateProgramming button.submit")
        self.browser("wait", selector="#up-doUpdateProgramming .confirm-text", text="replaced")
        self.browser("click", selector="#up-doUpdateProgramming button.confirm-no")
        time.sleep(0.5)
        self.assertEqual(len(self.app.service_lines()), before)

    # -- values in words and units ----------------------------------------------------------------------

    def test_diagnostics_in_words_and_units(self):
        for name, raw in (("diag_firmware_ver", struct.pack("<I", 65541)), ("diag_uptime", struct.pack("<I", 4140))):
            off, width, _ = self.app.field(UNITS, name, 1)
            self.assertEqual(width, 4, name)
            self.app.write_image(off, raw)
        self.login_admin()
        self.page("setup")
        self.browser("select", selector="#setup-unit", value="1")
        # The host's section is drawn first; wait for the node's own.
        self.browser("wait", selector="#task-node h3", text="Node 1")
        self.browser("wait", selector="#task-node details.diagnostics")
        self.browser("click", selector="#task-node details.diagnostics summary")
        rows = dict(tuple(t.split("\t")) for t in self.js(
            "[...document.querySelectorAll('#task-node details.diagnostics tr')]"
            ".map((r) => r.children[0].textContent + '\\t' + r.children[1].textContent)"))
        self.assertEqual(rows.get("Firmware Version"), "1.0.5", rows)
        self.assertEqual(rows.get("Uptime"), "1 h 9 min", rows)
        self.assertEqual(rows.get("Status"), "Connected", rows)

    # -- certificates ---------------------------------------------------------------------------------

    def test_device_certificate_shows_its_own_common_name(self):
        reply = self.call("doReadCert", "read", {})
        if reply["Result"]["error_code"] != 0:
            self.skipTest("no device certificate in this sandbox: %s" % reply["Result"])
        pem = base64.b64decode(data(reply)["cert"])
        subject = subprocess.run(["openssl", "x509", "-noout", "-subject", "-nameopt", "sep_multiline,utf8"],
                                 input=pem, capture_output=True, check=True).stdout.decode()
        own = [l.strip()[3:] for l in subject.splitlines() if l.strip().startswith("CN=")][0]
        issuer_cn = self.read("doReadCertificateNames")["device_cert_cn"]
        self.assertNotEqual(own, issuer_cn, "the pair cannot tell the two apart")
        self.login_admin()
        self.page("security", ready="#task-device .cert-facts")
        facts = self.browser("text", selector="#task-device .cert-facts")["text"]
        self.assertTrue(facts.startswith("Common name: %s; issued by: %s" % (own, issuer_cn)), facts)

    # -- a phone ------------------------------------------------------------------------------------------

    def test_phone_layout_keeps_every_button_on_screen(self):
        self.login_admin()
        self.browser("viewport", width=PHONE[0], height=PHONE[1])
        try:
            self.browser("wait", selector='body[data-levels="known"]')
            self.browser("wait", selector="tr.input")
            self.screenshot("phone-units")
            for page, buttons in (("units", "nav button"), ("users", "tr.profile button"),
                                  ("setup", "tr.setup-input button")):
                if page != "units":
                    self.browser("click", selector='nav button[data-page="%s"]' % page)
                    self.browser("wait", selector=buttons)
                boxes = self.js("[...document.querySelectorAll('%s')].filter((b) => b.offsetParent)"
                                ".map((b) => { const r = b.getBoundingClientRect();"
                                " return [b.textContent, r.left, r.right]; })" % buttons)
                self.assertTrue(boxes, page)
                for text, left, right in boxes:
                    self.assertGreaterEqual(left, 0, (page, text))
                    self.assertLessEqual(right, PHONE[0], (page, text))
                self.assertLessEqual(self.js("document.documentElement.scrollWidth"), PHONE[0], page)
            self.browser("click", selector='nav button[data-page="units"]')
            self.browser("wait", selector="tr.input")
            nav = self.js("[...document.querySelectorAll('nav button')].filter((b) => b.offsetParent).length")
            self.assertGreaterEqual(nav, 11)
            self.screenshot("phone-nav")
        finally:
            self.browser("viewport", width=1200, height=900)

    # -- accessibility ------------------------------------------------------------------------------------

    def test_no_accessibility_violation_above_minor_on_any_page(self):
        self.open_console()
        found = {"login": self.serious()}
        self.login_admin()
        self.browser("wait", selector='body[data-levels="known"]')
        for page, ready in (("units", "tr.input"), ("alarms", "#alarm-list > *"), ("charts", "#charts-page *"),
                            ("events", "#event-form"), ("users", "tr.profile"), ("setup", "section.task"),
                            ("notify", "section.task"), ("host", "section.task"), ("security", "section.task"),
                            ("maintenance", "section.task"), ("account", "#account-levels")):
            self.browser("click", selector='nav button[data-page="%s"]' % page)
            self.browser("wait", selector="#%s-page %s" % (page, ready) if not ready.startswith("#") else ready)
            if page == "events":
                self.browser("click", selector="#event-form button[type=submit]")
                self.browser("wait", selector="#event-count, #no-events")
            found[page] = self.serious()
        self.assertEqual({p: v for p, v in found.items() if v}, {}, json.dumps(found, indent=1))

    def serious(self):
        return [v for v in self.browser("axe")["violations"] if v["impact"] not in ("minor", None)]


if __name__ == "__main__":
    unittest.main()


class RealNodeOutageTest(unittest.TestCase):
    """A node that signs on through the real nodelink and goes away: nodelink
    declares it dead, the simulator logs the disconnection and the alarm,
    and the console shows both from what the appliance wrote."""

    ENV = {"NODELINK_START_SLEEP_MS": "100", "NODELINK_DEAD_MS": "1500", "NODELINK_DEAD_GRACE_MS": "1500",
           "NODELINK_RETX_MS": "5000"}

    def setUp(self):
        reason = missing_tools()
        if reason:
            self.skipTest(reason)
        self.app = Appliance()
        self.addCleanup(self.app.stop)
        if not self.app.has_program("nodelink"):
            self.skipTest("nodelink not built")
        os.makedirs(self.app.path("/nolt/conf"), exist_ok=True)
        with environment(self.ENV):
            self.app.start_simulator(children={"nodelink": self.app.program_path("nodelink")}, nodes_via_link=True,
                                     write_logs=True, live_interval_ms=0)
        self.app.start_program("apiserver", env=TIMINGS, wait_port=8888)
        self.app.start_nginx(port=HTTP_PORT)
        self.browser = Browser()
        self.addCleanup(self.browser.close)

    def test_node_that_went_away(self):
        def listening():
            try:
                with socket.create_connection(("127.0.0.1", 9002), timeout=0.5):
                    return True
            except OSError:
                return False
        wait_for(listening, 15, what="nodelink to listen on 9002")
        node = nodesim.Node("127.0.1.7", "Pump house", channels=[nodesim.Channel(1, 21.5, 0.0)])
        node.connect()
        node.sign_on()
        _, _, _, payload = node.wait_for(0x33)
        unit = payload[4]
        off, _, _ = self.app.field(6, "status", unit)
        wait_for(lambda: self.app.read_u8(off) == 0, 10, what="the node to be connected")
        node.close()
        wait_for(lambda: self.app.read_u8(off) == DEAD, 30, what="nodelink to declare the node dead")

        ws = websocket.create_connection("ws://127.0.0.1:%d/api" % HTTP_PORT, timeout=10)
        self.addCleanup(ws.close)

        def call(command, data, auth):
            ws.send(json.dumps({"Request": {"command": command, "mode": "read", "sequence": 1}, "Auth": auth,
                                "Data": data}))
            while True:
                reply = json.loads(ws.recv())
                if "Result" in reply:
                    return reply
        token = call("doAuth", {}, {"username": self.app.admin_user, "password": self.app.admin_password})["Auth"]
        auth = {"auth": token["auth"]}

        def logged():
            events = call("doReadEventLog", {"is_input": False, "is_ip_alarm": False, "unit_id": unit}, auth)
            return [e for e in (events.get("Data") or {}).get("events", [])
                    if e["description"].startswith("Node: Pump house") and "disconnected" in e["description"]
                    or "Pump house is not responding" in e["description"]]
        wait_for(lambda: len(logged()) == 2, 30, what="the disconnection and the alarm in the event log")
        gone = [e["time_stamp"] for e in logged() if "disconnected" in e["description"]][0]

        self.browser("goto", url=URL)
        self.browser("type", selector="#login-user", text=self.app.admin_user)
        self.browser("type", selector="#login-password", text=self.app.admin_password)
        self.browser("click", selector="#login-submit")
        heading = 'details.unit[data-unit="%d"] > summary .unit-state' % unit
        self.browser("wait", selector=heading, text="Not responding")
        last = self.browser("eval", expr="new Date(%d * 1000).toLocaleString()" % gone)["value"]
        self.assertIn("last contact " + last, self.browser("text", selector=heading)["text"])
        self.browser("click", selector='nav button[data-page="alarms"]')
        self.browser("wait", selector='tr.node-alarm[data-unit="%d"]' % unit, text="Pump house")
