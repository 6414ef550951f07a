"""metricsd: the device image as Prometheus metrics, scraped by Debian's
real Prometheus server through nginx's TLS server with the scrape
credential; the shipped scrape configuration and alerting rules checked by
promtool."""

import base64
import json
import os
import re
import shutil
import ssl
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from harness import SOURCE_DIR, Appliance, find_program, port_open, wait_for
from records import event_record

PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"
PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"
FILES = os.path.join(SOURCE_DIR, "tools", "prometheus")

METRICS_PORT = 9120
TLS_PORT = 8443
PROMETHEUS_PORT = 9090
USER = "prometheus"


def promtool(*args, cwd=FILES):
    return subprocess.run([PROMTOOL] + list(args), cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)


class PrometheusFilesTest(unittest.TestCase):
    """The scrape configuration and the alerting rules of tools/prometheus."""

    def test_promtool_accepts_config_and_rules(self):
        if not os.path.exists(PROMTOOL):
            self.skipTest("no promtool (apt-get install prometheus)")
        for args in (["check", "config", "prometheus.yml"], ["check", "rules", "appliance_alerts.yml"],
                     ["test", "rules", "appliance_alerts_test.yml"]):
            with self.subTest(args=args):
                r = promtool(*args)
                self.assertEqual(r.returncode, 0, r.stdout)


class SupervisorWatchdogTest(unittest.TestCase):
    """A supervised program that never answers its watchdog: the
    simulator records the failure in the event log as the controller does,
    and the exporter shows it."""

    def test_missed_watchdog_reaches_the_metrics(self):
        if find_program("metricsd") is None:
            self.skipTest("metricsd not built")
        app = Appliance()
        self.addCleanup(app.stop)
        silent = app.path("/var/tmp/silent-nodelink.sh")
        with open(silent, "w") as f:
            f.write("#!/bin/sh\nexec sleep 600\n")
        os.chmod(silent, 0o755)
        app.start_simulator(children={"nodelink": silent}, watchdog_interval_ms=200, restart_missed=0,
                            write_logs=True, live_interval_ms=0)
        password = "pw-" + base64.urlsafe_b64encode(os.urandom(9)).decode()
        subprocess.run([app.program_path("metricsd"), "--set-credential", USER], input=password + "\n",
                       env=app.env(), stdout=subprocess.DEVNULL, check=True, universal_newlines=True)
        app.start_program("metricsd", ["--port", METRICS_PORT], wait_port=METRICS_PORT)
        auth = "Basic " + base64.b64encode((USER + ":" + password).encode()).decode()

        def failures():
            req = urllib.request.Request("http://127.0.0.1:%d/metrics" % METRICS_PORT,
                                         headers={"Authorization": auth})
            with urllib.request.urlopen(req, timeout=10) as r:
                text = r.read().decode()
            values = {}
            for line in text.splitlines():
                if line.startswith("appliance_daemon_watchdog_failures_total{"):
                    name, value = line.rsplit(" ", 1)
                    values[name] = float(value)
            return values
        key = 'appliance_daemon_watchdog_failures_total{daemon="%s"}'
        values = wait_for(lambda: (lambda v: v if v.get(key % "nodelink") == 1 else None)(failures()), 60,
                          interval=0.2, what="the nodelink watchdog failure")
        # One outage is one failure, and nobody else failed.
        self.assertEqual(values[key % "pcprog"], 0)
        self.assertEqual(sum(values.values()), 1)


