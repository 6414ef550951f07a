#!/usr/bin/python3
"""Soak run of the whole appliance under load and faults.

Starts the controller simulator with the real programs (pcprog, pcstatus,
nodelink, pubsite), the real record commands, apiserver, nginx and an FTP
server in a sandbox root, loads them all at once and injects faults in turn:

  load    API clients over nginx (reads, changing commands, log reads; all
          receive notices), simulated nodes reporting every second and
          raising alarms, PC clients (pcprog sets and gets, pcstatus polls),
          pubsite publishing to the FTP server every minute;
  faults  SIGKILL of each daemon mid-work (the simulator restarts its four,
          this driver apiserver), of a record command stopped between its
          write and its rename, of nginx; a full configuration directory (a
          small tmpfs, in a private mount namespace; root only); a node that
          stops reading; an API client and a PC client that stop reading;
  hostile clients (tests/soak/hostile.py) in the steady second half, after
          a calm window of the same load without them: WebSocket messages
          announced at 60 MiB and never finished, a flood of failed API
          logins, half-open PC login dialogues, idle and slow connections to
          the metrics exporter; meanwhile a remote PC client checks that it
          still gets its prompt at once and a scraper times its scrapes.

It prints a progress line while it runs and a table at the end, then checks
that every setting answered as stored is in the variable files and, after a
full restart of every program from those files, in the image; that no
variable, store or switch file was ever seen torn or empty; that every client
that stayed connected got an answer to every request; and that no daemon
grew; that the legitimate clients were still served while the hostile
ones ran and the daemons did not grow with them. Exit status 0 when every
check holds.

  soak.py [--minutes N] [--short] [--build DIR] [--keep]

Run it in private network and IPC namespaces (tools/isolate.sh): it uses the
appliance's fixed ports and event queue key. Written for Debian's
/usr/bin/python3 with python3-websocket and python3-pyftpdlib.
"""

import argparse
import base64
import json
import os
import random
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "system"))
sys.path.insert(0, os.path.join(SOURCE, "tools", "nodesim"))

import harness  # noqa: E402  (puts tools/formats on the path)
import hostile  # noqa: E402
import nodesim  # noqa: E402
from records import event_record, info_record, node_store_file  # noqa: E402

IP_ALARMS = 3
HTTP_PORT = 8080
DAEMONS = ("pcprog", "pcstatus", "nodelink", "pubsite", "apiserver", "metricsd")
METRICS_PORT = 9120
METRICS_USER = "prometheus"
FAULTS = ("kill pcprog", "kill pcstatus", "kill nodelink", "kill pubsite", "kill apiserver",
          "kill record command", "kill nginx", "full disk", "node stops reading", "client stops reading")


def log(text):
    print("soak: " + text, flush=True)


