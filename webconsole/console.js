// The web console: pages over the appliance's JSON API (wsclient.js).
//
// The session token lives in sessionStorage, so it is kept for this tab
// only. Pushed notices name what changed; the console re-reads exactly that.
"use strict";

const LEVEL_NAMES = ["No Access", "User", "Site Admin", "Master Admin"];
const UNITS = 32;
const CHANNELS = 11;
const CONTACTS = 8;
const TOKEN_KEY = "appliance.token";
const USER_KEY = "appliance.user";

const $ = (id) => document.getElementById(id);

const state = {
  api: new ApiClient(ApiClient.defaultUrl()),
  auth: null, // the "Auth" block of the login reply
  levels: new Array(UNITS).fill(0),
  page: null,
  units: new Map(), // unit_id -> {name, inputs: Map(channel -> values), ipAlarms: Map(id -> values)}
  profiles: [],
  contacts: new Map(), // contact_id -> values, of the selected profile
  kvp: {}, // "command.member" -> [[key, label], ...]
  labels: {}, // member -> [[key, label], ...] of inputs
  folded: new Set(), // unit ids (as text) whose part of the tree is folded
  unitsLoaded: false, // the units were read once in this session
  acked: new Map(), // "unit:id:ip" -> time acknowledged here, until the record shows it
  reloadTimer: null,
  progress: null, // the drawing of the first load's units so far: {timer, changed}
};

// -- small helpers ------------------------------------------------------------

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") node.className = v;
    else if (k === "dataset") Object.assign(node.dataset, v);
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? "" : String(v));
  }
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

// A value of a reply as words: key/label pairs give their label.
function shown(v) {
  if (v === undefined || v === null) return "";
  if (Array.isArray(v)) return v.map(shown).join(", ");
  if (typeof v === "object") {
    const vals = Object.values(v);
    return vals.length === 1 ? shown(vals[0]) : vals.map(shown).join(", ");
  }
  if (typeof v === "boolean") return v ? "yes" : "no";
  if (typeof v === "number" && !Number.isInteger(v)) return v.toFixed(2);
  return String(v);
}

// The key of a key/label value ({"3": "Alarm"} -> "3"), or the value itself.
function kvpKey(v) {
  if (v && typeof v === "object" && !Array.isArray(v)) {
    const keys = Object.keys(v);
    if (keys.length === 1) return keys[0];
  }
  return v;
}

function plain(obj) {
  return ApiClient.values({ Data: obj });
}

function timeText(seconds) {
  if (!seconds) return "never";
  return new Date(seconds * 1000).toLocaleString();
}

// 65541 (0x010005) -> "1.0.5".
function versionText(n) {
  const v = Number(n) >>> 0;
  if (!v) return "unknown";
  return [(v >>> 16) & 0xffff, (v >>> 8) & 255, v & 255].join(".");
}

// Seconds as days, hours and minutes: 4140 -> "1 h 9 min".
function durationText(seconds) {
  let s = Math.max(0, Math.floor(Number(seconds) || 0));
  const d = Math.floor(s / 86400);
  s -= d * 86400;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s - h * 3600) / 60);
  const parts = [];
  if (d) parts.push(d + (d === 1 ? " day" : " days"));
  if (h || d) parts.push(h + " h");
  parts.push(m + " min");
  return parts.join(" ");
}

// A unit's connection status (0 connected, 1 not connected, 10 declared dead).
const NODE_CONNECTED = 0;
const NODE_DEAD = 10;
const NODE_STATUS_MS = 20000; // how often the nodes' connection status is read
// While the units of the first load come in, the tree drawn so far is shown
// at most this often (the first time this long after the load began): a
// site that answers at once is drawn once, a slow one bit by bit.
const PROGRESS_MS = 100;

function nodeStatusText(status) {
  const n = Number(kvpKey(status));
  if (n === NODE_CONNECTED) return "Connected";
  if (n === NODE_DEAD) return "Not responding (declared dead)";
  return "Not connected";
}

// The event codes in words.
const EVENT_WORDS = {
  "NO DATA": "No data", SYS: "System", LOGIN: "Login", ALARM: "Alarm", ACK: "Acknowledgement",
  NOTIFY: "Notification", DIAG: "Diagnostics", ZEZEREDUD: "Power controller", SAMPLE: "Sample",
};

function eventWords(code) {
  const c = String(code);
  return EVENT_WORDS[c] || c.replace(/^UD(\d+)$/, "Event code $1");
}

function showMessage(text, kind) {
  const box = $("message");
  box.textContent = text;
  box.className = kind || "error";
  box.hidden = !text;
}

function clearMessage() {
  showMessage("", "");
}

// Runs an action; any failure is shown in words.
async function guarded(action) {
  try {
    return await action();
  } catch (e) {
    showMessage(e && e.message ? e.message : "Something went wrong.", "error");
    return undefined;
  }
}

function levelOn(unit) {
  return state.levels[unit] || 0;
}

function maxLevel() {
  return Math.max(0, ...state.levels);
}

// -- session ------------------------------------------------------------------------

function applyAuth(auth) {
  state.auth = auth;
  state.api.token = auth.auth;
  sessionStorage.setItem(TOKEN_KEY, auth.auth);
  const levels = Array.isArray(auth.access_level) ? auth.access_level : [];
  state.levels = Array.from({ length: UNITS }, (_, i) => Number(kvpKey(levels[i])) || 0);
}

async function login(username, password) {
  const reply = await state.api.send("doAuth", "read", null, { username, password });
  const result = reply.Result || {};
  if (Number(result.error_code) !== 0 || !reply.Auth || !reply.Auth.auth) {
    throw new ApiError(Number(result.error_code), result.message, result.detail, "doAuth");
  }
  applyAuth(reply.Auth);
  state.userName = username;
  sessionStorage.setItem(USER_KEY, username);
}

async function resume() {
  const token = sessionStorage.getItem(TOKEN_KEY);
  if (!token) return false;
  let reply;
  try {
    reply = await state.api.send("doAuth", "read", null, { auth: token });
  } catch (e) {
    return false; // not reachable now: the token stays for the next try
  }
  if (Number((reply.Result || {}).error_code) !== 0 || !reply.Auth) {
    sessionStorage.removeItem(TOKEN_KEY); // expired or ended elsewhere
    sessionStorage.removeItem(USER_KEY);
    return false;
  }
  applyAuth(Object.assign({ auth: token }, reply.Auth));
  state.userName = sessionStorage.getItem(USER_KEY) || "";
  return true;
}

