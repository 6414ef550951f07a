"""The page publisher against real peers: Debian's ftp client uploading to a
pyftpdlib server, wget fetching pictures from a loopback HTTP camera, and
headless Chromium drawing the uploaded page. pubsite runs under the
simulator, which polls its watchdog every second."""

import ctypes
import http.server
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
from harness import Appliance, wait_for

FTP_SERVER = r"""
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
home, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
auth = DummyAuthorizer()
auth.add_user(user, password, home, perm="elradfmwMT")
FTPHandler.authorizer = auth
FTPServer(("127.0.0.1", port), FTPHandler).serve_forever()
"""

USER = "webpub"
PASSWORD = "pw-" + os.urandom(4).hex()
FOLDER = "site"
PAGE_IMAGES = {"QEL-banner.jpg": b"\xff\xd8banner\xff\xd9", "dash_box-red.gif": b"GIF89a-minus",
               "plus_box-blue.gif": b"GIF89a-plus"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def picture(n):
    """Bytes the camera serves for its picture n (binary, with NULs)."""
    return bytes(range(256)) * 3 + b"picture %d" % n


class Camera(http.server.ThreadingHTTPServer):
    """A network camera stand-in: /jpg/N/image.jpg and /jpg/image.jpg. The
    second picture takes `slow` seconds, longer than the watchdog poll."""

    def __init__(self, slow=0.0):
        self.slow = slow
        self.paths = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(h):
                self.paths.append(h.path)
                m = re.match(r"^/jpg/(?:(\d)/)?image\.jpg$", h.path)
                if not m:
                    h.send_error(404)
                    return
                n = int(m.group(1) or 1)
                if n == 2 and self.slow:
                    time.sleep(self.slow)
                body = picture(n)
                h.send_response(200)
                h.send_header("Content-Type", "image/jpeg")
                h.send_header("Content-Length", str(len(body)))
                h.end_headers()
                h.wfile.write(body)

            def log_message(h, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server_address[1]

    def close(self):
        self.shutdown()
        self.server_close()


class PubsiteCase(unittest.TestCase):
    """A sandbox with the simulator supervising the real pubsite, an FTP
    server (unless ftp=False) and a camera."""

    ftp = True
    camera_delay = 0.0

    def setUp(self):
        self.app = Appliance()
        self.addCleanup(self.app.stop)
        if not self.app.has_program("pubsite") or not self.app.has_program("molvosim"):
            self.skipTest("pubsite is not built")
        for prog in ("/usr/bin/ftp", "/usr/bin/wget"):
            if not os.access(prog, os.X_OK):
                self.skipTest(prog + " is not installed")
        root = self.app.root
        for d in ("/root", "/cambuffer", "/www/cgi-bin", "/usr/bin"):
            os.makedirs(self.app.path(d), exist_ok=True)
        os.symlink("/usr/bin/ftp", self.app.path("/usr/bin/ftp"))
        for name, data in PAGE_IMAGES.items():
            with open(self.app.path("/www/cgi-bin/" + name), "wb") as f:
                f.write(data)
        self.served = os.path.join(root, "ftp-served")
        os.makedirs(os.path.join(self.served, FOLDER))
        self.ftp_port = free_port()
        self.ftp_proc = None
        if self.ftp:
            self.start_ftp()
        self.camera = Camera(self.camera_delay)
        self.addCleanup(self.camera.close)
        saved = dict(os.environ)
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(saved)))
        os.environ.update({"PUBSITE_TICK_MS": "100", "PUBSITE_MINUTE_MS": "300",
                           "PUBSITE_FTP_PORT": str(self.ftp_port), "PUBSITE_WGET_TIMEOUT_MS": "20000",
                           "PUBSITE_FTP_TIMEOUT_MS": "30000"})
        self.app.start_simulator(children={"pubsite": self.app.program_path("pubsite")})
        self.pid = wait_for(self.pubsite_pid, 20, what="pubsite to start")
        # Its signal handlers are in place once it has logged its version.
        wait_for(lambda: "FTP - version" in self.output(), 20, what="pubsite to log its version")

    def start_ftp(self):
        self.ftp_proc = subprocess.Popen(
            ["/usr/bin/python3", "-c", FTP_SERVER, self.served, str(self.ftp_port), USER, PASSWORD],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_ftp)
        wait_for(lambda: self._port_open(self.ftp_port), 20, what="the FTP server")

    def stop_ftp(self):
        if self.ftp_proc is not None and self.ftp_proc.poll() is None:
            self.ftp_proc.terminate()
            self.ftp_proc.wait(10)

    @staticmethod
    def _port_open(port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            return False

    def pubsite_pid(self):
        for rec in self.app.supervisor_records():
            if rec.get("_") == "start" and rec.get("program") == "pubsite":
                return int(rec["pid"])
        return None

    def output(self):
        """Its standard output and its lines of the sandbox's system log."""
        text = ""
        for name, prefix in (("/var/log/pubsite.out", ""), ("/var/log/syslog", "pubsite: ")):
            try:
                with open(self.app.path(name), errors="replace") as f:
                    text += "".join(line for line in f if line.startswith(prefix))
            except FileNotFoundError:
                pass
        return text

    # -- configuration in the image -------------------------------------------

    def set_text(self, section, name, text, id1=0, id2=0):
        off, width, _ = self.app.field(section, name, id1, id2)
        self.app.write_text(off, width, text)

    def set_int(self, section, name, value, id1=0, id2=0):
        off, width, _ = self.app.field(section, name, id1, id2)
        fmt = {1: "<B", 2: "<H", 4: "<I"}[width]
        self.app.write_image(off, struct.pack(fmt, value))

    def configure(self, minutes, cameras=True):
        self.set_text(0, "web_ftp_host", "127.0.0.1")
        self.set_text(0, "web_ftp_username", USER)
        self.set_text(0, "web_ftp_password", PASSWORD)
        self.set_text(0, "web_ftp_folder", FOLDER)
        self.set_text(0, "web_ftp_html", "status.html")
        self.set_text(0, "web_ftp_wml", "mobile.wml")
        self.set_int(0, "web_ftp_time", minutes)
        for cam in range(128):
            self.set_int(12, "ip", 0, cam)
        if cameras:
            # Camera 3 gives four pictures, camera 7 one.
            for cam, kind in ((3, 2), (7, 1)):
                self.set_int(12, "type", kind, cam)
                self.set_int(12, "ip", 0x7F000001, cam)
                self.set_int(12, "port", self.camera.port, cam)

    def enable(self):
        self.set_int(0, "web_ftp_enable", 1)

    def served_path(self, name):
        return os.path.join(self.served, FOLDER, name)


class PublishTest(PubsiteCase):
    camera_delay = 2.5  # one fetch outlasts two watchdog polls

    def setUp(self):
        # The host runs 5 h 30 min east of UTC without daylight saving time.
        saved = os.environ.get("TZ")
        os.environ["TZ"] = "IST-5:30"
        self.addCleanup(lambda: os.environ.pop("TZ") if saved is None else os.environ.update(TZ=saved))
        super().setUp()

    def test_pages_cards_and_pictures_arrive_intact(self):
        # Screen debug on: the local pages stay for comparison.
        os.kill(self.pid, signal.SIGUSR1)
        wait_for(lambda: "FTP - debug_screen on" in self.output(), 20, what="screen debug")
        self.set_text(6, "name", "<b>Two & \"co\"</b>", 2)
        self.configure(minutes=1000)
        self.enable()

        pictures = {"acamera3status.jpg": 1, "bcamera3status.jpg": 2, "ccamera3status.jpg": 3,
                    "dcamera3status.jpg": 4, "acamera7status.jpg": 1}

        def all_pictures_in():
            for name, n in pictures.items():
                p = self.served_path(name)
                if not os.path.exists(p) or os.path.getsize(p) != len(picture(n)):
                    return False
            return "launching wml ftp" in self.output() and not os.listdir(self.app.path("/cambuffer"))
        wait_for(all_pictures_in, 60, interval=0.2, what="the camera pictures")

        for name, n in pictures.items():
            with open(self.served_path(name), "rb") as f:
                self.assertEqual(f.read(), picture(n), name)
        # Pictures were fetched in list order, from the paths of their type.
        self.assertEqual(self.camera.paths, ["/jpg/1/image.jpg", "/jpg/2/image.jpg", "/jpg/3/image.jpg",
                                             "/jpg/4/image.jpg", "/jpg/image.jpg"])

        # The page, under its own name (uploaded as ff<name>, then renamed).
        with open(self.app.path("/nolt/ffstatus.html"), "rb") as f:
            page = f.read()
        with open(self.served_path("status.html"), "rb") as f:
            self.assertEqual(f.read(), page)
        self.assertFalse(os.path.exists(self.served_path("ffstatus.html")))
        for name, data in PAGE_IMAGES.items():
            with open(self.served_path(name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        self.assertIn(b'U[2][2]="\\x3Cb\\x3ETwo \\x26 \'co\'\\x3C/b\\x3E";', page)

        # Every WML card, byte for byte.
        cards = sorted(n for n in os.listdir(self.app.path("/www")) if n.endswith(".wml"))
        self.assertIn("mobile.wml", cards)
        self.assertIn("RM1mawlmobile.wml", cards)
        self.assertIn("RM3enwl_mobile_0.wml", cards)
        for name in cards:
            with open(self.app.path("/www/" + name), "rb") as a, open(self.served_path(name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
        if shutil.which("xmllint"):
            subprocess.run(["xmllint", "--noout", "--nonet"] + [self.served_path(c) for c in cards], check=True)

        # No upload script is left behind.
        self.assertFalse(os.path.exists(self.app.path("/root/.netrc")))
        # The watchdog was answered throughout, also during the slow fetch.
        answers = [r for r in self.app.supervisor_records()
                   if r.get("_") == "answer" and r.get("pipe") == "pubsite"]
        self.assertTrue(answers)
        polls = set(int(r["seq"]) for r in self.app.supervisor_records()
                    if r.get("_") == "poll" and r.get("pipe") == "pubsite")
        for r in answers:
            # 0x05, 0xFF, 0xFF, 0xFF, byte 4 of the poll, 0xA5.
            self.assertRegex(r["hex"], r"^05ffffff[0-9a-f]{2}a5$")
            self.assertIn(int(r["hex"][8:10], 16), polls)
        self.assertFalse([r for r in self.app.supervisor_records()
                          if r.get("_") == "missed" and r.get("pipe") == "pubsite"])

        self.assertIn(b'var h_loc_tz = "330";', page)
        now = int(re.search(rb'var hgmtTime = "(\d+)";', page).group(1))
        local = time.strftime("%m/%d/%Y  %H:%M:%S", time.gmtime(now + 330 * 60))
        dom = self.render_in_chromium(self.served_path("status.html"))
        # The page's clock: the host's local time whatever the browser's zone.
        self.assertIn(local + "  IST", dom)

    def render_in_chromium(self, page):
        browser = shutil.which("chromium")
        if browser is None:
            self.skipTest("chromium is not installed")
        profile = tempfile.mkdtemp(prefix="chromium-", dir=self.app.root)
        out = subprocess.run(
            [browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--user-data-dir=" + profile, "--virtual-time-budget=2000", "--dump-dom", "file://" + page],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120,
            env=dict(os.environ, TZ="EST5EDT"))  # the browser in another zone
        dom = out.stdout.decode("utf-8", "replace")
        rows = re.findall(r'<tr class="unit" id="unit(\d+)">(.*?)</tr>', dom, re.S)
        units = [int(u) for u, _ in rows]
        # The demo image lists the host and its nodes; each gets a row with
        # its status cell.
        self.assertIn(0, units)
        self.assertIn(2, units)
        row2 = dict(rows)["2"]
        self.assertIn("&lt;b&gt;Two &amp; 'co'&lt;/b&gt;", row2)
        self.assertRegex(row2, r"(Okay|Alarm|Node Trouble)")
        self.assertNotIn("<b>Two", dom)
        self.assertIn("DEVICE", dom)
        return dom


class LostNodeTest(PubsiteCase):
    """Node 2 declared dead and node 3 not connected after the publisher saw
    them connected: the published pages never show their last values as
    live, and tell when they were last in contact."""

    def test_lost_nodes_are_marked_with_their_last_contact(self):
        self.set_text(6, "name", "Two", 2)
        seen = time.time()
        time.sleep(1.0)  # the publisher ticks every 0.1 s and sees them connected
        before_loss = time.time()
        self.set_int(6, "status", 10, 2)  # declared dead
        self.set_int(6, "status", 1, 3)   # not connected
        self.configure(minutes=1000, cameras=False)
        self.enable()
        wait_for(lambda: all(os.path.exists(self.served_path(n)) for n in
                             ("status.html", "mobile.wml", "RM2aswlmobile.wml", "RM3enwl_mobile_2.wml",
                              "RM3axwl_mobile_3.wml")), 60, interval=0.2, what="the pages")
        with open(self.served_path("status.html"), "rb") as f:
            page = f.read().decode("latin-1")
        for unit, status in ((2, 10), (3, 1)):
            self.assertIn('U[6][%d]="%d";' % (unit, status), page)
            last = int(re.search(r'U\[18\]\[%d\]="(\d+)";' % unit, page).group(1))
            self.assertGreaterEqual(last, int(seen) - 1)
            self.assertLessEqual(last, before_loss + 1)
        self.assertRegex(page, r'U\[18\]\[1\]="\d{10}";')  # node 1 still connected

        def card(name):
            with open(self.served_path(name), encoding="latin-1") as f:
                return f.read()
        summary = card("RM2aswlmobile.wml")
        self.assertIn('Two:<a href="RM3axwl_mobile_2.wml">Not responding</a>', summary)
        self.assertRegex(summary, r'<a href="RM3axwl_mobile_3.wml">Not responding</a>')
        self.assertNotRegex(summary, r'<a href="RM3axwl_mobile_1.wml">Not responding</a>')
        for name in ("RM3enwl_mobile_2.wml", "RM3axwl_mobile_2.wml", "RM3enwl_mobile_3.wml", "RM3axwl_mobile_3.wml"):
            text = card(name)
            self.assertRegex(text, r"<strong>Not responding</strong><br/>\nLast contact:\d\d/\d\d/\d\d \d\d:\d\d<br/>",
                             name)
            # No live status word for the lost node's inputs.
            for word in ("Normal", "Pending", "Alarm", "Low<", "High<", "Trouble"):
                self.assertNotIn(":" + word, text, name)
        env2 = card("RM3enwl_mobile_2.wml")
        self.assertIn(":Unknown<br/>", env2)
        self.assertIn("Last:", env2)
        # Node 1 is connected: live words, no mark.
        self.assertNotIn("Not responding", card("RM3enwl_mobile_1.wml"))

        browser = shutil.which("chromium")
        if browser is None:
            self.skipTest("chromium is not installed")
        profile = tempfile.mkdtemp(prefix="chromium-", dir=self.app.root)
        out = subprocess.run(
            [browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--user-data-dir=" + profile,
             "--virtual-time-budget=2000", "--dump-dom", "file://" + self.served_path("status.html")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
        rows = dict(re.findall(r'<tr class="unit" id="unit(\d+)">(.*?)</tr>', out.stdout.decode("utf-8", "replace"),
                               re.S))
        self.assertRegex(rows["2"], r">Node Trouble<br><small class=\"lost\">Not responding - last contact "
                                    r"\d\d/\d\d/\d{4}  \d\d:\d\d:\d\d</small>")
        self.assertRegex(rows["3"], r">Node Trouble Pending<br><small class=\"lost\">Not responding - last contact "
                                    r"\d\d/\d\d/\d{4}  \d\d:\d\d:\d\d</small>")
        self.assertNotIn("Not responding", rows["1"])


class StoppedServerTest(PubsiteCase):
    ftp = False

    def test_failed_upload_is_reported_and_cards_stay(self):
        # File debug: the upload messages reach the log (standard error in
        # a sandbox).
        os.kill(self.pid, signal.SIGUSR2)
        wait_for(lambda: "FTP - debug_file on" in self.output(), 20, what="file debug")
        self.configure(minutes=1000, cameras=False)
        self.enable()
        wait_for(lambda: "FTP - child failed." in self.output(), 30, what="the failed upload")
        # The HTML upload failed, so no card was uploaded and all stay.
        wait_for(lambda: os.path.exists(self.app.path("/www/mobile.wml")) and
                 os.path.exists(self.app.path("/www/RM1mawlmobile.wml")), 20, what="the WML deck")
        time.sleep(0.5)
        self.assertTrue(os.path.exists(self.app.path("/www/mobile.wml")))
        self.assertTrue(os.path.exists(self.app.path("/www/RM1mawlmobile.wml")))
        self.assertFalse(os.path.exists(self.app.path("/nolt/ffstatus.html")))
        self.assertFalse(os.path.exists(self.app.path("/root/.netrc")))
        self.assertNotIn(PASSWORD, self.output())

    def test_unsafe_account_is_refused(self):
        # Every idle tick publishes; settings that are refused fetch no
        # picture of the cameras the page would list.
        self.configure(minutes=0)
        self.set_text(0, "web_ftp_host", "-oevil")
        self.enable()
        wait_for(lambda: self.output().count("FTP - publishing refused: host starts with '-'") >= 3, 30,
                 what="three refusals")
        self.assertEqual(self.camera.paths, [])
        self.assertFalse(os.path.exists(self.app.path("/root/.netrc")))


class NetrcVariableTest(PubsiteCase):
    """NETRC in the publisher's environment names a file with other
    credentials; the client still logs in with the script pubsite wrote."""

    def setUp(self):
        other = tempfile.mkdtemp(prefix="netrc-")
        self.addCleanup(shutil.rmtree, other, True)
        path = os.path.join(other, "netrc")
        with open(path, "w") as f:
            f.write("machine 127.0.0.1 login %s password not-%s\n" % (USER, PASSWORD))
        os.chmod(path, 0o600)
        os.environ["NETRC"] = path
        self.addCleanup(lambda: os.environ.pop("NETRC", None))
        super().setUp()

    def test_upload_uses_the_written_script(self):
        self.configure(minutes=1000, cameras=False)
        self.enable()
        wait_for(lambda: os.path.exists(self.served_path("status.html")) and
                 os.path.exists(self.served_path("mobile.wml")), 30, what="the page and the entry card")


class LifecycleTest(PubsiteCase):
    ftp = False
    camera_delay = 60.0  # the second picture never comes in time

    def test_terminate_while_a_child_runs(self):
        self.configure(minutes=1000)
        self.enable()
        wait_for(lambda: "/jpg/2/image.jpg" in self.camera.paths, 30, what="the slow fetch")
        # Other signals are caught and ignored.
        for sig in (signal.SIGHUP, signal.SIGALRM, signal.SIGPIPE, signal.SIGQUIT):
            os.kill(self.pid, sig)
        time.sleep(0.5)
        self.assertFalse([r for r in self.app.supervisor_records() if r.get("_") == "exit"])
        t0 = time.monotonic()
        os.kill(self.pid, signal.SIGTERM)

        def ended():
            for r in self.app.supervisor_records():
                if r.get("_") == "exit" and r.get("program") == "pubsite":
                    return r
            return None
        rec = wait_for(ended, 20, what="pubsite to end")
        self.assertEqual(rec.get("status"), "0")
        # Well under the fetch's own 20 s limit (and the camera's 60 s).
        self.assertLess(time.monotonic() - t0, 10)
        # The fetch was given up with it; its picture is not left behind.
        self.assertFalse(os.path.exists(self.app.path("/cambuffer/bcamera3status.jpg")))

    def test_unattachable_segment(self):
        out = subprocess.run([self.app.program_path("pubsite"), "7ffffff0"], env=self.app.env(),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn(b"FTP - sharedmem shmat failed", out.stdout)


class LoopTest(unittest.TestCase):
    """pubsite's loop against a supervisor played by the test (its own
    segment, the pipe pair held here): every poll answered, also while an
    upload runs; polls as fast as they come do not hold back the idle tick;
    a closed pipe is reported once and publishing goes on; other signals
    are logged under file debug."""

    TICK_MS = 300

    def setUp(self):
        self.app = Appliance()
        self.addCleanup(self.app.stop)
        if not self.app.has_program("pubsite"):
            self.skipTest("pubsite is not built")
        harness._libc.shmget.restype = ctypes.c_int
        shmid = harness._libc.shmget(0, harness.IMAGE_SIZE, 0o1600)  # IPC_PRIVATE, IPC_CREAT | 0600
        self.assertGreaterEqual(shmid, 0)
        self.app._shm_id = shmid
        self.addCleanup(lambda: (self.app._detach(), harness.shm_remove(shmid)))
        pipes = self.app.path("/var/tmp/molvopipes")
        os.makedirs(pipes, mode=0o700)
        os.chmod(pipes, 0o700)
        for name in ("molvo2pubsite", "pubsite2molvo"):
            os.mkfifo(os.path.join(pipes, name), 0o600)
        # Held read-write: pubsite's opens do not wait, and nothing is lost.
        self.poll_fd = os.open(os.path.join(pipes, "molvo2pubsite"), os.O_RDWR)
        self.answer_fd = os.open(os.path.join(pipes, "pubsite2molvo"), os.O_RDWR)
        self.addCleanup(os.close, self.answer_fd)
        for d in ("/root", "/usr/bin", "/www"):
            os.makedirs(self.app.path(d), exist_ok=True)
        ftp = self.app.path("/usr/bin/ftp")
        with open(ftp, "w") as f:
            f.write("#!/bin/sh\n"
                    "echo start $(date +%s%N) >> \"$APPLIANCE_ROOT/ftp-times\"\n"
                    "sleep 0.2\n"
                    "echo '230 Login successful.'\n"
                    "for n in 1 2 3 4; do echo '226 Transfer complete.'; done\n"
                    "echo end $(date +%s%N) >> \"$APPLIANCE_ROOT/ftp-times\"\n")
        os.chmod(ftp, 0o755)
        self.proc = self.app.start_program("pubsite", ["%x" % shmid],
                                           env={"PUBSITE_TICK_MS": str(self.TICK_MS), "PUBSITE_MINUTE_MS": "1000"})
        wait_for(lambda: "FTP - version" in self.syslog(), 20, what="pubsite to log its version")
        self.seq = 0

    def syslog(self):
        try:
            with open(self.app.path("/var/log/syslog"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def poll(self):
        """Sends a poll; True when its answer came within 5 s."""
        self.seq = (self.seq + 1) & 0xFF
        os.write(self.poll_fd, bytes([0x05, 0xFF, 0x01, 0x02, self.seq, 0xA5]))
        ready, _, _ = select.select([self.answer_fd], [], [], 5)
        if not ready:
            return False
        self.assertEqual(os.read(self.answer_fd, 64), bytes([0x05, 0xFF, 0xFF, 0xFF, self.seq, 0xA5]))
        return True

    def uploads(self):
        try:
            with open(self.app.path("/ftp-times")) as f:
                marks = [line.split() for line in f if line.strip()]
        except FileNotFoundError:
            return []
        starts = [int(t) / 1e6 for k, t in marks if k == "start"]
        ends = [int(t) / 1e6 for k, t in marks if k == "end"]
        return list(zip(starts, ends))

    def test_answers_ticks_closed_pipe_and_signals(self):
        self.assertTrue(self.poll())
        # File debug; a signal of no use to pubsite is logged and ignored.
        os.kill(self.proc.popen.pid, signal.SIGUSR2)
        wait_for(lambda: "FTP - debug_file on" in self.proc.output(), 10, what="file debug")
        os.kill(self.proc.popen.pid, signal.SIGHUP)
        wait_for(lambda: "pubsite: FTP - caught signal 1.  Ignoring it." in self.syslog(), 10,
                 what="the caught signal in the log")

        # A publication (one upload, no WML, no camera) at every idle tick,
        # polls every 20 ms meanwhile.
        for name, text in (("web_ftp_host", "127.0.0.1"), ("web_ftp_username", "u"), ("web_ftp_password", "p"),
                           ("web_ftp_folder", "f"), ("web_ftp_html", "s.html")):
            off, width, _ = self.app.field(0, name)
            self.app.write_text(off, width, text)
        for name, value in (("web_ftp_time", 0), ("web_ftp_enable", 1)):
            off, width, _ = self.app.field(0, name)
            self.app.write_image(off, value.to_bytes(width, "little"))
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            self.assertTrue(self.poll(), "poll %d unanswered" % self.seq)
            time.sleep(0.02)
        done = self.uploads()
        self.assertGreaterEqual(len(done), 3)
        # Each tick comes a tick length after the previous one ended.
        for (_, end), (start, _) in zip(done, done[1:]):
            self.assertGreaterEqual(start - end, self.TICK_MS - 10)

        # The controller's end goes away: said once, and publishing goes on.
        os.kill(self.proc.popen.pid, signal.SIGUSR1)
        wait_for(lambda: "FTP - debug_screen on" in self.proc.output(), 10, what="screen debug")
        os.close(self.poll_fd)
        wait_for(lambda: "FTP - pipe closed from molvo" in self.proc.output(), 10, what="the closed pipe")
        before = len(self.uploads())
        wait_for(lambda: len(self.uploads()) >= before + 3, 20, what="publishing to go on")
        self.assertEqual(self.proc.output().count("FTP - pipe closed from molvo"), 1)

        self.proc.popen.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.popen.wait(10), 0)
        self.assertTrue(self.proc.output().endswith("FTP - application exiting\n"))


if __name__ == "__main__":
    unittest.main()
