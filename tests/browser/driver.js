// Drives Debian's headless Chromium for the web console's system test.
//
// Reads one JSON command per line on standard input and answers each with
// one JSON line on standard output ({"ok": true, ...} or {"ok": false,
// "error": "..."}), so that the Python test keeps the assertions, the other
// API client and the device image checks. Commands:
//   {"do": "goto", "url": U}                       open a page
//   {"do": "type", "selector": S, "text": T}       replace an input's text
//   {"do": "select", "selector": S, "value": V}    choose an option (V a list: several)
//   {"do": "set", "selector": S, "value": V}       set an input's value as a script would (date fields)
//   {"do": "click", "selector": S}
//   {"do": "wait", "selector": S, "text": T?, "hidden": B?, "timeout": ms?}
//                                                  wait until S is shown (and holds T) or hidden
//   {"do": "text", "selector": S}                  text of the first match ("" when none)
//   {"do": "texts", "selector": S}                 texts of every match
//   {"do": "visible", "selector": S}               is S present and shown
//   {"do": "storage", "key": K}                    sessionStorage value
//   {"do": "reload"}
//   {"do": "newtab"}                               close the tab and open a new one (empty sessionStorage)
//   {"do": "mark"} / {"do": "marked"}              set / look for a mark that a reload would lose
//   {"do": "upload", "selector": S, "path": P}     choose a file in a file field
//   {"do": "api", "request": {"command": C, "mode": M, "data": D}}
//                                                  send a request over the page's own session
//                                                  (a forged request) and answer its reply
//   {"do": "screenshot", "path": P, "selector": S?} the page, or only S
//   {"do": "eval", "expr": E}                      value of a script expression (JSON), awaited
//   {"do": "hover", "selector": S, "x": fx, "y": fy}   mouse to a point of S (fractions of its box)
//   {"do": "drag", "selector": S, "from": [fx, fy], "to": [fx, fy]}  press, move and release there
//   {"do": "downloads", "path": P}                 save downloads into P
//   {"do": "console"}                              the page's console lines so far
//   {"do": "viewport", "width": W, "height": H}     resize the page (a phone: 390 x 844)
//   {"do": "axe"}                                  axe-core's violations on the page as it is
//                                                  ([{id, impact, help, nodes: [selector...]}])
//   {"do": "quit"}
// Environment: CHROMIUM (default /usr/bin/chromium).
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const readline = require("readline");
const puppeteer = require("puppeteer-core");

const DEFAULT_TIMEOUT = 20000;