async function logout() {
  try {
    await state.api.call("doLogout", "write", {});
  } catch (e) {
    // The session ends here whatever the appliance answered.
  }
  sessionStorage.removeItem(TOKEN_KEY);
  sessionStorage.removeItem(USER_KEY);
  state.api.token = null;
  state.auth = null;
  state.levels = new Array(UNITS).fill(0);
  stopProgress();
  state.units = new Map();
  state.unitsLoaded = false;
  state.acked.clear();
  state.page = null;
  Tasks.reset();
  // Nothing of this session stays in the page for the next one.
  for (const id of ["unit-tree", "alarm-list", "event-list", "profile-list", "contact-list", "contact-profile",
    "event-unit", "event-input"]) {
    $(id).textContent = "";
  }
  for (const f of document.querySelectorAll("form")) f.reset();
  $("profile-form").hidden = true;
  $("contact-form").hidden = true;
  clearMessage();
  showLogin();
}

function showLogin() {
  $("session").hidden = true;
  $("nav").hidden = true;
  // The buttons of the last session go with it.
  for (const b of $("nav").querySelectorAll("button[data-page]")) {
    b.hidden = true;
    b.classList.remove("active");
  }
  for (const p of document.querySelectorAll(".page")) p.hidden = true;
  $("login-page").hidden = false;
  $("login-password").value = "";
  document.body.dataset.page = "login";
}

// Which pages the access level offers. Reading needs no more than a login
// (the API answers every read to any level); changing is by level.
function pagesAllowed() {
  if (!state.auth) return [];
  const top = maxLevel();
  const pages = [];
  if (top >= 1) pages.push("units", "alarms", "charts", "events");
  if (top >= 3) pages.push("users");
  pages.push(...Tasks.pagesAllowed()); // the configuration pages (tasks.js)
  pages.push("account");
  return pages;
}

function showConsole() {
  $("login-page").hidden = true;
  $("session").hidden = false;
  const top = maxLevel();
  $("who").textContent =
    (state.userName ? state.userName + " - " : "") + (LEVEL_NAMES[top] || "level " + top);
  updateNav();
  $("nav").hidden = false;
  // The configuration pages are offered once the API said what each task
  // needs; asked after the first page is on screen.
  showPage(pagesAllowed()[0]).then(() => Tasks.loadLevels()).then(() => {
    updateNav();
    document.body.dataset.levels = "known";
  }, () => {});
}

function updateNav() {
  const allowed = pagesAllowed();
  for (const b of $("nav").querySelectorAll("button[data-page]")) {
    b.hidden = !allowed.includes(b.dataset.page);
  }
}

function showPage(page) {
  if (!state.auth) return Promise.resolve();
  if (!pagesAllowed().includes(page)) page = pagesAllowed()[0];
  state.page = page;
  document.body.dataset.page = page;
  for (const p of document.querySelectorAll(".page")) p.hidden = p.id !== page + "-page";
  for (const b of $("nav").querySelectorAll("button[data-page]")) {
    b.classList.toggle("active", b.dataset.page === page);
  }
  clearMessage();
  return guarded(() => loadPage(page));
}

async function loadPage(page) {
  if (page === "units" || page === "alarms") await loadUnits();
  if (page === "units") renderUnits();
  if (page === "alarms") renderAlarms();
  if (page === "charts") await chartsPage.load();
  if (page === "events") await loadEvents();
  if (page === "users") await loadUsers();
  if (page === "account") renderAccount();
  if (Tasks.pages[page]) await Tasks.load(page);
}

// -- units and inputs ---------------------------------------------------------------

// The units in use that the user may see, with their names.
async function unitList() {
  try {
    const reply = await state.api.call("doReadNodes", "read", {});
    const nodes = ApiClient.values(reply).nodes || [];
    return nodes.map((n) => ({ unit_id: Number(kvpKey(n.unit_id)), name: shown(n.name) }))
      .filter((n) => levelOn(n.unit_id) >= 1);
  } catch (e) {
    // Falls back to the units the levels name.
  }
  const list = [];
  for (let u = 0; u < UNITS; u++) if (levelOn(u) >= 1) list.push({ unit_id: u, name: "" });
  return list;
}

function replyCode(reply) {
  return Number(((reply && reply.Result) || {}).error_code);
}

function replyError(reply, command) {
  const r = reply.Result || {};
  return new ApiError(Number(r.error_code), r.message, r.detail, command);
}

// Reads every unit at once (the API answers each request by its sequence
// number). On the first load the units read so far are drawn now and then
// (PROGRESS_MS): drawing the whole tree again for each unit as it came in
// cost more than reading them all.
async function loadUnits() {
  const first = !state.unitsLoaded;
  const labels = loadLabels();
  const list = await unitList();
  const before = state.units;
  const units = new Map();
  if (first) {
    // The first drawing ("Loading the units...", or the units read so far)
    // waits for the first tick: a site that answers at once is drawn once.
    state.units = units;
    startProgress();
  }
  let failure = null;
  await Promise.all(list.map(async (n) => {
    const u = n.unit_id;
    // The unit's reads in one message: each message costs the browser and
    // the proxy more than the bytes of its reply.
    const reads = [["doReadInputs", "read", { unit_id: u }], ["doReadIPAlarms", "read", { unit_id: u }]];
    if (u !== 0) reads.push(["doReadNodeDiagnostics", "read", { unit_id: u }]);
    const [inputs, alarms, diag] = await state.api.sendAll(reads);
    const unit = { name: n.name, inputs: new Map(), ipAlarms: new Map(), status: NODE_CONNECTED };
    if (replyCode(inputs) === 0) {
      for (const raw of ApiClient.values(inputs).inputs || []) {
        const v = plain(raw);
        unit.inputs.set(Number(v.channel_id), v);
      }
    } else if (n.name) {
      failure = failure || replyError(inputs, "doReadInputs");
    } else {
      return; // a unit that is not there is skipped quietly
    }
    if (replyCode(alarms) === 0) {
      for (const raw of ApiClient.values(alarms).alarms || []) {
        const v = plain(raw);
        unit.ipAlarms.set(Number(v.alarm_id), v);
      }
    }
    if (diag && replyCode(diag) === 0) unit.status = Number(kvpKey(ApiClient.values(diag).status)) || 0;
    // Without the list of units, a unit with nothing configured is taken as not there.
    if (!n.name && !unit.inputs.size && !unit.ipAlarms.size) return;
    const old = before.get(u);
    if (old && old.status === unit.status && old.contactKnown) {
      Object.assign(unit, { lastContact: old.lastContact, deadSince: old.deadSince, contactKnown: true });
    }
    units.set(u, unit);
    if (first) {
      await labels;
      if (state.progress) state.progress.changed = true;
    }
  })).finally(() => {
    if (first) stopProgress();
  });
  await labels;
  state.units = units;
  state.unitsLoaded = true;
  // The tree is on screen while the event log says when the nodes that are
  // down were last heard of.
  if (first && downWithoutContact().length) rerender();
  await loadNodeContacts();
  if (failure) throw failure;
}

