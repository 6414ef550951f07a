// The console's chart of a month of one-minute readings of one input, drawn
// in Debian's headless Chromium (puppeteer-core of tests/browser), measured
// against baselines in the same page: parsing the reply text of that month
// (what any client must do with it) and the same chart of one day.
//
// The page holds the console's own chartdata.js and the uPlot it serves;
// the time of a chart runs from the reply text to uPlot's first draw.
//
//   node bench/bench_chart_draw.js   (NODE_PATH with puppeteer-core; CHROMIUM)
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const puppeteer = require("puppeteer-core");

const SOURCE = path.join(__dirname, "..");
const UPLOT = path.join(SOURCE, "tools", "webvendor", "node_modules", "uplot", "dist", "uPlot.iife.min.js");
const CHARTDATA = path.join(SOURCE, "webconsole", "chartdata.js");
const ROUNDS = Number(process.env.BENCH_ROUNDS || 15);

// Runs in the page: median milliseconds of each measured step.
async function measure(rounds) {
  const reply = (minutes) => {
    const data = [];
    const t0 = 1790000000;
    for (let i = 0; i < minutes; i++) {
      const v = (70 + 20 * Math.sin(i / 300)).toFixed(1).padStart(7, " ");
      data.push({ channel_id: 0, time_stamp: t0 + 60 * i, unit_id: 0, value: v });
    }
    return JSON.stringify({ Data: { data }, Result: { error_code: 0 } });
  };
  const month = reply(31 * 24 * 60);
  const day = reply(24 * 60);
  const box = document.getElementById("chart");
  const chart = (text) => new Promise((resolve) => {
    const list = JSON.parse(text).Data.data;
    const points = list.map((e) => [e.time_stamp, ChartData.parseValue(e.value, 0)]);
    const data = ChartData.align([{ points }]);
    let u = null;
    const opts = {
      width: 1000, height: 380, scales: { x: { time: true } },
      series: [{}, { label: "Temperature", stroke: "#1f6fb4", width: 1.5, points: { show: false } }],
      hooks: { draw: [() => resolve(u)] },
    };
    u = new uPlot(opts, data, box);
  });
  const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const time = async (fn) => {
    const t = [];
    for (let i = 0; i < rounds; i++) {
      const start = performance.now();
      const u = await fn();
      t.push(performance.now() - start);
      if (u && u.destroy) u.destroy();
      box.textContent = "";
    }
    return median(t);
  };
  await chart(day).then((u) => u.destroy()); // warm up
  return {
    parse_month: await time(async () => JSON.parse(month)),
    chart_day: await time(() => chart(day)),
    chart_month: await time(() => chart(month)),
    month_bytes: month.length,
  };
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "bench-chart-"));
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
      "--user-data-dir=" + profile],
  });
  try {
    const page = await browser.newPage();
    await page.setContent('<!DOCTYPE html><html><body><div id="chart"></div></body></html>');
    await page.addScriptTag({ path: UPLOT });
    await page.addScriptTag({ path: CHARTDATA });
    const r = await page.evaluate(measure, ROUNDS);
    const ms = (v) => v.toFixed(2) + " ms";
    console.log("Chart of one input in " + (await browser.version()) + ", median of " + ROUNDS + " rounds");
    console.log("  parse the month's reply (" + (r.month_bytes / 1e6).toFixed(2) + " MB):  " + ms(r.parse_month));
    console.log("  chart of one day (1,440 points):       " + ms(r.chart_day));
    console.log("  chart of a month (44,640 points):      " + ms(r.chart_month));
    console.log("ratio chart of a month / parse of its reply: " + (r.chart_month / r.parse_month).toFixed(2));
    console.log("ratio chart of a month / chart of a day: " + (r.chart_month / r.chart_day).toFixed(2));
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error("bench_chart_draw: " + (e && e.stack ? e.stack : e));
  process.exit(1);
});
