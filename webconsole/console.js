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
  reloadTimer: null,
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
  state.units.clear();
  state.page = null;
  Tasks.reset();
  // Nothing of this session stays in the page for the next one.
  for (const id of ["unit-tree", "alarm-list", "event-list", "profile-list", "contact-list", "contact-profile"]) {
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
  for (const p of document.querySelectorAll(".page")) p.hidden = true;
  $("login-page").hidden = false;
  $("login-password").value = "";
  document.body.dataset.page = "login";
}

// Which pages the access level offers.
function pagesAllowed() {
  const top = maxLevel();
  const pages = [];
  if (top >= 2) pages.push("units");
  if (top >= 1) pages.push("alarms");
  if (top >= 3) pages.push("charts", "events", "users");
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

async function unitList() {
  if (maxLevel() >= 3) {
    try {
      const reply = await state.api.call("doReadNodes", "read", {});
      const nodes = ApiClient.values(reply).nodes || [];
      return nodes.map((n) => ({ unit_id: Number(n.unit_id), name: n.name }))
        .filter((n) => levelOn(n.unit_id) >= 2);
    } catch (e) {
      // Falls back to the units the levels name.
    }
  }
  const list = [];
  for (let u = 0; u < UNITS; u++) if (levelOn(u) >= 2) list.push({ unit_id: u, name: "" });
  return list;
}

async function loadUnits() {
  await loadLabels();
  const list = await unitList();
  const units = new Map();
  let failure = null;
  for (const n of list) {
    const unit = { name: n.name, inputs: new Map(), ipAlarms: new Map() };
    try {
      const reply = await state.api.call("doReadInputs", "read", { unit_id: n.unit_id });
      for (const raw of ApiClient.values(reply).inputs || []) {
        const v = plain(raw);
        unit.inputs.set(Number(v.channel_id), v);
      }
    } catch (e) {
      if (n.name) failure = failure || e; // a unit that is not there is skipped quietly
      else continue;
    }
    try {
      const reply = await state.api.call("doReadIPAlarms", "read", { unit_id: n.unit_id });
      for (const raw of ApiClient.values(reply).alarms || []) {
        const v = plain(raw);
        unit.ipAlarms.set(Number(v.alarm_id), v);
      }
    } catch (e) {
      // IP alarms are optional on a unit.
    }
    // Without the list of units (Master Admin only), a unit with nothing
    // configured is taken as not there.
    if (!n.name && !unit.inputs.size && !unit.ipAlarms.size) continue;
    units.set(n.unit_id, unit);
  }
  state.units = units;
  if (failure) throw failure;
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

// The words of the key/label members shown in the tree, read once.
async function loadLabels() {
  for (const member of ["status", "sub_type"]) {
    if (state.labels[member]) continue;
    try {
      state.labels[member] = await choices("doReadInput", member);
    } catch (e) {
      // Shown as numbers then.
    }
  }
}

function renderUnits() {
  const tree = $("unit-tree");
  // Units the user folded stay folded when the tree is drawn anew.
  for (const d of tree.querySelectorAll("details.unit")) {
    if (d.open) state.folded.delete(d.dataset.unit);
    else state.folded.add(d.dataset.unit);
  }
  tree.textContent = "";
  if (state.units.size === 0) {
    tree.append(el("p", {}, "No units to show."));
    return;
  }
  for (const [unitId, unit] of state.units) {
    const rows = [];
    for (const [ch, v] of [...unit.inputs].sort((a, b) => a[0] - b[0])) {
      rows.push(el("tr", { class: "input " + statusClass(v), dataset: { unit: unitId, channel: ch } },
        el("td", {}, ch),
        el("td", { class: "name" }, shown(v.name)),
        el("td", { class: "value" }, shown(v.value)),
        el("td", { class: "subtype" }, labelOf("sub_type", v.sub_type)),
        el("td", { class: "status" }, statusText(v)),
        el("td", {}, shown(v.min)),
        el("td", {}, shown(v.max)),
        el("td", {}, timeText(v.last_alarm))));
    }
    for (const [id, v] of [...unit.ipAlarms].sort((a, b) => a[0] - b[0])) {
      rows.push(el("tr", { class: "ipalarm " + statusClass(v), dataset: { unit: unitId, alarm: id } },
        el("td", {}, "IP " + id),
        el("td", { class: "name" }, shown(v.name)),
        el("td", { class: "value" }, shown(v.address || "")),
        el("td", {}, ""),
        el("td", { class: "status" }, statusText(v)),
        el("td", {}, ""), el("td", {}, ""),
        el("td", {}, timeText(v.last_alarm))));
    }
    const title = "Unit " + unitId + (unit.name ? " - " + unit.name : "") + (unitId === 0 ? " (host)" : "");
    tree.append(el("details", { class: "unit", open: !state.folded.has(String(unitId)), dataset: { unit: unitId } },
      el("summary", {}, title),
      rows.length
        ? el("table", {},
          el("thead", {}, el("tr", {}, ...["Channel", "Name", "Value", "Scale", "State", "Min", "Max", "Last alarm"]
            .map((h) => el("th", {}, h)))),
          el("tbody", {}, ...rows))
        : el("p", {}, "No inputs configured.")));
  }
}

// -- alarms -------------------------------------------------------------------------

function renderAlarms() {
  const list = $("alarm-list");
  list.textContent = "";
  const rows = [];
  for (const [unitId, unit] of state.units) {
    for (const [ch, v] of unit.inputs) {
      if (statusClass(v) !== "alarm" && !(v.last_alarm > (v.last_ack || 0))) continue;
      rows.push(alarmRow(unitId, ch, false, v));
    }
    for (const [id, v] of unit.ipAlarms) {
      if (statusClass(v) !== "alarm" && !(v.last_alarm > (v.last_ack || 0))) continue;
      rows.push(alarmRow(unitId, id, true, v));
    }
  }
  if (maxLevel() < 2) {
    list.append(el("p", {}, "Your access level does not show the inputs; acknowledge an alarm by its number."));
    return;
  }
  if (!rows.length) {
    list.append(el("p", { id: "no-alarms" }, "No alarms."));
    return;
  }
  list.append(el("table", {},
    el("thead", {}, el("tr", {}, ...["Unit", "Input", "Name", "State", "Last alarm", "Acknowledged", ""]
      .map((h) => el("th", {}, h)))),
    el("tbody", {}, ...rows)));
}

function alarmRow(unitId, id, isIp, v) {
  const acked = v.last_ack && v.last_ack >= (v.last_alarm || 0);
  return el("tr", { class: "alarm-row", dataset: { unit: unitId, id, ip: isIp ? 1 : 0 } },
    el("td", {}, unitId),
    el("td", {}, (isIp ? "IP " : "") + id),
    el("td", {}, shown(v.name)),
    el("td", { class: "status" }, statusText(v)),
    el("td", {}, timeText(v.last_alarm)),
    el("td", { class: "acked" }, acked ? timeText(v.last_ack) : "no"),
    el("td", {}, levelOn(unitId) >= 1
      ? el("button", { type: "button", class: "ack", onclick: () => acknowledge(unitId, id, isIp) }, "Acknowledge")
      : ""));
}

async function acknowledge(unitId, id, isIp) {
  await guarded(async () => {
    await state.api.call("doAlarmAcknowledge", "write", { unit_id: unitId, id, is_ip_alarm: isIp });
    showMessage("Alarm acknowledged.", "info");
    if (maxLevel() >= 2) {
      if (isIp) await reloadIPAlarm(unitId, id);
      else await reloadInput(unitId, id);
    }
  });
}

// -- event log ----------------------------------------------------------------------

async function loadEvents() {
  const which = $("event-kind").value;
  const data = {
    is_input: which === "inputs",
    is_ip_alarm: which === "ipalarms",
    duration: Number($("event-window").value),
  };
  const end = $("event-end").value;
  if (end) {
    const t = new Date(end).getTime();
    if (Number.isNaN(t)) throw new Error("The end time is not a valid date.");
    data.time_range_end = Math.floor(t / 1000);
  } else if (data.duration) {
    data.time_range_end = Math.floor(Date.now() / 1000);
  }
  const reply = await state.api.call("doReadEventLog", "read", data);
  const events = ApiClient.values(reply).events || [];
  const list = $("event-list");
  list.textContent = "";
  if (!events.length) {
    list.append(el("p", { id: "no-events" }, "No events in this window."));
    return;
  }
  list.append(el("table", { id: "event-table" },
    el("thead", {}, el("tr", {}, ...["Time", "Unit", "Input", "Event", "Description"].map((h) => el("th", {}, h)))),
    el("tbody", {}, ...events.map((raw) => {
      const e = plain(raw);
      return el("tr", { class: "event" },
        el("td", {}, timeText(e.time_stamp)),
        el("td", {}, shown(e.unit_id)),
        el("td", {}, e.sub_id === 255 || e.sub_id === undefined ? "" : shown(e.sub_id)),
        el("td", {}, shown(e.event_code)),
        el("td", { class: "description" }, shown(e.description)));
    }))));
}

// -- profiles and contacts ----------------------------------------------------------------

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
  for (let c = 0; c < CONTACTS; c++) {
    try {
      const reply = await state.api.call("doReadContact", "read", { profile_id: profile, contact_id: c });
      const v = ApiClient.values(reply);
      if (v.name || v.destination) state.contacts.set(c, v);
    } catch (e) {
      // A contact slot that cannot be read is not shown.
    }
  }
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
  if ($("cf-id").value === "") {
    await state.api.call("doAddContact", "write", data);
    showMessage("Contact added.", "info");
  } else {
    data.contact_id = Number($("cf-id").value);
    await state.api.call("doUpdateContact", "write", data);
    showMessage("Contact " + data.contact_id + " changed.", "info");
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
  await state.api.call("doUpdateProfileOwnPassword", "write",
    { current_password: $("op-current").value, new_password: $("op-new").value });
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
  $("own-password-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    clearMessage();
    guarded(changeOwnPassword);
  });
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
  try {
    await state.api.open();
  } catch (e) {
    showMessage(e.message, "error");
  }
  if (await resume()) showConsole();
  else showLogin();
}

document.addEventListener("DOMContentLoaded", start);
