"""The controller simulator's image: the segment and its id file, the demo
configuration, live values and the layout dump.

The offsets below are written out from the image layout on purpose: the
tests check that the simulator put the demo configuration where every other
process will look for it, independently of the layout tables in the code.
"""

import struct
import time
import unittest

from harness import Appliance, IMAGE_SIZE, shm_exists, wait_for

UNIT0 = 1424
UNIT_SIZE = 18404
CHANNEL0 = 2212
CHANNEL_SIZE = 224
CLASSES = 590352
PROFILES = 592400
PROFILE_SIZE = 1373


def channel_offset(unit, channel):
    return CHANNEL0 + UNIT_SIZE * unit + CHANNEL_SIZE * channel


class SimulatorImageTest(unittest.TestCase):
    """The segment, the id file, the demo configuration and live values."""

    @classmethod
    def setUpClass(cls):
        cls.app = Appliance()
        # molvosim generates the password itself here.
        cls.app.start_simulator(password=False, live_interval_ms=100)

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_id_file_names_a_segment_of_the_image_size(self):
        with open(self.app.path("/var/tmp/shared_id/id_no"), "rb") as f:
            raw = f.read()
        self.assertEqual(len(raw), 4)
        shmid = struct.unpack("=i", raw)[0]
        self.assertTrue(shm_exists(shmid))
        # The last byte of the image is addressable; one more is not ours.
        self.app.read_image(IMAGE_SIZE - 1, 1)
        with self.assertRaises(ValueError):
            self.app.read_image(IMAGE_SIZE - 1, 2)

    def test_demo_configuration_at_its_offsets(self):
        app = self.app
        cases = [
            # (what, offset, width, expected text)
            ("unit 0 name", UNIT0 + 4, 32, "Host"),
            ("unit 1 name", UNIT0 + UNIT_SIZE + 4, 32, "Node 1"),
            ("unit 1 pgate_name", UNIT0 + UNIT_SIZE + 676, 16, "Rack PDU"),
            ("unit 1 outlet 0 name", UNIT0 + UNIT_SIZE + 164, 16, "Outlet 1"),
            ("unit 0 channel 0 name", channel_offset(0, 0) + 9, 32, "Server Room Temp"),
            ("unit 1 channel 1 name", channel_offset(1, 1) + 9, 32, "Tank Level"),
            ("unit 0 ip alarm 0 name", 4676 + 80, 32, "Gateway"),
            ("class 1 name", CLASSES + 32, 32, "Environment"),
            ("profile 0 name", PROFILES + 0, 32, "Administrator"),
            ("profile 0 username", PROFILES + 128, 32, "admin"),
            ("profile 0 contact 0 name", PROFILES + 301, 16, "Email"),
            ("holiday 0 name", 680272 + 5, 16, "New Year"),
            ("input template 0 name", 688532 + 20, 32, "Room Temperature"),
        ]
        for what, off, width, text in cases:
            with self.subTest(what):
                self.assertEqual(app.read_text(off, width), text)
        # Channels of several types; unused channels carry type 15.
        types = {(0, 0): 0, (0, 1): 2, (0, 2): 3, (0, 3): 16, (1, 0): 1, (1, 1): 12, (2, 2): 24, (0, 10): 15}
        for (u, c), t in types.items():
            with self.subTest(unit=u, channel=c):
                self.assertEqual(app.read_u8(channel_offset(u, c)), t)
        self.assertEqual(app.read_u8(channel_offset(1, 1) + 1), 5)  # sub_type
        for u, in_use in ((0, 1), (1, 1), (2, 1), (3, 1), (4, 0), (31, 0)):
            with self.subTest(unit_in_use=u):
                self.assertEqual(app.read_u8(UNIT0 + UNIT_SIZE * u + 146), in_use)
        self.assertEqual(app.read_u8(channel_offset(0, 0) + 4), 1)  # in_use
        self.assertEqual(app.read_u8(channel_offset(0, 0) + 7), 1)  # io_class

    def test_admin_profile_has_master_admin_and_the_printed_password(self):
        app = self.app
        self.assertTrue(app.admin_password)
        self.assertEqual(app.read_text(PROFILES + 160, 32), app.admin_password)
        self.assertEqual(app.read_image(PROFILES + 192, 32), b"\x03" * 32)
        self.assertEqual(app.read_u8(PROFILES + 235), 1)  # in_use
        self.assertEqual(app.read_u8(PROFILES + 236), 1)  # valid
        # Profile 1 (at an odd offset) is left empty.
        self.assertEqual(app.read_image(PROFILES + PROFILE_SIZE, PROFILE_SIZE), b"\0" * PROFILE_SIZE)

    def test_live_values_move(self):
        app = self.app
        off = channel_offset(0, 0)
        first = app.read_float(off + 164)
        wait_for(lambda: app.read_float(off + 164) != first, 15, what="real_value to change")
        # Status follows the value against the channel's limits; min/max hold it.
        seen = set()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not {0, 5} <= seen:
            value = app.read_float(off + 164)
            status = app.read_u8(off + 2)
            seen.add(status)
            self.assertLessEqual(app.read_float(off + 188), value + 0.5)
            time.sleep(0.05)
        self.assertLessEqual({0, 5}, seen, "Server Room Temp swings past its high limit")
        self.assertLess(abs(app.read_u32(0) - time.time()), 5)

    def test_layout_dump_addresses_fields_by_name(self):
        # The layout molvosim prints (what tests use to find fields by name)
        # against offsets written out independently.
        cases = [
            (0, "time", 0, 0, 0, 4),
            (0, "modem_type", 0, 0, 1403, 1),
            (1, "event_reading", 0, 0, 1423, 1),
            (2, "real_value", 0, 0, 2212 + 164, 4),
            (2, "wireless_sn", 3, 10, 2212 + 3 * 18404 + 10 * 224 + 212, 4),
            (3, "priority", 31, 63, 4676 + 31 * 18404 + 63 * 236 + 224, 2),
            (4, "access_level", 1, 0, 593773 + 192, 32),
            (5, "destination_string", 63, 7, 592701 + 63 * 1373 + 7 * 134 + 16, 64),
            (6, "flash_request", 2, 0, 1424 + 2 * 18404 + 150, 1),
            (10, "state", 1, 7, 1588 + 18404 + 7 * 64 + 60, 1),
            (13, "needs_update", 31, 0, 19780 + 31 * 18404 + 21, 1),
            (15, "ip", 31, 0, 694532, 4),
        ]
        for section, name, id1, id2, offset, width in cases:
            with self.subTest(section=section, name=name):
                off, w, _ = self.app.field(section, name, id1, id2)
                self.assertEqual((off, w), (offset, width))

    def test_writes_from_tests_reach_the_segment(self):
        # A field the simulator does not move keeps what a test wrote.
        off = channel_offset(5, 0) + 9
        self.app.write_text(off, 32, "x" * 32)
        self.assertEqual(self.app.read_image(off, 32), b"x" * 32)


if __name__ == "__main__":
    unittest.main()
