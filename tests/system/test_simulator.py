"""End-to-end tests of the controller simulator and its stand-ins.

The offsets below are written out from the image layout on purpose: the
tests check that the simulator put the demo configuration where every other
process will look for it, independently of the layout tables in the code.
"""

import http.server
import json
import os
import socket
import struct
import subprocess
import threading
import time
import unittest
import urllib.request

from harness import (Appliance, IMAGE_SIZE, pipe_packet, post_event, shm_exists, wait_for)

UNIT0 = 1424
UNIT_SIZE = 18404
CHANNEL0 = 2212
CHANNEL_SIZE = 224
CLASSES = 590352
PROFILES = 592400
PROFILE_SIZE = 1373


def channel_offset(unit, channel):
    return CHANNEL0 + UNIT_SIZE * unit + CHANNEL_SIZE * channel


def recv_until(sock, marker, timeout=15.0):
    """Reads until `marker` has arrived; returns everything read."""
    sock.settimeout(timeout)
    data = b""
    while marker not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def recv_all(sock, timeout=15.0):
    sock.settimeout(timeout)
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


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


class StandInsTest(unittest.TestCase):
    """Record commands, the local services and the dispatcher."""

    def setUp(self):
        self.app = Appliance()
        self.addCleanup(self.app.stop)
        self.app.start_simulator(password="s3cret-Pw", event_poll_ms=50)

    # -- record commands ---------------------------------------------------------

    def test_record_commands_log_their_arguments(self):
        app = self.app
        env = app.env()
        subprocess.run([app.path("/nolt/shmem_save"), "4", "0", "0", "", ""], env=env, check=True)
        subprocess.run([app.path("/nolt/shmem_save"), "6", "3", "0", "pgate_version"], env=env, check=True)
        # Without APPLIANCE_ROOT the stand-in still logs into its own sandbox.
        bare = {k: v for k, v in env.items() if k != "APPLIANCE_ROOT"}
        subprocess.run([app.path("/nolt/shmem_default"), "2", "1", "3", "name"], env=bare, check=True)
        subprocess.run([app.path("/nolt/shmem_init"), "3", "0", "5"], env=env, check=True)
        self.assertEqual(app.record_command_lines(), [
            "shmem_save 4 0 0  ",
            "shmem_save 6 3 0 pgate_version",
            "shmem_default 2 1 3 name",
            "shmem_init 3 0 5",
        ])
        self.assertEqual(app.record_commands()[0], ["shmem_save", "4", "0", "0"])

    # -- programming file service (4002) ---------------------------------------------

    def login(self, port=4002, user="admin", password="s3cret-Pw"):
        s = socket.create_connection(("127.0.0.1", port), timeout=15)
        self.addCleanup(s.close)
        self.assertEqual(recv_until(s, b"login: "), b"login: ")
        s.sendall(user.encode() + b"\n")
        self.assertEqual(recv_until(s, b"password: "), b"password: ")
        s.sendall(password.encode() + b"\n")
        return s

    def download(self):
        s = self.login()
        # Greeting: access level 3 on the host and profile 0, "%3d%3d".
        self.assertEqual(recv_until(s, b"  3  0"), b"  3  0")
        s.sendall(b"d\r\n")
        return recv_all(s)

    def test_programming_file_round_trip_is_byte_exact(self):
        app = self.app
        with open(app.programming_file_path(), "rb") as f:
            original = f.read()
        self.assertTrue(original)
        self.assertEqual(self.download(), original)

        new = bytes(range(256)) * 300 + b"\0\r\nd\r\nu\r\n\xff"
        s = self.login()
        # Read the greeting first: closing with unread bytes would reset the
        # connection and could cut the upload short.
        self.assertEqual(recv_until(s, b"  3  0"), b"  3  0")
        s.sendall(b"u\r\n" + new)
        s.shutdown(socket.SHUT_WR)
        recv_all(s)
        s.close()
        wait_for(lambda: any(l.startswith("upload bytes=%d" % len(new)) for l in app.service_lines()),
                 what="the upload to be stored")
        with open(app.programming_file_path(), "rb") as f:
            self.assertEqual(f.read(), new)
        self.assertEqual(self.download(), new)

    def test_wrong_credentials_close_the_connection(self):
        for user, password in (("admin", "wrong"), ("nobody", "s3cret-Pw"), ("", "")):
            with self.subTest(user=user):
                s = self.login(user=user, password=password)
                self.assertEqual(recv_all(s), b"")
        lines = self.app.service_lines()
        self.assertEqual(sum("result=failed" in l for l in lines), 3)
        self.assertFalse(any("s3cret-Pw" in l or "wrong" in l for l in lines), "passwords are never logged")

    # -- node flash service (4003) -------------------------------------------------

    def test_node_flash_dialogue_stores_the_image(self):
        s = self.login(port=4003)
        self.assertIn(b"enter node num:", recv_until(s, b"enter node num:"))
        s.sendall(b"3\n")
        self.assertIn(b"enter size:", recv_until(s, b"enter size:"))
        image = b"\x7fELF" + bytes(range(256)) * 4
        s.sendall(b"%d\n" % len(image))
        time.sleep(0.2)
        s.sendall(image)
        self.assertIn(b"flash ok", recv_all(s))
        with open(self.app.path("/var/tmp/molvosim/nodeflash/node3.bin"), "rb") as f:
            self.assertEqual(f.read(), image)
        self.assertIn("flash unit=3 bytes=%d" % len(image), "\n".join(self.app.service_lines()))

    def test_node_flash_refuses_a_bad_unit(self):
        s = self.login(port=4003)
        recv_until(s, b"enter node num:")
        s.sendall(b"32\n")
        self.assertNotIn(b"enter size:", recv_all(s))

    # -- alarm dispatcher ---------------------------------------------------------

    def test_event_on_queue_1234_is_logged(self):
        body = bytearray(36)
        struct.pack_into("<II", body, 0, 7, 1700000000)
        body[16:20] = bytes([10, 0, 0, 31])
        body[20] = 7
        body[23] = 5      # unit
        body[25] = 4      # cause
        body[27] = 1      # state: removed
        body[29:32] = b"\xb1\xb2\xb3"
        post_event(bytes(body))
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
        msg = bytearray(100)
        msg[0] = 100
        msg[1] = 11
        struct.pack_into("<H", msg, 2, 0x1234)
        msg[4], msg[5], msg[6], msg[7] = 2, 1, 21, 5
        struct.pack_into("<ffI", msg, 8, 35.0, 36.5, 1700000100)
        struct.pack_into("<H", msg, 24, 3)
        os.write(out_fd, bytes(msg) + b"\xa5")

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