// Draws the units read so far every PROGRESS_MS while the first load goes on
// (the page draws the whole tree once it is done).
function startProgress() {
  stopProgress();
  const progress = { timer: null, changed: true };
  const tick = () => {
    if (progress.changed) {
      progress.changed = false;
      rerender();
    }
    progress.timer = setTimeout(tick, PROGRESS_MS);
  };
  progress.timer = setTimeout(tick, PROGRESS_MS);
  state.progress = progress;
}

function stopProgress() {
  if (state.progress) clearTimeout(state.progress.timer);
  state.progress = null;
}

// The nodes that are not connected and whose last contact is not known yet.
function downWithoutContact() {
  return [...state.units].filter(([u, x]) => u !== 0 && x.status !== NODE_CONNECTED && !x.contactKnown);
}

// When units that are not connected last spoke, from the event log: the
// newest "disconnected" event of the unit, and the "not responding" alarm.
async function loadNodeContacts() {
  const down = downWithoutContact();
  if (!down.length) return;
  let events = [];
  try {
    const reply = await state.api.call("doReadEventLog", "read", { is_input: false, is_ip_alarm: false });
    events = (ApiClient.values(reply).events || []).map(plain);
  } catch (e) {
    return; // shown without the time then
  }
  for (const [u, unit] of down) {
    for (const e of events) {
      if (Number(e.unit_id) !== u) continue;
      const d = String(e.description || "");
      if (!unit.deadSince && /^Alarm Detected - Node \d+ .*is not responding/.test(d)) unit.deadSince = e.time_stamp;
      if (/^Node: .* disconnected/.test(d)) {
        unit.lastContact = e.time_stamp;
        break;
      }
      if (/^Node: .* connected$/.test(d)) break; // older events belong to an earlier outage
    }
    unit.contactKnown = true;
  }
}

// The connection status of the nodes, read now and then: a node that goes
// silent changes no value that would bring a notice.
async function refreshNodeStatus() {
  if (!state.auth || !state.unitsLoaded || !["units", "alarms"].includes(state.page)) return;
  const ids = [...state.units.keys()].filter((u) => u !== 0);
  const replies = await Promise.all(ids.map((u) => state.api.send("doReadNodeDiagnostics", "read", { unit_id: u })));
  let changed = false;
  replies.forEach((r, i) => {
    if (replyCode(r) !== 0) return;
    const unit = state.units.get(ids[i]);
    const status = Number(kvpKey(ApiClient.values(r).status)) || 0;
    if (unit && unit.status !== status) changed = true;
  });
  if (changed) scheduleReload();
}

async function reloadInput(unitId, channel) {
  const unit = state.units.get(unitId);
  if (!unit) return scheduleReload();
  try {
    const reply = await state.api.call("doReadInput", "read", { unit_id: unitId, channel_id: channel });
    unit.inputs.set(channel, ApiClient.values(reply));
  } catch (e) {
    unit.inputs.delete(channel); // deleted or no longer configured
  }
  rerender();
}

async function reloadIPAlarm(unitId, alarmId) {
  const unit = state.units.get(unitId);
  if (!unit) return scheduleReload();
  try {
    const reply = await state.api.call("doReadIPAlarm", "read", { unit_id: unitId, alarm_id: alarmId });
    const v = ApiClient.values(reply);
    if (v.alarm_id === undefined) v.alarm_id = alarmId;
    unit.ipAlarms.set(alarmId, v);
  } catch (e) {
    unit.ipAlarms.delete(alarmId);
  }
  rerender();
}

function rerender() {
  if (state.page === "units") renderUnits();
  if (state.page === "alarms") renderAlarms();
}

// The label of a key/label member of an input or IP alarm.
function labelOf(member, v) {
  const list = state.labels[member];
  const key = String(kvpKey(v));
  if (list) for (const [k, label] of list) if (k === key) return label;
  return shown(v);
}

function statusText(v) {
  return labelOf("status", v.status);
}

function statusClass(v) {
  const s = statusText(v).toLowerCase();
  if (s === "" || s === "normal") return "normal";
  return "alarm";
}

// A reading with its unit (72.50 °F), or the word of a contact (Open).
function readingText(v, reading) {
  const type = Number(kvpKey(v.io_type));
  if (reading === undefined || reading === null || reading === "") return "";
  if (typeof ChartData !== "undefined" && ChartData.isContact(type)) return ChartData.contactText(type, Number(reading));
  const unit = typeof ChartData !== "undefined" ? ChartData.unitText(type) : "";
  return shown(reading) + (unit && unit !== "on/off" && unit !== "status" ? " " + unit : "");
}

// The words of the key/label members shown in the tree, read once.
async function loadLabels() {
  await Promise.all(["status", "sub_type"].map(async (member) => {
    if (state.labels[member]) return;
    try {
      state.labels[member] = await choices("doReadInput", member);
    } catch (e) {
      // Shown as numbers then.
    }
  }));
}

function unitTitle(unitId, unit) {
  return "Unit " + unitId + (unit.name ? " - " + unit.name : "") + (unitId === 0 ? " (host)" : "");
}

function isOffline(unitId, unit) {
  return unitId !== 0 && unit.status !== NODE_CONNECTED;
}

// "Not connected, last contact ..." of a unit that is not connected.
function offlineText(unit) {
  return nodeStatusText(unit.status) + (unit.lastContact ? "; last contact " + timeText(unit.lastContact)
    : "; time of the last contact unknown");
}

