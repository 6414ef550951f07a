// Forms drawn from the API's own description of a command.
//
// A command in mode "info" lists its parameters with label, description,
// type, ranges, choice lists, counts and dependencies; Forms.open builds a
// form from that, fills it from the matching read command and sends the
// changing command. Refusals and validation errors are put beside the
// field they name. Everything is built as DOM nodes (el() of console.js);
// no text of the appliance is ever parsed as HTML.
"use strict";

const Forms = (() => {
  const described = new Map(); // command -> Promise of {params: {name: entry}}
  const live = new Set(); // open forms, for notices
  let openedByUser = 0; // forms opened into the shown page

  // The parameters of a command, read once per page load.
  function describe(command) {
    if (!described.has(command)) {
      const p = state.api.call(command, "info", {}).then((reply) => ({ params: reply.Parameters || {} }));
      p.catch(() => described.delete(command)); // tried again next time
      described.set(command, p);
    }
    return described.get(command);
  }

  // The [key, label] pairs of a member's constant lists (kvp objects, or
  // the two-element arrays of the class lists).
  function constants(entry) {
    const list = [];
    for (const r of entry.range || []) {
      for (const c of (r && r.value) || []) {
        if (Array.isArray(c) && c.length === 2) list.push([String(c[0]), String(c[1])]);
        else if (c && typeof c === "object") for (const [k, label] of Object.entries(c)) list.push([k, String(label)]);
        else if (c !== null && c !== undefined) list.push([String(c), String(c)]);
      }
    }
    return list;
  }

  function bounds(entry) {
    for (const r of entry.range || []) {
      if (r && (typeof r.min === "number" || typeof r.max === "number")) return r;
    }
    return null;
  }

  function maxCount(entry) {
    const s = (entry.selection || [])[0];
    return s && typeof s.max === "number" ? s.max : 1;
  }

  function minCount(entry) {
    const s = (entry.selection || [])[0];
    return s && typeof s.min === "number" ? s.min : 0;
  }

  // The partner switch of a secret: "change_password" for "password".
  function switchOf(name, params) {
    return params["change_" + name] ? "change_" + name : null;
  }

  function isSecret(name) {
    return /pass|_pw$|^pw$|community/.test(name);
  }

  // IPv4 addresses travel as 32-bit numbers with the first octet in the
  // most significant byte; people read and type them as dotted quads.
  function isAddress(entry) {
    return entry.type === "integer" && /IPv4/.test(entry.description || "");
  }

  function dotted(n) {
    const v = Number(n) >>> 0;
    return [v >>> 24, (v >>> 16) & 255, (v >>> 8) & 255, v & 255].join(".");
  }

  function fromDotted(text) {
    const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(text).trim());
    if (!m) return null;
    const o = m.slice(1).map(Number);
    if (o.some((x) => x > 255)) return null;
    return o[0] * 16777216 + o[1] * 65536 + o[2] * 256 + o[3];
  }

  // A host name (RFC 1123 labels) or a dotted quad.
  function isHostName(text) {
    const t = String(text);
    if (fromDotted(t) !== null) return true;
    if (t.length > 253 || /^[\d.]+$/.test(t)) return false;
    return /^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\.?$/.test(t);
  }

  function isEmail(text) {
    return /^[^\s@"<>,;]+@[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)+$/
      .test(String(text));
  }

  // Bytes a text takes in the appliance's fixed-width fields.
  function byteLength(text) {
    return new TextEncoder().encode(String(text)).length;
  }

  // Members that hold a host name, and those that hold an e-mail address.
  const HOST_MEMBERS = new Set(["time_server", "smtp", "pop", "web_ftp_host"]);
  const EMAIL_MEMBERS = new Set(["email", "mail_return"]);

  function holdsHostName(name, command) {
    return HOST_MEMBERS.has(name) || (name === "address" && /IPAlarm/.test(command || ""));
  }

  // Records whose name must not be empty although the API takes an empty one.
  const NAMED = new Set(["doUpdateHost", "doUpdateNodeSetup", "doAddClass", "doUpdateClass"]);

  // A member that must not be empty.
  function isRequired(name, entry, command) {
    if (entry.type !== "string" || maxCount(entry) > 1) return false;
    const b = bounds(entry);
    return (name === "name" && NAMED.has(command)) || (b !== null && typeof b.min === "number" && b.min >= 1);
  }

  const SECONDS = new Set(["rec_time", "reset_time"]);

  function typeWords(type, name, entry) {
    if (type === "integer") {
      return SECONDS.has(name) || /^Seconds/.test((entry && entry.description) || "")
        ? "a whole number of seconds" : "a whole number";
    }
    if (type === "float") return "a number";
    if (type === "bool") return "on or off";
    if (type === "string") return "text";
    return "a " + type;
  }

  // The API's validation texts, in words about the field they name:
  // {field, text}; texts it does not know stay as they are.
  function friendly(text, params) {
    const label = (n) => (params[n] && params[n].label) || n;
    let m = /Element "([^"]+)" of type "(integer|float)" and value "([^"]*)" is outside of the range \(([^,]+), ([^)]+)\)/
      .exec(text);
    if (m && params[m[1]]) {
      return { field: m[1], text: label(m[1]) + " must be " + typeWords(m[2], m[1], params[m[1]]) + " from " +
        m[4].trim() + " to " + m[5].trim() + " (not " + m[3] + ")." };
    }
    m = /Element "([^"]+)" of type "string" and size (\d+) is outside of the range \((\d+), (\d+)\)/.exec(text);
    if (m && params[m[1]]) {
      const [size, min, max] = [Number(m[2]), Number(m[3]), Number(m[4])];
      if (size < min) {
        return { field: m[1], text: min <= 1 ? label(m[1]) + " must not be empty."
          : label(m[1]) + " needs at least " + min + " characters." };
      }
      return { field: m[1], text: label(m[1]) + " is too long: at most " + max + " characters (this has " + size + ")." };
    }
    m = /provided for '([^']+)' is (\w+)\. It must be of type (\w+)/.exec(text);
    if (m && params[m[1]]) {
      return { field: m[1], text: label(m[1]) + " must be " + typeWords(m[3], m[1], params[m[1]]) + "." };
    }
    m = /The value '([^']*)' for key '"([^"]+)"' is invalid/.exec(text);
    if (m && params[m[2]]) return { field: m[2], text: label(m[2]) + ": " + m[1] + " is not one of the choices." };
    return { field: fieldNamed(text, Object.keys(params)), text };
  }

  // The day, month and year of a date are one that exists (29 February only
  // in a leap year, or in any year for a date that recurs).
  function dateExists(day, month, year) {
    const y = Number.isInteger(year) && year > 0 ? year : 2000;
    const d = new Date(Date.UTC(y, month - 1, day));
    return month >= 1 && month <= 12 && d.getUTCDate() === day && d.getUTCMonth() === month - 1;
  }

  const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
    "November", "December"];

  // Checks of one form's values that no single field can make.
  function crossCheck(data, params) {
    const num = (n) => (typeof data[n] === "number" ? data[n] : null);
    if (num("alarm_low") !== null && num("alarm_high") !== null && data.alarm_low > data.alarm_high) {
      throw new FieldError("alarm_low", "The low limit (" + data.alarm_low + ") is above the high limit (" +
        data.alarm_high + ").");
    }
    if (num("day") !== null && num("month") !== null && params.day && params.month) {
      const recurs = data.reoccur === true;
      if (!MONTHS[data.month - 1]) throw new FieldError("month", "Choose a month from 1 to 12.");
      if (!dateExists(data.day, data.month, recurs ? null : num("year"))) {
        throw new FieldError("day", MONTHS[data.month - 1] + " has no day " + data.day +
          (recurs ? "." : " in " + data.year + "."));
      }
    }
  }

  // A warning (not a refusal) beside a person's new password that is easy
  // to guess (the profile and own-password forms; the passwords of outside
  // services are not chosen here).
  function passwordWarning(input, warning) {
    const check = () => {
      const n = input.value.length;
      warning.textContent = n > 0 && n < 8 ? "This password has fewer than 8 characters; it is easy to guess." : "";
    };
    input.addEventListener("input", check);
    check();
  }

  function sameValue(a, b) {
    const k = (v) => String(kvpKey(v));
    return k(a) === k(b);
  }

  // Whether a member's dependency holds for the values about to be sent.
  function dependencyMet(dep, values) {
    if (!Array.isArray(dep) || !dep.length) return true;
    return dep.some((cond) => {
      const names = Object.keys(cond || {});
      return names.length > 0 && names.every((n) => {
        const allowed = Array.isArray(cond[n]) ? cond[n] : [cond[n]];
        return allowed.some((a) => sameValue(values[n], a));
      });
    });
  }

  // A member's default for a new record.
  function initial(name, entry) {
    if (entry.value !== undefined && entry.value !== null && entry.type !== "kvp") return entry.value;
    switch (entry.type) {
      case "bool": return false;
      case "integer": case "float": {
        const b = bounds(entry);
        const c = constants(entry);
        if (c.length && !b) return Number(c[0][0]);
        return b && typeof b.min === "number" && b.min > 0 ? b.min : 0;
      }
      case "kvp": { const c = constants(entry); return c.length ? c[0][0] : 0; }
      case "bitmap": {
        const n = minCount(entry);
        return new Array(n).fill(/schedule|class/.test(name) ? 255 : 0);
      }
      case "object": return {};
      default: return maxCount(entry) > 1 ? [] : "";
    }
  }

  // One field: its control and how to read it back.
  function control(name, entry, value, params, command) {
    const id = "f-" + name;
    const attrs = { id, name, "aria-describedby": id + "-error" };
    const choices = constants(entry);
    const b = bounds(entry);
    let input;
    let read;
    if (isRequired(name, entry, command)) {
      attrs["aria-required"] = "true";
    }
    if (entry.type === "bool") {
      input = el("input", Object.assign({ type: "checkbox" }, attrs));
      input.checked = !!value;
      read = () => input.checked;
    } else if (entry.type === "kvp" || (choices.length && (entry.type === "integer" || entry.type === "string"))) {
      input = el("select", attrs);
      for (const [k, label] of choices) input.append(el("option", { value: k }, label));
      const key = String(kvpKey(value));
      if (value !== undefined && value !== null && !choices.some(([k]) => k === key)) {
        // A stored value the list lacks stays as it is until one is chosen.
        input.append(el("option", { value: key }, Number(key) === 0 || key === "" ? "not set" : "other (" + key + ")"));
      }
      input.value = key;
      read = () => (entry.type === "string" ? input.value : Number(input.value));
    } else if (isAddress(entry)) {
      input = el("input", Object.assign({ type: "text", inputmode: "decimal", class: "address",
        placeholder: "192.168.1.5" }, attrs));
      input.value = value === undefined || value === null ? "" : dotted(value);
      read = () => {
        const t = input.value.trim();
        if (t === "") return 0;
        const n = fromDotted(t);
        if (n === null) throw new FieldError(name, "Enter an address as four numbers from 0 to 255, like 192.168.1.5.");
        return n;
      };
    } else if (entry.type === "integer" || entry.type === "float") {
      input = el("input", Object.assign({ type: "number", step: entry.type === "float" ? "any" : "1",
        min: b ? b.min : undefined, max: b ? b.max : undefined }, attrs));
      input.value = value === undefined || value === null ? "" : String(value);
      read = () => {
        const t = input.value.trim();
        const n = Number(t);
        if (t === "" || !Number.isFinite(n)) throw new FieldError(name, "Enter a number.");
        return n;
      };
    } else if (entry.type === "bitmap" || entry.type === "array" || (entry.type === "string" && maxCount(entry) > 1)) {
      const list = Array.isArray(value) ? value : [];
      input = el("input", Object.assign({ type: "text", class: "list" }, attrs));
      input.value = list.join(", ");
      read = () => {
        const parts = input.value.split(",").map((s) => s.trim()).filter((s) => s !== "");
        if (entry.type === "string") return parts;
        return parts.map((s) => {
          const n = Number(s);
          if (!Number.isInteger(n)) throw new FieldError(name, "Enter whole numbers separated by commas.");
          return n;
        });
      };
    } else if (entry.type === "object") {
      input = el("textarea", Object.assign({ rows: 3 }, attrs));
      input.value = JSON.stringify(value || {});
      read = () => {
        try { return JSON.parse(input.value); } catch (e) { throw new FieldError(name, "Enter a JSON object."); }
      };
    } else {
      const secret = isSecret(name) && entry.type === "string";
      input = el("input", Object.assign({ type: secret ? "password" : "text",
        autocomplete: secret ? "new-password" : "off" }, attrs));
      // A secret with a change switch is never shown; empty keeps it.
      input.value = secret && switchOf(name, params) ? "" : (value === undefined || value === null ? "" : String(value));
      const label = entry.label || name;
      read = () => {
        const t = input.value;
        // A text too long for its field is refused here, never cut.
        if (b && typeof b.max === "number" && byteLength(t) > b.max) {
          throw new FieldError(name, label + " is too long: at most " + b.max + " characters (this has " +
            byteLength(t) + ").");
        }
        if (isRequired(name, entry, command) && t.trim() === "") throw new FieldError(name, label + " must not be empty.");
        if (t !== "" && holdsHostName(name, command)) {
          if (!isHostName(t)) throw new FieldError(name, "\"" + t + "\" is not a host name or an address like 192.168.1.5.");
        }
        if (t !== "" && EMAIL_MEMBERS.has(name) && !isEmail(t)) {
          throw new FieldError(name, "\"" + t + "\" is not an e-mail address like name@example.com.");
        }
        return t;
      };
    }
    const write = (v) => {
      if (input.type === "checkbox") input.checked = !!v;
      else if (isAddress(entry)) input.value = v === undefined || v === null ? "" : dotted(v);
      else if (Array.isArray(v)) input.value = v.join(", ");
      else if (entry.type === "object") input.value = JSON.stringify(v || {});
      else input.value = String(kvpKey(v) ?? "");
    };
    return { input, read, write };
  }

  class FieldError extends Error {
    constructor(field, message) {
      super(message);
      this.field = field;
    }
  }

  // The field a refusal names: the API's texts quote the member.
  function fieldNamed(text, names) {
    let best = null;
    for (const n of names) {
      for (const q of ["'" + n + "'", "\"" + n + "\"", "\\\"" + n + "\\\""]) {
        const at = text.indexOf(q);
        if (at >= 0 && (best === null || at < best.at)) best = { at, name: n };
      }
    }
    return best ? best.name : null;
  }

  // Opens a form in `host` (emptied first). task:
  //   command     the changing command (its "info" describes the fields)
  //   read        the read command giving the current values (optional)
  //   keys        fixed members ({unit_id: 0}); sent, not shown
  //   values      starting values instead of a read (a new record)
  //   fields      member order (optional; others follow by label)
  //   groups      [[title, [members]], ...] fieldsets (optional)
  //   omit        members not shown; their current value is sent as read
  //   title, submit, done(reply, data), extra(data) -> data, record (notice name)
  async function open(host, task) {
    const { params } = await describe(task.command);
    let values = task.values ? Object.assign({}, task.values) : {};
    if (task.read) {
      const reply = await state.api.call(task.read, "read", Object.assign({}, task.keys || {}));
      values = Object.assign(ApiClient.values(reply), values);
    }
    const keys = task.keys || {};
    const omit = new Set(task.omit || []);
    const names = Object.keys(params).filter((n) => !(n in keys) && !omit.has(n));
    const switches = new Set(names.filter((n) => n.startsWith("change_") && names.includes(n.slice(7))));
    const label = (n) => params[n].label || n;
    const order = (task.fields || []).filter((n) => names.includes(n));
    for (const n of names.slice().sort((a, b) => label(a).localeCompare(label(b)))) {
      if (!order.includes(n)) order.push(n);
    }
    const fields = new Map();
    const form = el("form", { class: "editor api-form", novalidate: true, dataset: { command: task.command } });
    if (task.title) form.append(el("h3", {}, task.title));
    if (names.some((n) => isRequired(n, params[n], task.command))) {
      form.append(el("p", { class: "hint required-note" }, "Fields marked * are required."));
    }
    const rowFor = (n) => {
      const entry = params[n];
      const start = n in values ? values[n] : initial(n, entry);
      const { input, read, write } = control(n, entry, start, params, task.command);
      const error = el("span", { class: "field-error", id: "f-" + n + "-error", role: "alert", dataset: { field: n } });
      const hint = [];
      if (entry.description) {
        hint.push(isAddress(entry) ? entry.description.replace(/\s*\(32-bit number\)/, "") + ", like 192.168.1.5"
          : entry.description);
      }
      if (isSecret(n) && switchOf(n, params)) hint.push("leave empty to keep the current one");
      const required = isRequired(n, entry, task.command);
      const mark = required ? el("span", { class: "required", title: "required" }, " *") : null;
      const row = entry.type === "bool"
        ? el("div", { class: "field check", dataset: { field: n } }, el("label", {}, input, " ", label(n)), error)
        : el("div", { class: "field", dataset: { field: n } }, el("label", { for: "f-" + n }, label(n), mark), input,
          hint.length ? el("span", { class: "hint" }, hint.join("; ")) : null, error);
      if (entry.type === "bool" && hint.length) row.title = hint.join("; ");
      fields.set(n, { entry, input, read, write, error, row });
      input.addEventListener("input", () => { handle.dirty = true; error.textContent = ""; refresh(); });
      input.addEventListener("change", () => { handle.dirty = true; refresh(); });
      return row;
    };
    const placed = new Set();
    for (const [title, members] of task.groups || []) {
      const inGroup = members.filter((n) => order.includes(n) && !switches.has(n));
      if (!inGroup.length) continue;
      form.append(el("fieldset", {}, el("legend", {}, title), ...inGroup.map(rowFor)));
      inGroup.forEach((n) => placed.add(n));
    }
    // Lists of raw numbers (schedules, response bytes) are kept out of the way.
    const raw = (n) => ["bitmap", "array", "object"].includes(params[n].type);
    const rest = order.filter((n) => !placed.has(n) && !switches.has(n) && !raw(n));
    if (rest.length) {
      const rows = rest.map(rowFor);
      form.append(task.groups ? el("fieldset", {}, el("legend", {}, "Other settings"), ...rows) : el("div", {}, ...rows));
    }
    const lists = order.filter((n) => !placed.has(n) && !switches.has(n) && raw(n));
    if (lists.length) {
      form.append(el("details", { class: "raw" }, el("summary", {}, "Raw values (" + lists.map(label).join(", ") + ")"),
        ...lists.map(rowFor)));
    }
    const status = el("p", { class: "form-status", role: "status" });
    const submit = el("button", { type: "submit", class: "submit" }, task.submit || "Save");
    const buttons = el("div", { class: "buttons" }, submit);
    if (task.cancel !== false) {
      buttons.append(" ", el("button", { type: "button", class: "cancel", onclick: () => close() }, "Close"));
    }
    form.append(buttons, status);

    // Values as they would be sent (members whose dependency fails are left out).
    function collect(strict) {
      const data = Object.assign({}, keys);
      for (const n of omit) if (n in values && params[n]) data[n] = values[n];
      for (const [n, f] of fields) {
        try {
          data[n] = f.read();
        } catch (e) {
          if (strict) throw e;
        }
      }
      for (const s of switches) {
        const secret = s.slice(7);
        data[s] = typeof data[secret] === "string" && data[secret] !== "";
        if (!data[s]) delete data[secret];
      }
      for (const n of Object.keys(data)) {
        if (params[n] && !switches.has(n) && !dependencyMet(params[n].dependency, data)) delete data[n];
      }
      if (strict) crossCheck(data, params);
      return data;
    }
    function refresh() {
      const data = collect(false);
      for (const [n, f] of fields) {
        const off = !switchOf(n, params) && !dependencyMet(f.entry.dependency, data);
        f.row.hidden = off;
      }
    }
    function clearErrors() {
      for (const f of fields.values()) {
        f.error.textContent = "";
        f.input.removeAttribute("aria-invalid");
      }
      status.textContent = "";
      status.className = "form-status";
    }
    function showError(field, text) {
      const f = field && fields.get(field);
      if (f) {
        f.error.textContent = text;
        f.input.setAttribute("aria-invalid", "true");
        f.row.hidden = false;
        const fold = f.row.closest("details");
        if (fold) fold.open = true;
        f.input.focus();
      }
      status.textContent = f ? "Not saved: see " + label(field) + "." : text;
      status.className = "form-status error";
    }
    async function send() {
      clearErrors();
      let data;
      try {
        data = collect(true);
        if (task.extra) data = await task.extra(data);
      } catch (e) {
        showError(e.field, e.message);
        return;
      }
      if (data === null) return; // the page's own confirmation said no
      submit.disabled = true;
      try {
        const reply = await state.api.call(task.command, "write", data);
        handle.dirty = false;
        status.textContent = task.saved || "Saved.";
        status.className = "form-status info";
        showMessage(task.saved || "Saved.", "info"); // stays when the page is drawn anew
        if (task.done) await task.done(reply, data);
      } catch (e) {
        const text = e && e.message ? e.message : "The appliance did not take the change.";
        if (e instanceof ApiError) {
          const said = friendly(text, params);
          showError(fields.has(said.field) ? said.field : null, said.text);
        } else {
          showError(null, text);
        }
      } finally {
        submit.disabled = false;
      }
    }
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      send();
    });

    const handle = {
      form, task, dirty: false,
      record: task.record || recordOf(task.read || task.command),
      keys,
      // Fills the fields anew from the read command (a change made elsewhere).
      async reload() {
        if (!task.read || handle.dirty || !form.isConnected) return;
        const reply = await state.api.call(task.read, "read", Object.assign({}, keys));
        const fresh = ApiClient.values(reply);
        for (const [n, f] of fields) {
          if (!(n in fresh) || (isSecret(n) && switchOf(n, params))) continue;
          f.write(fresh[n]);
        }
        Object.assign(values, fresh);
        refresh();
        status.textContent = "Changed elsewhere; shown as it is now.";
        status.className = "form-status info";
      },
    };
    function close() {
      live.delete(handle);
      form.remove();
      if (task.closed) task.closed();
    }
    if (host.isConnected) openedByUser++;
    host.textContent = "";
    host.append(form);
    live.add(handle);
    refresh();
    const first = form.querySelector("input:not([type=hidden]), select, textarea");
    if (first && task.focus !== false) first.focus();
    return handle;
  }

  // "doUpdateHostClock" -> "HostClock": what a notice and a form have in common.
  function recordOf(command) {
    return String(command || "").replace(/^(do)?(Read|Update|Add|Delete)/, "");
  }

  // A change made elsewhere: open forms of that record that hold no edits of
  // their own are filled anew.
  function notice(command, data) {
    const record = recordOf(command);
    for (const h of [...live]) {
      if (!h.form.isConnected) {
        live.delete(h);
        continue;
      }
      if (!record || !h.record.startsWith(record)) continue;
      const sameKeys = Object.keys(h.keys).every((k) => {
        const v = noticeKey(data || {}, k);
        return v === undefined || v === Number(h.keys[k]);
      });
      if (sameKeys) guarded(() => h.reload());
    }
  }

  // Whether an open form holds edits that are not saved yet.
  function editing() {
    return [...live].some((h) => h.dirty && h.form.isConnected);
  }

  function closeAll() {
    for (const h of live) h.form.remove();
    live.clear();
  }

  // Closes the forms of the page on screen (not those of a page being drawn).
  function closeShown() {
    for (const h of [...live]) {
      if (h.form.isConnected) {
        h.form.remove();
        live.delete(h);
      }
    }
  }

  function openedCount() {
    return openedByUser;
  }

  return { open, describe, constants, notice, closeAll, closeShown, openedCount, editing, recordOf, FieldError,
    dependencyMet, fieldNamed, initial, dotted, fromDotted, isHostName, isEmail, friendly, dateExists, crossCheck,
    passwordWarning, byteLength };
})();

if (typeof module !== "undefined") module.exports = { Forms };