FAKE_CHILD = r'''#!/usr/bin/python3
# Fake supervised program: answers the watchdog (or stays silent).
import os, sys
root = os.environ["APPLIANCE_ROOT"]
pipe, mode = %(pipe)r, %(mode)r
with open(os.path.join(root, "var/tmp", "fake-%%s.args" %% pipe), "w") as f:
    f.write(" ".join(sys.argv[1:]))
rd = os.open(os.path.join(root, "var/tmp/molvopipes/molvo2" + pipe), os.O_RDONLY)
wr = os.open(os.path.join(root, "var/tmp/molvopipes/%%s2molvo" %% pipe), os.O_WRONLY)
if mode == "answer":
    os.write(wr, bytes([4, 0, 0xFF, 0xFF, 0xA5]))    # STARTUP
while True:
    n = os.read(rd, 1)
    if not n:
        break
    pkt = n + os.read(rd, n[0])
    if mode == "answer" and pkt[1] == 0xFF:
        os.write(wr, pkt)
'''


class SupervisorTest(unittest.TestCase):
    """Children with the id in hexadecimal, watchdog polls, STARTUP, shutdown."""

    def write_fake(self, app, name, pipe, mode):
        path = app.path("/var/tmp/fake-%s.py" % name)
        with open(path, "w") as f:
            f.write(FAKE_CHILD % {"pipe": pipe, "mode": mode})
        os.chmod(path, 0o755)
        return path

    def test_watchdog_answers_startup_and_clean_stop(self):
        app = Appliance()
        self.addCleanup(app.stop)
        os.makedirs(app.path("/var/tmp"), exist_ok=True)
        children = {
            "pcprog": self.write_fake(app, "pcprog", "pcprogsocket", "answer"),
            "nodelink": self.write_fake(app, "nodelink", "nodelink", "silent"),
        }
        # Three unanswered polls make a miss: the interval leaves the
        # answering child (a Python script) time on a loaded machine.
        app.start_simulator(children=children, watchdog_interval_ms=400)
        shmid = app.shm_id

        def args_file(pipe):
            try:
                with open(app.path("/var/tmp/fake-%s.args" % pipe)) as f:
                    return f.read() or None
            except FileNotFoundError:
                return None
        self.assertEqual(wait_for(lambda: args_file("pcprogsocket")), "%x" % shmid)

        def records(kind, pipe):
            return [r for r in app.supervisor_records() if r["_"] == kind and r.get("pipe") == pipe]
        wait_for(lambda: records("startup", "pcprogsocket"), what="STARTUP")
        answers = wait_for(lambda: records("answer", "pcprogsocket"), what="a watchdog answer")
        polls = {r["hex"] for r in records("poll", "pcprogsocket")}
        self.assertIn(answers[0]["hex"], polls, "the fake child echoes the poll")
        self.assertEqual(bytes.fromhex(answers[0]["hex"])[1], 0xFF)

        wait_for(lambda: records("missed", "nodelink"), what="the silent child to be reported")
        self.assertTrue(any("NodeLink process watchdog failed to respond." in l
                            for l in app.supervisor_lines() if l.startswith("missed pipe=nodelink")))
        self.assertFalse(records("missed", "pcprogsocket"))

        pids = [int(r["pid"]) for r in app.supervisor_records() if r["_"] == "start"]
        self.assertEqual(len(pids), 2)
        self.assertEqual(app.stop_simulator(), 0)
        for pid in pids:
            with self.assertRaises(ProcessLookupError):
                os.kill(pid, 0)
        self.assertFalse(shm_exists(shmid), "the segment is removed")
        self.assertFalse(os.path.exists(app.path("/var/tmp/shared_id/id_no")))