class Stats:
    """Counters shared by the load threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = {}      # program -> requests sent
        self.replies = {}       # program -> replies received
        self.errors = {}        # kind -> count
        self.notices = {}       # program -> notices received
        self.latencies = []     # API round trips, seconds
        self.phase = None       # "calm" or "hostile" while that window runs
        self.phase_latencies = {"calm": [], "hostile": []}
        self.unanswered = []    # requests without answer on a connection that stayed up
        self.expected = {}      # (section, id1, id2, field) -> value answered as stored
        self.restarts = {}      # what -> restarts this driver made
        self.faults = {}        # fault -> times injected
        self.notes = []

    def add(self, table, key, n=1):
        with self.lock:
            table[key] = table.get(key, 0) + n

    def error(self, kind):
        # One kind for every record a failed save names.
        self.add(self.errors, re.sub(r"\(record [^)]*\)", "(record ...)", kind))

    def stored(self, key, value):
        with self.lock:
            self.expected[key] = value

    def unsure(self, key):
        # A change answered as not stored: the files may hold the old or
        # the new value until the next stored change of the same key.
        with self.lock:
            self.expected.pop(key, None)


# ---------------------------------------------------------------------------
# API clients over nginx.

class ApiClient(threading.Thread):
    def __init__(self, soak, index, alarm_id=None):
        super().__init__(daemon=True, name="api-%d" % index)
        self.soak = soak
        self.index = index
        self.alarm_id = alarm_id  # the IP alarm of unit 0 this client changes
        self.rng = random.Random(index)
        self.seq = 0
        self.changes = 0

    def connect(self):
        """A new connection over nginx, logged in as the admin."""
        import websocket
        ws = websocket.create_connection("ws://127.0.0.1:%d/api" % HTTP_PORT, timeout=60)
        self.token = None
        reply = self.call(ws, "doAuth", "read", auth={"username": self.soak.app.admin_user,
                                                     "password": self.soak.app.admin_password})
        if reply is None or reply["Result"]["error_code"] != 0:
            ws.close()
            raise ConnectionError("login refused: %r" % (reply and reply["Result"]))
        self.token = reply["Auth"]["auth"]
        return ws

    def call(self, ws, command, mode, data=None, auth=None):
        """Sends one request and returns its reply (notices are counted)."""
        self.seq = self.seq % 1000000 + 1
        element = {"Request": {"command": command, "mode": mode, "sequence": self.seq},
                   "Auth": auth or {"auth": self.token}}
        if data is not None:
            element["Data"] = {k: {"value": v} for k, v in data.items()}
        st = self.soak.stats
        st.add(st.requests, "apiserver")
        t0 = time.monotonic()
        ws.send(json.dumps(element))
        while True:
            message = json.loads(ws.recv())
            if isinstance(message, dict) and "Result" not in message and "Request" in message:
                st.add(st.notices, "apiserver")
                continue
            break
        st.add(st.replies, "apiserver")
        with st.lock:
            st.latencies.append(time.monotonic() - t0)
            if st.phase:
                st.phase_latencies[st.phase].append(st.latencies[-1])
        return message

    def one_request(self, ws):
        r = self.rng.random()
        if self.alarm_id is not None and r < 0.5:
            self.changes += 1
            name = "c%d-%d" % (self.index, self.changes)
            data = dict(self.soak.alarm_template, unit_id=0, alarm_id=self.alarm_id, name=name)
            reply = self.call(ws, "doUpdateIPAlarm", "write", data)
            key = (IP_ALARMS, 0, self.alarm_id, "name")
            code = reply["Result"]["error_code"]
            if code == 0:
                self.soak.stats.stored(key, name)
            else:
                self.soak.stats.unsure(key)
                self.soak.stats.error("api change code %d: %s" % (code, reply["Result"]["detail"][:60]))
                self.relogin_if_dropped(ws, reply)
            return
        if r < 0.8:
            command, data = self.rng.choice([("doReadHost", None), ("doReadIPAlarms", {"unit_id": 0}),
                                             ("doReadInputValues", None), ("doReadNodes", None)])
        else:
            command, data = "doReadEventLog", {"is_input": False, "is_ip_alarm": False, "duration": 86400}
        reply = self.call(ws, command, "read", data)
        code = reply["Result"]["error_code"]
        if code != 0:
            self.soak.stats.error("api %s code %d: %s" % (command, code, reply["Result"]["detail"][:60]))
        self.relogin_if_dropped(ws, reply)

    def relogin_if_dropped(self, ws, reply):
        if reply["Result"]["error_code"] == 4 and "authentication token" in reply["Result"]["detail"]:
            # The session is gone (a restart of pcprog reloads the profiles
            # under it): log in again on this connection.
            login = self.call(ws, "doAuth", "read", auth={"username": self.soak.app.admin_user,
                                                         "password": self.soak.app.admin_password})
            if login["Result"]["error_code"] == 0:
                self.token = login["Auth"]["auth"]

    def run(self):
        import websocket
        soak = self.soak
        ws = None
        while not soak.stopping.is_set():
            if ws is None:
                try:
                    ws = self.connect()
                except (OSError, websocket.WebSocketException, ValueError, KeyError) as e:
                    soak.stats.error("api connect: %s" % type(e).__name__)
                    soak.stopping.wait(0.5 + self.rng.random())
                    continue
            try:
                self.one_request(ws)
            except websocket.WebSocketTimeoutException:
                # The connection stayed up and the request went unanswered.
                soak.stats.unanswered.append("api client %d" % self.index)
                soak.stats.error("api timeout")
                ws.close()
                ws = None
                continue
            except (OSError, websocket.WebSocketException, ValueError) as e:
                soak.stats.error("api disconnected: %s" % type(e).__name__)
                ws = None
                continue
            soak.stopping.wait(soak.api_pause * (0.5 + self.rng.random()))
        if ws is not None:
            ws.close()


# ---------------------------------------------------------------------------
# PC clients (pcprog and pcstatus), one thread for all.

class PcConn:
    def __init__(self, program, port, index):
        self.program = program
        self.port = port
        self.index = index
        self.sock = None
        self.buf = b""
        self.pending = None   # (prefix, sent time, key, value) of the outstanding request
        self.next_at = 0.0
        self.changes = 0
        self.stalled = False  # stops reading (a fault)


class PcClients(threading.Thread):
    def __init__(self, soak, count):
        super().__init__(daemon=True, name="pc")
        self.soak = soak
        self.rng = random.Random(7)
        half = count // 2
        self.conns = [PcConn("pcprog", 9000, i) for i in range(count - half)] + \
                     [PcConn("pcstatus", 9001, i) for i in range(half)]
        self.sel = selectors.DefaultSelector()

    def drop(self, c, why):
        if c.sock is not None:
            try:
                self.sel.unregister(c.sock)
            except (KeyError, ValueError):
                pass
            c.sock.close()
        c.sock = None
        c.buf = b""
        if c.pending is not None:
            self.soak.stats.error("%s disconnected with a request out" % c.program)
        c.pending = None
        c.next_at = time.monotonic() + 0.5
        self.soak.stats.error("%s %s" % (c.program, why))

    def send(self, c, text, prefix, key=None, value=None):
        c.sock.sendall(b"\x02" + text.encode() + b"\x07")
        c.pending = (prefix, time.monotonic(), key, value)
        self.soak.stats.add(self.soak.stats.requests, c.program)

    def request(self, c):
        if c.program == "pcprog":
            if c.index < 10 and self.rng.random() < 0.5:
                c.changes += 1
                alarm = c.index + 1
                value = "p%d-%d" % (c.index, c.changes)
                key = "3 1 %d name" % alarm
                self.send(c, "set %s %s" % (key, value), key + " " + value + "\n", (IP_ALARMS, 1, alarm, "name"),
                          value)
            else:
                self.send(c, "get 2 0 1 name", "2 0 1 name")
        else:
            self.send(c, "get 2 0 1 real_value", "2 0 1 real_value")

    def packet(self, c, text):
        st = self.soak.stats
        if c.pending is not None and text.startswith(c.pending[0]):
            prefix, _t, key, value = c.pending
            c.pending = None
            st.add(st.replies, c.program)
            if key is not None:
                if text.endswith("OK\n"):
                    st.stored(key, value)
                else:
                    st.unsure(key)
                    st.error("pcprog set: " + text.split("\n")[1][:50] if "\n" in text else text[:50])
            c.next_at = time.monotonic() + self.soak.pc_pause * (0.5 + self.rng.random())
        else:
            st.add(st.notices, c.program)

    def run(self):
        soak = self.soak
        while True:
            now = time.monotonic()
            draining = soak.stopping.is_set()
            if draining and all(c.pending is None for c in self.conns if c.sock is not None):
                break
            if draining and now > soak.drain_deadline:
                break
            for c in self.conns:
                if c.sock is None and not draining and now >= c.next_at:
                    try:
                        s = socket.create_connection(("127.0.0.1", c.port), timeout=5)
                    except OSError:
                        c.next_at = now + 0.5
                        soak.stats.error("%s connect refused" % c.program)
                        continue
                    s.setblocking(False)
                    c.sock = s
                    self.sel.register(s, selectors.EVENT_READ, c)
                    if c.program == "pcstatus":
                        try:
                            s.sendall(b"\x02poll 2 0 1 real_value 1\x07")
                        except OSError:
                            pass
                if c.sock is not None and c.pending is not None and now - c.pending[1] > 60:
                    soak.stats.unanswered.append("%s client %d" % (c.program, c.index))
                    self.drop(c, "timeout")
                    continue
                if c.sock is not None and c.pending is None and not draining and now >= c.next_at:
                    try:
                        self.request(c)
                    except OSError:
                        self.drop(c, "send failed")
            for key, _ in self.sel.select(0.05):
                c = key.data
                if c.stalled:
                    continue
                try:
                    data = c.sock.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.drop(c, "closed by the server")
                    continue
                c.buf += data
                while True:
                    end = c.buf.find(b"\x07")
                    if end < 0:
                        break
                    p, c.buf = c.buf[:end], c.buf[end + 1:]
                    self.packet(c, p[1:].decode("latin-1") if p.startswith(b"\x02") else p.decode("latin-1"))
        for c in self.conns:
            if c.sock is not None:
                c.sock.close()


# ---------------------------------------------------------------------------
# Nodes.

class Nodes(threading.Thread):
    def __init__(self, soak, count):
        super().__init__(daemon=True, name="nodes")
        self.soak = soak
        self.nodes = nodesim.plain_nodes(count)
        self.stalled = None  # the node that stops reading (a fault)

    def run(self):
        soak = self.soak
        st = soak.stats
        rng = random.Random(3)
        sel = selectors.DefaultSelector()
        next_connect = {id(n): 0.0 for n in self.nodes}
        next_input = {id(n): 0.0 for n in self.nodes}
        next_alarm = {id(n): time.monotonic() + rng.uniform(5, 20) for n in self.nodes}
        while not soak.stopping.is_set():
            now = time.monotonic()
            for n in self.nodes:
                if n.sock is None and now >= next_connect[id(n)]:
                    try:
                        n.connect(timeout=2.0)
                        sel.register(n.sock, selectors.EVENT_READ, n)
                        n.sign_on()
                        st.add(st.requests, "nodelink")
                    except OSError:
                        n.close()
                        next_connect[id(n)] = now + 1.0
                        st.error("node connect")
                        continue
                if n.sock is None or not n.signed_on:
                    continue
                try:
                    if now >= next_input[id(n)]:
                        for c in n.channels:
                            c.step(now)
                        n.send_input()
                        st.add(st.requests, "nodelink")
                        next_input[id(n)] = now + 1.0
                    if now >= next_alarm[id(n)]:
                        n.send_alarm(0, 1, 30.0, 31.5)
                        st.add(st.requests, "nodelink")
                        next_alarm[id(n)] = now + rng.uniform(10, 30)
                except OSError:
                    pass
            for key, _ in sel.select(0.1):
                n = key.data
                if n is self.stalled:
                    continue
                before = len(n.received)
                sock = n.sock
                if not n.poll():
                    try:
                        sel.unregister(sock)
                    except (KeyError, ValueError):
                        pass
                    st.error("node connection lost")
                    next_connect[id(n)] = time.monotonic() + 1.0
                for f in n.received[before:]:
                    if f[1] >= 0x30:
                        st.add(st.replies, "nodelink")
                    else:
                        st.add(st.notices, "nodelink")
                del n.received[:-50]
            for key in list(sel.get_map().values()):
                if key.data.sock is None:
                    sel.unregister(key.fileobj)
        for n in self.nodes:
            n.close()


# ---------------------------------------------------------------------------
# Watching files and processes.

# A writer's temporary beside its file (mkstemp's six characters).
TEMPORARY = re.compile(r"\.[A-Za-z0-9]{6}$")
VARLINE = re.compile(r"^(\d+ \d+ \d+ \S+=.*| *)$")


def torn_reason(path):
    """Why a variable, store or switch file looks torn or empty; None when whole."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return None
    if not data:
        return "empty"
    name = os.path.basename(path)
    if name == "stt_table_file":
        return None if len(data) % 8 == 0 or len(data) > 0 else "odd size %d" % len(data)
    if "/part2/etc2/" in path:
        return None if data.strip() else "blank"
    if not data.endswith(b"\n"):
        return "no final line end"
    for line in data.decode("latin-1").split("\n")[:-1]:
        if not VARLINE.match(line):
            return "bad line %r" % line[:60]
    return None


