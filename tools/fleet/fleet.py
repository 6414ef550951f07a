#!/usr/bin/python3
"""A fleet of simulated appliances on one machine, scraped by one Prometheus
whose alerts Alertmanager routes to a local webhook.

  tools/isolate.sh /usr/bin/python3 tools/fleet/fleet.py [--appliances N] [--build DIR]
      [--scrape-interval S] [--measure-seconds S] [--keep] [--no-events]

Each appliance (tools/fleet/appliance.py) runs in network and IPC namespaces
of its own: the controller simulator with its own image and sandbox root,
nodelink with the demo's three nodes played by the node simulator, metricsd
with the scrape credential set as on the appliance (`metricsd
--set-credential prometheus`), and nginx with the appliance's site in front
of it, serving /metrics over TLS with a device certificate that this run's
own CA signed for the appliance's address. The appliance's port 443 is
reached on a loopback address of its own in this namespace, 127.0.X.Y,
through a socket made here and handed to it; nothing leaves loopback.

Prometheus runs with the shipped tools/prometheus/prometheus.yml and
appliance_alerts.yml; this run writes the files they name beside its copy
(the CA certificate, the scrape password, one appliances/<site>.yml per
site, alertmanagers/fleet.yml). Alertmanager runs with a copy of the shipped
alertmanager.yml whose receivers all post to the run's webhook on
127.0.0.1 (the e-mail receiver's messages are kept apart by path, so
nothing is mailed). Unless --scrape-interval is 30 (the shipped one), the
working copies run faster: scrape and evaluation every S seconds, and every
`for:`, range window and Alertmanager group wait and interval scaled by S/30
(5m becomes 10s at S=1); the run says so when it starts.

With the fleet up it measures, over --measure-seconds: series per appliance
and in total, each appliance's scrape duration p50/p99 (Prometheus's own
scrape_duration_seconds), Prometheus's RSS and CPU, and each exporter's RSS
and CPU per scrape (with its proxy's beside it). Then four events, each on
its own appliance: an input alarm raised by a node, a node killed, an
exporter stopped and a controller restarted (a new image). Each must reach
the webhook as the right alert naming the appliance (and unit), and resolve
when mended (the restart's alert resolves by itself when its window has
passed). The times from each event to the firing message and from each mend
to the resolved message are printed. Exit status 0 when every alert came
and went as it should.

Needs Debian's prometheus and prometheus-alertmanager, nginx, openssl and
python3-yaml, a build with molvosim, nodelink and metricsd, and root (for
the namespaces; run it under tools/isolate.sh).
"""

import argparse
import http.server
import json
import math
import os
import queue
import re
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("APPLIANCE_SOURCE_DIR") or os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "system"))

import harness  # noqa: E402

FILES = os.path.join(SOURCE, "tools", "prometheus")
PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"
ALERTMANAGER = shutil.which("prometheus-alertmanager") or "/usr/bin/prometheus-alertmanager"
SCRAPE_USER = "prometheus"
SHIPPED_INTERVAL = 30.0
CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def log(text):
    print("fleet: " + text, flush=True)


# ---------------------------------------------------------------------------
# Durations of the configuration files.