class ProxyTest(unittest.TestCase):
    """The reverse proxy of the fixture forwards /api with the upgrade headers."""

    def test_api_requests_reach_port_8888_with_client_address(self):
        seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append((self.path, dict(self.headers)))
                body = b"ok"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 8888), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        app = Appliance()
        self.addCleanup(app.stop)
        app.start_nginx()
        req = urllib.request.Request("http://127.0.0.1:8080/api", headers={"Upgrade": "websocket"})
        with urllib.request.urlopen(req, timeout=5) as r:
            self.assertEqual(r.read(), b"ok")
        path, headers = seen[0]
        self.assertEqual(path, "/api")
        self.assertEqual(headers.get("X-Real-IP"), "127.0.0.1")
        self.assertEqual(headers.get("Upgrade"), "websocket")
        self.assertEqual(headers.get("Connection", "").lower(), "upgrade")


class RunScriptTest(unittest.TestCase):
    """tools/run.sh: starts the simulator and the proxy, stops all on Ctrl-C;
    the admin password it announces works, also on a second run in the same
    sandbox (after the programming server has loaded the stored settings)."""

    def run_script(self, sandbox, password):
        import signal
        from harness import BUILD_DIR, SOURCE_DIR
        env = dict(os.environ, APPLIANCE_SANDBOX=sandbox, APPLIANCE_ADMIN_PASSWORD=password)
        out_path = os.path.join(sandbox, "run.out")
        with open(out_path, "wb") as out:
            proc = subprocess.Popen([os.path.join(SOURCE_DIR, "tools", "run.sh"), BUILD_DIR], env=env,
                                    stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    start_new_session=True)

        def cleanup():
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        self.addCleanup(cleanup)

        def output():
            with open(out_path, errors="replace") as f:
                return f.read()
        wait_for(lambda: "Press Ctrl-C" in output() or proc.poll() is not None, 60, what="run.sh to start")
        self.assertIsNone(proc.poll(), output())
        return proc, output

    def log_in_after_the_settings_load(self, sandbox, password):
        import websocket

        def simulator_says(text):
            try:
                with open(os.path.join(sandbox, "var/log/molvosim.out"), errors="replace") as f:
                    return text in f.read()
            except FileNotFoundError:
                return False
        from harness import port_open
        wait_for(lambda: simulator_says("controller state restored after pcprog's start-up load"), 60,
                 what="pcprog's start-up load")
        # run.sh starts the API server and the proxy in the background.
        wait_for(lambda: port_open(8888) and port_open(8080), 30, what="the API server and the proxy")
        ws = websocket.create_connection("ws://127.0.0.1:8080/api", timeout=10)
        try:
            ws.send(json.dumps({"Request": {"command": "doAuth", "mode": "read"},
                                "Auth": {"username": "admin", "password": password}}))
            return json.loads(ws.recv())["Result"]["error_code"]
        finally:
            ws.close()

    def test_run_script_starts_and_stops_cleanly(self):
        import shutil
        import signal
        import tempfile
        from harness import port_open
        sandbox = tempfile.mkdtemp(prefix="appliance-run-")
        self.addCleanup(shutil.rmtree, sandbox, True)
        proc, output = self.run_script(sandbox, "run-Pw-1")
        text = output()
        self.assertIn("ws://127.0.0.1:8080/api", text)
        self.assertIn("admin user: admin", text)
        self.assertNotIn("run-Pw-1", text, "a password from the environment is not echoed")
        # The proxy starts in the background (run.sh gives it half a second).
        wait_for(lambda: port_open(8080), 30, what="the proxy on 8080")
        self.assertTrue(port_open(4002))
        with open(os.path.join(sandbox, "var/tmp/shared_id/id_no"), "rb") as f:
            shmid = struct.unpack("=i", f.read())[0]
        self.assertTrue(shm_exists(shmid))
        self.assertEqual(self.log_in_after_the_settings_load(sandbox, "run-Pw-1"), 0)

        # Ctrl-C reaches the whole foreground process group.
        os.killpg(proc.pid, signal.SIGINT)
        proc.wait(60)
        self.assertIn("run.sh: stopped", output())
        self.assertFalse(shm_exists(shmid))
        self.assertFalse(port_open(8080))
        self.assertFalse(port_open(4002))

        # The same sandbox again, with another password.
        proc, output = self.run_script(sandbox, "run-Pw-2")
        self.assertEqual(self.log_in_after_the_settings_load(sandbox, "run-Pw-2"), 0)
        os.killpg(proc.pid, signal.SIGINT)
        proc.wait(60)


if __name__ == "__main__":
    unittest.main()
