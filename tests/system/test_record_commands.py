"""The real record commands shmem_save, shmem_default and shmem_init.

They are run directly against a simulator's segment (command line, exit
status, the variable files they write), and end to end: an API update runs
them through the apiserver, and a fresh image filled from the variable files
holds the change.
"""

import json
import os
import shutil
import struct
import subprocess
import unittest

from harness import Appliance, ApiTestCase, find_program

CHANNELS, PROFILES, UNITS = 2, 4, 6
SHMEM_SAVE = find_program("shmem_save")
RECORD_DIR = os.path.dirname(SHMEM_SAVE) if SHMEM_SAVE else None


@unittest.skipUnless(RECORD_DIR and find_program("molvosim"), "record commands or molvosim not built")
class RecordCommandProgramsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.app = Appliance()
        try:
            cls.app.start_simulator(live_interval_ms=0, services=False, dispatcher=False,
                                    record_commands=RECORD_DIR)
        except Exception:
            cls.app.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def run_cmd(self, name, *args):
        p = subprocess.run([self.app.path("/nolt/" + name)] + [str(a) for a in args], env=self.app.env(),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")

    def conf(self, name):
        try:
            with open(self.app.path("/nolt/conf/" + name), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def put_text(self, section, name, id1, id2, text):
        offset, width, _ = self.app.field(section, name, id1, id2)
        self.app.write_text(offset, width, text)

    def get_text(self, section, name, id1, id2):
        offset, width, _ = self.app.field(section, name, id1, id2)
        return self.app.read_text(offset, width)

    def test_installed_in_the_sandbox(self):
        for name in ("shmem_save", "shmem_default", "shmem_init"):
            self.assertEqual(os.path.realpath(self.app.path("/nolt/" + name)),
                             os.path.realpath(os.path.join(RECORD_DIR, name)))

    def test_save_field_and_record(self):
        self.put_text(CHANNELS, "name", 4, 2, "Cold store")
        rc, out, err = self.run_cmd("shmem_save", "inp", 4, 2, "name")
        self.assertEqual((rc, out), (0, "2 4 2 name Cold store\n"), err)
        self.assertEqual(self.conf("slave.4"), "2 4 2 name=Cold store\n")
        rc, out, err = self.run_cmd("shmem_save", 2, 4, 2)
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(out.splitlines()), 37)
        self.assertIn("2 4 2 calibration=", self.conf("slave.4"))
        self.assertNotIn("real_value", self.conf("slave.4"))
        # With a value the field is set first (as the node link and the API do).
        rc, _, err = self.run_cmd("shmem_save", 6, 5, 0, "pgate_in_use", "2")
        self.assertEqual(rc, 0, err)
        offset, _, _ = self.app.field(UNITS, "pgate_in_use", 5, 0)
        self.assertEqual(self.app.read_u8(offset), 2)
        self.assertIn("6 5 0 pgate_in_use=2\n", self.conf("slave.5"))
        # The password is stored, but not shown.
        self.put_text(PROFILES, "data_password", 5, 0, "s3cret-pw")
        rc, out, err = self.run_cmd("shmem_save", PROFILES, 5, 0)
        self.assertEqual(rc, 0, err)
        self.assertIn("4 5 0 data_password ********\n", out)
        self.assertNotIn("s3cret-pw", out + err)
        self.assertIn("4 5 0 data_password=s3cret-pw\n", self.conf("profile.5"))
        self.assertEqual(os.stat(self.app.path("/nolt/conf/profile.5")).st_mode & 0o777, 0o600)

    def test_default_and_init(self):
        with open(self.app.path("/nolt/defaults/slave.6"), "w", encoding="utf-8") as f:
            f.write("2 6 1 name=Factory name\n2 6 1 rec_time=45\n")
        self.put_text(CHANNELS, "name", 6, 1, "Mine")
        self.assertEqual(self.run_cmd("shmem_save", 2, 6, 1, "name")[0], 0)
        rc, out, err = self.run_cmd("shmem_default", 2, 6, 1, "name")
        self.assertEqual((rc, out), (0, "2 6 1 name Factory name\n"), err)
        self.assertEqual(self.get_text(CHANNELS, "name", 6, 1), "Factory name")
        self.assertNotIn("2 6 1 name=", self.conf("slave.6"))
        # init reloads the stored fields of the record
        self.put_text(CHANNELS, "name", 6, 1, "Scratch")
        rc, out, err = self.run_cmd("shmem_init", 2, 6, 1)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.get_text(CHANNELS, "name", 6, 1), "Factory name")
        self.assertIn("2 6 1 rec_time 45\n", out)

    def test_refusals(self):
        cases = [
            (("shmem_save",), 2),
            (("shmem_save", "x", 0, 0), 2),
            (("shmem_save", "-1", 0, 0), 2),
            (("shmem_save", 2, "1a", 0), 2),
            (("shmem_init", 2, 0, 0, "name"), 2),
            (("shmem_default", 2, 0, 0, "name", "v"), 2),
            (("shmem_save", 2, 32, 0), 1),
            (("shmem_save", 16, 0, 0), 1),
            (("shmem_save", 2, 0, 11), 1),
            (("shmem_save", 2, 0, 0, "nosuch"), 1),
            (("shmem_save", 2, 0, 0, "priority", "65535"), 1),
            (("shmem_save", 2, 0, 0, "name", "two\nlines"), 1),
            (("shmem_default", 2, 0, 0, "real_value"), 1),
        ]
        before = sorted(os.listdir(self.app.path("/nolt/conf")))
        for args, want in cases:
            with self.subTest(args=args):
                rc, _, _ = self.run_cmd(*args)
                self.assertEqual(rc, want)
        self.assertEqual(sorted(os.listdir(self.app.path("/nolt/conf"))), before)

    def test_failed_write_is_reported(self):
        # A configuration directory that cannot hold files.
        blocked = self.app.path("/nolt/blocked")
        with open(blocked, "w") as f:
            f.write("not a directory\n")
        nolt_conf = self.app.path("/nolt/nolt.conf")
        with open(nolt_conf, "w") as f:
            f.write("rootdir=/nolt/blocked/\n")
        try:
            rc, _, err = self.run_cmd("shmem_save", 2, 7, 0)
            self.assertEqual(rc, 1, err)
            rc, _, err = self.run_cmd("shmem_save", 2, 7, 0, "name")
            self.assertEqual(rc, 1, err)
        finally:
            os.unlink(nolt_conf)
            os.unlink(blocked)
        self.assertEqual(self.run_cmd("shmem_save", 2, 7, 0)[0], 0)


