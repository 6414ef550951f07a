// The console's first full view in Debian's headless Chromium
// (puppeteer-core of tests/browser), from pressing "Log in" to the unit tree
// of every unit drawn, against one small request of the same page over the
// same proxy (a "doAuth" with the session token, one at a time).
//
// "Drawn" is the page's own state: the tree no longer busy (aria-busy
// "false") and holding every unit with all its inputs and IP alarms, seen
// by a MutationObserver as the console changes it; "on screen" is the end
// of the frame that shows it (style, layout and paint done). Each round
// logs in from a new tab (its own sessionStorage), so nothing of the last
// round is reused but the browser's cache of the console's files.
//
//   node bench/bench_console_view.js URL USER PASSWORD UNITS INPUTS IPALARMS
//   (NODE_PATH with puppeteer-core; CHROMIUM; BENCH_ROUNDS, default 9)
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const puppeteer = require("puppeteer-core");

const [url, user, password, units, inputs, ipAlarms] = process.argv.slice(2);
const ROUNDS = Number(process.env.BENCH_ROUNDS || 9);
const SMALL_REQUESTS = 200;

// Runs in the page: presses "Log in" and resolves with the milliseconds
// until the tree is complete and until it is on screen, with the messages
// the console sent meanwhile.
function loginToDrawn(want) {
  return new Promise((resolve, reject) => {
    const tree = document.getElementById("unit-tree");
    let messages = 0;
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      messages++;
      return send.call(this, data);
    };
    const complete = () => tree.getAttribute("aria-busy") === "false" &&
      tree.querySelectorAll("details.unit").length === want.units &&
      tree.querySelectorAll("tr.input").length === want.units * want.inputs &&
      tree.querySelectorAll("tr.ipalarm").length === want.units * want.ipAlarms;
    let start = 0;
    const observer = new MutationObserver(() => {
      if (!complete()) return;
      const ms = performance.now() - start;
      observer.disconnect();
      WebSocket.prototype.send = send;
      // The next frame's callbacks run before its style, layout and paint;
      // a task posted from there runs after them.
      requestAnimationFrame(() => setTimeout(() => resolve({ ms, shown: performance.now() - start, messages })));
    });
    observer.observe(tree, { childList: true, subtree: true, attributes: true });
    setTimeout(() => reject(new Error("the tree was not complete within 20 s: " +
      tree.querySelectorAll("details.unit").length + " units, " + tree.querySelectorAll("tr.input").length +
      " inputs, " + tree.querySelectorAll("tr.ipalarm").length + " IP alarms")), 20000);
    start = performance.now();
    document.getElementById("login-submit").click();
  });
}

// Runs in the page: median milliseconds of a "doAuth" with the session's
// token on a connection of its own, `count` one after another.
async function smallRequest(count) {
  const token = sessionStorage.getItem("appliance.token");
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const ws = new WebSocket(scheme + "//" + location.host + "/api");
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error("no connection"));
  });
  const times = [];
  for (let i = 0; i < count; i++) {
    const start = performance.now();
    await new Promise((resolve) => {
      ws.onmessage = (ev) => {
        if (JSON.parse(ev.data).Result) resolve();
      };
      ws.send(JSON.stringify({ Request: { command: "doAuth", mode: "read", sequence: i + 1 }, Auth: { auth: token } }));
    });
    times.push(performance.now() - start);
  }
  ws.close();
  return times.sort((a, b) => a - b)[Math.floor(times.length / 2)];
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "bench-console-"));
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
      "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile],
    defaultViewport: { width: 1200, height: 900 },
  });
  const want = { units: Number(units), inputs: Number(inputs), ipAlarms: Number(ipAlarms) };
  try {
    const times = [];
    const shown = [];
    let messages = 0;
    let small = 0;
    // A first round warms the browser's cache and the server; it is not counted.
    for (let round = 0; round <= ROUNDS; round++) {
      const page = await browser.newPage();
      page.on("pageerror", (e) => console.error("bench_console_view: page error: " + e.message));
      await page.goto(url, { waitUntil: "load" });
      await page.waitForSelector("#login-form", { visible: true });
      await page.type("#login-user", user);
      await page.type("#login-password", password);
      const r = await page.evaluate(loginToDrawn, want);
      if (round > 0) {
        times.push(r.ms);
        shown.push(r.shown);
      }
      messages = r.messages;
      if (round === ROUNDS) small = await page.evaluate(smallRequest, SMALL_REQUESTS);
      await page.close();
    }
    const ms = (v) => v.toFixed(2) + " ms";
    console.log("The console's first view in " + (await browser.version()) + ", median of " + ROUNDS + " rounds");
    console.log("  units " + want.units + " (" + want.inputs + " inputs and " + want.ipAlarms +
      " IP alarms each), messages the console sent: " + messages);
    console.log("  login to the whole unit tree drawn:  " + ms(median(times)) + " (fastest " +
      ms(Math.min(...times)) + ", slowest " + ms(Math.max(...times)) + ")");
    console.log("  login to the whole unit tree on screen: " + ms(median(shown)));
    console.log("  one small request (doAuth, token):   " + ms(small) + " (median of " + SMALL_REQUESTS + ")");
    console.log("ratio login to drawn / one small request: " + (median(times) / small).toFixed(1));
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error("bench_console_view: " + (e && e.stack ? e.stack : e));
  process.exit(1);
});