function shownCheck(selector, text, hidden) {
  // Runs in the page.
  const nodes = Array.from(document.querySelectorAll(selector));
  const isShown = (n) => !!(n.offsetWidth || n.offsetHeight || n.getClientRects().length) &&
    !n.closest("[hidden]");
  if (hidden) return nodes.every((n) => !isShown(n));
  return nodes.some((n) => isShown(n) && (text === null || n.textContent.includes(text)));
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "console-browser-"));
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
      "--no-first-run", "--no-default-browser-check", "--disable-extensions",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--user-data-dir=" + profile],
    defaultViewport: { width: 1200, height: 900 },
  });
  const consoleLines = [];
  const newTab = async () => {
    const tab = await browser.newPage();
    tab.setDefaultTimeout(DEFAULT_TIMEOUT);
    tab.on("console", (m) => consoleLines.push(m.type() + ": " + m.text()));
    tab.on("pageerror", (e) => consoleLines.push("pageerror: " + e.message));
    tab.on("dialog", (d) => d.accept());
    return tab;
  };
  let page = await newTab();
  const pointBox = async (selector) => {
    const node = await page.waitForSelector(selector, { visible: true });
    return node.boundingBox();
  };

  const commands = {
    async goto(c) {
      await page.goto(c.url, { waitUntil: "load" });
      return {};
    },
    async type(c) {
      await page.waitForSelector(c.selector, { visible: true });
      await page.$eval(c.selector, (n) => { n.value = ""; });
      await page.type(c.selector, c.text);
      return {};
    },
    async select(c) {
      await page.waitForSelector(c.selector, { visible: true });
      await page.select(c.selector, ...[].concat(c.value).map(String));
      return {};
    },
    async set(c) {
      await page.waitForSelector(c.selector, { visible: true });
      await page.$eval(c.selector, (n, v) => { n.value = v; }, String(c.value));
      return {};
    },
    async click(c) {
      await page.waitForSelector(c.selector, { visible: true });
      await page.click(c.selector);
      return {};
    },
    async wait(c) {
      await page.waitForFunction(shownCheck, { timeout: c.timeout || DEFAULT_TIMEOUT, polling: 50 },
        c.selector, c.text === undefined ? null : c.text, !!c.hidden);
      return {};
    },
    async text(c) {
      return { text: await page.$$eval(c.selector, (ns) => (ns.length ? ns[0].textContent : "")) };
    },
    async texts(c) {
      return { texts: await page.$$eval(c.selector, (ns) => ns.map((n) => n.textContent)) };
    },
    async visible(c) {
      return { visible: await page.evaluate(shownCheck, c.selector, null, false) };
    },
    async storage(c) {
      return { value: await page.evaluate((k) => sessionStorage.getItem(k), c.key) };
    },
    async reload() {
      await page.reload({ waitUntil: "load" });
      return {};
    },
    async newtab() {
      const old = page;
      page = await newTab();
      await old.close();
      return {};
    },
    async mark() {
      await page.evaluate(() => { window.consoleTestMark = true; });
      return {};
    },
    async marked() {
      return { marked: await page.evaluate(() => window.consoleTestMark === true) };
    },
    async upload(c) {
      await page.waitForSelector(c.selector);
      const input = await page.$(c.selector);
      await input.uploadFile(c.path);
      return {};
    },
    async api(c) {
      const r = c.request;
      return { reply: await page.evaluate((command, mode, data) => state.api.send(command, mode, data),
        r.command, r.mode, r.data === undefined ? {} : r.data) };
    },
    async screenshot(c) {
      fs.mkdirSync(path.dirname(c.path), { recursive: true });
      if (c.selector) {
        const node = await page.waitForSelector(c.selector, { visible: true });
        await node.screenshot({ path: c.path });
      } else {
        await page.screenshot({ path: c.path, fullPage: true });
      }
      return {};
    },
    async eval(c) {
      return { value: await page.evaluate(`(async () => (${c.expr}))()`) };
    },
    async hover(c) {
      const box = await pointBox(c.selector);
      await page.mouse.move(box.x + box.width * c.x, box.y + box.height * c.y);
      return {};
    },
    async drag(c) {
      const box = await pointBox(c.selector);
      const at = ([fx, fy]) => [box.x + box.width * fx, box.y + box.height * fy];
      await page.mouse.move(...at(c.from));
      await page.mouse.down();
      await page.mouse.move(...at(c.to), { steps: 8 });
      await page.mouse.up();
      return {};
    },
    async downloads(c) {
      fs.mkdirSync(c.path, { recursive: true });
      const cdp = await page.createCDPSession();
      await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: c.path });
      return {};
    },
    async console() {
      return { lines: consoleLines.slice() };
    },
    async viewport(c) {
      await page.setViewport({ width: c.width, height: c.height || 900 });
      return {};
    },
    async axe() {
      // Evaluated through the debugging protocol, so the page's own
      // Content-Security-Policy does not stop the checker.
      if (!await page.evaluate(() => typeof window.axe === "object")) {
        await page.evaluate(fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8"));
      }
      const found = await page.evaluate(async () => {
        const r = await window.axe.run(document, { resultTypes: ["violations"] });
        return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
          nodes: v.nodes.slice(0, 5).map((n) => n.target.join(" ")) }));
      });
      return { violations: found };
    },
  };

  const rl = readline.createInterface({ input: process.stdin, terminal: false });
  const answer = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");
  answer({ ok: true, ready: true, version: await browser.version() });
  for await (const line of rl) {
    if (!line.trim()) continue;
    let c;
    try {
      c = JSON.parse(line);
    } catch (e) {
      answer({ ok: false, error: "not JSON: " + line });
      continue;
    }
    if (c.do === "quit") break;
    const fn = commands[c.do];
    if (!fn) {
      answer({ ok: false, error: "unknown command " + c.do });
      continue;
    }
    try {
      answer(Object.assign({ ok: true }, await fn(c)));
    } catch (e) {
      // What the page said helps to see why a step failed.
      const shown = await page.$eval("#message", (n) => (n.hidden ? "" : n.textContent)).catch(() => "");
      const where = await page.evaluate(() => [document.body.dataset.page, document.body.dataset.link,
        document.body.innerText.slice(0, 600)]).catch(() => []);
      const refusals = await page.$$eval(".field-error, .form-status.error",
        (ns) => ns.map((n) => n.textContent).filter((t) => t)).catch(() => []);
      answer({ ok: false, error: String(e && e.message ? e.message : e), message: shown, refusals, page: where,
        console: consoleLines.filter((l) => !l.startsWith("verbose")).slice(-20) });
    }
  }
  await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ ok: false, error: "driver failed: " + (e && e.stack ? e.stack : e) }) + "\n");
  process.exit(1);
});