def scrape_samples(text):
    """{'name{labels}': value} of the sample lines of a scrape."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            out[name] = float(value)
    return out


class ExporterTest(unittest.TestCase):
    """The exporter on its own (no proxy, no Prometheus): a controller that
    restarts under it, connections that never finish a request, a flood of
    wrong credentials."""

    def setUp(self):
        if find_program("metricsd") is None:
            self.skipTest("metricsd not built")
        self.app = app = Appliance()
        self.addCleanup(app.stop)
        app.start_simulator(live_interval_ms=0)
        self.password = base64.urlsafe_b64encode(os.urandom(12)).decode()
        subprocess.run([app.program_path("metricsd"), "--set-credential", USER], input=self.password + "\n",
                       env=app.env(), stdout=subprocess.DEVNULL, check=True, universal_newlines=True)
        self.metricsd = app.start_program("metricsd", ["--port", METRICS_PORT], wait_port=METRICS_PORT)

    def get(self, password=None, timeout=10):
        """(status, body) of a GET /metrics straight at the exporter."""
        auth = "Basic " + base64.b64encode((USER + ":" + (password or self.password)).encode()).decode()
        req = urllib.request.Request("http://127.0.0.1:%d/metrics" % METRICS_PORT, headers={"Authorization": auth})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode(errors="replace")

    def samples(self):
        status, body = self.get()
        self.assertEqual(status, 200, body)
        return scrape_samples(body)

    def write_channel(self, name, unit, channel, fmt, value):
        off, _, _ = self.app.field(2, name, unit, channel)
        self.app.write_image(off, struct.pack(fmt, value))

    def test_controller_restart_is_followed_without_stale_values(self):
        app = self.app
        value = 'appliance_input_value{unit="0",channel="0",name="Server Room Temp",type="%s"}'
        self.write_channel("real_value", 0, 0, "<f", -12.25)
        s = wait_for(lambda: (lambda s: s if -12.25 in s.values() else None)(self.samples()), 10, interval=0.1,
                     what="the written value")
        self.assertEqual(s["appliance_image_up"], 1)
        old_id = app.shm_id

        # The controller stops: it removes its segment and the id file. The
        # exporter says so and serves none of the removed image's values.
        self.assertEqual(app.stop_simulator(), 0)
        s = wait_for(lambda: (lambda s: s if s.get("appliance_image_up") == 0 else None)(self.samples()), 10,
                     interval=0.1, what="appliance_image_up 0")
        self.assertEqual([k for k in s if k.startswith("appliance_")], ["appliance_image_up"])

        # A new controller: a new image under a new id, read by the same
        # exporter process.
        app.start_simulator(live_interval_ms=0)
        self.assertNotEqual(app.shm_id, old_id)
        self.write_channel("real_value", 0, 0, "<f", 31.5)
        node_status = app.field(6, "status", 1)[0]
        app.write_image(node_status, bytes([10]))   # node 1 declared dead
        s = wait_for(lambda: (lambda s: s if 31.5 in s.values() else None)(self.samples()), 10, interval=0.1,
                     what="the new image's value")
        self.assertEqual(s["appliance_image_up"], 1)
        self.assertNotIn(-12.25, s.values())
        self.assertTrue(self.metricsd.alive())
        # The dead node's inputs are marked stale, the host's are not.
        stale = {k: v for k, v in s.items() if k.startswith("appliance_input_stale{")}
        node1 = [v for k, v in stale.items() if 'unit="1"' in k]
        host = [v for k, v in stale.items() if 'unit="0"' in k]
        self.assertTrue(node1 and host, stale)
        self.assertEqual(set(node1), {1})
        self.assertEqual(set(host), {0})
        self.assertIn("attached device image %d" % app.shm_id, self.metricsd.output())

    def test_idle_and_slow_connections_do_not_hold_up_a_scrape(self):
        import socket
        import threading
        import time
        held = []
        for _ in range(2):
            held.append(socket.create_connection(("127.0.0.1", METRICS_PORT), timeout=10))
        slow = socket.create_connection(("127.0.0.1", METRICS_PORT), timeout=10)
        held.append(slow)
        stop = threading.Event()

        def dribble():
            try:
                for b in b"GET /metrics HTTP/1.1\r\nHost: x\r\n":
                    if stop.wait(0.3):
                        return
                    slow.send(bytes([b]))
            except OSError:
                pass
        t = threading.Thread(target=dribble)
        t.start()
        self.addCleanup(t.join)
        self.addCleanup(stop.set)
        for c in held:
            self.addCleanup(c.close)
        time.sleep(0.3)
        start = time.monotonic()
        status, body = self.get(timeout=2)
        self.assertEqual(status, 200)
        self.assertIn("appliance_image_up 1", body)
        self.assertLess(time.monotonic() - start, 2)
        # The held connections are let go of within a few seconds.
        for c in held:
            c.settimeout(10)
            try:
                data = c.recv(4096)
            except ConnectionResetError:
                data = b""
            self.assertFalse(data.startswith(b"HTTP/1.1 200"), data)
        self.assertLess(time.monotonic() - start, 8)

    def test_key_derivations_are_held_to_a_global_rate(self):
        import threading
        import time
        self.assertEqual(self.get()[0], 200)   # the scraper's credential, now remembered
        seen = []
        lock = threading.Lock()

        def guess():
            for _ in range(10):
                code = self.get(password="guess")[0]
                with lock:
                    seen.append(code)
        threads = [threading.Thread(target=guess) for _ in range(4)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        elapsed = time.monotonic() - start
        self.assertTrue(set(seen) <= {401, 429}, seen)
        self.assertIn(429, seen)
        # A burst of 8 and 4 a second after it: the rest were turned away
        # before any key derivation.
        self.assertLessEqual(seen.count(401), 8 + 4 * elapsed + 1, seen)
        # The remembered scraper is served all the same.
        self.assertEqual(self.get()[0], 200)


DASHBOARD = os.path.join(FILES, "fleet_dashboard.json")
DATASOURCE = {"type": "prometheus", "uid": "${datasource}"}
# Panel types every Grafana has built in (no plugin to install).
BUILTIN_PANELS = {"row", "stat", "table", "timeseries", "state-timeline", "status-history", "bargauge", "gauge",
                  "barchart", "text"}
# Grafana's own variables, with a value as Grafana would give them.
GRAFANA_VARIABLES = {"__range": "1h", "__rate_interval": "1m", "__interval": "15s"}


def load_dashboard():
    with open(DASHBOARD) as f:
        return json.load(f)


def dashboard_panels(dash):
    """Every panel, rows and the panels of collapsed rows included."""
    for p in dash["panels"]:
        yield p
        yield from p.get("panels", [])


def query_panels(dash):
    return [p for p in dashboard_panels(dash) if p["type"] != "row"]


def label_values(variable):
    """(selector, label) of a label_values(selector, label) variable."""
    q = variable["query"]
    text = q["query"] if isinstance(q, dict) else q
    m = re.fullmatch(r"label_values\((.+),\s*([A-Za-z_][A-Za-z0-9_]*)\)", text.strip())
    if m is None:
        raise ValueError("not label_values(selector, label): %r" % text)
    return m.group(1), m.group(2)


def selector_metrics(expr):
    """Metric names of the selectors in a PromQL expression (every selector
    of the dashboard carries label matchers)."""
    return set(re.findall(r"([A-Za-z_:][A-Za-z0-9_:]*)\s*\{", expr))


def grafana_regex(values):
    """A multi-value variable as Grafana writes it into a PromQL regex
    matcher: each value's regex characters escaped, joined with |."""
    def escape(v):
        return "".join("\\\\" + c if c in "\\^$.|?*+()[]{}" else c for c in v)
    return "(" + "|".join(escape(v) for v in values) + ")"


