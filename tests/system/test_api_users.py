"""User profiles, contacts, the call order and alarm classes over the API.

Runs the controller simulator (demo image with the admin profile in slot 0
and the record-command stand-ins) and the real apiserver; a WebSocket client
logs in and drives the user commands, and the test checks the replies, the
device image and the record commands that were run.
"""

import unittest

from harness import ApiTestCase

PROFILES = 4
CLASSES = 7
BAD_TOKEN = "Access Denied: Invalid authentication token provided."
FIRST_PROFILE = ("This is the first profile being created for this device. It must be set as a master "
                 "administrator. Please change the profile to be a master administrator and submit again.")
LAST_ADMIN = ("There must be at least one master admin profile. Please undo your changes to the permissions "
              "for this profile")


def profile_data(name, user, password, level):
    return {"name": name, "company": "Acme", "department": "Cold Chain", "title": "Operator",
            "username": user, "password": password, "access": [level] * 32, "ack_code": "42",
            "allow_ppp": False, "allow_ras": False, "time_zone": 8, "class": [255] * 64}


class ApiUsersTest(ApiTestCase):
    # Every test logs the admin in on a connection of its own.
    client_ip = "10.0.0.1"
    admin_session = False

    def setUp(self):
        self.ws = self.connect()
        self.addCleanup(self.ws.close)
        self.admin = self.login(self.app.admin_user, self.app.admin_password)

    # -- helpers -----------------------------------------------------------------

    def send(self, command, mode, auth, data=None):
        return self.call(command, mode, data, auth=auth, ws=self.ws)

    def login(self, user, password):
        reply = self.send("doAuth", "read", {"username": user, "password": password})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        return reply["Auth"]["auth"]

    def ask(self, command, data, mode="write", token=None):
        return self.send(command, mode, {"auth": token or self.admin}, data)

    def ok(self, command, data, mode="write", token=None):
        reply = self.ask(command, data, mode, token)
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        return reply

    def refused(self, command, data, detail, code=2, token=None):
        reply = self.ask(command, data, token=token)
        self.assertEqual(reply["Result"]["error_code"], code, reply)
        if detail is not None:
            self.assertEqual(reply["Result"]["detail"], detail)
        return reply

    def u8(self, section, name, id1=0, id2=0):
        return self.app.read_u8(self.app.field(section, name, id1, id2)[0])

    def text(self, section, name, id1=0, id2=0):
        off, width, _ = self.app.field(section, name, id1, id2)
        return self.app.read_text(off, width)

    def profiles_bytes(self):
        start, _, _ = self.app.field(PROFILES, "name", 0)
        stride = self.app.field(PROFILES, "name", 1)[0] - start
        return self.app.read_image(start, 64 * stride)

    def new_record_lines(self, before):
        return self.app.record_command_lines()[before:]

    def add_user(self, name, user, password, level=1):
        reply = self.ok("doAddProfile", profile_data(name, user, password, level))
        self.addCleanup(self.delete_quietly, reply["Data"]["profile_id"]["value"])
        return reply["Data"]["profile_id"]["value"]

    def delete_quietly(self, profile):
        if self.u8(PROFILES, "in_use", profile):
            self.ask("doDeleteProfile", {"profile_id": profile})

    # -- tests ---------------------------------------------------------------------

    def test_user_lifecycle(self):
        before = len(self.app.record_command_lines())
        p = self.add_user("Olga Operator", "olga", "first-pw")
        self.assertEqual(self.u8(PROFILES, "in_use", p), 1)
        self.assertEqual(self.u8(PROFILES, "valid", p), 1)
        self.assertEqual(self.text(PROFILES, "username", p), "olga")
        self.assertEqual(self.new_record_lines(before), ["shmem_save 4 %d 0" % p] * 2)
        self.refused("doAddProfile", profile_data("Other", "olga", "x", 1), "Username already exists.")

        # The new user logs in, changes their own password and logs in again.
        reply = self.send("doAuth", "read", {"username": "olga", "password": "first-pw"})
        self.assertEqual(reply["Auth"]["profile_id"], p)
        olga = reply["Auth"]["auth"]
        self.refused("doUpdateProfileOwnPassword", {"current_password": "nope", "new_password": "x"},
                     "Current password is incorrect", code=3, token=olga)
        self.refused("doUpdateProfileOwnPassword", {"current_password": "first-pw", "new_password": "p" * 33},
                     None, code=6, token=olga)
        self.assertEqual(self.text(PROFILES, "data_password", p), "first-pw")
        before = len(self.app.record_command_lines())
        self.ok("doUpdateProfileOwnPassword", {"current_password": "first-pw", "new_password": "second-pw"},
                token=olga)
        self.assertEqual(self.new_record_lines(before), ["shmem_save 4 %d 0" % p])
        bad = self.send("doAuth", "read", {"username": "olga", "password": "first-pw"})
        self.assertEqual(bad["Result"]["error_code"], 4)
        self.login("olga", "second-pw")

        # A User may not delete profiles; the admin may, and the user's
        # sessions end with the profile.
        self.refused("doDeleteProfile", {"profile_id": p}, None, code=3, token=olga)
        self.refused("doDeleteProfile", {"profile_id": 0}, "Can not delete your own profile")
        before = len(self.app.record_command_lines())
        reply = self.ok("doDeleteProfile", {"profile_id": p})
        self.assertEqual(reply["Result"]["detail"], "Profile deleted")
        self.assertEqual(self.new_record_lines(before),
                         ["shmem_save 4 %d 0" % p] + ["shmem_save 5 %d %d" % (p, c) for c in range(8)])
        self.assertEqual(self.u8(PROFILES, "in_use", p), 0)
        self.assertEqual(self.text(PROFILES, "username", p), "")
        gone = self.send("doAuth", "read", {"auth": olga})
        self.assertEqual(gone["Result"]["detail"], BAD_TOKEN)
        self.assertEqual(self.send("doAuth", "read", {"username": "olga", "password": "second-pw"})
                         ["Result"]["error_code"], 4)

    def test_factory_default_profile(self):
        # Slot 63 as the factory default profile of a new device.
        off, _, _ = self.app.field(PROFILES, "valid", 63)
        self.app.write_image(off, bytes([3]))
        self.addCleanup(self.app.write_image, off, bytes([0]))
        user_off = self.app.field(PROFILES, "username", 63)[0]
        self.app.write_text(user_off, 32, "factory")
        self.addCleanup(self.app.write_text, user_off, 32, "")
        image = self.profiles_bytes()
        before = len(self.app.record_command_lines())

        data = profile_data("Mia", "mia", "mia-pw", 3)
        data["access"][7] = 1
        self.refused("doAddProfile", data, FIRST_PROFILE)
        self.assertEqual(self.profiles_bytes(), image)
        self.assertEqual(self.new_record_lines(before), [])

        listed = self.ok("doReadProfiles", {}, mode="read")["Data"]["profiles"]["value"]
        self.assertNotIn(63, [e["profile_id"] for e in listed])

        p = self.add_user("Mia", "mia", "mia-pw", 3)
        self.assertEqual(self.new_record_lines(before),
                         ["shmem_save 4 %d 0" % p, "shmem_save 4 %d 0" % p, "shmem_init 4 63 0"])

    def test_last_master_admin(self):
        data = profile_data("Administrator", self.app.admin_user, "unused", 3)
        del data["password"]
        data["profile_id"] = 0
        data["class"] = [0, 1, 2, 3, 4] + [255] * 59  # as the demo image has them
        data["access"][0] = 2
        self.refused("doUpdateProfile", data, LAST_ADMIN)
        self.assertEqual(self.u8(PROFILES, "access_level", 0), 3)

        p = self.add_user("Second Admin", "admin2", "admin2-pw", 3)
        other = profile_data("Second Admin", "admin2", "unused", 3)
        del other["password"]
        other["profile_id"] = p
        other["username"] = self.app.admin_user
        self.refused("doUpdateProfile", other, "Username already exists.")

        # With a second master admin the first may step down (and back up).
        self.ok("doUpdateProfile", data)
        self.assertEqual(self.u8(PROFILES, "access_level", 0), 2)
        data["access"][0] = 3
        admin2 = self.login("admin2", "admin2-pw")
        self.ok("doUpdateProfile", data, token=admin2)
        self.assertEqual(self.u8(PROFILES, "access_level", 0), 3)

    def test_priorities(self):
        p = self.add_user("Pat", "pat", "pat-pw")
        image = self.profiles_bytes()
        before = len(self.app.record_command_lines())
        cases = [
            ({"0": 5, "1": 5}, "Priorities are invalid"),
            ({str(i): i for i in range(65)}, "Priorities are invalid"),
            ({"0": 300}, "Priorities are invalid"),
            ({"0": 1, "70": 2}, 'Invalid profile ID "70"'),
            ({"0": 1, "first": 2}, 'Invalid key for setting profile priorities: "first"'),
            ({"0": 1, str(p): "high"}, 'Invalid priority: "high"'),
        ]
        for priorities, detail in cases:
            with self.subTest(priorities=priorities):
                self.refused("doUpdateProfilePriorities", {"priorities": priorities}, detail)
                self.assertEqual(self.profiles_bytes(), image)
        self.assertEqual(self.new_record_lines(before), [])

        self.ok("doUpdateProfilePriorities", {"priorities": {"0": 4, str(p): 2}})
        self.assertEqual(self.u8(PROFILES, "sequence", 0), 4)
        self.assertEqual(self.u8(PROFILES, "sequence", p), 2)
        self.assertEqual(self.new_record_lines(before), ["shmem_save 4 0 0", "shmem_save 4 %d 0" % p])

    def test_contacts(self):
        p = self.add_user("Cid", "cid", "cid-pw")
        contact = {"profile_id": p, "name": "Pager", "destination": "555-0101", "comm_type": 3,
                   "schedule": [255] * 48, "enabled": True, "ack_enable": True, "inform_enable": False,
                   "report_enable": False, "sequence": 0}
        before = len(self.app.record_command_lines())
        reply = self.ok("doAddContact", contact)
        self.assertEqual(reply["Result"]["detail"], "Added new contact")
        c = reply["Data"]["contact_id"]["value"]
        self.assertEqual(c, 0)
        self.assertEqual(self.new_record_lines(before), ["shmem_save 5 %d 0" % p])
        self.assertEqual(self.text(CONTACTS, "destination_string", p, c), "555-0101")
        read = self.ok("doReadContact", {"profile_id": p, "contact_id": c}, mode="read")
        self.assertEqual(read["Data"]["id"]["value"], p * 8 + c)
        self.assertEqual(read["Data"]["name"]["value"], "Pager")

        before = len(self.app.record_command_lines())
        reply = self.ok("doDeleteContact", {"profile_id": p, "contact_id": c})
        self.assertEqual(reply["Result"]["detail"], "Contact deleted")
        self.assertEqual(reply["Data"], {"contact_id": c, "profile_id": p})
        self.assertEqual(self.text(CONTACTS, "name", p, c), "")
        self.assertEqual(self.new_record_lines(before), ["shmem_save 5 %d %d" % (p, c)])

    def test_class_deletion(self):
        before = len(self.app.record_command_lines())
        reply = self.ok("doAddClass", {"name": "Freezers"})
        k = reply["Data"]["class_id"]["value"]
        self.assertEqual(k, 5)  # the demo image names classes 0 to 4
        self.assertEqual(self.text(CLASSES, "name", k), "Freezers")
        self.assertEqual(self.new_record_lines(before), ["shmem_save 7 %d 0" % k])
        p = self.add_user("Kim", "kim", "kim-pw")
        classes = [255] * 64
        classes[0], classes[5] = k, k
        self.app.write_image(self.app.field(0, "schedule_change")[0], bytes([0]))
        before = len(self.app.record_command_lines())
        self.ok("doUpdateProfileClass", {"profile_id": p, "class": classes})
        self.assertEqual(self.u8(0, "schedule_change"), 1)
        self.assertEqual(self.new_record_lines(before), ["shmem_save 4 %d 0" % p])

        before = len(self.app.record_command_lines())
        self.ok("doDeleteClass", {"class_id": k})
        self.assertEqual(self.text(CLASSES, "name", k), "")
        off, _, _ = self.app.field(PROFILES, "class_list", p)
        self.assertEqual(self.app.read_image(off, 64), bytes([255] * 64))
        # The name loses its first byte only; the profile, which listed the
        # class twice, is saved once for each entry replaced.
        off, _, _ = self.app.field(CLASSES, "name", k)
        self.assertEqual(self.app.read_image(off, 9), b"\0reezers\0")
        self.assertEqual(self.new_record_lines(before),
                         ["shmem_save 7 %d 0" % k, "shmem_save 4 %d 0" % p, "shmem_save 4 %d 0" % p])
        # The admin's classes 0 to 4 are untouched; class 0 is never deleted.
        off, _, _ = self.app.field(PROFILES, "class_list", 0)
        self.assertEqual(self.app.read_image(off, 5), bytes([0, 1, 2, 3, 4]))
        self.refused("doDeleteClass", {"class_id": 0},
                     'Element "class_id" of type "integer" and value "0" is outside of the range (1, 63).', code=6)
        self.assertEqual(self.text(CLASSES, "name", 0), "General")

    def test_disabled_profile_is_not_overwritten(self):
        p = self.add_user("Dora", "dora", "dora-pw")
        off, _, _ = self.app.field(PROFILES, "in_use", p)
        self.app.write_image(off, bytes([0]))  # disabled: valid stays 1
        self.addCleanup(self.app.write_image, off, bytes([1]))
        listed = self.ok("doReadProfiles", {}, mode="read")["Data"]["profiles"]["value"]
        self.assertIn({"profile_id": p, "enabled": False},
                      [{"profile_id": e["profile_id"], "enabled": e["enabled"]} for e in listed])

        q = self.add_user("Eve", "eve", "eve-pw")
        self.assertNotEqual(q, p)
        self.assertEqual(self.text(PROFILES, "username", p), "dora")
        self.assertEqual(self.text(PROFILES, "data_password", p), "dora-pw")
        self.assertEqual(self.text(PROFILES, "username", q), "eve")

    def test_last_master_admin_with_the_top_bit_set(self):
        # The demo admin stored as 131 (Master Admin with the top bit set).
        off, _, _ = self.app.field(PROFILES, "access_level", 0)
        self.app.write_image(off, bytes([131]))
        self.addCleanup(self.app.write_image, off, bytes([3]))
        data = profile_data("Administrator", self.app.admin_user, "unused", 3)
        del data["password"]
        data["profile_id"] = 0
        data["class"] = [0, 1, 2, 3, 4] + [255] * 59
        data["access"][0] = 2
        self.refused("doUpdateProfile", data, LAST_ADMIN)
        self.assertEqual(self.u8(PROFILES, "access_level", 0), 131)

        # A second master admin stored as 131 counts as another one.
        p = self.add_user("Second Admin", "admin2", "admin2-pw", 3)
        self.app.write_image(self.app.field(PROFILES, "access_level", p)[0], bytes([131]))
        self.ok("doUpdateProfile", data)
        self.assertEqual(self.u8(PROFILES, "access_level", 0), 2)
        self.app.write_image(off, bytes([3]))  # master admin again, to clean up

    def test_failed_saves_are_reported(self):
        # The save command fails (it still notes that it ran).
        save = self.app.path("/nolt/shmem_save")
        with open(save, "rb") as f:
            standin = f.read()
        self.addCleanup(self._restore, save, standin)
        p = self.add_user("Kim", "kim", "kim-pw")
        self._restore(save, standin.replace(b"exit 0", b"exit 1"))

        # An added profile that cannot be saved is not added.
        image = self.profiles_bytes()
        reply = self.refused("doAddProfile", profile_data("Lou", "lou", "lou-pw", 1), None)
        self.assertRegex(reply["Result"]["detail"],
                         r"^The profile was not added because it could not be saved \(record 4 \d+ 0\)$")
        self.assertNotIn("Data", reply)
        self.assertEqual(self.profiles_bytes(), image)

        # Other changes stay made, and the reply says they were not saved.
        unsaved = "The change was made but could not be saved (record %s)"
        self.refused("doDeleteContact", {"profile_id": p, "contact_id": 2}, unsaved % ("5 %d 2" % p))
        self.refused("doUpdateProfilePriorities", {"priorities": {str(p): 9}}, unsaved % ("4 %d 0" % p))
        self.assertEqual(self.u8(PROFILES, "sequence", p), 9)

    @staticmethod
    def _restore(path, content):
        with open(path, "wb") as f:
            f.write(content)


CONTACTS = 5

if __name__ == "__main__":
    unittest.main()