def proc_sample(pid):
    """(RSS in KiB, open descriptors) of a process, or None."""
    try:
        with open("/proc/%d/status" % pid) as f:
            rss = int(next(l for l in f if l.startswith("VmRSS:")).split()[1])
        fds = len(os.listdir("/proc/%d/fd" % pid))
        return rss, fds
    except (OSError, StopIteration, ValueError):
        return None


class Soak:
    def __init__(self, args):
        self.args = args
        self.stats = Stats()
        self.stopping = threading.Event()
        self.drain_deadline = 0.0
        self.api_pause = 2.0
        self.pc_pause = 1.0
        self.app = None
        self.apiserver = None
        self.nginx = None
        self.samples = {}  # phase -> {daemon: (pid, rss, fds)}
        self.torn = []
        self.upload_seen = set()
        self.tmpfs = False
        self.metricsd = None
        self.hostile = []
        self.hostile_stop = threading.Event()
        self.probe = None
        self.scraper = None
        self.scrapes = {"calm": [], "hostile": []}  # (times, failed) marks per window

    # -- set-up -----------------------------------------------------------------

    def daemon_pid(self, name):
        if name == "apiserver":
            return self.apiserver.pid if self.apiserver and self.apiserver.alive() else None
        if name == "metricsd":
            return self.metricsd.pid if self.metricsd and self.metricsd.alive() else None
        pid = None
        for r in self.app.supervisor_records():
            if r.get("program") != name:
                continue
            if r["_"] == "start":
                pid = int(r["pid"])
            elif r["_"] == "exit" and pid == int(r["pid"]):
                pid = None
        return pid

    def start(self):
        a = self.args
        os.environ.update({
            "APPLIANCE_FAULT_POINTS": "1",
            "NODELINK_START_SLEEP_MS": "500",
            "PCPROG_STARTUP_WAIT_MS": "200",
            "PCSTATUS_TICK_MS": "200",
            "PCSTATUS_IDLE_WAIT_MS": "500",
            "PUBSITE_MINUTE_MS": str(a.publish_minute_ms),
            "PUBSITE_FTP_PORT": "2121",
            "PUBSITE_FTP_TIMEOUT_MS": "20000",
            "PUBSITE_WGET_TIMEOUT_MS": "10000",
        })
        # A sanitizer build holds freed memory back up to its quarantine
        # size, which would look like growth: keep that small.
        asan = os.environ.get("ASAN_OPTIONS", "")
        if "quarantine_size_mb" not in asan:
            os.environ["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "quarantine_size_mb=8"
        self.app = harness.Appliance(build_dir=a.build, keep=a.keep)
        app = self.app
        conf = app.path("/nolt/conf")
        if os.geteuid() == 0 and os.environ.get("SOAK_MOUNT_NS") == "1":
            self.tmpfs = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk,mode=0755" % a.tmpfs_kib,
                                         "soak-conf", conf]).returncode == 0
        if not self.tmpfs:
            self.stats.notes.append("full disk not injected: needs root and a private mount namespace")
        with open(os.path.join(conf, "stt_table_file"), "wb") as f:
            f.write(node_store_file([(n, k + 1) for k, n in enumerate(
                ["127.0.1.%d" % (k + 1) for k in range(a.nodes)])]))
        # An event log for the log reads: a few hundred events of the last day.
        now = int(time.time())
        with open(app.path("/datalog/al_event_info.dat"), "wb") as f:
            f.write(info_record("A"))
        with open(app.path("/datalog/al_dat_event_A.dat"), "wb") as f:
            f.write(b"".join(event_record(now - 86000 + 300 * k, 1 + k % 7, unit=k % 4)
                             for k in range(280)))
        save = harness.find_program("shmem_save", a.build)
        app.start_simulator(children="auto", nodes_via_link=True, clear_updates=True,
                            record_commands=os.path.dirname(save), restart_delay_ms=500,
                            restart_delay_max_ms=8000, timeout=60)
        harness.wait_for(lambda: any(r["_"] == "startup" for r in app.supervisor_records()), 60,
                         what="pcprog's STARTUP")
        self.peers = app._spawn("publish-peers", ["/usr/bin/python3", os.path.join(SOURCE, "tools/standins/publish_peers.py"),
                                                  app.root, app.program_path("molvosim"), "2121", "8090"])
        harness.wait_for(lambda: "publish peers:" in self.peers.output(), 60, what="the FTP server")
        # The publishing settings survive restarts of pcprog (which reloads
        # the image from the files) only once they are saved.
        for rec in (["0", "0", "0"], ["12", "0", "0"], ["6", "0", "0"]):
            subprocess.run([app.path("/nolt/shmem_save")] + rec, env=app.env(), check=True,
                           stdout=subprocess.DEVNULL)
        self.start_apiserver()
        self.start_nginx()
        self.start_metricsd()
        harness.wait_for(lambda: harness.port_open(9000) and harness.port_open(9001) and harness.port_open(9002),
                         60, what="the PC servers and nodelink")

    def start_apiserver(self):
        self.apiserver = self.app.start_program("apiserver", wait_port=8888, timeout=60)

    def start_metricsd(self):
        """The exporter with a scrape credential, and a scraper timing it."""
        if not self.app.has_program("metricsd"):
            self.stats.notes.append("metricsd not built: no exporter in the run")
            return
        self.metrics_password = base64.b32encode(os.urandom(10)).decode()
        subprocess.run([self.app.program_path("metricsd"), "--set-credential", METRICS_USER],
                       input=self.metrics_password + "\n", text=True, env=self.app.env(), check=True,
                       stdout=subprocess.DEVNULL)
        self.metricsd = self.app.start_program("metricsd", ["--port", str(METRICS_PORT)], wait_port=METRICS_PORT,
                                               timeout=60)
        self.scraper = hostile.Scraper(self.stopping, METRICS_PORT, METRICS_USER, self.metrics_password)
        self.scraper.start()

    def start_hostile(self):
        s = self.hostile_stop
        self.hostile = [hostile.BigMessages(s, HTTP_PORT), hostile.LoginFlood(s, HTTP_PORT),
                        hostile.HalfOpenPc(s)]
        if self.metricsd is not None:
            self.hostile.append(hostile.SlowMetrics(s, METRICS_PORT))
        self.probe = hostile.PcProbe(s, self.app.admin_user, self.app.admin_password)
        for t in self.hostile + [self.probe]:
            t.start()

    def stop_hostile(self):
        self.hostile_stop.set()
        for t in self.hostile + [self.probe]:
            if t is not None:
                t.join(30)

    def scrape_mark(self):
        if self.scraper is None:
            return (0, 0)
        with self.scraper.lock:
            return (len(self.scraper.times), self.scraper.failed)

    def start_nginx(self):
        if self.nginx is None:
            self.nginx = self.app.start_nginx(port=HTTP_PORT, timeout=60)
        else:
            self.nginx = self.app._spawn("nginx", self.nginx.popen.args)
            harness.wait_for(lambda: harness.port_open(HTTP_PORT), 60, what="nginx")

    def prepare_alarms(self, count):
        """IP alarms 1..count of unit 0 for the changing API clients."""
        client = ApiClient(self, -1)
        ws = client.connect()
        template = client.call(ws, "doReadIPAlarm", "edit", {"unit_id": 0, "alarm_id": 0})
        if template["Result"]["error_code"] != 0:
            raise RuntimeError("cannot read IP alarm 0: %r" % template["Result"])
        keep = ("address", "ip_address", "port", "tcp_udp", "timeout", "retries", "alarm_on_clear", "reset_time",
                "dependency", "schedule", "custom_voice", "response", "priority", "datalog", "class", "snmp_level",
                "custom_port")
        self.alarm_template = {k: template["Data"][k]["value"] for k in keep if k in template["Data"]}
        self.alarm_template["port"] = {"443": "HTTPS (443)"}
        self.alarm_template.pop("custom_port", None)  # only with a custom port
        ids = []
        for i in range(count):
            reply = client.call(ws, "doAddIPAlarm", "write", dict(self.alarm_template, unit_id=0, name="soak %d" % i, in_use=True))
            if reply["Result"]["error_code"] != 0:
                raise RuntimeError("cannot add an IP alarm: %r" % reply["Result"])
            ids.append(reply["Data"]["alarm_id"]["value"])
        ws.close()
        return ids

    # -- samples and files -----------------------------------------------------

    def sample(self, phase):
        out = {}
        for name in DAEMONS:
            pid = self.daemon_pid(name)
            s = proc_sample(pid) if pid else None
            out[name] = (pid,) + s if s else (pid, None, None)
        self.samples[phase] = out

    def scan_files(self):
        app = self.app
        paths = []
        for d in ("/nolt/conf", "/nolt/defaults"):
            root = app.path(d)
            for name in os.listdir(root):
                if name.startswith(".") or TEMPORARY.search(name) or name.startswith("soak-fill"):
                    continue  # the lock, temporaries of writers, the filler
                paths.append(os.path.join(root, name))
        for name in ("DHCP", "DHCP_WARNING", "LOCATOR", "SECURITY"):
            paths.append(app.path("/part2/etc2/" + name))
        for p in paths:
            if os.path.isdir(p):
                continue
            why = torn_reason(p)
            if why:
                what = "%s: %s" % (p[len(app.root):], why)
                if what not in self.torn:
                    log("torn: " + what)
                self.torn.append(what)

    # -- faults -----------------------------------------------------------------

    def fault(self, what):
        st = self.stats
        log("fault: " + what)
        app = self.app
        if what.startswith("kill ") and what[5:] in ("pcprog", "pcstatus", "nodelink", "pubsite"):
            name = what[5:]
            pid = harness.wait_for(lambda: self.daemon_pid(name), 60, what=name)
            os.kill(pid, signal.SIGKILL)
            harness.wait_for(lambda: (self.daemon_pid(name) or pid) != pid, 60, what="%s to come back" % name)
        elif what == "kill apiserver":
            os.kill(self.apiserver.pid, signal.SIGKILL)
            self.apiserver.popen.wait(30)
            self.start_apiserver()
            st.add(st.restarts, "apiserver")
        elif what == "kill nginx":
            # The master and its workers (they outlive a killed master).
            workers = harness.child_pids(self.nginx.pid)
            os.kill(self.nginx.pid, signal.SIGKILL)
            self.nginx.popen.wait(30)
            for pid in workers:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            harness.wait_for(lambda: not harness.port_open(HTTP_PORT), 60, what="the old nginx to go")
            self.start_nginx()
            st.add(st.restarts, "nginx")
        elif what == "kill record command":
            d = app.path("/var/tmp/fault")
            os.makedirs(d, exist_ok=True)
            stopped = os.path.join(d, "before-rename.stopped")
            if os.path.exists(stopped):
                os.unlink(stopped)
            with open(os.path.join(d, "before-rename.new"), "w") as f:
                f.write("shmem_save\n")
            os.rename(os.path.join(d, "before-rename.new"), os.path.join(d, "before-rename"))
            harness.wait_for(lambda: os.path.exists(stopped), 120, what="a record command at its rename")
            with open(stopped) as f:
                pid = int(f.read())
            harness.wait_for(lambda: open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0] == "T", 30,
                             what="the record command to stop")
            os.kill(pid, signal.SIGKILL)
        elif what == "full disk":
            if not self.tmpfs:
                return False
            filler = os.path.join(app.path("/nolt/conf"), "soak-fill")
            with open(filler, "wb", buffering=0) as f:
                try:
                    while True:
                        f.write(b"\0" * 65536)
                except OSError:
                    pass  # full
            self.stopping.wait(self.args.fault_hold)
            os.unlink(filler)
        elif what == "node stops reading":
            self.nodes.stalled = self.nodes.nodes[-1]
            self.stopping.wait(self.args.fault_hold)
            self.nodes.stalled = None
        elif what == "client stops reading":
            self.stalled_clients()
        st.add(st.faults, what)
        return True

    def stalled_clients(self):
        """An API client and a PC client that ask a lot and read nothing."""
        import websocket
        c = ApiClient(self, -2)
        ws = c.connect()
        pc = socket.create_connection(("127.0.0.1", 9001), timeout=5)
        pc.sendall(b"\x02poll 2 0 1 real_value 1\x07")
        request = json.dumps({"Request": {"command": "doReadEventLog", "mode": "read", "sequence": 1},
                              "Auth": {"auth": c.token}, "Data": {"is_input": {"value": False},
                                                                   "is_ip_alarm": {"value": False}}})
        deadline = time.monotonic() + self.args.fault_hold
        ws.sock.settimeout(1.0)
        pc.settimeout(1.0)
        while time.monotonic() < deadline and not self.stopping.is_set():
            try:
                ws.send(request)
            except (OSError, websocket.WebSocketException):
                break  # the server gave up on us: fine
            try:
                pc.sendall(b"\x02list\x07")
            except OSError:
                pass
            time.sleep(0.05)
        ws.sock.close()
        pc.close()

    # -- the run ----------------------------------------------------------------

    def run(self):
        a = self.args
        t_start = time.monotonic()
        self.start()
        log("appliance up in %.0f s (sandbox %s)" % (time.monotonic() - t_start, self.app.root))
        changers = max(1, a.api_clients // 5)
        alarm_ids = self.prepare_alarms(changers)
        self.sample("start")
        self.scan_files()
        clients = [ApiClient(self, i, alarm_ids[i] if i < changers else None) for i in range(a.api_clients)]
        self.pc = PcClients(self, a.pc_clients)
        self.nodes = Nodes(self, a.nodes)
        for t in clients + [self.pc, self.nodes]:
            t.start()
        duration = a.minutes * 60.0
        t0 = time.monotonic()
        # Faults in the first half, one after the other; the second half
        # runs steady so that growth shows between the middle and the end.
        order = list(FAULTS)
        slot = duration * 0.45 / len(order)
        next_fault = t0 + slot * 0.5
        mid_done = False
        # The steady half: a calm window, then the same load with the
        # hostile clients beside it, then the end without them.
        windows = [(0.50, "calm"), (0.65, "hostile"), (0.90, None)]
        last_progress = 0.0
        failures = []
        while True:
            now = time.monotonic()
            elapsed = now - t0
            if elapsed >= duration:
                break
            if order and now >= next_fault:
                what = order.pop(0)
                try:
                    if not self.fault(what):
                        log("fault skipped: " + what)
                except (OSError, TimeoutError, RuntimeError) as e:
                    failures.append("fault %s failed: %s" % (what, e))
                    log(failures[-1])
                next_fault = max(time.monotonic(), t0 + slot * (len(FAULTS) - len(order) + 0.5))
            if not mid_done and elapsed >= duration / 2:
                self.sample("middle")
                mid_done = True
            if mid_done and windows and elapsed >= duration * windows[0][0]:
                self.window(windows.pop(0)[1])
            self.scan_files()
            self.watch_uploads()
            if now - last_progress >= a.progress_s:
                last_progress = now
                st = self.stats
                with st.lock:
                    req = sum(st.requests.values())
                    rep = sum(st.replies.values())
                    err = sum(st.errors.values())
                    faults = sum(st.faults.values())
                log("%4.0f/%d s  requests %d  replies %d  errors %d  faults %d/%d  torn %d" % (
                    elapsed, duration, req, rep, err, faults, len(FAULTS), len(self.torn)))
            time.sleep(0.5)
        if not mid_done:
            self.sample("middle")
        while windows:
            self.window(windows.pop(0)[1])
        # The end: stop the load, let outstanding requests be answered.
        self.drain_deadline = time.monotonic() + 60
        self.stopping.set()
        for t in clients + [self.pc, self.nodes]:
            t.join(90)
        self.sample("end")
        self.scan_files()
        failures += self.check()
        self.table(failures)
        return 0 if not failures else 1

    def window(self, phase):
        """Closes the window that runs and opens `phase` (None: no window)."""
        st = self.stats
        if st.phase is not None:
            self.sample(st.phase)
            self.scrapes[st.phase].append(self.scrape_mark())
        if st.phase == "hostile":
            self.stop_hostile()
        with st.lock:
            st.phase = phase
        if phase is not None:
            self.scrapes[phase].append(self.scrape_mark())
            log("window: " + phase)
        if phase == "hostile":
            self.start_hostile()

    def scrape_times(self, phase):
        marks = self.scrapes[phase]
        if self.scraper is None or len(marks) < 2:
            return [], 0
        (t0, f0), (t1, f1) = marks[0], marks[1]
        with self.scraper.lock:
            return self.scraper.times[t0:t1], f1 - f0

    # -- the end ------------------------------------------------------------------

    def file_values(self):
        """(section, id1, id2, field) -> value of every line of the variable files."""
        out = {}
        conf = self.app.path("/nolt/conf")
        for name in os.listdir(conf):
            p = os.path.join(conf, name)
            if (not os.path.isfile(p) or name.startswith(".") or name == "stt_table_file" or
                    TEMPORARY.search(name) or name.startswith("soak-fill")):
                continue
            with open(p, "rb") as f:
                for line in f.read().decode("latin-1").split("\n"):
                    m = re.match(r"^(\d+) (\d+) (\d+) (\S+)=(.*)$", line)
                    if m:
                        out[(int(m.group(1)), int(m.group(2)), int(m.group(3)), m.group(4))] = m.group(5)
        return out

    def check(self):
        failures = []
        st = self.stats
        app = self.app
        missing = [FAULTS[i] for i in range(len(FAULTS)) if FAULTS[i] not in st.faults
                   and not (FAULTS[i] == "full disk" and not self.tmpfs)]
        if missing:
            failures.append("faults not injected: " + ", ".join(missing))
        if self.torn:
            failures.append("torn or empty files seen: %d (first: %s)" % (len(self.torn), self.torn[0]))
        if st.unanswered:
            failures.append("unanswered requests on live connections: %s" % ", ".join(st.unanswered[:10]))
        # Growth: the same process in the middle and at the end.
        for name in DAEMONS:
            mid, end = self.samples["middle"][name], self.samples["end"][name]
            if mid[0] is None or mid[0] != end[0] or mid[1] is None or end[1] is None:
                continue
            if end[1] > mid[1] * 1.5 + 8192 or end[2] > mid[2] + 16:
                failures.append("%s grew: RSS %d -> %d KiB, descriptors %d -> %d" % (name, mid[1], end[1], mid[2],
                                                                                   end[2]))
        # The hostile window: the legitimate clients still served, nothing
        # grew with the attack.
        if self.probe is not None:
            if self.probe.missed or not self.probe.waits:
                failures.append("a remote PC client got no login prompt %d times of %d while half-open dialogues"
                                " flooded" % (self.probe.missed, self.probe.missed + len(self.probe.waits)))
        if self.scraper is not None:
            for phase in ("calm", "hostile"):
                times, failed = self.scrape_times(phase)
                if failed or not times:
                    failures.append("%d of %d scrapes failed in the %s window" % (failed, failed + len(times),
                                                                                   phase))
        for name in DAEMONS:
            calm, hot = self.samples.get("calm", {}).get(name), self.samples.get("hostile", {}).get(name)
            if not calm or not hot or calm[0] is None or calm[0] != hot[0] or calm[1] is None or hot[1] is None:
                continue
            if hot[1] > calm[1] + 32768:
                failures.append("%s grew under the hostile clients: RSS %d -> %d KiB" % (name, calm[1], hot[1]))
        # Stored settings: in the files ...
        expected = dict(st.expected)
        files = self.file_values()
        wrong = [(k, v, files.get(k)) for k, v in expected.items() if files.get(k) != v]
        if wrong:
            failures.append("%d stored settings not in the variable files, e.g. %r" % (len(wrong), wrong[:3]))
        # ... and in the image after a full restart from them.
        self.stop_all()
        app.simulator = None
        app.start_simulator(children="auto", nodes_via_link=True, timeout=60,
                            record_commands=os.path.dirname(harness.find_program("shmem_save", self.args.build)))
        harness.wait_for(lambda: any(r["_"] == "startup" for r in app.supervisor_records()[self.sup_mark:]), 60,
                         what="pcprog's STARTUP after the restart")
        lost = []
        for (section, id1, id2, name), value in expected.items():
            off, width, _ = app.field(section, name, id1, id2)
            got = app.read_text(off, width)
            if got != value:
                lost.append(((section, id1, id2, name), value, got))
        if lost:
            failures.append("%d stored settings lost in the restart, e.g. %r" % (len(lost), lost[:3]))
        self.checked_settings = len(expected)
        return failures

    def stop_all(self):
        for p in (self.nginx, self.apiserver, self.metricsd):
            if p is not None:
                p.stop(signal.SIGTERM, 10)
        self.app.stop_simulator(30)
        self.sup_mark = len(self.app.supervisor_records())

    def table(self, failures):
        st = self.stats
        rows = []
        rows.append("soak: %s, %.1f min, %d API clients, %d nodes, %d PC clients" % (
            "short" if self.args.short else "full", self.args.minutes, self.args.api_clients, self.args.nodes,
            self.args.pc_clients))
        rows.append("%-10s %10s %10s %10s" % ("program", "requests", "replies", "notices"))
        for p in ("apiserver", "pcprog", "pcstatus", "nodelink"):
            rows.append("%-10s %10d %10d %10d" % (p, st.requests.get(p, 0), st.replies.get(p, 0), st.notices.get(p, 0)))
        uploads = self.uploads()
        rows.append("%-10s %10s %10d %10s" % ("pubsite", "-", uploads, "-") + "   (file versions seen on the FTP server)")
        lat = sorted(st.latencies)
        if lat:
            rows.append("API round trip: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%d replies)" % (
                lat[len(lat) // 2] * 1000, lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000, lat[-1] * 1000,
                len(lat)))
        def ms(v):
            return "%.1f" % (v * 1000) if v is not None else "-"
        rows.append("%-34s %10s %10s" % ("legitimate clients", "calm", "hostile"))
        cl, hl = st.phase_latencies["calm"], st.phase_latencies["hostile"]
        rows.append("%-34s %10s %10s" % ("API round trip p99 ms (replies)", "%s (%d)" % (ms(hostile.percentile(cl, 0.99)),
                                                                                    len(cl)),
                                         "%s (%d)" % (ms(hostile.percentile(hl, 0.99)), len(hl))))
        if self.scraper is not None:
            ct, cf = self.scrape_times("calm")
            ht, hf = self.scrape_times("hostile")
            rows.append("%-34s %10s %10s" % ("scrape p99 ms (failed)", "%s (%d)" % (ms(hostile.percentile(ct, 0.99)), cf),
                                             "%s (%d)" % (ms(hostile.percentile(ht, 0.99)), hf)))
        if self.probe is not None:
            rows.append("%-34s %10s %10s" % ("remote PC prompt max ms (missed)", "-", "%s (%d)" % (
                ms(max(self.probe.waits) if self.probe.waits else None), self.probe.missed)))
        for t in self.hostile:
            rows.append("hostile %-16s %s" % (t.name[8:] if t.name.startswith("hostile-") else t.name,
                                              ", ".join("%s %d" % kv for kv in sorted(t.counts.items()))))
        rows.append("errors by kind:")
        for k, v in sorted(st.errors.items(), key=lambda kv: -kv[1]):
            rows.append("  %6d  %s" % (v, k))
        restarts = {}
        for r in self.app.supervisor_records():
            if r["_"] == "restart":
                restarts[r["program"]] = restarts.get(r["program"], 0) + 1
        restarts.update(st.restarts)
        rows.append("restarts: " + ", ".join("%s %d" % kv for kv in sorted(restarts.items())))
        rows.append("faults injected: " + ", ".join("%s %d" % kv for kv in sorted(st.faults.items())))
        phases = ("start", "middle", "calm", "hostile", "end")
        rows.append("%-10s" % "daemon" + "".join("%22s" % (p if p != "start" else "start RSS KiB/fds")
                                                for p in phases))
        for name in DAEMONS:
            cells = []
            for phase in phases:
                pid, rss, fds = self.samples.get(phase, {}).get(name, (None, None, None))
                cells.append("%d/%d (pid %d)" % (rss, fds, pid) if rss is not None else "-")
            rows.append("%-10s" % name + "".join("%22s" % c for c in cells))
        rows.append("settings answered as stored and checked: %d" % getattr(self, "checked_settings", 0))
        rows.append("torn or empty file sightings: %d" % len(self.torn))
        for n in st.notes:
            rows.append("note: " + n)
        rows.append("result: " + ("PASS" if not failures else "FAIL"))
        for f in failures:
            rows.append("  - " + f)
        print("\n".join(rows), flush=True)

    def watch_uploads(self):
        """Notes each version of each file on the FTP server."""
        for d, _s, files in os.walk(self.app.path("/published")):
            for name in files:
                try:
                    self.upload_seen.add((d, name, os.stat(os.path.join(d, name)).st_mtime_ns))
                except FileNotFoundError:
                    pass

    def uploads(self):
        return len(self.upload_seen)

    def close(self):
        self.stopping.set()
        if self.app is not None:
            self.app.stop()
            if self.tmpfs:
                subprocess.run(["umount", "-l", self.app.path("/nolt/conf")], check=False)
                if not self.app.keep:
                    shutil.rmtree(self.app.root, ignore_errors=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Soak run of the whole appliance under load and faults.")
    ap.add_argument("--minutes", type=float, default=None, help="length of the run (default 10, 1 with --short)")
    ap.add_argument("--short", action="store_true", help="the test suite's setting: about a minute, lighter load")
    ap.add_argument("--api-clients", type=int, default=None, help="API clients (default 200, 30 with --short)")
    ap.add_argument("--pc-clients", type=int, default=30, help="PC clients, half on each PC server (default 30)")
    ap.add_argument("--nodes", type=int, default=31, help="simulated nodes (default 31)")
    ap.add_argument("--build", default=os.environ.get("APPLIANCE_BUILD_DIR") or os.path.join(SOURCE, "build"))
    ap.add_argument("--keep", action="store_true", help="keep the sandbox root")
    a = ap.parse_args(argv)
    if a.minutes is None:
        a.minutes = 1.0 if a.short else 10.0
    if a.api_clients is None:
        a.api_clients = 30 if a.short else 200
    a.fault_hold = 4.0 if a.short else 20.0
    a.progress_s = 10.0 if a.short else 30.0
    a.publish_minute_ms = 10000 if a.short else 60000
    a.tmpfs_kib = 2048
    a.build = os.path.abspath(a.build)
    # The full disk needs a tmpfs of our own: run again in a private mount
    # namespace where that is possible.
    if os.geteuid() == 0 and os.environ.get("SOAK_MOUNT_NS") is None:
        os.environ["SOAK_MOUNT_NS"] = "1"
        if subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                          stderr=subprocess.DEVNULL).returncode == 0:
            os.execvp("unshare", ["unshare", "-m", "--propagation", "private", sys.executable] + [__file__] +
                      (argv if argv is not None else sys.argv[1:]))
        os.environ["SOAK_MOUNT_NS"] = "0"
    soak = Soak(a)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        return soak.run()
    finally:
        soak.close()


if __name__ == "__main__":
    sys.exit(main())