function renderUnits() {
  const tree = $("unit-tree");
  // Units the user folded stay folded when the tree is drawn anew.
  for (const d of tree.querySelectorAll("details.unit")) {
    if (d.open) state.folded.delete(d.dataset.unit);
    else state.folded.add(d.dataset.unit);
  }
  tree.textContent = "";
  tree.setAttribute("aria-busy", state.unitsLoaded ? "false" : "true");
  if (state.units.size === 0) {
    tree.append(state.unitsLoaded ? el("p", {}, "No units to show.")
      : el("p", { class: "loading", role: "status" }, "Loading the units..."));
    return;
  }
  for (const [unitId, unit] of [...state.units].sort((a, b) => a[0] - b[0])) {
    const offline = isOffline(unitId, unit);
    const stale = offline ? "Last value received" + (unit.lastContact ? " before " + timeText(unit.lastContact) : "") +
      "; the unit is not connected." : undefined;
    const rows = [];
    for (const [ch, v] of [...unit.inputs].sort((a, b) => a[0] - b[0])) {
      rows.push(el("tr", { class: "input " + (offline ? "stale" : statusClass(v)), dataset: { unit: unitId, channel: ch },
        title: stale },
      el("td", {}, ch),
      el("td", { class: "name" }, shown(v.name)),
      el("td", { class: "value" }, readingText(v, v.value)),
      el("td", { class: "status" }, offline ? "Not connected" : statusText(v)),
      el("td", {}, readingText(v, v.min)),
      el("td", {}, readingText(v, v.max)),
      el("td", {}, timeText(v.last_alarm))));
    }
    for (const [id, v] of [...unit.ipAlarms].sort((a, b) => a[0] - b[0])) {
      const address = shown(v.address) || (Number(v.ip_address) ? Forms.dotted(v.ip_address) : "");
      rows.push(el("tr", { class: "ipalarm " + (offline ? "stale" : statusClass(v)), dataset: { unit: unitId, alarm: id },
        title: stale },
      el("td", {}, "IP " + id),
      el("td", { class: "name" }, shown(v.name)),
      el("td", { class: "value" }, address),
      el("td", { class: "status" }, offline ? "Not connected" : statusText(v)),
      el("td", {}, ""), el("td", {}, ""),
      el("td", {}, timeText(v.last_alarm))));
    }
    const summary = el("summary", {}, unitTitle(unitId, unit));
    if (offline) summary.append(" ", el("span", { class: "unit-state" }, offlineText(unit)));
    tree.append(el("details", { class: "unit" + (offline ? " offline" : ""), open: !state.folded.has(String(unitId)),
      dataset: { unit: unitId, status: unit.status } },
    summary,
    offline ? el("p", { class: "stale-note" }, "The values below are the last ones received" +
      (unit.lastContact ? ", before " + timeText(unit.lastContact) : "") + "; they are not live.") : null,
    rows.length
      ? el("table", {},
        el("thead", {}, el("tr", {}, ...["Input", "Name", "Value", "State", "Lowest", "Highest", "Last alarm"]
          .map((h) => el("th", {}, h)))),
        el("tbody", {}, ...rows))
      : el("p", {}, "No inputs configured.")));
  }
  if (!state.unitsLoaded) tree.append(el("p", { class: "loading", role: "status" }, "Loading more units..."));
}

// -- alarms -------------------------------------------------------------------------

function renderAlarms() {
  const list = $("alarm-list");
  list.textContent = "";
  list.setAttribute("aria-busy", state.unitsLoaded ? "false" : "true");
  const rows = [];
  for (const [unitId, unit] of [...state.units].sort((a, b) => a[0] - b[0])) {
    if (unitId !== 0 && unit.status === NODE_DEAD) rows.push(nodeAlarmRow(unitId, unit));
    for (const [ch, v] of [...unit.inputs].sort((a, b) => a[0] - b[0])) {
      if (statusClass(v) !== "alarm" && !(v.last_alarm > (v.last_ack || 0))) continue;
      rows.push(alarmRow(unitId, ch, false, v));
    }
    for (const [id, v] of [...unit.ipAlarms].sort((a, b) => a[0] - b[0])) {
      if (statusClass(v) !== "alarm" && !(v.last_alarm > (v.last_ack || 0))) continue;
      rows.push(alarmRow(unitId, id, true, v));
    }
  }
  if (!rows.length) {
    list.append(state.unitsLoaded ? el("p", { id: "no-alarms" }, "No alarms.")
      : el("p", { class: "loading", role: "status" }, "Loading the alarms..."));
    return;
  }
  list.append(el("table", {},
    el("thead", {}, el("tr", {}, ...["Unit", "Input", "Name", "State", "Last alarm", "Acknowledged", ""]
      .map((h) => el("th", {}, h)))),
    el("tbody", {}, ...rows)));
}

// A node that stopped answering: its alarm clears when it is back.
function nodeAlarmRow(unitId, unit) {
  return el("tr", { class: "alarm-row node-alarm", dataset: { unit: unitId, node: 1 } },
    el("td", {}, unitId),
    el("td", {}, "Node"),
    el("td", {}, unit.name || "Unit " + unitId),
    el("td", { class: "status" }, "Not responding"),
    el("td", {}, timeText(unit.deadSince || unit.lastContact)),
    el("td", { class: "acked" }, "-"),
    el("td", { class: "hint" }, unit.lastContact ? "Last contact " + timeText(unit.lastContact) : "Clears when the node is back"));
}

function ackKey(unitId, id, isIp) {
  return unitId + ":" + id + ":" + (isIp ? 1 : 0);
}

function alarmRow(unitId, id, isIp, v) {
  const key = ackKey(unitId, id, isIp);
  const acked = v.last_ack && v.last_ack >= (v.last_alarm || 0);
  const here = state.acked.get(key);
  if (acked || (here && v.last_alarm > here)) state.acked.delete(key); // taken over, or a newer alarm
  const pending = !acked && state.acked.has(key);
  return el("tr", { class: "alarm-row", dataset: { unit: unitId, id, ip: isIp ? 1 : 0 } },
    el("td", {}, unitId),
    el("td", {}, (isIp ? "IP " : "") + id),
    el("td", {}, shown(v.name)),
    el("td", { class: "status" }, statusText(v)),
    el("td", {}, timeText(v.last_alarm)),
    el("td", { class: "acked" }, acked ? "yes, " + timeText(v.last_ack) : pending ? "yes, " + timeText(state.acked.get(key)) : "no"),
    el("td", {}, levelOn(unitId) >= 1 && !acked && !pending
      ? el("button", { type: "button", class: "ack", onclick: () => acknowledge(unitId, id, isIp) }, "Acknowledge")
      : ""));
}

async function acknowledge(unitId, id, isIp) {
  await guarded(async () => {
    await state.api.call("doAlarmAcknowledge", "write", { unit_id: unitId, id, is_ip_alarm: isIp });
    // The row says so at once; the controller's own time follows with the
    // next read of the record.
    state.acked.set(ackKey(unitId, id, isIp), Math.floor(Date.now() / 1000));
    showMessage("Alarm acknowledged.", "info");
    rerender();
    if (state.units.has(unitId)) {
      const again = () => (isIp ? reloadIPAlarm(unitId, id) : reloadInput(unitId, id));
      await again();
      setTimeout(() => guarded(again), 2000);
    }
  });
}