def substitute(text, values):
    """Replaces $name and ${name} with values[name], longest names first."""
    for name in sorted(values, key=len, reverse=True):
        text = text.replace("${%s}" % name, values[name]).replace("$" + name, values[name])
    return text


class DashboardFileTest(unittest.TestCase):
    """The fleet dashboard for Grafana: its shape, as Grafana imports it."""

    def test_panels_queries_and_layout(self):
        dash = load_dashboard()
        self.assertGreaterEqual(dash["schemaVersion"], 39)
        self.assertTrue(dash["uid"] and dash["title"])
        variables = {v["name"]: v for v in dash["templating"]["list"]}
        self.assertEqual((variables["datasource"]["type"], variables["datasource"]["query"]),
                         ("datasource", "prometheus"))
        for name in ("site", "instance", "unit"):
            with self.subTest(variable=name):
                v = variables[name]
                self.assertEqual((v["type"], v["datasource"]), ("query", DATASOURCE))
                self.assertEqual(label_values(v)[1], name)
                self.assertEqual(v["allValue"], ".*")
        known = set(variables) | set(GRAFANA_VARIABLES)

        ids = [p["id"] for p in dashboard_panels(dash)]
        self.assertEqual(len(ids), len(set(ids)), ids)
        self.assertTrue(all(isinstance(i, int) for i in ids), ids)
        boxes = []
        for p in dashboard_panels(dash):
            with self.subTest(panel=p["title"]):
                self.assertIn(p["type"], BUILTIN_PANELS)
                g = p["gridPos"]
                self.assertTrue(all(isinstance(g[k], int) for k in "xywh"), g)
                self.assertTrue(g["x"] >= 0 and g["y"] >= 0 and g["w"] > 0 and g["h"] > 0, g)
                self.assertLessEqual(g["x"] + g["w"], 24, g)
                for other, og in boxes:
                    overlap = (g["x"] < og["x"] + og["w"] and og["x"] < g["x"] + g["w"]
                               and g["y"] < og["y"] + og["h"] and og["y"] < g["y"] + g["h"])
                    self.assertFalse(overlap, "%s overlaps %s" % (p["title"], other))
                boxes.append((p["title"], g))
                if p["type"] == "row":
                    continue
                self.assertEqual(p["datasource"], DATASOURCE)
                self.assertTrue(p["targets"])
                refs = [t["refId"] for t in p["targets"]]
                self.assertEqual(len(refs), len(set(refs)), refs)
                for t in p["targets"]:
                    self.assertEqual(t.get("datasource", DATASOURCE), DATASOURCE)
                    self.assertTrue(t["expr"].strip())
                    used = set(re.findall(r"\$\{?(\w+)", t["expr"]))
                    self.assertLessEqual(used, known, t["expr"])
                    # Every selector follows the appliance and site chosen.
                    for sel in re.findall(r"[A-Za-z_:][A-Za-z0-9_:]*\s*\{([^}]*)\}", t["expr"]):
                        self.assertIn('job="appliance"', sel, t["expr"])
                        self.assertIn('instance=~"$instance"', sel, t["expr"])
                        self.assertIn('site=~"$site"', sel, t["expr"])
                if "repeat" in p:
                    self.assertIn(p["repeat"], variables)
                    self.assertTrue(variables[p["repeat"]]["multi"] or variables[p["repeat"]]["includeAll"])