@unittest.skipUnless(RECORD_DIR, "record commands not built")
class ApiUpdateIsDurableTest(ApiTestCase):
    simulator_options = {"live_interval_ms": 0, "record_commands": RECORD_DIR}

    def test_update_input_survives_a_fresh_load(self):
        with open(os.path.join(self.app.source_dir, "libapicore", "schema", "schema.json"), encoding="utf-8") as f:
            schema = {c["command"]: c for c in json.load(f)}
        data = {}
        for m in schema["doUpdateInput"]["data"]:
            if m.get("is_required") and m.get("is_parameter") and not m.get("dependency"):
                t = m["type"]
                data[m["name"]] = (m.get("range", [{}])[0].get("min", 0) if t == "integer" else
                                   1.5 if t == "float" else False if t == "bool" else "T" if t == "string" else
                                   m["range"][0]["value"][0] if t == "kvp" else [1] * m["selection"][0]["min"])
        data.update(unit_id=2, channel_id=3, name="Durable vent")
        reply = self.call("doUpdateInput", "write", {k: {"value": v} for k, v in data.items()})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        with open(self.app.path("/nolt/conf/slave.2"), encoding="utf-8") as f:
            stored = f.read()
        self.assertIn("2 2 3 name=Durable vent\n", stored)
        self.assertEqual(self.app.record_command_lines(), [])  # the real commands ran, not the stand-ins

        # A new controller fills a new image from the files.
        root = self.app.root
        self.app.keep = True
        self.ws.close()
        self.__class__.ws = None
        self.app.stop()
        fresh = Appliance(root=root)
        try:
            fresh.start_simulator(live_interval_ms=0, services=False, dispatcher=False, load_config=True)
            offset, width, _ = fresh.field(CHANNELS, "name", 2, 3)
            self.assertEqual(fresh.read_text(offset, width), "Durable vent")
            offset, _, _ = fresh.field(CHANNELS, "needs_update", 2, 3)
            self.assertEqual(fresh.read_u8(offset), 1)
        finally:
            fresh.stop()
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