// -- event log ----------------------------------------------------------------------

// What an event is about, from its code and its text.
function eventKind(e) {
  const code = String(e.event_code);
  const d = String(e.description || "");
  if (code === "LOGIN") return "logins";
  if (/^Node: |^Alarm Detected - Node \d+ |Zezeredud|^Unit \d+/.test(d) || code === "ZEZEREDUD") return "nodes";
  if (["ALARM", "ACK", "NOTIFY"].includes(code) && / @ /.test(d)) return "ipalarms";
  if (["ALARM", "ACK", "NOTIFY"].includes(code) && Number(e.sub_id) !== 255) return "inputs";
  if (code === "SYS" || code === "DIAG") return "system";
  return "other";
}

function fillEventFilters() {
  const unitPick = $("event-unit");
  const current = unitPick.value;
  unitPick.textContent = "";
  unitPick.append(el("option", { value: "" }, "all units"));
  for (const [u, unit] of [...state.units].sort((a, b) => a[0] - b[0])) {
    unitPick.append(el("option", { value: u }, unitTitle(u, unit)));
  }
  if ([...unitPick.options].some((o) => o.value === current)) unitPick.value = current;
  fillEventInputs();
}

function fillEventInputs() {
  const pick = $("event-input");
  const current = pick.value;
  pick.textContent = "";
  pick.append(el("option", { value: "" }, "all inputs and IP alarms"));
  const unit = $("event-unit").value === "" ? null : state.units.get(Number($("event-unit").value));
  pick.disabled = !unit;
  if (unit) {
    for (const [ch, v] of [...unit.inputs].sort((a, b) => a[0] - b[0])) {
      pick.append(el("option", { value: "c:" + ch }, "Input " + ch + " - " + shown(v.name)));
    }
    for (const [id, v] of [...unit.ipAlarms].sort((a, b) => a[0] - b[0])) {
      pick.append(el("option", { value: "ip:" + id }, "IP alarm " + id + " - " + shown(v.name)));
    }
  }
  if ([...pick.options].some((o) => o.value === current)) pick.value = current;
}

// The name of what an event is about.
function eventItem(e, kind) {
  const unit = state.units.get(Number(e.unit_id));
  const sub = Number(e.sub_id);
  if (!unit || sub === 255) return "";
  if (kind === "ipalarms") return unit.ipAlarms.has(sub) ? "IP " + sub + " " + shown(unit.ipAlarms.get(sub).name) : "IP " + sub;
  if (kind === "inputs") return unit.inputs.has(sub) ? sub + " " + shown(unit.inputs.get(sub).name) : String(sub);
  return "";
}

async function loadEvents() {
  if (!state.unitsLoaded) await loadUnits().catch(() => {});
  if ($("event-unit").options.length <= 1) fillEventFilters();
  const kind = $("event-kind").value;
  const data = { is_input: false, is_ip_alarm: false, duration: Number($("event-window").value) };
  if ($("event-unit").value !== "") data.unit_id = Number($("event-unit").value);
  // One input or IP alarm is filtered by the appliance; kinds and words here.
  const input = $("event-input").value;
  if (input && data.unit_id !== undefined) {
    const [what, n] = input.split(":");
    data.input_id = Number(n);
    data.is_input = what === "c";
    data.is_ip_alarm = what === "ip";
  }
  const end = $("event-end").value;
  if (end) {
    const t = new Date(end).getTime();
    if (Number.isNaN(t)) throw new Error("The end time is not a valid date.");
    data.time_range_end = Math.floor(t / 1000);
  } else if (data.duration) {
    data.time_range_end = Math.floor(Date.now() / 1000);
  }
  const list = $("event-list");
  list.setAttribute("aria-busy", "true");
  list.textContent = "";
  list.append(el("p", { class: "loading", role: "status" }, "Reading the event log..."));
  const reply = await state.api.call("doReadEventLog", "read", data);
  list.setAttribute("aria-busy", "false");
  const words = $("event-text").value.trim().toLowerCase();
  const events = (ApiClient.values(reply).events || []).map(plain).map((e) => {
    const k = eventKind(e);
    const unit = state.units.get(Number(e.unit_id));
    return Object.assign(e, { kind: k, item: eventItem(e, k),
      unitName: unit ? unitTitle(Number(e.unit_id), unit) : "Unit " + shown(e.unit_id) });
  }).filter((e) => (kind === "all" || e.kind === kind) &&
    (!words || [e.description, e.item, e.unitName, eventWords(e.event_code)].join(" ").toLowerCase().includes(words)));
  list.textContent = "";
  if (!events.length) {
    list.append(el("p", { id: "no-events" }, "No events in this window match."));
    return;
  }
  list.append(el("p", { class: "hint", id: "event-count" }, events.length + (events.length === 1 ? " event." : " events.")));
  list.append(el("table", { id: "event-table" },
    el("thead", {}, el("tr", {}, ...["Time", "Unit", "Input", "Event", "Description"].map((h) => el("th", {}, h)))),
    el("tbody", {}, ...events.map((e) => el("tr", { class: "event", dataset: { kind: e.kind, unit: e.unit_id } },
      el("td", {}, timeText(e.time_stamp)),
      el("td", { class: "unit" }, e.unitName),
      el("td", { class: "item" }, e.item),
      el("td", { class: "code" }, eventWords(e.event_code)),
      el("td", { class: "description" }, shown(e.description)))))));
}

// -- profiles and contacts ----------------------------------------------------------------

// Errors and warnings beside the fields of the forms made by hand here.
function fieldNote(input, cls) {
  let note = input.parentNode.querySelector(":scope > ." + cls);
  if (!note) {
    note = el("span", { class: cls, id: input.id + "-" + cls, role: cls === "field-error" ? "alert" : null });
    input.after(note);
    input.setAttribute("aria-describedby", [input.getAttribute("aria-describedby"), note.id].filter(Boolean).join(" "));
  }
  return note;
}

function setFieldError(input, text) {
  fieldNote(input, "field-error").textContent = text || "";
  if (text) input.setAttribute("aria-invalid", "true");
  else input.removeAttribute("aria-invalid");
}

function clearFieldErrors(form) {
  for (const n of form.querySelectorAll(".field-error")) n.textContent = "";
  for (const n of form.querySelectorAll("[aria-invalid]")) n.removeAttribute("aria-invalid");
}

