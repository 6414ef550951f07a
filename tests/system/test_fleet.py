"""The fleet tool (tools/fleet/fleet.py) in a short setting: four appliances,
each in namespaces of its own behind its loopback address, scraped over TLS
by Debian's Prometheus with the shipped configuration and rules; alerts
routed by Debian's Alertmanager with a copy of the shipped routing to the
tool's webhook. The four events (an input alarm, a node killed, an exporter
stopped, a controller restarted) must each arrive as the right alert naming
the appliance (and unit) and resolve."""

import os
import shutil
import subprocess
import sys
import unittest

from harness import BUILD_DIR, SOURCE_DIR, find_program

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "fleet"))
import fleet  # noqa: E402

FILES = os.path.join(SOURCE_DIR, "tools", "prometheus")


def load_yaml(name):
    import yaml
    with open(os.path.join(FILES, name)) as f:
        return yaml.safe_load(f)


class WorkingCopyTest(unittest.TestCase):
    """What the tool changes in its copies of the shipped files."""

    def setUp(self):
        try:
            import yaml  # noqa: F401
        except ImportError:
            self.skipTest("python3-yaml is not installed")

    def test_durations_of_the_rules_scale_and_windows_keep_samples(self):
        for text, seconds in (("5m", 300), ("1h30m", 5400), ("250ms", 0.25), ("10s", 10)):
            self.assertEqual(fleet.parse_duration(text), seconds)
        for bad in ("5", "m5", "5m x", ""):
            with self.assertRaises(ValueError):
                fleet.parse_duration(bad)
        rules = {r["alert"]: r for g in fleet.scale_rules(load_yaml("appliance_alerts.yml"), 1 / 30, 3)["groups"]
                 for r in g["rules"]}
        self.assertEqual(rules["ApplianceNodeNotConnected"]["for"], "10s")
        self.assertEqual(rules["ApplianceImageMissing"]["for"], "6s")
        self.assertEqual(rules["ApplianceProcessWatchdogFailed"]["expr"],
                         "increase(appliance_daemon_watchdog_failures_total[20s]) > 0")
        self.assertIn("[20s]", rules["ApplianceControllerRestarted"]["expr"])
        # A window is never shorter than the floor (a few scrapes).
        rules = {r["alert"]: r for g in fleet.scale_rules(load_yaml("appliance_alerts.yml"), 1 / 600, 3)["groups"]
                 for r in g["rules"]}
        self.assertIn("[3s]", rules["ApplianceControllerRestarted"]["expr"])

    def test_every_receiver_of_the_copy_posts_to_the_local_webhook(self):
        config = fleet.local_receivers(load_yaml("alertmanager.yml"), "http://127.0.0.1:5555")
        self.assertFalse([k for k in config.get("global", {}) if k.startswith("smtp_")])
        names = []
        for receiver in config["receivers"]:
            names.append(receiver["name"])
            self.assertEqual([k for k in receiver if k.endswith("_configs")], ["webhook_configs"], receiver)
            for hook in receiver["webhook_configs"]:
                self.assertEqual(hook["url"], "http://127.0.0.1:5555/" + receiver["name"])
                self.assertTrue(hook["send_resolved"])
        # The shipped routing has both: a webhook and the on-call mailbox.
        self.assertEqual(sorted(names), ["fleet-webhook", "oncall-email"])

    def test_amtool_accepts_the_shipped_configuration(self):
        amtool = shutil.which("amtool")
        if amtool is None:
            self.skipTest("no amtool (apt-get install prometheus-alertmanager)")
        r = subprocess.run([amtool, "check-config", "alertmanager.yml"], cwd=FILES, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, universal_newlines=True)
        self.assertEqual(r.returncode, 0, r.stdout)


class FleetRunTest(unittest.TestCase):
    def test_four_events_fire_and_resolve_at_the_webhook(self):
        for path, what in ((fleet.PROMETHEUS, "prometheus"), (fleet.ALERTMANAGER, "prometheus-alertmanager")):
            if not os.path.exists(path):
                self.skipTest(what + " is not installed")
        for name in ("molvosim", "nodelink", "metricsd"):
            if find_program(name, BUILD_DIR) is None:
                self.skipTest(name + " is not built")
        try:
            import yaml  # noqa: F401
        except ImportError:
            self.skipTest("python3-yaml is not installed")
        if subprocess.run(["unshare", "--net", "--ipc", "true"], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("no network and IPC namespaces here")
        args = fleet.parse_args(["--appliances", "4", "--scrape-interval", "1", "--measure-seconds", "3",
                                 "--parallel", "2", "--build", BUILD_DIR])
        run = fleet.Fleet(args)
        self.addCleanup(run.close)
        ok = run.run()
        results = run.results

        figures = results["figures"]
        self.assertEqual([r["appliance"] for r in figures["rows"]],
                         ["appliance-%03d" % k for k in range(1, 5)])
        for row in figures["rows"]:
            with self.subTest(appliance=row["appliance"]):
                self.assertGreater(row["series"], 50)
                self.assertGreater(row["scrapes"], 0)
                self.assertGreater(row["scrape_p50_ms"], 0)
                self.assertGreater(row["exporter_rss_kib"], 0)
                self.assertGreater(row["exporter_cpu_ms_per_scrape"], 0)
        self.assertGreaterEqual(figures["series_total"], figures["series_scraped_total"])

        events = {e["alertname"]: e for e in results["events"]}
        expected = {
            # alert: (appliance, labels the alert must carry, receivers)
            "ApplianceInputAlarm": ("appliance-001", {"unit": "1", "channel": "0"},
                                    ["fleet-webhook", "oncall-email"]),
            "ApplianceNodeNotConnected": ("appliance-002", {"unit": "2", "name": "Node 2"}, ["fleet-webhook"]),
            "ApplianceUnreachable": ("appliance-003", {}, ["fleet-webhook"]),
            "ApplianceControllerRestarted": ("appliance-004", {}, ["fleet-webhook"]),
        }
        self.assertEqual(sorted(events), sorted(expected))
        for alertname, (appliance, labels, receivers) in expected.items():
            e = events[alertname]
            with self.subTest(alert=alertname):
                self.assertIsNotNone(e["fired_after_s"], "never fired")
                self.assertIsNotNone(e["resolved_after_s"], "never resolved")
                firing = e["firing_labels"]
                self.assertEqual(firing["appliance"], appliance)
                self.assertEqual(firing["site"], "site-01")
                self.assertEqual(firing["instance"], "127.0.10.%s:443" % appliance[-1])
                for k, v in labels.items():
                    self.assertEqual(firing[k], v)
                self.assertEqual(e["resolved_labels"], firing)
                # Critical alerts also go to the on-call mailbox, the others
                # only to the webhook.
                self.assertEqual(e["receivers"], receivers)
        self.assertTrue(ok)


if __name__ == "__main__":
    unittest.main()