class ScrapeTest(unittest.TestCase):
    """One appliance (simulator with still values, exporter, proxy with TLS)
    and one Prometheus scraping it three ways: with the credential, with a
    wrong password and with none."""

    @classmethod
    def setUpClass(cls):
        # Builds without prometheus-cpp have no exporter (make deps installs it).
        if find_program("metricsd") is None or not os.path.exists(PROMETHEUS):
            raise unittest.SkipTest("metricsd or prometheus missing")
        cls.app = app = Appliance()
        try:
            cls._start(app)
        except BaseException:
            app.stop()
            raise

    @classmethod
    def _start(cls, app):
        app.start_simulator(live_interval_ms=0)
        cls._set_fleet_states(app)
        cls.password = base64.urlsafe_b64encode(os.urandom(15)).decode()
        r = subprocess.run([app.program_path("metricsd"), "--set-credential", USER], input=cls.password + "\n",
                           env=app.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
        if r.returncode != 0:
            raise RuntimeError("metricsd --set-credential: " + r.stdout + r.stderr)
        app.start_program("metricsd", ["--port", METRICS_PORT], wait_port=METRICS_PORT)
        app.start_program("apiserver", wait_port=8888)
        app.start_nginx(tls_port=TLS_PORT, metrics_port=METRICS_PORT)
        wait_for(lambda: port_open(TLS_PORT), 30, what="the TLS server")
        cls.ca = app.path("/etc/nginx/ssl/ca/qelnoltCA.crt")
        cls.prom_dir = tempfile.mkdtemp(prefix="prometheus-")
        cls._start_prometheus(app)

    @classmethod
    def _set_fleet_states(cls, app):
        # Before the exporter starts: the first input of node 1 in a high
        # alarm since a known time, the host's watched device down, and node
        # 3 not connected (never seen connected by this exporter).
        app.write_image(app.field(2, "status", 1, 0)[0], bytes([5]))
        app.write_image(app.field(2, "last_alarm", 1, 0)[0], struct.pack("<I", 1700000000))
        app.write_image(app.field(3, "status", 0, 0)[0], bytes([9]))
        app.write_image(app.field(6, "status", 3)[0], bytes([1]))

    @classmethod
    def _start_prometheus(cls, app):
        # The shipped configuration, with its files in place, a short
        # interval, and two more jobs that present a wrong credential and none.
        d = cls.prom_dir
        for name in ("prometheus.yml", "appliance_alerts.yml"):
            shutil.copy(os.path.join(FILES, name), d)
        shutil.copy(cls.ca, os.path.join(d, "appliance_ca.crt"))
        with open(os.path.join(d, "scrape_password"), "w") as f:
            f.write(cls.password + "\n")
        with open(os.path.join(d, "wrong_password"), "w") as f:
            f.write(cls.password + "x\n")
        os.makedirs(os.path.join(d, "appliances"))
        with open(os.path.join(d, "appliances", "test.yml"), "w") as f:
            f.write("- targets: ['127.0.0.1:%d']\n  labels:\n    site: test\n" % TLS_PORT)
        conf = os.path.join(d, "prometheus.yml")
        with open(conf) as f:
            text = f.read().replace("30s", "1s")
        text += "\n".join([
            "  - job_name: appliance_wrong_password",
            "    scheme: https",
            "    basic_auth: {username: %s, password_file: wrong_password}" % USER,
            "    tls_config: {ca_file: appliance_ca.crt}",
            "    static_configs: [{targets: ['127.0.0.1:%d']}]" % TLS_PORT,
            "  - job_name: appliance_no_credential",
            "    scheme: https",
            "    tls_config: {ca_file: appliance_ca.crt}",
            "    static_configs: [{targets: ['127.0.0.1:%d']}]" % TLS_PORT,
            ""])
        with open(conf, "w") as f:
            f.write(text)
        r = promtool("check", "config", conf, cwd=d)
        if r.returncode != 0:
            raise RuntimeError("the test's configuration: " + r.stdout)
        cls.prometheus = app._spawn("prometheus", [
            PROMETHEUS, "--config.file=" + conf, "--storage.tsdb.path=" + os.path.join(d, "data"),
            "--web.listen-address=127.0.0.1:%d" % PROMETHEUS_PORT, "--log.level=warn"], cwd=d)
        wait_for(lambda: cls._prometheus_ready() or not cls.prometheus.alive(), 60, what="prometheus")
        if not cls.prometheus.alive():
            raise RuntimeError("prometheus exited:\n" + cls.prometheus.errors())

    @classmethod
    def _prometheus_ready(cls):
        # The port opens before the storage is; queries answer 503 until then.
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/-/ready" % PROMETHEUS_PORT, timeout=5) as r:
                return r.status == 200
        except (OSError, urllib.error.HTTPError):
            return False

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        shutil.rmtree(cls.prom_dir, ignore_errors=True)

    # -- helpers ----------------------------------------------------------------

    def api(self, path, **params):
        url = "http://127.0.0.1:%d/api/v1/%s" % (PROMETHEUS_PORT, path)
        if params:
            url += "?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=10) as r:
            body = json.loads(r.read().decode())
        self.assertEqual(body["status"], "success", body)
        return body["data"]

    def query(self, expr):
        """{frozenset(labels without __name__): value} of an instant query."""
        out = {}
        for s in self.api("query", query=expr)["result"]:
            labels = {k: v for k, v in s["metric"].items() if k != "__name__"}
            out[frozenset(labels.items())] = float(s["value"][1])
        return out

    def wait_query(self, expr, predicate, what, timeout=60):
        last = {}

        def check():
            last["result"] = self.query(expr)
            return predicate(last["result"])
        try:
            wait_for(check, timeout, interval=0.2, what=what)
        except TimeoutError:
            self.fail("%s: %s gave %r" % (what, expr, last.get("result")))
        return last["result"]

    def targets(self):
        return {t["labels"]["job"]: t for t in self.api("targets")["activeTargets"]}

    def fetch(self, url, auth=None, context=None):
        """(status, headers, body) of a GET."""
        req = urllib.request.Request(url)
        if auth is not None:
            req.add_header("Authorization", "Basic " + base64.b64encode(auth.encode()).decode())
        try:
            with urllib.request.urlopen(req, timeout=10, context=context) as r:
                return r.status, r.headers, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read().decode(errors="replace")

    def channel_field(self, name, unit, channel):
        off, width, _ = self.app.field(2, name, unit, channel)
        return off, width

    def write_float(self, name, unit, channel, value):
        off, _ = self.channel_field(name, unit, channel)
        self.app.write_image(off, struct.pack("<f", value))

    def write_u8(self, name, unit, channel, value):
        off, _ = self.channel_field(name, unit, channel)
        self.app.write_image(off, bytes([value]))

    # -- tests ------------------------------------------------------------------

    def promql(self, path, **params):
        """(data, error) of a query: error is None when Prometheus answered
        status success."""
        url = "http://127.0.0.1:%d/api/v1/%s?%s" % (PROMETHEUS_PORT, path, urllib.parse.urlencode(params))
        try:
            with urllib.request.urlopen(url, timeout=10) as r:
                body = json.loads(r.read().decode())
        except urllib.error.HTTPError as e:
            body = json.loads(e.read().decode(errors="replace") or "{}")
        if body.get("status") != "success":
            return None, body.get("error", body)
        return body["data"], None

    def test_dashboard_queries_answer_with_series(self):
        # The fleet dashboard against this appliance: every variable lists
        # the appliance's values, and every panel query (instant, and over a
        # range for the charts) answers with series, with all values chosen
        # and with the variables' values chosen one by one.
        dash = load_dashboard()
        self.wait_query('count_over_time(appliance_node_connected{job="appliance",unit="3"}[1m])',
                        lambda r: r and min(r.values()) >= 3, "three scrapes of the dashboard's states")
        now = time.time()

        exported = set(self.api("label/__name__/values"))
        variables = [v for v in dash["templating"]["list"] if v["type"] == "query"]
        chosen = {}
        for v in variables:
            selector, label = label_values(v)
            self.assertEqual(selector_metrics(selector) - exported, set(), selector)
            selector = substitute(selector, {k: grafana_regex(vals) for k, vals in chosen.items()})
            series = self.api("series", **{"match[]": selector, "start": now - 600, "end": now})
            chosen[v["name"]] = sorted({s[label] for s in series if label in s})
        self.assertEqual(chosen["site"], ["test"])
        self.assertEqual(chosen["instance"], ["127.0.0.1:%d" % TLS_PORT])
        self.assertEqual(chosen["unit"], ["0", "1", "2", "3"])
        self.assertIn("Server Room Temp", chosen["input"])

        settings = {
            "all": dict({k: ".*" for k in chosen}, **GRAFANA_VARIABLES),
            "each": dict({k: grafana_regex(vals) for k, vals in chosen.items()}, **GRAFANA_VARIABLES),
        }
        failures = []
        for p in query_panels(dash):
            for t in p["targets"]:
                missing = selector_metrics(t["expr"]) - exported
                if missing:
                    failures.append("%s/%s: no series of %s" % (p["title"], t["refId"], ", ".join(sorted(missing))))
                for setting, values in settings.items():
                    expr = substitute(t["expr"], values)
                    where = "%s/%s (%s): %s" % (p["title"], t["refId"], setting, expr)
                    self.assertNotIn("$", expr, where)
                    queries = [("query", {"query": expr, "time": now})]
                    if t.get("range"):
                        queries.append(("query_range", {"query": expr, "start": now - 60, "end": now, "step": 5}))
                    for path, params in queries:
                        data, error = self.promql(path, **params)
                        if error is not None:
                            failures.append("%s: %s" % (where, error))
                        elif not data["result"]:
                            failures.append("%s: %s answered no series" % (where, path))
        if failures:
            self.fail("\n".join(failures))

    def test_prometheus_reads_changed_value_and_alarm(self):
        sel = '{job="appliance",unit="0",channel="0"}'
        # The demo's first host input, as the image holds it.
        result = self.wait_query("appliance_input_value" + sel, lambda r: len(r) == 1, "the first scrape")
        labels = dict(next(iter(result)))
        self.assertEqual(labels["name"], "Server Room Temp")
        self.assertEqual(labels["site"], "test")
        self.assertEqual(labels["instance"], "127.0.0.1:%d" % TLS_PORT)

        self.write_float("real_value", 0, 0, -12.25)
        self.wait_query("appliance_input_value" + sel, lambda r: list(r.values()) == [-12.25], "the new value")

        io_class = self.app.read_u8(self.channel_field("io_class", 0, 0)[0])
        cls_sel = '{job="appliance",class="%d"}' % io_class
        before = self.wait_query("appliance_alarms_active" + cls_sel, lambda r: len(r) == 1, "the class count")
        before = list(before.values())[0]
        self.write_u8("status", 0, 0, 5)   # high alarm
        off, _ = self.channel_field("last_alarm", 0, 0)
        self.app.write_image(off, struct.pack("<I", 1700000000))
        self.wait_query("appliance_input_alarm_active" + sel, lambda r: list(r.values()) == [1], "the alarm")
        self.assertEqual(list(self.query("appliance_input_status" + sel).values()), [5])
        self.assertEqual(list(self.query("appliance_input_last_alarm_timestamp_seconds" + sel).values()),
                         [1700000000])
        self.assertEqual(list(self.query("appliance_alarms_active" + cls_sel).values()), [before + 1])

        # The shipped rule raises the alert for it.
        def firing():
            for a in self.api("alerts")["alerts"]:
                if (a["labels"].get("alertname") == "ApplianceInputAlarm" and a["labels"].get("unit") == "0"
                        and a["labels"].get("channel") == "0" and a["state"] == "firing"):
                    return a
            return None
        alert = wait_for(firing, 60, interval=0.2, what="the input alarm alert")
        self.assertIn('"Server Room Temp"', alert["annotations"]["summary"])

        self.write_u8("status", 0, 0, 0)
        self.wait_query("appliance_input_alarm_active" + sel, lambda r: list(r.values()) == [0], "the cleared alarm")

    def test_prometheus_reads_watchdog_failures_and_log_sizes(self):
        # The supervisor records a process that misses its watchdog in the
        # event log: code 8, type 1, method 13 is nodelink.
        def event(time_stamp, code, type_, method):
            return event_record(time_stamp, code, type_=type_, method=method)
        records = event(1700000100, 8, 1, 13) + event(1700000200, 7, 2, 0) + event(1700000300, 8, 1, 13)
        path = self.app.path("/datalog/al_dat_event_B.dat")
        with open(path, "wb") as f:
            f.write(records)
        sel = '{job="appliance",daemon="nodelink"}'
        self.wait_query("appliance_daemon_watchdog_failures_total" + sel, lambda r: list(r.values()) == [2],
                        "two nodelink watchdog failures")
        self.assertEqual(list(self.query("appliance_daemon_watchdog_last_failure_timestamp_seconds" + sel).values()),
                         [1700000300])
        self.assertEqual(list(self.query('appliance_daemon_watchdog_failures_total{job="appliance",daemon="pcprog"}')
                              .values()), [0])
        self.wait_query('appliance_event_log_size_bytes{job="appliance"}', lambda r: list(r.values()) == [84],
                        "the event log size")
        # One more, appended later, is counted once.
        with open(path, "ab") as f:
            f.write(event(1700000400, 8, 1, 13))
        self.wait_query("appliance_daemon_watchdog_failures_total" + sel, lambda r: list(r.values()) == [3],
                        "the third failure")

    def test_prometheus_reads_api_sessions_and_requests(self):
        import websocket
        # A new API server holds no session and publishes that at start.
        self.wait_query('appliance_api_sessions{job="appliance"}', lambda r: len(r) == 1, "the session count")
        before = self.query('appliance_api_sessions{job="appliance"}')
        requests = self.query('appliance_api_requests_total{job="appliance"}')
        requests = list(requests.values())[0] if requests else 0
        ws = websocket.create_connection("ws://127.0.0.1:8888/api", timeout=10)
        try:
            ws.send(json.dumps({"Request": {"command": "doAuth", "mode": "read"},
                                "Auth": {"username": self.app.admin_user, "password": self.app.admin_password}}))
            self.assertEqual(json.loads(ws.recv())["Result"]["error_code"], 0)
        finally:
            ws.close()
        self.wait_query('appliance_api_sessions{job="appliance"}',
                        lambda r: list(r.values()) == [list(before.values())[0] + 1], "one more session")
        self.wait_query('appliance_api_requests_total{job="appliance"}',
                        lambda r: r and list(r.values())[0] >= requests + 1, "the counted request")

    def test_scrapes_without_the_credential_are_refused(self):
        def settled():
            t = self.targets()
            jobs = ("appliance", "appliance_wrong_password", "appliance_no_credential")
            if all(j in t and t[j]["health"] != "unknown" for j in jobs):
                return t
            return None
        t = wait_for(settled, 60, interval=0.2, what="three scraped targets")
        self.assertEqual(t["appliance"]["health"], "up", t["appliance"]["lastError"])
        for job in ("appliance_wrong_password", "appliance_no_credential"):
            with self.subTest(job=job):
                self.assertEqual(t[job]["health"], "down")
                self.assertIn("401", t[job]["lastError"])
                self.assertEqual(list(self.query('up{job="%s"}' % job).values()), [0])

        # The same with a client of our own, at the proxy and at the exporter.
        tls = ssl.create_default_context(cafile=self.ca)
        https = "https://127.0.0.1:%d/metrics" % TLS_PORT
        direct = "http://127.0.0.1:%d/metrics" % METRICS_PORT
        cases = [
            (https, None, 401),
            (https, USER + ":" + self.password + "x", 401),
            (https, "someone:" + self.password, 401),
            (https, USER + ":", 401),
            (https, USER + ":" + self.password, 200),
            (direct, None, 401),
            (direct, USER + ":" + self.password, 200),
        ]
        for url, auth, status in cases:
            with self.subTest(url=url, auth=auth is not None and auth.split(":")[0]):
                code, headers, body = self.fetch(url, auth, tls if url.startswith("https") else None)
                self.assertEqual(code, status)
                if status == 401:
                    self.assertIn("Basic", headers.get("WWW-Authenticate", ""))
                    self.assertNotIn("appliance_input_value", body)
                else:
                    self.assertIn("# TYPE appliance_input_value gauge", body)
        # The plain port of the proxy does not serve the metrics at all.
        code, _, body = self.fetch("http://127.0.0.1:8080/metrics", USER + ":" + self.password)
        self.assertEqual(code, 404)
        self.assertNotIn("appliance_input_value", body)

    def test_guessing_from_one_address_is_held_back(self):
        # Wrong passwords from 127.0.0.2 as fast as four clients can send
        # them: past the proxy's burst the answers turn to 429 without
        # reaching the exporter, while 127.0.0.1 is still served.
        import http.client
        import threading
        tls = ssl.create_default_context(cafile=self.ca)
        header = "Basic " + base64.b64encode((USER + ":wrong").encode()).decode()
        seen = set()
        stop = threading.Event()

        def guess():
            conn = http.client.HTTPSConnection("127.0.0.1", TLS_PORT, context=tls, timeout=10,
                                               source_address=("127.0.0.2", 0))
            try:
                for _ in range(150):
                    if stop.is_set():
                        break
                    conn.request("GET", "/metrics", headers={"Authorization": header})
                    r = conn.getresponse()
                    r.read()
                    seen.add(r.status)
                    if r.status == 429:
                        stop.set()
            finally:
                conn.close()
        threads = [threading.Thread(target=guess) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertIn(429, seen)
        self.assertTrue(seen <= {401, 429}, seen)
        code, _, body = self.fetch("https://127.0.0.1:%d/metrics" % TLS_PORT, USER + ":" + self.password, tls)
        self.assertEqual(code, 200)

    def test_credential_stored_hashed_and_never_logged(self):
        path = self.app.path("/nolt/etc/metricsd.credential")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path) as f:
            stored = f.read()
        self.assertTrue(stored.startswith(USER + ":pbkdf2-sha256$"), stored)
        self.assertNotIn(self.password, stored)
        # After a refused and an accepted scrape through the proxy, nothing
        # under var/ (logs of every program, the proxy's access log) holds
        # the password or the header that carries it.
        tls = ssl.create_default_context(cafile=self.ca)
        https = "https://127.0.0.1:%d/metrics" % TLS_PORT
        self.assertEqual(self.fetch(https, USER + ":" + self.password, tls)[0], 200)
        self.assertEqual(self.fetch(https, USER + ":" + self.password + "x", tls)[0], 401)
        header = base64.b64encode((USER + ":" + self.password).encode()).decode()
        access_log = self.app.path("/var/nginx/access.log")
        def logged():
            if not os.path.exists(access_log):
                return False
            with open(access_log) as f:
                return "/metrics" in f.read()
        wait_for(logged, 10, what="the access log line")
        # Nor the user name of the credential.
        with open(access_log) as f:
            self.assertNotIn(" - %s [" % USER, f.read())
        for top, _, names in os.walk(self.app.path("/var")):
            for name in names:
                p = os.path.join(top, name)
                if not os.path.isfile(p):
                    continue
                with open(p, "rb") as f:
                    data = f.read()
                self.assertNotIn(self.password.encode(), data, p)
                self.assertNotIn(header.encode(), data, p)


if __name__ == "__main__":
    unittest.main()