// Checks text fields: [input, label, width in bytes, required, extra check]; the
// first fault is focused. Nothing too long is ever cut without a word.
function checkFields(form, checks) {
  clearFieldErrors(form);
  let first = null;
  for (const [input, label, max, required, extra] of checks) {
    const t = input.value;
    const n = Forms.byteLength(t);
    let text = "";
    if (required && !t.trim()) text = label + " must not be empty.";
    else if (n > max) text = label + " is too long: at most " + max + " characters (this has " + n + ").";
    else if (extra) text = extra(t) || "";
    if (text) {
      setFieldError(input, text);
      first = first || input;
    }
  }
  if (first) {
    first.focus();
    throw new Error("Not saved: " + first.parentNode.querySelector(".field-error").textContent);
  }
}

// An API refusal beside the field it names (members -> [input, label]).
function refusalBeside(e, members) {
  if (!(e instanceof ApiError)) throw e;
  const params = {};
  for (const [m, [, label]] of Object.entries(members)) params[m] = { label };
  let said = Forms.friendly(e.message, params);
  if (!said.field && /Username/.test(e.message)) said = { field: "username", text: e.message };
  if (said.field && members[said.field]) {
    setFieldError(members[said.field][0], said.text);
    members[said.field][0].focus();
  }
  throw new Error(said.text);
}

// Key/label choices of a member, from the command's description ("info").
async function choices(command, member) {
  const key = command + "." + member;
  if (state.kvp[key]) return state.kvp[key];
  const reply = await state.api.call(command, "info", {});
  let list = [];
  const data = reply.Data;
  const members = Array.isArray(data) ? data : Array.isArray(data && data.data) ? data.data : [];
  for (const m of members) {
    if (m.name !== member) continue;
    for (const r of m.range || []) {
      for (const entry of r.value || []) {
        if (entry && typeof entry === "object") {
          for (const [k, label] of Object.entries(entry)) list.push([k, label]);
        }
      }
    }
  }
  if (!Array.isArray(data) && data && data[member] && Array.isArray(data[member].range)) {
    for (const r of data[member].range) {
      for (const entry of r.value || []) {
        if (entry && typeof entry === "object") for (const [k, label] of Object.entries(entry)) list.push([k, label]);
      }
    }
  }
  state.kvp[key] = list;
  return list;
}

function fillSelect(select, list, current) {
  select.textContent = "";
  for (const [k, label] of list) select.append(el("option", { value: k }, label));
  if (current !== undefined && current !== null) select.value = String(current);
}

async function loadUsers() {
  const reply = await state.api.call("doReadProfiles", "read", {});
  state.profiles = (ApiClient.values(reply).profiles || []).map(plain)
    .sort((a, b) => Number(a.profile_id) - Number(b.profile_id));
  renderProfiles();
  const select = $("contact-profile");
  const current = select.value;
  select.textContent = "";
  for (const p of state.profiles) select.append(el("option", { value: p.profile_id }, p.profile_id + " - " + shown(p.name)));
  if (current && state.profiles.some((p) => String(p.profile_id) === current)) select.value = current;
  await loadContacts();
}

function renderProfiles() {
  const list = $("profile-list");
  list.textContent = "";
  if (!state.profiles.length) {
    list.append(el("p", {}, "No profiles."));
    return;
  }
  list.append(el("table", { id: "profile-table" },
    el("thead", {}, el("tr", {}, ...["Profile", "Name", "Priority", "Enabled", "Access", ""].map((h) => el("th", {}, h)))),
    el("tbody", {}, ...state.profiles.map((p) => {
      const levels = Array.isArray(p.access) ? p.access.map((l) => Number(kvpKey(l)) || 0) : [];
      const top = levels.length ? Math.max(...levels) : 0;
      return el("tr", { class: "profile", dataset: { profile: p.profile_id } },
        el("td", {}, p.profile_id),
        el("td", { class: "name" }, shown(p.name)),
        el("td", {}, shown(p.sequence)),
        el("td", {}, shown(p.enabled)),
        el("td", {}, LEVEL_NAMES[top] || ""),
        el("td", {},
          el("button", { type: "button", class: "edit", onclick: () => guarded(() => editProfile(p.profile_id)) }, "Change"),
          " ",
          el("button", { type: "button", class: "delete", onclick: () => guarded(() => deleteProfile(p)) }, "Delete")));
    }))));
}

async function openProfileForm(values, isNew) {
  const zones = await choices("doAddProfile", "time_zone");
  $("profile-form-title").textContent = isNew ? "New profile" : "Profile " + values.profile_id;
  $("pf-id").value = isNew ? "" : values.profile_id;
  $("pf-name").value = values.name || "";
  $("pf-username").value = values.username || "";
  $("pf-company").value = values.company || "";
  $("pf-department").value = values.department || "";
  $("pf-title").value = values.title || "";
  $("pf-ackcode").value = values.ack_code || "";
  $("pf-ppp").checked = !!values.allow_ppp;
  $("pf-ras").checked = !!values.allow_ras;
  fillSelect($("pf-timezone"), zones, kvpKey(values.time_zone) ?? 14);
  $("pf-access").value = isNew ? "1" : "keep";
  $("pf-access").querySelector('option[value="keep"]').hidden = isNew;
  $("pf-password").value = "";
  $("pf-password").required = isNew;
  $("pf-password-hint").hidden = isNew;
  state.editingProfile = values;
  $("profile-form").hidden = false;
  $("pf-name").focus();
}

async function editProfile(id) {
  const reply = await state.api.call("doReadProfile", "read", { profile_id: Number(id) });
  const v = ApiClient.values(reply);
  v.profile_id = Number(id);
  await openProfileForm(v, false);
}