_DURATION = re.compile(r"(\d+)(ms|y|w|d|h|m|s)")
_UNIT_SECONDS = {"ms": 0.001, "s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800, "y": 31536000}


def parse_duration(text):
    """Seconds of a Prometheus duration ("5m", "1h30m", "250ms")."""
    text = str(text).strip()
    parts = _DURATION.findall(text)
    if not parts or "".join(n + u for n, u in parts) != text:
        raise ValueError("not a duration: %r" % text)
    return sum(int(n) * _UNIT_SECONDS[u] for n, u in parts)


def format_duration(seconds):
    ms = int(round(seconds * 1000))
    return "%ds" % (ms // 1000) if ms % 1000 == 0 else "%dms" % ms


def scale_rules(rules, scale, floor_s):
    """The rule groups with every `for:` and range window scaled (a window
    never shorter than floor_s, so that it holds a few samples)."""
    def window(m):
        return "[" + format_duration(max(parse_duration(m.group(1)) * scale, floor_s)) + "]"
    for group in rules.get("groups", []):
        for rule in group.get("rules", []):
            if "for" in rule:
                rule["for"] = format_duration(parse_duration(rule["for"]) * scale)
            rule["expr"] = re.sub(r"\[([0-9a-z]+)\]", window, str(rule["expr"]))
    return rules


def local_receivers(config, url):
    """The Alertmanager configuration with every receiver posting to `url`
    + "/" + its name instead: webhooks and e-mail alike (so that nothing is
    mailed; the path tells which receiver the route chose)."""
    for key in [k for k in config.get("global", {}) if k.startswith("smtp_")]:
        del config["global"][key]
    for receiver in config.get("receivers", []):
        hooks = []
        for kind in [k for k in receiver if k.endswith("_configs")]:
            for entry in receiver.pop(kind):
                hooks.append({"url": url + "/" + receiver["name"],
                              "send_resolved": bool(entry.get("send_resolved", kind != "email_configs"))})
        if hooks:
            receiver["webhook_configs"] = hooks
    return config


# ---------------------------------------------------------------------------
# Processes.

def cpu_seconds(pid):
    """utime + stime of a process in seconds (None when it is gone): clock
    ticks, for a busy process measured over a long window."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except (OSError, TypeError):
        return None
    fields = stat[stat.rfind(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICK


def run_seconds(pid):
    """The scheduler's time on a CPU of every thread of a process, in
    seconds (None when it is gone): nanoseconds, for the short bursts of
    a scrape that clock ticks mostly miss."""
    total = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except (OSError, TypeError):
        return None
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e9


def rss_kib(pid):
    try:
        return harness.rss_kib(pid)
    except (OSError, TypeError):
        return None


class Webhook:
    """The local receiver of Alertmanager's notifications on 127.0.0.1: every
    message kept with the time it arrived and the path (the receiver)."""

    def __init__(self):
        self.messages = []
        self.lock = threading.Lock()
        hook = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n)
                try:
                    payload = json.loads(body.decode())
                except ValueError:
                    payload = None
                with hook.lock:
                    hook.messages.append((time.time(), self.path.lstrip("/"), payload))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True, name="webhook")
        self.thread.start()

    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def first(self, match, status, after, receiver=None):
        """(time, receiver, alert) of the first alert with `status` that
        match(labels) accepts, in a message that arrived after `after`."""
        with self.lock:
            messages = list(self.messages)
        for t, path, payload in messages:
            if t < after or not payload or (receiver and path != receiver):
                continue
            for alert in payload.get("alerts", []):
                if alert.get("status") == status and match(alert.get("labels", {})):
                    return t, path, alert
        return None

    def receivers_of(self, match, status, after):
        with self.lock:
            messages = list(self.messages)
        return sorted({path for t, path, payload in messages if t >= after and payload
                       for a in payload.get("alerts", []) if a.get("status") == status and match(a.get("labels", {}))})

    def firing_alerts(self):
        """{(alertname, appliance, unit)} of every alert that fired so far."""
        with self.lock:
            messages = list(self.messages)
        return {(a["labels"].get("alertname"), a["labels"].get("appliance"), a["labels"].get("unit"))
                for _, _, payload in messages if payload for a in payload.get("alerts", [])
                if a.get("status") == "firing" and "labels" in a}

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Appliance:
    """One appliance: its sandbox root, address, site and its agent
    (tools/fleet/appliance.py) in namespaces of its own."""

    def __init__(self, fleet, index):
        self.fleet = fleet
        self.index = index
        self.name = "appliance-%03d" % (index + 1)
        self.site = "site-%02d" % (index // fleet.args.appliances_per_site + 1)
        self.address = "127.0.%d.%d" % (10 + index // 250, 1 + index % 250)
        self.target = "%s:443" % self.address
        self.dir = os.path.join(fleet.work, "appliances", self.name)
        self.root = os.path.join(self.dir, "root")
        self.proc = None
        self.listener = None
        self.replies = queue.Queue()
        self.pids = {}
        self.lock = threading.Lock()

    def prepare(self):
        """Sandbox root with the device certificate and the scrape credential."""
        os.makedirs(self.root, exist_ok=True)
        ssl_dir = os.path.join(self.root, "etc", "nginx", "ssl")
        for side in ("ca", "device"):
            for part, mode in (("public", 0o755), ("private", 0o700)):
                os.makedirs(os.path.join(ssl_dir, side, part, "pending"), exist_ok=True)
                os.chmod(os.path.join(ssl_dir, side, part), mode)
        device = os.path.join(ssl_dir, "device")
        self.fleet.ca.sign(self.name, self.address, os.path.join(device, "private", "qelnolt.key"),
                           os.path.join(device, "public", "qelnolt.crt"))
        shutil.copy(self.fleet.ca.cert, os.path.join(ssl_dir, "ca", "public", "qelnoltCA.crt"))
        for link, target in ((os.path.join(device, "qelnolt.crt"), "public/qelnolt.crt"),
                             (os.path.join(device, "qelnolt.key"), "private/qelnolt.key"),
                             (os.path.join(ssl_dir, "ca", "qelnoltCA.crt"), "public/qelnoltCA.crt")):
            if not os.path.lexists(link):
                os.symlink(target, link)
        env = dict(os.environ, APPLIANCE_ROOT=self.root)
        r = subprocess.run([self.fleet.program("metricsd"), "--set-credential", SCRAPE_USER],
                           input=self.fleet.password + "\n", env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, universal_newlines=True)
        if r.returncode != 0:
            raise RuntimeError("%s: metricsd --set-credential: %s" % (self.name, r.stdout))

    def start(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((self.address, 443))
        self.listener.listen(64)
        fd = self.listener.fileno()
        err = open(os.path.join(self.dir, "agent.err"), "w")
        args = self.fleet.args
        argv = ["unshare", "--net", "--ipc", "/usr/bin/python3", os.path.join(HERE, "appliance.py"),
                "--root", self.root, "--build", args.build, "--site", self.fleet.site_file,
                "--listen-fd", str(fd), "--node-interval", str(args.node_interval)]
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", APPLIANCE_SOURCE_DIR=SOURCE)
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, env=env,
                                     pass_fds=(fd,), universal_newlines=True, bufsize=1)
        err.close()
        threading.Thread(target=self._read, daemon=True, name=self.name).start()
        first = self._reply(120)
        if not first.get("ready"):
            raise RuntimeError("%s did not start: %s\n%s" % (self.name, first.get("error"), self.errors()))
        self.pids = first["pids"]

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.replies.put(json.loads(line))
            except ValueError:
                self.replies.put({"ok": False, "error": "unreadable answer %r" % line})
        self.replies.put({"ok": False, "ready": False, "error": "the agent ended"})

    def _reply(self, timeout):
        try:
            return self.replies.get(timeout=timeout)
        except queue.Empty:
            return {"ok": False, "ready": False, "error": "no answer in %d s" % timeout}

    def errors(self):
        try:
            with open(os.path.join(self.dir, "agent.err")) as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def command(self, *cmd, timeout=120):
        with self.lock:
            try:
                self.proc.stdin.write(json.dumps(list(cmd)) + "\n")
                self.proc.stdin.flush()
            except (OSError, ValueError) as e:
                raise RuntimeError("%s: %s" % (self.name, e))
            reply = self._reply(timeout)
        if not reply.get("ok"):
            raise RuntimeError("%s: %s failed: %s" % (self.name, cmd[0], reply.get("error")))
        return reply

    def refresh_pids(self):
        self.pids = self.command("pids")
        return self.pids

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                self.proc.stdin.write('["quit"]\n')
                self.proc.stdin.close()
            except (OSError, ValueError):
                pass

    def wait(self, timeout):
        if self.proc is None:
            return
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        if self.listener is not None:
            self.listener.close()


class FleetCA:
    """The run's own CA, signing each appliance's device certificate for its
    address."""

    def __init__(self, directory):
        os.makedirs(directory, exist_ok=True)
        os.chmod(directory, 0o700)
        self.dir = directory
        self.cert = os.path.join(directory, "fleet-ca.crt")
        self.key = os.path.join(directory, "fleet-ca.key")
        self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
                      "-subj", "/O=Appliance Fleet/CN=Appliance Fleet CA",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                      "-keyout", self.key, "-out", self.cert)

    @staticmethod
    def _openssl(*args):
        r = subprocess.run(["openssl"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           universal_newlines=True)
        if r.returncode != 0:
            raise RuntimeError("openssl %s: %s" % (args[0], r.stdout))

    def sign(self, name, address, key_path, cert_path):
        old = os.umask(0o077)
        try:
            with tempfile.TemporaryDirectory(dir=self.dir) as tmp:
                csr = os.path.join(tmp, "device.csr")
                ext = os.path.join(tmp, "ext")
                with open(ext, "w") as f:
                    f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                            "extendedKeyUsage=serverAuth\nsubjectAltName=IP:%s,DNS:%s\n" % (address, name))
                self._openssl("req", "-new", "-newkey", "rsa:2048", "-nodes",
                              "-subj", "/O=Appliance Fleet/CN=%s" % name, "-keyout", key_path, "-out", csr)
                self._openssl("x509", "-req", "-sha256", "-days", "30", "-in", csr, "-CA", self.cert,
                              "-CAkey", self.key, "-set_serial", "0x" + secrets.token_hex(16),
                              "-extfile", ext, "-out", cert_path)
        finally:
            os.umask(old)
        os.chmod(cert_path, 0o644)


# ---------------------------------------------------------------------------
# The fleet.

class Event:
    def __init__(self, what, appliance, action, mend, alertname, labels):
        self.what = what
        self.appliance = appliance
        self.action = action
        self.mend = mend
        self.alertname = alertname
        self.labels = labels
        self.at = None
        self.mended = None
        self.fired = None      # (time, receiver, alert)
        self.resolved = None
        self.receivers = []

    def match(self, labels):
        return (labels.get("alertname") == self.alertname and labels.get("appliance") == self.appliance.name
                and all(labels.get(k) == v for k, v in self.labels.items()))

    def result(self):
        def alert_labels(rec):
            return rec[2]["labels"] if rec else None
        return {
            "event": self.what, "appliance": self.appliance.name, "site": self.appliance.site,
            "alertname": self.alertname,
            "fired_after_s": self.fired[0] - self.at if self.fired else None,
            "resolved_after_s": self.resolved[0] - self.mended if self.resolved and self.mended else None,
            "firing_labels": alert_labels(self.fired), "resolved_labels": alert_labels(self.resolved),
            "receivers": self.receivers,
        }


class Fleet:
    def __init__(self, args):
        self.args = args
        self.scale = args.scrape_interval / SHIPPED_INTERVAL
        self.work = args.workdir or tempfile.mkdtemp(prefix="fleet-")
        os.makedirs(self.work, exist_ok=True)
        os.chmod(self.work, 0o711)
        self.password = secrets.token_urlsafe(18)
        self.appliances = []
        self.prometheus = None
        self.alertmanager = None
        self.webhook = None
        self.ca = None
        self.site_file = os.path.join(args.build, "nginx-site", "appliance")
        self.prom_dir = os.path.join(self.work, "prometheus")
        self.am_dir = os.path.join(self.work, "alertmanager")
        self.results = {"figures": {}, "events": [], "notes": []}

    # -- helpers ---------------------------------------------------------------

    def program(self, name):
        p = harness.find_program(name, self.args.build)
        if p is None:
            raise RuntimeError("%s is not built in %s" % (name, self.args.build))
        return p

    def api(self, path, **params):
        url = "http://127.0.0.1:%d/api/v1/%s" % (self.args.prometheus_port, path)
        if params:
            url += "?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=30) as r:
            body = json.loads(r.read().decode())
        if body.get("status") != "success":
            raise RuntimeError("prometheus %s: %s" % (path, body))
        return body["data"]

    def query(self, expr, at=None):
        """{instance: value} of an instant query (one series per instance)."""
        params = {"query": expr}
        if at is not None:
            params["time"] = "%.3f" % at
        return {s["metric"].get("instance", ""): float(s["value"][1]) for s in self.api("query", **params)["result"]}

    def own_metrics(self):
        """Prometheus's own /metrics as {name: value} (unlabelled series)."""
        url = "http://127.0.0.1:%d/metrics" % self.args.prometheus_port
        with urllib.request.urlopen(url, timeout=30) as r:
            text = r.read().decode()
        out = {}
        for line in text.splitlines():
            if line and not line.startswith("#") and "{" not in line:
                name, _, value = line.partition(" ")
                try:
                    out[name] = float(value)
                except ValueError:
                    pass
        return out

    def _spawn(self, name, argv, cwd):
        out = open(os.path.join(self.work, name + ".log"), "w")
        try:
            return subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        finally:
            out.close()

    def _wait_port(self, port, proc, name):
        def up():
            if proc.poll() is not None:
                with open(os.path.join(self.work, name + ".log")) as f:
                    raise RuntimeError("%s exited:\n%s" % (name, f.read()[-4000:]))
            return harness.port_open(port)
        harness.wait_for(up, 60, interval=0.1, what=name)

    # -- set-up ------------------------------------------------------------------

    def check(self):
        for path, what in ((PROMETHEUS, "prometheus (apt-get install prometheus)"),
                           (ALERTMANAGER, "prometheus-alertmanager (apt-get install prometheus-alertmanager)")):
            if not os.path.exists(path):
                raise RuntimeError("no " + what)
        for name in ("molvosim", "nodelink", "metricsd"):
            self.program(name)
        if not os.path.exists(self.site_file):
            raise RuntimeError("no nginx site in the build tree (%s)" % self.site_file)
        if subprocess.run(["unshare", "--net", "--ipc", "true"], stderr=subprocess.DEVNULL).returncode != 0:
            raise RuntimeError("cannot make network and IPC namespaces (run as root)")

    def write_prometheus_files(self):
        import yaml
        d = self.prom_dir
        os.makedirs(os.path.join(d, "appliances"), exist_ok=True)
        os.makedirs(os.path.join(d, "alertmanagers"), exist_ok=True)
        with open(os.path.join(FILES, "prometheus.yml")) as f:
            config = yaml.safe_load(f)
        with open(os.path.join(FILES, "appliance_alerts.yml")) as f:
            rules = yaml.safe_load(f)
        header = "# Working copy of tools/prometheus/%s for this fleet run%s\n"
        if self.scale != 1:
            interval = format_duration(self.args.scrape_interval)
            config["global"]["scrape_interval"] = interval
            config["global"]["evaluation_interval"] = interval
            scale_rules(rules, self.scale, 3 * self.args.scrape_interval)
            note = ": intervals, for: and windows scaled by %g.\n" % self.scale
            with open(os.path.join(d, "prometheus.yml"), "w") as f:
                f.write(header % ("prometheus.yml", note) + yaml.safe_dump(config, sort_keys=False, width=1000))
            with open(os.path.join(d, "appliance_alerts.yml"), "w") as f:
                f.write(header % ("appliance_alerts.yml", note) + yaml.safe_dump(rules, sort_keys=False, width=1000))
        else:
            for name in ("prometheus.yml", "appliance_alerts.yml"):
                shutil.copy(os.path.join(FILES, name), d)
        shutil.copy(self.ca.cert, os.path.join(d, "appliance_ca.crt"))
        fd = os.open(os.path.join(d, "scrape_password"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(self.password + "\n")
        self.write_atomically(os.path.join(d, "alertmanagers", "fleet.yml"),
                              "- targets: ['127.0.0.1:%d']\n" % self.args.alertmanager_port)
        r = subprocess.run(["promtool", "check", "config", "prometheus.yml"], cwd=d, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, universal_newlines=True) if shutil.which("promtool") else None
        if r is not None and r.returncode != 0:
            raise RuntimeError("the working prometheus.yml: " + r.stdout)

    def write_alertmanager_files(self):
        import yaml
        os.makedirs(os.path.join(self.am_dir, "data"), exist_ok=True)
        with open(os.path.join(FILES, "alertmanager.yml")) as f:
            config = yaml.safe_load(f)
        local_receivers(config, self.webhook.url())
        route = config["route"]
        if self.scale != 1:
            for key, shipped in (("group_wait", "30s"), ("group_interval", "5m")):
                route[key] = format_duration(max(1.0, parse_duration(route.get(key, shipped)) * self.scale))
        self.group_wait = parse_duration(route.get("group_wait", "30s"))
        self.group_interval = parse_duration(route.get("group_interval", "5m"))
        with open(os.path.join(self.am_dir, "alertmanager.yml"), "w") as f:
            f.write("# Working copy of tools/prometheus/alertmanager.yml for this fleet run: every receiver "
                    "posts to the local webhook%s.\n" % (", group wait and interval scaled" if self.scale != 1 else ""))
            f.write(yaml.safe_dump(config, sort_keys=False, width=1000))

    @staticmethod
    def write_atomically(path, text):
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, path)

    def write_site_targets(self, site):
        """appliances/<site>.yml: one target group per started appliance of
        the site, with its site and appliance labels."""
        lines = ["# The appliances of %s (written by the fleet run)." % site]
        for a in self.appliances:
            if a.site == site and a.pids:
                lines += ["- targets: ['%s']" % a.target,
                          "  labels: {site: %s, appliance: %s}" % (a.site, a.name)]
        self.write_atomically(os.path.join(self.prom_dir, "appliances", site + ".yml"), "\n".join(lines) + "\n")

    def start_monitoring(self):
        a = self.args
        self.alertmanager = self._spawn("alertmanager", [
            ALERTMANAGER, "--config.file=" + os.path.join(self.am_dir, "alertmanager.yml"),
            "--storage.path=" + os.path.join(self.am_dir, "data"),
            "--web.listen-address=127.0.0.1:%d" % a.alertmanager_port,
            "--cluster.listen-address=", "--log.level=warn"], cwd=self.am_dir)
        self._wait_port(a.alertmanager_port, self.alertmanager, "alertmanager")
        self.prometheus = self._spawn("prometheus", [
            PROMETHEUS, "--config.file=" + os.path.join(self.prom_dir, "prometheus.yml"),
            "--storage.tsdb.path=" + os.path.join(self.prom_dir, "data"),
            "--web.listen-address=127.0.0.1:%d" % a.prometheus_port, "--log.level=warn"], cwd=self.prom_dir)
        self._wait_port(a.prometheus_port, self.prometheus, "prometheus")
        harness.wait_for(lambda: self._ready(), 60, interval=0.2, what="prometheus to be ready")

    def _ready(self):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/-/ready" % self.args.prometheus_port, timeout=5) as r:
                return r.status == 200
        except OSError:
            return False

    def start_appliances(self):
        n = self.args.appliances
        self.appliances = [Appliance(self, k) for k in range(n)]
        todo = queue.Queue()
        for a in self.appliances:
            todo.put(a)
        failures = []
        started = [0]
        lock = threading.Lock()

        def worker():
            while not failures:
                try:
                    a = todo.get_nowait()
                except queue.Empty:
                    return
                try:
                    a.prepare()
                    a.start()
                except Exception as e:  # noqa: BLE001  reported below
                    failures.append("%s: %s" % (a.name, e))
                    return
                with lock:
                    self.write_site_targets(a.site)
                    started[0] += 1
                    if started[0] % 10 == 0 or started[0] == n:
                        log("%d of %d appliances up" % (started[0], n))
        threads = [threading.Thread(target=worker) for _ in range(min(self.args.parallel, n))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if failures:
            raise RuntimeError("appliances failed to start:\n  " + "\n  ".join(failures))

    def wait_all_up(self):
        n = len(self.appliances)
        last = {}

        def all_up():
            up = self.query('up{job="appliance"}')
            last["up"] = up
            return len(up) == n and all(v == 1 for v in up.values())
        try:
            harness.wait_for(all_up, max(120, 10 * self.args.scrape_interval), interval=0.5,
                             what="every appliance scraped")
        except TimeoutError:
            down = sorted(t for t, v in last.get("up", {}).items() if v != 1)
            raise RuntimeError("not every appliance was scraped: %d targets, down %s" % (len(last.get("up", {})), down))

    # -- figures -----------------------------------------------------------------

    def measure(self):
        a = self.args
        for x in self.appliances:
            x.refresh_pids()
        # Two intervals more, so every appliance has a few scrapes behind it.
        time.sleep(2 * a.scrape_interval)
        procs = {"prometheus": self.prometheus.pid}
        for x in self.appliances:
            procs[x.name + "/metricsd"] = x.pids["metricsd"]
            procs[x.name + "/nginx"] = x.pids["nginx"]
        def sample():
            out = {}
            for key, pids in procs.items():
                pids = pids if isinstance(pids, list) else [pids]
                how = cpu_seconds if key == "prometheus" else run_seconds
                out[key] = sum(v for v in (how(p) for p in pids) if v is not None)
            return out
        t0, cpu0 = time.time(), sample()
        time.sleep(a.measure_seconds)
        t1, cpu1 = time.time(), sample()
        window = "%ds" % max(1, int(t1 - t0))
        p50 = self.query('quantile_over_time(0.5, scrape_duration_seconds{job="appliance"}[%s])' % window, t1)
        p99 = self.query('quantile_over_time(0.99, scrape_duration_seconds{job="appliance"}[%s])' % window, t1)
        scrapes = self.query('count_over_time(scrape_duration_seconds{job="appliance"}[%s])' % window, t1)
        series = self.query('scrape_samples_scraped{job="appliance"}', t1)
        own = self.own_metrics()
        rows = []
        for x in self.appliances:
            n = scrapes.get(x.target, 0)
            rows.append({
                "appliance": x.name, "site": x.site, "target": x.target,
                "series": series.get(x.target),
                "scrapes": n,
                "scrape_p50_ms": p50.get(x.target, float("nan")) * 1000,
                "scrape_p99_ms": p99.get(x.target, float("nan")) * 1000,
                "exporter_rss_kib": rss_kib(x.pids["metricsd"]),
                "exporter_cpu_ms_per_scrape": (cpu1[x.name + "/metricsd"] - cpu0[x.name + "/metricsd"]) * 1000 / n
                if n else None,
                "proxy_cpu_ms_per_scrape": (cpu1[x.name + "/nginx"] - cpu0[x.name + "/nginx"]) * 1000 / n
                if n else None,
            })
        prom_cpu = (cpu1["prometheus"] - cpu0["prometheus"]) / (t1 - t0)
        figures = {
            "appliances": len(self.appliances),
            "scrape_interval_s": a.scrape_interval,
            "window_s": t1 - t0,
            "rows": rows,
            "series_total": own.get("prometheus_tsdb_head_series"),
            "series_scraped_total": sum(r["series"] or 0 for r in rows),
            "prometheus_rss_mib": rss_kib(self.prometheus.pid) / 1024,
            "prometheus_rss_mib_before": self.prometheus_rss_before / 1024,
            "prometheus_cpu_percent": prom_cpu * 100,
            "prometheus_go_heap_mib": own.get("go_memstats_heap_inuse_bytes", 0) / 2 ** 20,
        }
        self.results["figures"] = figures
        self.print_figures(figures)
        return figures

    def print_figures(self, f):
        rows = f["rows"]
        print()
        print("Figures over %.0f s, %d appliances, scrape interval %s (scrape times: Prometheus's "
              "scrape_duration_seconds; CPU per scrape: the scheduler's time of the process over the same window "
              "by the scrapes in it):" % (f["window_s"], f["appliances"],
                                                                   format_duration(f["scrape_interval_s"])))
        print("  %-14s %-8s %-16s %7s %7s %9s %9s %11s %12s %12s" % (
            "appliance", "site", "target", "series", "scrapes", "p50 ms", "p99 ms", "exp RSS MiB",
            "exp ms/scrape", "proxy ms/scr"))
        for r in rows:
            def num(v, fmt):
                return fmt % v if v is not None and not (isinstance(v, float) and math.isnan(v)) else "-"
            print("  %-14s %-8s %-16s %7s %7s %9s %9s %11s %12s %12s" % (
                r["appliance"], r["site"], r["target"], num(r["series"], "%d"), num(r["scrapes"], "%d"),
                num(r["scrape_p50_ms"], "%.1f"), num(r["scrape_p99_ms"], "%.1f"),
                num(r["exporter_rss_kib"] and r["exporter_rss_kib"] / 1024, "%.1f"),
                num(r["exporter_cpu_ms_per_scrape"], "%.2f"), num(r["proxy_cpu_ms_per_scrape"], "%.2f")))
        series = [r["series"] for r in rows if r["series"] is not None]
        p50s = [r["scrape_p50_ms"] for r in rows if not math.isnan(r["scrape_p50_ms"])]
        p99s = [r["scrape_p99_ms"] for r in rows if not math.isnan(r["scrape_p99_ms"])]
        rss = [r["exporter_rss_kib"] / 1024 for r in rows if r["exporter_rss_kib"]]
        cpu = [r["exporter_cpu_ms_per_scrape"] for r in rows if r["exporter_cpu_ms_per_scrape"] is not None]
        proxy = [r["proxy_cpu_ms_per_scrape"] for r in rows if r["proxy_cpu_ms_per_scrape"] is not None]

        def spread(values, fmt):
            if not values:
                return "-"
            return (fmt + " (min " + fmt + ", max " + fmt + ")") % (statistics.median(values), min(values), max(values))
        print("  series per appliance: %s; in total %d scraped, %d in Prometheus's head" % (
            spread(series, "%d"), f["series_scraped_total"], f["series_total"] or 0))
        print("  scrape duration per appliance: p50 %s ms, p99 %s ms (medians over the appliances)" % (
            spread(p50s, "%.1f"), spread(p99s, "%.1f")))
        print("  exporter: RSS %s MiB, CPU per scrape %s ms; its proxy (nginx, TLS) %s ms" % (
            spread(rss, "%.1f"), spread(cpu, "%.2f"), spread(proxy, "%.2f")))
        print("  prometheus: RSS %.0f MiB (%.0f MiB with no appliance), Go heap in use %.0f MiB, CPU %.1f %% of "
              "one core" % (f["prometheus_rss_mib"], f["prometheus_rss_mib_before"], f["prometheus_go_heap_mib"],
                            f["prometheus_cpu_percent"]))
        if series and f["series_total"]:
            per_series = max(0.0, f["prometheus_rss_mib"] - f["prometheus_rss_mib_before"]) * 1024 / f["series_total"]
            per_app = statistics.median(series)
            print("  at 1,000 appliances, linearly: %d series, about %.0f MiB more Prometheus RSS at %.2f KiB a "
                  "series (a young head block: long runs hold more), %.0f scrapes a second at this interval" % (
                      per_app * 1000, per_app * 1000 * per_series / 1024, per_series,
                      1000 / f["scrape_interval_s"]))
        print()

    # -- events --------------------------------------------------------------------

    def events(self):
        n = len(self.appliances)
        if n < 4:
            self.results["notes"].append("fewer than 4 appliances: no events")
            log("the four events need four appliances; none run")
            return []
        pick = [self.appliances[(k * n) // 4] for k in range(4)]
        events = [
            Event("input alarm (node unit 1, channel 0)", pick[0], ("alarm", 1, 0, 5), ("alarm", 1, 0, 0),
                  "ApplianceInputAlarm", {"unit": "1", "channel": "0"}),
            Event("node killed (unit 2)", pick[1], ("kill-node", 2), ("start-node", 2),
                  "ApplianceNodeNotConnected", {"unit": "2"}),
            Event("exporter stopped", pick[2], ("stop-exporter",), ("start-exporter",),
                  "ApplianceUnreachable", {}),
            Event("controller restarted (new image)", pick[3], ("restart-controller",), None,
                  "ApplianceControllerRestarted", {}),
        ]
        s = self.scale
        # Longest way of an alert: its for: (5m shipped) or window (10m),
        # a scrape and an evaluation, Alertmanager's wait or interval.
        limit = 2 * (600 * s + 4 * self.args.scrape_interval + self.group_wait + self.group_interval) + 30
        log("events: %s" % "; ".join("%s on %s (%s)" % (e.what, e.appliance.name, e.appliance.site) for e in events))
        for e in events:
            e.at = e.appliance.command(*e.action)["at"]
        self._wait(events, "firing", lambda e: e.at, "fired", limit)
        for e in events:
            if e.fired is None:
                continue
            if e.mend is not None:
                e.mended = e.appliance.command(*e.mend)["at"]
            else:
                e.mended = e.at   # the new image is up: the window runs from there
        self._wait([e for e in events if e.fired], "resolved", lambda e: e.mended, "resolved", limit)
        for e in events:
            e.receivers = self.webhook.receivers_of(e.match, "firing", e.at)
        self.results["events"] = [e.result() for e in events]
        expected = {(e.alertname, e.appliance.name) for e in events}
        self.results["other_alerts"] = sorted(
            (a, b, u) for a, b, u in self.webhook.firing_alerts() if (a, b) not in expected)
        self.print_events(events)
        return events

    def _wait(self, events, status, since, attr, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            for e in events:
                if getattr(e, attr) is None:
                    found = self.webhook.first(e.match, status, since(e), receiver="fleet-webhook")
                    if found:
                        setattr(e, attr, found)
                        log("%s on %s: %s %s after %.1f s" % (e.what, e.appliance.name, e.alertname, status,
                                                              found[0] - since(e)))
            if all(getattr(e, attr) for e in events):
                return
            time.sleep(0.2)
        for e in events:
            if getattr(e, attr) is None:
                log("%s on %s: no %s %s message within %.0f s" % (e.what, e.appliance.name, status, e.alertname,
                                                                  limit))

    def print_events(self, events):
        print()
        print("Events (alert at the webhook, Alertmanager grouping per site; group wait %s, interval %s):" % (
            format_duration(self.group_wait), format_duration(self.group_interval)))
        print("  %-36s %-14s %-30s %9s %10s  %s" % ("event", "appliance", "alert", "firing s", "resolved s",
                                                      "labels named / receivers"))
        for e in events:
            r = e.result()
            labels = r["firing_labels"] or {}
            named = " ".join("%s=%s" % (k, labels[k]) for k in ("appliance", "site", "instance", "unit", "channel",
                                                                  "name") if k in labels)
            print("  %-36s %-14s %-30s %9s %10s  %s / %s" % (
                e.what, e.appliance.name, e.alertname,
                "%.1f" % r["fired_after_s"] if r["fired_after_s"] is not None else "never",
                "%.1f" % r["resolved_after_s"] if r["resolved_after_s"] is not None else "never",
                named or "-", ",".join(e.receivers) or "-"))
        print("  (firing: from the event; resolved: from the mend, for the restart from the new image: its "
              "window has to pass)")
        other = self.results.get("other_alerts") or []
        print("  other alerts at the webhook during the run: %s" % (
            ", ".join("%s on %s%s" % (a, b, " unit %s" % u if u else "") for a, b, u in other) or "none"))
        print()

    # -- the run -------------------------------------------------------------------

    def run(self):
        a = self.args
        self.check()
        log("working directory %s" % self.work)
        if self.scale != 1:
            log("fast run: the working copies scrape and evaluate every %s (shipped 30s) and scale every for:, "
                "range window and Alertmanager group wait and interval by %s/30 (5m -> %s); the alert texts still "
                "name the shipped durations" % (format_duration(a.scrape_interval), format_duration(a.scrape_interval),
                                                format_duration(300 * self.scale)))
        self.ca = FleetCA(os.path.join(self.work, "ca"))
        self.webhook = Webhook()
        self.write_prometheus_files()
        self.write_alertmanager_files()
        self.start_monitoring()
        self.prometheus_rss_before = rss_kib(self.prometheus.pid) or 0
        log("prometheus on 127.0.0.1:%d, alertmanager on 127.0.0.1:%d, webhook on %s" % (
            a.prometheus_port, a.alertmanager_port, self.webhook.url()))
        started = time.monotonic()
        self.start_appliances()
        log("%d appliances started in %.0f s (127.0.10.1 and on, %d a site)" % (
            len(self.appliances), time.monotonic() - started, a.appliances_per_site))
        self.wait_all_up()
        log("every appliance scraped over TLS with its credential")
        self.measure()
        ok = True
        if not a.no_events:
            events = self.events()
            ok = bool(events) and all(e.fired and e.resolved for e in events)
        self.results["ok"] = ok
        return ok

    def close(self):
        for x in self.appliances:
            x.stop()
        for x in self.appliances:
            x.wait(30)
        for proc in (self.prometheus, self.alertmanager):
            if proc is not None and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(5)
        if self.webhook is not None:
            self.webhook.stop()
        if not self.args.keep and not self.args.workdir:
            shutil.rmtree(self.work, ignore_errors=True)


def parse_args(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--appliances", type=int, default=50, help="how many appliances (default 50)")
    ap.add_argument("--appliances-per-site", type=int, default=5, help="appliances of one site label (default 5)")
    ap.add_argument("--build", default=os.environ.get("APPLIANCE_BUILD_DIR") or os.path.join(SOURCE, "build"),
                    help="build tree with the programs")
    ap.add_argument("--scrape-interval", type=float, default=5.0,
                    help="seconds between scrapes and evaluations (default 5; 30 runs the shipped timing as it is)")
    ap.add_argument("--measure-seconds", type=float, default=60.0, help="length of the figures' window (default 60)")
    ap.add_argument("--node-interval", type=float, default=5.0, help="seconds between a node's input data (default 5)")
    ap.add_argument("--parallel", type=int, default=4, help="appliances started at once (default 4)")
    ap.add_argument("--prometheus-port", type=int, default=9090)
    ap.add_argument("--alertmanager-port", type=int, default=9093)
    ap.add_argument("--workdir", help="working directory (default a new temporary one, removed at the end)")
    ap.add_argument("--keep", action="store_true", help="keep the temporary working directory")
    ap.add_argument("--no-events", action="store_true", help="only the figures")
    a = ap.parse_args(argv)
    if not 1 <= a.appliances <= 1000:
        ap.error("--appliances takes 1 to 1000")
    if a.scrape_interval <= 0 or a.scrape_interval > SHIPPED_INTERVAL:
        ap.error("--scrape-interval takes more than 0 up to 30 seconds")
    if a.appliances_per_site < 1 or a.parallel < 1:
        ap.error("--appliances-per-site and --parallel take 1 or more")
    a.build = os.path.abspath(a.build)
    return a


def main(argv=None):
    args = parse_args(argv)
    fleet = Fleet(args)

    def on_signal(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_signal)
    try:
        ok = fleet.run()
    except KeyboardInterrupt:
        log("stopped")
        ok = False
    except RuntimeError as e:
        log(str(e))
        ok = False
    finally:
        log("stopping")
        fleet.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
