"""The simulator's stand-ins for the appliance's local programs: the record
commands and the local services on 4002 (programming file) and 4003 (node
flash)."""

import socket
import subprocess
import time
import unittest

from harness import ApplianceTestCase, wait_for

STAND_INS = {"password": "s3cret-Pw", "event_poll_ms": 50}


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


class RecordCommandsTest(ApplianceTestCase):
    simulator_options = STAND_INS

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


class LocalServicesTest(ApplianceTestCase):
    simulator_options = STAND_INS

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


if __name__ == "__main__":
    unittest.main()