async function saveProfile() {
  const old = state.editingProfile || {};
  const isNew = $("pf-id").value === "";
  const level = $("pf-access").value;
  let access;
  if (level === "keep" && Array.isArray(old.access)) access = old.access.map((l) => Number(kvpKey(l)) || 0);
  else access = new Array(UNITS).fill(Number(level === "keep" ? 1 : level));
  const classes = Array.isArray(old.class) ? old.class.map((c) => Number(kvpKey(c))) : new Array(64).fill(255);
  const data = {
    name: $("pf-name").value,
    company: $("pf-company").value,
    department: $("pf-department").value,
    title: $("pf-title").value,
    username: $("pf-username").value,
    access,
    ack_code: $("pf-ackcode").value,
    allow_ppp: $("pf-ppp").checked,
    allow_ras: $("pf-ras").checked,
    time_zone: Number($("pf-timezone").value),
    class: classes,
  };
  const password = $("pf-password").value;
  const members = {
    name: [$("pf-name"), "Name"], username: [$("pf-username"), "User name"], company: [$("pf-company"), "Company"],
    department: [$("pf-department"), "Department"], title: [$("pf-title"), "Title"],
    ack_code: [$("pf-ackcode"), "Acknowledgement code"], password: [$("pf-password"), "Password"],
  };
  checkFields($("profile-form"), [[$("pf-name"), "Name", 32, true], [$("pf-username"), "User name", 32, true],
    [$("pf-company"), "Company", 32], [$("pf-department"), "Department", 32], [$("pf-title"), "Title", 32],
    [$("pf-ackcode"), "Acknowledgement code", 7, false, (t) => (/^\d*$/.test(t) ? "" : "The acknowledgement code is digits only.")],
    [$("pf-password"), "Password", 32, isNew]]);
  try {
    if (isNew) {
      data.password = password;
      const reply = await state.api.call("doAddProfile", "write", data);
      const id = ApiClient.values(reply).profile_id;
      showMessage("Profile " + (id !== undefined ? id + " " : "") + "added.", "info");
    } else {
      data.profile_id = Number($("pf-id").value);
      // The stored password stays unless a new one is given.
      data.change_password = password !== "";
      if (password !== "") data.password = password;
      await state.api.call("doUpdateProfile", "write", data);
      showMessage("Profile " + data.profile_id + " changed.", "info");
    }
  } catch (e) {
    refusalBeside(e, members);
  }
  $("profile-form").hidden = true;
  await loadUsers();
}

async function deleteProfile(p) {
  if (!window.confirm("Delete profile " + p.profile_id + " (" + shown(p.name) + ")?")) return;
  await state.api.call("doDeleteProfile", "write", { profile_id: Number(p.profile_id) });
  showMessage("Profile " + p.profile_id + " deleted.", "info");
  await loadUsers();
}

async function loadContacts() {
  const profile = Number($("contact-profile").value);
  const list = $("contact-list");
  list.textContent = "";
  state.contacts = new Map();
  if ($("contact-profile").value === "") return;
  let types = [];
  try {
    types = await choices("doAddContact", "comm_type");
  } catch (e) {
    // Shown as numbers then.
  }
  const typeLabel = (v) => {
    for (const [k, label] of types) if (k === String(kvpKey(v))) return label;
    return shown(v);
  };
  // All eight slots at once; a slot that cannot be read is not shown.
  const replies = await Promise.all(Array.from({ length: CONTACTS }, (_, c) =>
    state.api.send("doReadContact", "read", { profile_id: profile, contact_id: c })));
  replies.forEach((reply, c) => {
    if (replyCode(reply) !== 0) return;
    const v = ApiClient.values(reply);
    if (v.name || v.destination) state.contacts.set(c, v);
  });
  if (!state.contacts.size) {
    list.append(el("p", { id: "no-contacts" }, "No contacts for this profile."));
    return;
  }
  list.append(el("table", { id: "contact-table" },
    el("thead", {}, el("tr", {}, ...["Contact", "Name", "Destination", "Reached by", "Enabled", ""].map((h) => el("th", {}, h)))),
    el("tbody", {}, ...[...state.contacts].map(([id, v]) => el("tr", { class: "contact", dataset: { contact: id } },
      el("td", {}, id),
      el("td", { class: "name" }, shown(v.name)),
      el("td", {}, shown(v.destination)),
      el("td", { class: "type" }, typeLabel(v.comm_type)),
      el("td", {}, shown(v.enabled)),
      el("td", {},
        el("button", { type: "button", class: "edit", onclick: () => guarded(() => openContactForm(id, v)) }, "Change"),
        " ",
        el("button", { type: "button", class: "delete", onclick: () => guarded(() => deleteContact(profile, id)) }, "Delete")))))));
}

async function openContactForm(id, values) {
  const types = await choices("doAddContact", "comm_type");
  const v = values || {};
  $("contact-form-title").textContent = id === null ? "New contact" : "Contact " + id;
  $("cf-id").value = id === null ? "" : id;
  $("cf-name").value = v.name || "";
  $("cf-destination").value = v.destination || "";
  fillSelect($("cf-type"), types, kvpKey(v.comm_type));
  $("cf-sequence").value = v.sequence || 0;
  $("cf-enabled").checked = id === null ? true : !!v.enabled;
  $("cf-ack").checked = !!v.ack_enable;
  $("cf-inform").checked = !!v.inform_enable;
  $("cf-report").checked = !!v.report_enable;
  state.editingContact = v;
  $("contact-form").hidden = false;
  $("cf-name").focus();
}

async function saveContact() {
  const old = state.editingContact || {};
  const profile = Number($("contact-profile").value);
  const data = {
    profile_id: profile,
    name: $("cf-name").value,
    destination: $("cf-destination").value,
    comm_type: Number($("cf-type").value),
    schedule: Array.isArray(old.schedule) && old.schedule.length === 48
      ? old.schedule.map(Number) : new Array(48).fill(255),
    enabled: $("cf-enabled").checked,
    ack_enable: $("cf-ack").checked,
    inform_enable: $("cf-inform").checked,
    report_enable: $("cf-report").checked,
    sequence: Number($("cf-sequence").value) || 0,
  };
  const typeName = $("cf-type").selectedOptions[0] ? $("cf-type").selectedOptions[0].textContent : "";
  checkFields($("contact-form"), [[$("cf-name"), "Name", 16, true],
    [$("cf-destination"), "Destination", 64, true, (t) => (/mail/i.test(typeName) && !Forms.isEmail(t)
      ? "\"" + t + "\" is not an e-mail address like name@example.com." : "")]]);
  try {
    if ($("cf-id").value === "") {
      await state.api.call("doAddContact", "write", data);
      showMessage("Contact added.", "info");
    } else {
      data.contact_id = Number($("cf-id").value);
      await state.api.call("doUpdateContact", "write", data);
      showMessage("Contact " + data.contact_id + " changed.", "info");
    }
  } catch (e) {
    refusalBeside(e, { name: [$("cf-name"), "Name"], destination: [$("cf-destination"), "Destination"] });
  }
  $("contact-form").hidden = true;
  await loadContacts();
}

async function deleteContact(profile, id) {
  if (!window.confirm("Delete contact " + id + "?")) return;
  await state.api.call("doDeleteContact", "write", { profile_id: profile, contact_id: id });
  showMessage("Contact " + id + " deleted.", "info");
  await loadContacts();
}

// -- account ------------------------------------------------------------------------

