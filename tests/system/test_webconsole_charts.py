"""The console's Charts page in a real browser: a chart drawn from a data
log this test wrote (series, axes, drawn points, alarm limits, the values
under the cursor), zoom by dragging, the events of the shown window with
their filters, the CSV download of the shown window, and the chart library
served by the appliance itself with its licence, under the strict
Content-Security-Policy. Screenshots go to <build>/test-artifacts/.
"""

import csv
import io
import math
import os
import struct
import time
import unittest
import urllib.request

from harness import Appliance, wait_for
from records import data_log, event_record, info_record, input_info
from test_webconsole import ARTIFACTS, HTTP_PORT, TIMINGS, URL, Browser, missing_tools

DEG_F = "\u00b0F"
STEP = 60          # seconds between the moments written
MOMENTS = 120      # two hours of them
TEMP, HUMIDITY = 0, 2  # input types of the host's channels 0 and 1
NAME = 'Rack "A", top'  # channel 0's name: a quote and a comma for the CSV


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


class ChartsPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        reason = missing_tools()
        if reason:
            raise unittest.SkipTest(reason)
        cls.app = Appliance()
        cls.browser = None
        try:
            cls.app.start_simulator(live_interval_ms=0)
            cls.write_logs()
            off, width, _ = cls.app.field(2, "name", 0, 0)
            cls.app.write_text(off, width, NAME)
            cls.app.start_program("apiserver", env=TIMINGS, wait_port=8888)
            cls.app.start_nginx(port=HTTP_PORT)
            cls.browser = Browser()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "browser", None) is not None:
            cls.browser.close()
        cls.app.stop()
        super().tearDownClass()

    @classmethod
    def write_logs(cls):
        now = int(time.time())
        cls.times = [now - (MOMENTS - i) * STEP for i in range(MOMENTS)]
        # The temperature swings across its high limit (90 F); values with
        # one decimal, as the log reader writes them.
        cls.temps = [f32(round(70 + 25 * math.sin(i / 9.0), 1)) for i in range(MOMENTS)]
        cls.hums = [f32(40.0 + (i % 10)) for i in range(MOMENTS)]
        header, data = data_log([(t, [(input_info(TEMP, 0, 0), temp), (input_info(HUMIDITY, 0, 1), hum),
                                      (input_info(3, 0, 2), 0.0)])
                                  for t, temp, hum in zip(cls.times, cls.temps, cls.hums)])
        cls.events = [
            event_record(now - 1800, 3, 0, 0, TEMP, alarm_type=5, limit=90.0, reading=95.0),
            event_record(now - 1700, 4, 0, 0, TEMP, method=5),
            event_record(now - 1600, 2, status=0, user=0, method=1, address=0x7F000001),
            event_record(now - 1500, 3, 0, 1, HUMIDITY, alarm_type=5, limit=80.0, reading=85.0),
            event_record(now - 1400, 3, 1, 0, 1, alarm_type=4, limit=5.0, reading=2.0),
        ]
        for name, content in (("tm_hder_log_A.dat", header), ("tm_dat_log_A.dat", data),
                              ("tm_logger_info.dat", info_record("A")),
                              ("al_dat_event_A.dat", b"".join(cls.events)),
                              ("al_event_info.dat", info_record("A"))):
            with open(cls.app.path("/datalog/" + name), "wb") as f:
                f.write(content)

    def js(self, expr):
        return self.browser("eval", expr=expr)["value"]

    def open_charts(self):
        self.browser("newtab")
        self.browser("goto", url=URL)
        self.browser("type", selector="#login-user", text=self.app.admin_user)
        self.browser("type", selector="#login-password", text=self.app.admin_password)
        self.browser("click", selector="#login-submit")
        # The first page (the unit tree) is on screen before the Charts page
        # is chosen.
        self.browser("wait", selector="tr.input", timeout=60000)
        self.browser("click", selector='nav button[data-page="charts"]')
        self.browser("wait", selector="#chart .uplot", timeout=60000)

    def draw(self, inputs, window):
        self.browser("select", selector="#chart-inputs", value=inputs)
        self.browser("select", selector="#chart-window", value=window)
        # The chart on screen is marked; the new one is not.
        self.js("(chartsPage.view.chart.root.dataset.old = '1', 0)")
        self.browser("click", selector="#chart-draw")
        wait_for(lambda: self.js("!chartsPage.view.chart.root.dataset.old && chartsPage.view.series.length")
                 == len(inputs), timeout=30, what="the new chart")

    def event_texts(self):
        return self.browser("texts", selector="#chart-event-table td.description")["texts"]

    def test_chart_of_the_written_log(self):
        self.open_charts()
        # The first input is charted at once, over the last day.
        wait_for(lambda: self.js("chartsPage.view.series.length") == 1, timeout=30, what="the first chart")
        data = self.js("chartsPage.view.chart.data")
        self.assertEqual(data[0], self.times)
        self.assertEqual(data[1], [round(v, 1) for v in self.temps])

        # Later never runs into the future: it is off while the window ends now.
        later = "document.getElementById('chart-later').disabled"
        self.assertTrue(self.js(later))
        self.browser("click", selector="#chart-earlier")
        wait_for(lambda: not self.js(later), timeout=15, what="Later after Earlier")
        self.browser("click", selector="#chart-later")
        wait_for(lambda: self.js(later), timeout=15, what="Later off again at now")
        self.assertLessEqual(self.js("chartsPage.view.to"), int(time.time()) + 1)
        self.assertEqual(self.js("document.getElementById('chart-end').value"), "")

        self.draw(["0:0", "0:1"], 21600)
        chart = self.js("(() => { const u = chartsPage.view.chart; return {"
                        "labels: u.series.map((s) => s.label), axes: u.axes.map((a) => a.label || ''),"
                        "min: u.scales.x.min, max: u.scales.x.max, data: u.data,"
                        "from: chartsPage.view.from, to: chartsPage.view.to}; })()")
        self.assertEqual(chart["labels"], ["Time", "Unit 0 Host: %s (%s)" % (NAME, DEG_F),
                                           "Unit 0 Host: Server Room Humidity (%RH)"])
        self.assertEqual(chart["axes"], ["", DEG_F, "%RH"])
        self.assertEqual(chart["to"] - chart["from"], 21600)
        self.assertEqual((chart["min"], chart["max"]), (chart["from"], chart["to"]))
        self.assertEqual(chart["data"], [self.times, [round(v, 1) for v in self.temps],
                                         [round(v, 1) for v in self.hums]])

        # Drawn: pixels of the first series' colour in the plot, and its
        # dashed high limit across the plot at 90 F.
        drawn = self.js("""(() => {
            const u = chartsPage.view.chart, c = u.ctx.canvas;
            const img = u.ctx.getImageData(0, 0, c.width, c.height).data;
            const near = (i) => Math.abs(img[i] - 31) < 40 && Math.abs(img[i + 1] - 111) < 40 &&
                                Math.abs(img[i + 2] - 180) < 40 && img[i + 3] > 200;
            let all = 0;
            for (let i = 0; i < img.length; i += 4) if (near(i)) all++;
            const row = (y) => { let n = 0; for (let x = 0; x < c.width; x++) if (near((y * c.width + x) * 4)) n++; return n; };
            const y = Math.round(u.valToPos(90, '\u00b0F', true));
            const best = Math.max(row(y - 1), row(y), row(y + 1));
            return {all, limitRow: best, plotWidth: u.bbox.width, other: row(Math.round(u.valToPos(60, '\u00b0F', true)))};
        })()""")
        self.assertGreater(drawn["all"], 300, drawn)
        # The four limits' labels are inside the plot and none covers another.
        labels = self.js("chartsPage.view.labels")
        box = self.js("(() => { const b = chartsPage.view.chart.bbox; return [b.left, b.top, b.width, b.height]; })()")
        self.assertEqual(len(labels), 4, labels)
        for a in labels:
            self.assertTrue(box[0] <= a["x"] and a["x"] + a["w"] <= box[0] + box[2] and box[1] <= a["t"]
                            and a["t"] + a["h"] <= box[1] + box[3], (a, box))
            for b in labels:
                if a is not b:
                    self.assertFalse(a["x"] < b["x"] + b["w"] and b["x"] < a["x"] + a["w"] and
                                     a["t"] < b["t"] + b["h"] and b["t"] < a["t"] + a["h"], (a, b))
        self.assertGreater(drawn["limitRow"], drawn["plotWidth"] * 0.4, drawn)
        self.assertLess(drawn["other"], drawn["plotWidth"] * 0.2, drawn)

        # The legend shows the values under the cursor.
        self.browser("hover", selector="#chart .u-over", x=0.8, y=0.5)
        seen = []

        def legend_follows_cursor():
            idx = self.js("chartsPage.view.chart.cursor.idx")
            legend = self.browser("texts", selector="#chart .u-legend .u-series td.u-value")["texts"]
            seen[:] = [idx, legend]
            return idx is not None and legend[1:] == ["%.1f" % self.temps[idx], "%.1f" % self.hums[idx]]
        wait_for(legend_follows_cursor, timeout=30, what="the legend showing the values under the cursor")
        self.browser("screenshot", path=os.path.join(ARTIFACTS, "webconsole-charts.png"))

        messages = self.browser("console")["lines"]
        self.assertFalse([m for m in messages if "Content Security Policy" in m or "pageerror" in m], messages)

    def test_zoom_events_beside_and_csv_of_the_shown_window(self):
        self.open_charts()
        self.draw(["0:0", "0:1"], 21600)
        self.browser("wait", selector="#chart-event-table")
        # The charted inputs' events of the window, newest first.
        self.assertEqual(self.event_texts(), [
            "High Alarm Detected - Host: Server Room Humidity - Level crossed limit of 80.0 %RH, reading is 85.0 %RH",
            "Alarm acknowledged  - from Web page - Host: %s was acknowledged by Administrator." % NAME,
            "High Alarm Detected - Host: %s - Level crossed limit of 90.0%s, reading is 95.0%s" % (NAME, DEG_F, DEG_F),
        ])
        self.browser("select", selector="#ev-code", value="ALARM")
        self.assertEqual(len(self.event_texts()), 2)
        self.browser("select", selector="#ev-code", value="")
        self.browser("type", selector="#ev-text", text="acknowledged")
        self.assertEqual(len(self.event_texts()), 1)
        self.browser("type", selector="#ev-text", text="")
        self.browser("select", selector="#ev-scope", value="all")
        self.browser("select", selector="#ev-code", value="LOGIN")
        self.assertEqual(self.event_texts(), ["Administrator logged-in via website from 127.0.0.1."])
        self.browser("select", selector="#ev-code", value="")
        self.assertEqual(len(self.event_texts()), 5)

        # Zoom in on the last minutes of the chart by dragging across them.
        self.browser("drag", selector="#chart .u-over", **{"from": [0.95, 0.5], "to": [0.995, 0.5]})
        wait_for(lambda: self.js("chartsPage.view.shownFrom > chartsPage.view.from"), timeout=30, what="the zoom")
        shown = self.js("[chartsPage.view.shownFrom, chartsPage.view.shownTo, chartsPage.view.chart.scales.x.min]")
        self.assertLess(shown[0], shown[1])
        inside = [i for i, t in enumerate(self.times) if shown[0] <= t <= shown[1]]
        self.assertTrue(0 < len(inside) < MOMENTS, shown)
        # None of the events lies in the last minutes: the list follows the zoom.
        self.browser("wait", selector="#chart-no-events")

        folder = self.app.path("/downloads")
        self.browser("downloads", path=folder)
        self.browser("click", selector="#chart-csv")

        def saved():
            names = [n for n in os.listdir(folder) if n.endswith(".csv")] if os.path.isdir(folder) else []
            return names[0] if names else None
        name = wait_for(saved, timeout=30, what="the CSV download")
        with open(os.path.join(folder, name), newline="", encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith('time (UTC),seconds,"Unit 0 Host: Rack ""A"", top (%s)",' % DEG_F), text[:200])
        rows = list(csv.reader(io.StringIO(text)))
        self.assertEqual(rows[0], ["time (UTC)", "seconds", "Unit 0 Host: %s (%s)" % (NAME, DEG_F),
                                   "Unit 0 Host: Server Room Humidity (%RH)"])
        self.assertEqual([int(r[1]) for r in rows[1:]], [self.times[i] for i in inside])
        self.assertEqual([r[2:] for r in rows[1:]],
                         [["%.1f" % self.temps[i], "%.1f" % self.hums[i]] for i in inside])
        self.assertTrue(rows[1][0].endswith("Z"))

        # The whole window again.
        self.browser("click", selector="#chart-reset")
        self.browser("wait", selector="#chart-event-table")
        self.browser("screenshot", path=os.path.join(ARTIFACTS, "webconsole-charts-events.png"))

    def test_chart_library_and_its_licence_are_served_by_the_appliance(self):
        def get(path):
            with urllib.request.urlopen("http://127.0.0.1:%d/%s" % (HTTP_PORT, path), timeout=10) as r:
                return r.status, r.headers, r.read().decode("utf-8")
        status, _, licence = get("vendor/uplot/LICENSE")
        self.assertEqual(status, 200)
        self.assertIn("MIT License", licence)
        self.assertIn("Permission is hereby granted", licence)
        status, headers, script = get("vendor/uplot/uPlot.iife.min.js")
        self.assertIn("uPlot", script)
        self.assertIn("default-src 'self'", headers["Content-Security-Policy"])
        _, _, page = get("index.html")
        self.assertNotIn("http://", page.replace("http://www.w3.org", ""))
        self.assertNotIn("https://", page)


if __name__ == "__main__":
    unittest.main()
