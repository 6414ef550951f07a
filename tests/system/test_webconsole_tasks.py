"""The web console's configuration pages in a real browser.

Runs the simulator, the real apiserver and nginx like test_webconsole.py and
drives Debian's headless Chromium through tests/browser/driver.js. Each test
does a task of one page end to end and checks the outcome from an independent
API client, the device image or the files in the sandbox root; the level
tests check what a lower-level user is offered and that a request forged in
the page is refused. A screenshot of each page goes to
<build>/test-artifacts/.
"""

import base64
import os
import struct
import subprocess
import unittest

from harness import wait_for
from test_webconsole import ARTIFACTS, CHANNELS, ConsoleFixture


def data(reply):
    return {k: (v["value"] if isinstance(v, dict) and "value" in v else v)
            for k, v in (reply.get("Data") or {}).items()}


class ConsoleTasksTest(ConsoleFixture):
    @classmethod
    def prepare_root(cls):
        # The directories the appliance's system image holds, and a stand-in
        # for its factory reset program that only logs.
        for d in ("/voice/custom", "/upgrades/current", "/etc/nginx/ssl/ca/public/pending",
                  "/etc/nginx/ssl/ca/private/pending", "/etc/nginx/ssl/device/public/pending",
                  "/etc/nginx/ssl/device/private/pending", "/nolt/sbin"):
            os.makedirs(cls.app.path(d), exist_ok=True)
        reset = cls.app.path("/nolt/sbin/ResetToDefaults")
        with open(reset, "w") as f:
            f.write("#!/bin/sh\nprintf 'ResetToDefaults %%s\\n' \"$*\" >> '%s'\n"
                    % cls.app.path("/var/log/system-commands.log"))
        os.chmod(reset, 0o755)

    # -- helpers ------------------------------------------------------------------------

    def read(self, command, **keys):
        reply = self.call(command, "read", keys)
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        return data(reply)

    def page(self, name):
        # A click on the page shown would draw it anew under the next step.
        if not self.browser("visible", selector="#%s-page" % name)["visible"]:
            self.browser("click", selector='nav button[data-page="%s"]' % name)
        self.browser("wait", selector="#%s-page section.task" % name)

    def screenshot(self, name):
        path = os.path.join(ARTIFACTS, "webconsole-%s.png" % name)
        self.browser("screenshot", path=path)
        self.assertGreater(os.path.getsize(path), 1000)

    def nav(self):
        # The configuration pages are offered once the levels are known.
        self.browser("wait", selector='body[data-levels="known"]')
        shown = []
        for page in ("units", "alarms", "events", "users", "setup", "notify", "host", "security", "maintenance",
                     "account"):
            if self.browser("visible", selector='nav button[data-page="%s"]' % page)["visible"]:
                shown.append(page)
        return shown

    def sandbox_file(self, path, content):
        full = self.app.path(path)
        with open(full, "wb") as f:
            f.write(content)
        return full

    # -- this unit's inputs ---------------------------------------------------------------

    def test_input_limits_from_the_drawn_form(self):
        self.login_admin()
        self.page("setup")
        row = 'tr.setup-input[data-channel="1"]'
        self.browser("click", selector=row + " button.edit")
        self.browser("wait", selector="#f-alarm_high")
        # The labels are the API's own.
        self.assertEqual(self.browser("text", selector='.field[data-field="alarm_high"] label')["text"], "High Limit")

        # An empty name is caught beside the name field before sending.
        self.browser("set", selector="#f-name", value="")
        self.browser("click", selector="form.api-form button.submit")
        self.browser("wait", selector='.field-error[data-field="name"]', text="Name")
        text = self.browser("text", selector='.field-error[data-field="name"]')["text"]
        self.assert_words(text)
        self.assertEqual("Name must not be empty.", text)
        self.assertIn("Name", self.browser("text", selector="form.api-form .form-status")["text"])
        # A number field that holds no number is caught before sending.
        self.browser("type", selector="#f-name", text="Humidity Rack 2")
        self.browser("set", selector="#f-alarm_low", value="")
        self.browser("click", selector="form.api-form button.submit")
        self.browser("wait", selector='.field-error[data-field="alarm_low"]', text="Enter a number.")
        self.screenshot("input-form-error")

        self.browser("type", selector="#f-alarm_low", text="20")
        self.browser("type", selector="#f-alarm_high", text="55.5")
        self.browser("click", selector="form.api-form button.submit")
        self.browser("wait", selector=row + " td.name", text="Humidity Rack 2")
        current = self.read("doReadInput", unit_id=0, channel_id=1)
        self.assertEqual((current["name"], current["alarm_low"], current["alarm_high"]), ("Humidity Rack 2", 20, 55.5))
        off, _, _ = self.app.field(CHANNELS, "alarm_high", 0, 1)
        self.assertEqual(struct.unpack("<f", self.app.read_image(off, 4))[0], 55.5)

        # Reset of the minimum and maximum, a button beside the input.
        self.browser("click", selector=row + " button.reset-minmax")
        self.browser("wait", selector="#message", text="start anew")
        self.screenshot("setup")

    def test_every_drawn_form_saves_what_it_read(self):
        # Each form drawn from a command's description, sent back unchanged,
        # is taken by the API: the form and the schema agree on every member.
        self.login_admin()
        self.page("host")
        # Without an agent configuration the trap version is none of the choices.
        self.assertEqual(self.browser("text", selector="#f-trapversion option:checked")["text"], "not set")
        self.browser("select", selector="#f-trapversion", value="1")
        self.browser("select", selector="#f-version", value="1")
        for editor in ("host", "clock", "phone", "snmp", "dhcp"):
            self.browser("click", selector="#%s-editor button.submit" % editor)
            self.browser("wait", selector="#%s-editor .form-status" % editor, text="Saved.")
        # Forms opened from a list; the page is drawn anew once one is saved.
        for page, opener, editor in (
                ("notify", "#history-editor", "#history-editor"),
                ("notify", 'tr.class[data-class="0"] button.edit', "#class-editor"),
                ("notify", 'tr.holiday[data-holiday="0"] button.edit', "#holiday-editor"),
                ("setup", 'tr.setup-input[data-channel="0"] button.edit', "#input-editor"),
                ("setup", 'tr.setup-ipalarm[data-alarm="0"] button.edit', "#ipalarm-editor"),
                ("setup", "button.edit-node", "#node-editor"),
                ("setup", "button.edit-outlets", "#outlet-editor"),
                ("setup", "button.edit-template", "#template-editor")):
            self.page(page)
            if opener != editor:
                self.browser("click", selector=opener)
            self.browser("wait", selector=editor + " form.api-form")
            self.browser("click", selector=editor + " button.submit")
            if editor in ("#history-editor", "#template-editor"):  # no list to draw anew
                self.browser("wait", selector=editor + " .form-status", text="Saved.")
            else:
                self.browser("wait", selector=editor + " form.api-form", hidden=True)
            self.assertEqual(self.browser("text", selector="#message")["text"], "Saved.", opener)

    # -- alarms and notifications -----------------------------------------------------

    def test_holidays_and_classes(self):
        self.login_admin()
        self.page("notify")
        self.browser("wait", selector="#task-holidays")
        self.browser("mark")
        self.browser("click", selector="#task-holidays button.add-holiday")
        self.browser("type", selector="#f-name", text="Founders Day")
        self.browser("type", selector="#f-day", text="14")
        self.browser("type", selector="#f-month", text="7")
        self.browser("click", selector="#f-reoccur")
        self.browser("click", selector="#holiday-editor button.submit")
        self.browser("wait", selector="tr.holiday td.name", text="Founders Day")
        slots = {h: self.call("doReadHoliday", "read", {"holiday_id": h}) for h in range(24)}
        made = [h for h, r in slots.items() if r["Result"]["error_code"] == 0 and data(r)["name"] == "Founders Day"]
        self.assertEqual(len(made), 1, made)
        got = data(slots[made[0]])
        self.assertEqual((got["day"], got["month"], got["reoccur"]), (14, 7, True))

        # A month the API refuses is shown beside the month field.
        self.browser("click", selector="#task-holidays button.add-holiday")
        self.browser("type", selector="#f-name", text="Nowhen")
        self.browser("type", selector="#f-month", text="13")
        self.browser("click", selector="#holiday-editor button.submit")
        self.browser("wait", selector='.field-error[data-field="month"]', text="month")
        self.assert_words(self.browser("text", selector='.field-error[data-field="month"]')["text"])
        self.browser("click", selector="#holiday-editor button.cancel")

        # Deleted by another client: gone from the list without a reload.
        reply = self.call("doDeleteHoliday", "write", {"holiday_id": made[0]})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        self.browser("wait", selector='tr.holiday[data-holiday="%d"]' % made[0], hidden=True)
        self.assertTrue(self.browser("marked")["marked"], "the page was reloaded")

        # A class, then the classes a user receives.
        self.browser("click", selector="#task-classes button.add-class")
        self.browser("type", selector="#f-name", text="Cold Rooms")
        self.browser("click", selector="#class-editor button.submit")
        self.browser("wait", selector="tr.class td.name", text="Cold Rooms")
        named = [c for c in range(64) if data(self.call("doReadClass", "read", {"class_id": c})).get("name") == "Cold Rooms"]
        self.assertEqual(len(named), 1, named)
        cls = named[0]
        self.browser("select", selector="#class-profile", value="0")
        self.browser("click", selector='#profile-class-form input[value="%d"]' % cls)
        self.browser("click", selector="#profile-class-form button.submit")
        self.browser("wait", selector="#profile-class-form .form-status", text="saved")
        classes = [c if not isinstance(c, dict) else int(next(iter(c))) for c in self.read(
            "doReadProfile", profile_id=0)["class"]]
        self.assertIn(cls, classes)
        self.screenshot("notify")

    # -- the host ---------------------------------------------------------------------------

    def test_host_settings_and_a_change_from_elsewhere(self):
        self.login_admin()
        self.page("host")
        self.browser("wait", selector="#host-editor #f-location")
        self.browser("type", selector="#host-editor #f-location", text="Basement, rack 4")
        self.browser("click", selector="#host-editor button.submit")
        self.browser("wait", selector="#message", text="Saved.")
        host = self.read("doReadHost")
        self.assertEqual(host["location"], "Basement, rack 4")

        # Another client switches the DHCP warning: the open form follows.
        before = self.read("doReadDhcpWarning")["warningEnabled"]
        reply = self.call("doUpdateDhcpWarning", "write", {"warningEnabled": not before})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        self.browser("wait", selector="#dhcp-editor .form-status", text="Changed elsewhere")
        self.browser("click", selector="#dhcp-editor #f-warningEnabled")  # and back in the browser
        self.browser("click", selector="#dhcp-editor button.submit")
        self.browser("wait", selector="#dhcp-editor .form-status", text="Saved.")
        self.assertEqual(self.read("doReadDhcpWarning")["warningEnabled"], before)
        self.screenshot("host")

    # -- security --------------------------------------------------------------------------

    def test_certificate_upload_is_pending_until_discarded(self):
        self.login_admin()
        self.page("security")
        # A real CA certificate: the API refuses anything else when it is uploaded.
        pem = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                              "/CN=Site CA", "-keyout", "/dev/null"], check=True, capture_output=True).stdout
        src = self.sandbox_file("/var/tmp/site-ca.crt", pem)
        form = "#up-doUpdateCACert"
        self.browser("upload", selector=form + " input[type=file]", path=src)
        # The file's own name is offered; a name without an extension is refused beside the field.
        self.browser("type", selector=form + " input[type=text]", text="siteca")
        self.browser("click", selector=form + " button.submit")
        self.browser("wait", selector=form + ' .field-error[data-field="name"]', text="Invalid file extension")
        self.browser("type", selector=form + " input[type=text]", text="site-ca.crt")
        self.browser("click", selector=form + " button.submit")
        self.browser("wait", selector="#ca-names tr.cert-row td.pending", text="site-ca.crt")
        with open(self.app.path("/etc/nginx/ssl/ca/public/pending/site-ca.crt"), "rb") as f:
            self.assertEqual(f.read(), pem)
        self.assertEqual(self.read("doReadCertificateNames")["ca_cert_name_pending"], "site-ca.crt")
        self.screenshot("security")

        self.browser("click", selector="#ca-names tr.cert-row button.discard")
        self.browser("wait", selector="#ca-names tr.cert-row td.pending", text="none")
        self.assertEqual(os.listdir(self.app.path("/etc/nginx/ssl/ca/public/pending")), [])

    # -- maintenance -----------------------------------------------------------------------

    def test_factory_reset_names_what_happens(self):
        log = self.app.path("/var/log/system-commands.log")
        self.login_admin()
        self.page("maintenance")
        for task in ("firmware", "nodeflash", "voice", "programming", "reset", "reboot"):
            self.assertTrue(self.browser("visible", selector="#task-" + task)["visible"], task)
        # The restart asks first and says what will happen; nothing is done on Cancel.
        self.browser("click", selector="#task-reboot button.restart")
        self.browser("wait", selector="#task-reboot .confirm-text", text="every connection")
        self.browser("click", selector="#task-reboot button.confirm-no")
        self.browser("wait", selector="#task-reboot .confirm", hidden=True)

        for password, expected in (("not-mine", "Invalid password"),
                                   (self.app.admin_password, "factory reset has started")):
            self.browser("type", selector="#reset-password", text=password)
            self.browser("click", selector="#reset-form button.submit")
            self.browser("wait", selector="#reset-form .confirm-text", text="factory value")
            self.browser("click", selector="#reset-form button.confirm-yes")
            self.browser("wait", selector="#reset-form .form-status", text=expected)
            refused = self.browser("text", selector='#reset-form .field-error[data-field="password"]')["text"]
            self.assertEqual(refused, "Invalid password" if password == "not-mine" else "")
        def logged():
            if not os.path.exists(log):
                return ""
            with open(log) as f:
                return f.read()
        wait_for(lambda: "ResetToDefaults Y" in logged(), 15, what="the factory reset program to run")
        self.assertEqual(logged().count("ResetToDefaults"), 1, "the wrong password started it")

    def test_firmware_upload_is_pending(self):
        self.login_admin()
        self.page("maintenance")
        image = bytes(range(256)) * 16
        src = self.sandbox_file("/var/tmp/unit-2.1.qel", image)
        self.browser("upload", selector="#up-doUpdateFirmware input[type=file]", path=src)
        self.browser("click", selector="#up-doUpdateFirmware button.submit")
        self.browser("wait", selector="li.pending-firmware", text="unit-2.1.qel")
        with open(self.app.path("/upgrades/unit-2.1.qel"), "rb") as f:
            self.assertEqual(f.read(), image)
        self.browser("click", selector="#task-firmware button.apply")
        self.browser("wait", selector="#task-firmware .confirm-text", text="next restart")
        self.browser("click", selector="#task-firmware button.confirm-yes")
        wait_for(lambda: os.path.isdir(self.app.path("/upgrades/Restart Pending")), 15, what="the restart marker")
        self.screenshot("maintenance")

    def test_node_image_and_programming_file_reach_the_local_services(self):
        # The programming file as the appliance gives it now goes back unchanged.
        reply = self.call("doReadProgramming", "download", {})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        programming = base64.b64decode(data(reply)["programming"])
        image = bytes(range(200)) * 5
        self.login_admin()
        self.page("maintenance")
        for form, name, content, logged in (
                ("#up-doUpdateNodeFlash", "node-1.bin", image, "flash unit=1 bytes=%d" % len(image)),
                ("#up-doUpdateProgramming", "site.prg", programming, "upload bytes=%d" % len(programming))):
            src = self.sandbox_file("/var/tmp/" + name, content)
            self.browser("upload", selector=form + " input[type=file]", path=src)
            self.browser("click", selector=form + " button.submit")
            if form == "#up-doUpdateProgramming":  # it replaces every setting: asked first
                self.browser("wait", selector=form + " .confirm-text", text="replaced")
                self.browser("click", selector=form + " button.confirm-yes")
            self.browser("wait", selector=form + " .form-status.info")
            wait_for(lambda: any(l.startswith(logged) for l in self.app.service_lines()), 15, what=logged)

    # -- levels -------------------------------------------------------------------------------

    def test_site_admin_adds_a_voice_file_and_no_more(self):
        self.login("sam", self.user_password)
        self.assertEqual(self.nav(), ["units", "alarms", "events", "setup", "host", "maintenance", "account"])
        self.page("maintenance")
        for task, shown in (("voice", True), ("firmware", False), ("reset", False), ("reboot", False),
                            ("programming", False)):
            self.assertEqual(self.browser("visible", selector="#task-" + task)["visible"], shown, task)
        sound = b"RIFF" + bytes(60)
        src = self.sandbox_file("/var/tmp/door-open.wav", sound)
        self.browser("upload", selector="#up-doAddVoiceFile input[type=file]", path=src)
        self.browser("click", selector="#up-doAddVoiceFile button.submit")
        self.browser("wait", selector="li.voice-file", text="door-open.wav")
        with open(self.app.path("/voice/custom/door-open.wav"), "rb") as f:
            self.assertEqual(f.read(), sound)
        reply = self.call("doReadVoiceFile", "read", {"name": "door-open.wav"})
        self.assertEqual(base64.b64decode(data(reply)["file"]), sound)

        # Inputs of unit 1 are not offered, and a forged request for them is refused.
        self.page("setup")
        units = self.browser("texts", selector="#setup-unit option")["texts"]
        self.assertEqual([int(t.split()[1]) for t in units], [0, 2], units)
        for command, payload in (("doDeleteInput", {"unit_id": 1, "channel_id": 0}),
                                 ("doUpdateHostTime", {"time": 1700000000})):
            reply = self.browser("api", request={"command": command, "mode": "write", "data": payload})["reply"]
            self.assertEqual(reply["Result"]["error_code"], 3, reply)
            self.assert_words(reply["Result"]["detail"])
        self.assertEqual(self.read("doReadInput", unit_id=1, channel_id=0)["name"] != "", True)

    def test_user_is_offered_only_user_tasks(self):
        self.login("una", self.user_password)
        self.assertEqual(self.nav(), ["units", "alarms", "events", "setup", "host", "account"])
        self.page("host")
        self.assertTrue(self.browser("visible", selector="#task-dhcp")["visible"])
        for task in ("host", "clock", "snmp", "phone", "time"):
            self.assertFalse(self.browser("visible", selector="#task-" + task)["visible"], task)
        self.screenshot("host-user")
        reply = self.browser("api", request={"command": "doUpdateHostClock", "mode": "write",
                                             "data": {"time_server": "pool.example", "time_zone": 3}})["reply"]
        self.assertEqual(reply["Result"]["error_code"], 3, reply)
        self.assertIn("Access Denied", reply["Result"]["detail"])


if __name__ == "__main__":
    unittest.main()