function renderAccount() {
  const parts = [];
  for (let u = 0; u < UNITS; u++) if (levelOn(u) > 0) parts.push("unit " + u + ": " + LEVEL_NAMES[levelOn(u)]);
  $("account-levels").textContent = parts.length ? "Your access: " + parts.join(", ") + "." : "You have no access to any unit.";
}

async function changeOwnPassword() {
  checkFields($("own-password-form"), [[$("op-current"), "Current password", 32, true],
    [$("op-new"), "New password", 32, true]]);
  try {
    await state.api.call("doUpdateProfileOwnPassword", "write",
      { current_password: $("op-current").value, new_password: $("op-new").value });
  } catch (e) {
    refusalBeside(e, { current_password: [$("op-current"), "Current password"], new_password: [$("op-new"), "New password"] });
  }
  $("op-current").value = "";
  $("op-new").value = "";
  showMessage("Your password was changed.", "info");
}

// -- pushed notices -----------------------------------------------------------------

function noticeKey(data, name) {
  if (!data || !(name in data)) return undefined;
  const v = data[name];
  const n = Number(v && typeof v === "object" && "value" in v ? v.value : v);
  return Number.isInteger(n) ? n : undefined;
}

function scheduleReload() {
  if (state.reloadTimer) return;
  state.reloadTimer = setTimeout(() => {
    state.reloadTimer = null;
    if (state.auth && state.page) guarded(() => loadPage(state.page));
  }, 300);
}

function onNotice(msg) {
  if (!state.auth) return;
  const command = msg.Request ? msg.Request.command : null;
  const data = msg.Data || {};
  const unit = noticeKey(data, "unit_id");
  const onUnitsPage = state.page === "units" || state.page === "alarms";
  if (command === "doLogout" || command === "doAuth") return;
  if (typeof command !== "string") {
    scheduleReload(); // something changed that no command names
    return;
  }
  Tasks.notice(command, data);
  if (/Profile|Contact|Class/.test(command)) {
    if (state.page === "users" && state.profileFormClosed()) scheduleReload();
    return;
  }
  if (!onUnitsPage) return;
  if (/Input/.test(command) && unit !== undefined && noticeKey(data, "channel_id") !== undefined) {
    if (!/Add|Delete/.test(command)) {
      reloadInput(unit, noticeKey(data, "channel_id"));
      return;
    }
  }
  if (/IPAlarm/.test(command) && unit !== undefined && noticeKey(data, "alarm_id") !== undefined) {
    if (!/Add|Delete/.test(command)) {
      reloadIPAlarm(unit, noticeKey(data, "alarm_id"));
      return;
    }
  }
  if (command === "doAlarmAcknowledge" && unit !== undefined && noticeKey(data, "id") !== undefined) {
    const id = noticeKey(data, "id");
    const unitRec = state.units.get(unit);
    if (unitRec && unitRec.inputs.has(id)) reloadInput(unit, id);
    if (unitRec && unitRec.ipAlarms.has(id)) reloadIPAlarm(unit, id);
    if (!unitRec) scheduleReload();
    return;
  }
  scheduleReload();
}

state.profileFormClosed = () => $("profile-form").hidden && $("contact-form").hidden;

// -- wiring -------------------------------------------------------------------------

function wire() {
  state.api.onNotice = onNotice;
  state.api.onState = (s) => {
    $("link-state").textContent = s;
    document.body.dataset.link = s;
    if (s === "disconnected" && state.auth && !state.reconnecting) {
      state.reconnecting = true;
      reconnect(1000);
    }
  };
  $("login-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    clearMessage();
    $("login-submit").disabled = true;
    guarded(async () => {
      await login($("login-user").value, $("login-password").value);
      $("login-password").value = "";
      showConsole();
    }).finally(() => { $("login-submit").disabled = false; });
  });
  $("logout").addEventListener("click", () => guarded(logout));
  for (const b of $("nav").querySelectorAll("button[data-page]")) {
    b.addEventListener("click", () => showPage(b.dataset.page));
  }
  $("ack-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    acknowledge(Number($("ack-unit").value), Number($("ack-id").value), $("ack-ip").checked);
  });
  $("event-unit").addEventListener("change", fillEventInputs);
  setInterval(() => guarded(refreshNodeStatus), NODE_STATUS_MS);
  $("event-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    clearMessage();
    guarded(loadEvents);
  });
  $("profile-new").addEventListener("click", () => guarded(() => openProfileForm({}, true)));
  $("pf-cancel").addEventListener("click", () => { $("profile-form").hidden = true; });
  $("profile-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    clearMessage();
    guarded(saveProfile);
  });
  $("contact-profile").addEventListener("change", () => guarded(loadContacts));
  $("contact-new").addEventListener("click", () => guarded(() => openContactForm(null, null)));
  $("cf-cancel").addEventListener("click", () => { $("contact-form").hidden = true; });
  $("contact-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    clearMessage();
    guarded(saveContact);
  });
  for (const id of ["pf-password", "op-new"]) {
    Forms.passwordWarning($(id), fieldNote($(id), "field-warning"));
  }
  $("own-password-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    clearMessage();
    guarded(changeOwnPassword);
  });
}

// Each cell knows its column's heading, shown beside it on a narrow screen.
function labelCells() {
  for (const table of document.querySelectorAll("main table")) {
    const heads = [...table.querySelectorAll(":scope > thead th")].map((th) => th.textContent);
    if (!heads.length) continue;
    for (const tr of table.querySelectorAll(":scope > tbody > tr")) {
      [...tr.children].forEach((td, i) => {
        if (!td.hasAttribute("data-label")) td.dataset.label = heads[i] || "";
      });
    }
  }
}

function watchTables() {
  let queued = false;
  new MutationObserver(() => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      labelCells();
    });
  }).observe(document.querySelector("main"), { childList: true, subtree: true });
}

// Reconnects after a lost connection and goes on with the same token,
// trying again less and less often while the appliance cannot be reached.
function reconnect(delay) {
  setTimeout(async () => {
    if (!state.auth) {
      state.reconnecting = false;
      return;
    }
    try {
      await state.api.open();
    } catch (e) {
      showMessage("The connection to the appliance was lost; trying again.", "error");
      reconnect(Math.min(delay * 2, 30000));
      return;
    }
    state.reconnecting = false;
    clearMessage();
    await guarded(() => loadPage(state.page));
  }, delay);
}

async function start() {
  wire();
  watchTables();
  try {
    await state.api.open();
  } catch (e) {
    showMessage(e.message, "error");
  }
  if (await resume()) showConsole();
  else showLogin();
}

document.addEventListener("DOMContentLoaded", start);
