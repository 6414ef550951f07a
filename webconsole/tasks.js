// The configuration pages: every changing command of the API, grouped the
// way a person thinks of the appliance. Most forms are drawn by Forms.open
// from the command's own description; lists, uploads, switches and the
// dangerous steps are made by hand here.
//
// What a user may do is asked of the API itself (mode "auth" gives each
// command's level), so a task the user's level does not allow is not shown.
"use strict";

const Tasks = (() => {
  const needed = new Map(); // command -> required level (from mode "auth")
  let levelsLoading = null;

  // The pages and the changing commands each offers.
  const PAGES = {
    setup: ["doUpdateInput", "doResetMinMaxForInput", "doDeleteInput", "doAddWirelessInput", "doUpdateWirelessInput",
      "doAddIPAlarm", "doUpdateIPAlarm", "doDeleteIPAlarm", "doUpdateZezerEdudOutput", "doUpdateZezerEdud",
      "doDeleteZezerEdud", "doAddCamera", "doUpdateCamera", "doDeleteCamera", "doUpdateNodeSetup", "doDeleteNode",
      "doUpdateInputTemplate"],
    notify: ["doAddClass", "doUpdateClass", "doDeleteClass", "doAddHoliday", "doUpdateHoliday", "doDeleteHoliday",
      "doUpdateHistory", "doUpdateProfileClass", "doUpdateProfilePriorities"],
    host: ["doUpdateHost", "doUpdateHostClock", "doUpdateHostTime", "doUpdateHostPhone", "doUpdateSNMP",
      "doUpdateDhcpWarning"],
    security: ["doUpdateCACert", "doUpdateCAKey", "doDeletePendingCACert", "doDeletePendingCAKey",
      "doApplyPendingCACertificates", "doGenerateCACertificates", "doUpdateCert", "doUpdateKey", "doDeletePendingCert",
      "doDeletePendingKey", "doApplyPendingDeviceCertificates", "doGenerateDeviceCertificates", "doGenerateCSR"],
    maintenance: ["doUpdateFirmware", "doDeleteFirmwarePending", "doApplyFirmwarePending", "doUpdateNodeFlash",
      "doAddVoiceFile", "doDeleteVoiceFile", "doUpdateProgramming", "doResetToDefaults", "reboot"],
  };
  const UNIT_COMMANDS = new Set(["doUpdateInput", "doResetMinMaxForInput", "doDeleteInput", "doAddWirelessInput",
    "doUpdateWirelessInput", "doAddIPAlarm", "doUpdateIPAlarm", "doDeleteIPAlarm", "doUpdateZezerEdudOutput",
    "doUpdateZezerEdud", "doDeleteZezerEdud", "doUpdateNodeSetup", "doDeleteNode", "doUpdateNodeFlash"]);

  // The level each command needs, asked once per session; all requests go
  // out at once and the replies come back in order.
  function loadLevels() {
    if (!levelsLoading) {
      const all = [...new Set(Object.values(PAGES).flat())];
      levelsLoading = Promise.all(all.map(async (c) => {
        const reply = await state.api.send(c, "auth", {});
        const level = reply.Data && Number(reply.Data.access_level);
        if (Number.isInteger(level)) needed.set(c, level);
      })).catch((e) => {
        levelsLoading = null;
        throw e;
      });
    }
    return levelsLoading;
  }

  // Whether the user may do a command (on a unit, for the unit commands).
  function may(command, unit) {
    if (!needed.has(command)) return false;
    const on = UNIT_COMMANDS.has(command) && unit !== undefined ? levelOn(unit) : levelOn(0);
    return on >= needed.get(command) && on > 0;
  }

  function mayOnAnyUnit(command) {
    if (!UNIT_COMMANDS.has(command)) return may(command);
    for (let u = 0; u < UNITS; u++) if (may(command, u)) return true;
    return false;
  }

  function pagesAllowed() {
    return Object.keys(PAGES).filter((p) => PAGES[p].some(mayOnAnyUnit));
  }

  // -- small building blocks ----------------------------------------------------

  function section(root, id, title, ...children) {
    const s = el("section", { class: "task", id: "task-" + id }, el("h3", {}, title), ...children);
    root.append(s);
    return s;
  }

  // A confirmation in the page that names what will happen.
  function confirmStep(host, text, yes) {
    return new Promise((resolve) => {
      const box = el("div", { class: "confirm", role: "alertdialog" },
        el("p", { class: "confirm-text" }, text));
      const done = (answer) => {
        box.remove();
        resolve(answer);
      };
      box.append(el("div", { class: "buttons" },
        el("button", { type: "button", class: "confirm-yes danger", onclick: () => done(true) }, yes),
        " ",
        el("button", { type: "button", class: "confirm-no", onclick: () => done(false) }, "Cancel")));
      for (const old of host.querySelectorAll(":scope > .confirm")) old.remove();
      host.append(box);
      box.querySelector(".confirm-no").focus();
    });
  }

  // Runs a changing command from a button; the outcome is shown in `where`.
  async function act(where, command, data, ok) {
    where.textContent = "";
    where.className = "form-status";
    try {
      const reply = await state.api.call(command, "write", data || {});
      where.textContent = ok || "Done.";
      where.className = "form-status info";
      showMessage(ok || "Done.", "info"); // stays when the page is drawn anew
      return reply;
    } catch (e) {
      where.textContent = e && e.message ? e.message : "The appliance did not do it.";
      where.className = "form-status error";
      return null;
    }
  }

  function button(label, cls, onclick) {
    return el("button", { type: "button", class: cls, onclick: () => guarded(onclick) }, label);
  }

  // Reads records by number in one burst; those that exist and hold
  // something (name) are returned as [id, values].
  async function readSlots(command, key, count, extra, keep) {
    const ids = Array.from({ length: count }, (_, i) => i);
    const replies = await Promise.all(ids.map((i) =>
      state.api.send(command, "read", Object.assign({ [key]: i }, extra || {}))));
    const out = [];
    replies.forEach((reply, i) => {
      if (Number((reply.Result || {}).error_code) !== 0) return;
      const v = ApiClient.values(reply);
      if ((keep || ((x) => x.name))(v)) out.push([i, v]);
    });
    return out;
  }

  function table(headers, rows, attrs) {
    return el("table", attrs || {}, el("thead", {}, el("tr", {}, ...headers.map((h) => el("th", {}, h)))),
      el("tbody", {}, ...rows));
  }

  // A file chosen in the browser as Base64 text.
  function readFileBase64(file) {
    return new Promise((resolve, reject) => {
      const r = new FileReader();
      r.onload = () => {
        const text = String(r.result);
        resolve(text.slice(text.indexOf(",") + 1));
      };
      r.onerror = () => reject(new Error("The file could not be read."));
      r.readAsDataURL(file);
    });
  }

  function sizeText(bytes) {
    if (bytes >= 1048576) return (bytes / 1048576).toFixed(1) + " MB";
    if (bytes >= 1024) return Math.round(bytes / 1024) + " kB";
    return bytes + " bytes";
  }

  // A bar with the share of the request that has left the browser: the
  // WebSocket's send buffer empties as the upload goes out.
  function progressBar(host, what) {
    const bar = el("progress", { class: "upload-progress", max: 100, value: 0, "aria-label": "Upload of " + what });
    const text = el("span", { class: "upload-percent" }, "0 %");
    const box = el("div", { class: "upload-box", role: "status" }, bar, " ", text);
    host.append(box);
    const ws = state.api.ws;
    const total = ws ? Math.max(ws.bufferedAmount, 1) : 1;
    const show = (p) => {
      bar.value = p;
      text.textContent = p + " %";
    };
    const timer = setInterval(() => {
      const left = ws ? ws.bufferedAmount : 0;
      show(Math.min(99, Math.round(100 * (1 - left / total))));
      if (left === 0) text.textContent = "100 % sent; the appliance is storing it...";
    }, 100);
    return {
      stop() {
        clearInterval(timer);
        box.remove();
      },
    };
  }

  // An upload: a file field and the command's name member; `fileMember`
  // carries the Base64 content.
  function uploadForm(host, task) {
    const id = "up-" + task.command;
    const file = el("input", { type: "file", id: id + "-file", name: task.fileMember, accept: task.accept });
    const name = task.nameMember
      ? el("input", { type: "text", id: id + "-name", maxlength: 255, placeholder: "the file's own name" }) : null;
    const fileError = el("span", { class: "field-error", dataset: { field: task.fileMember } });
    const nameError = el("span", { class: "field-error", dataset: { field: task.nameMember || "" } });
    const status = el("p", { class: "form-status", role: "status" });
    const form = el("form", { class: "editor upload", id, novalidate: true, dataset: { command: task.command } },
      task.title ? el("h4", {}, task.title) : null,
      task.note ? el("p", { class: "hint" }, task.note) : null,
      task.before || null,
      el("div", { class: "field" }, el("label", { for: file.id }, task.fileLabel || "File"), file, fileError),
      name ? el("div", { class: "field" }, el("label", { for: name.id }, "Name on the appliance"), name, nameError) : null,
      el("div", { class: "buttons" }, el("button", { type: "submit", class: "submit" }, task.submit || "Upload")),
      status);
    file.addEventListener("change", () => {
      if (name && file.files[0] && !name.value) name.value = file.files[0].name;
      fileError.textContent = "";
    });
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      guarded(async () => {
        fileError.textContent = "";
        nameError.textContent = "";
        status.textContent = "";
        const chosen = file.files[0];
        if (!chosen) {
          fileError.textContent = "Choose a file first.";
          return;
        }
        if (task.confirm && !await confirmStep(form, task.confirm(chosen), task.confirmYes || "Upload it")) return;
        const data = Object.assign({}, task.keys ? task.keys() : {});
        if (name) data[task.nameMember] = name.value || chosen.name;
        data[task.fileMember] = await readFileBase64(chosen);
        status.textContent = "Sending " + sizeText(chosen.size) + "...";
        status.className = "form-status";
        const bar = progressBar(form, chosen.name);
        let reply;
        try {
          reply = await state.api.call(task.command, "write", data);
        } catch (e) {
          const text = e.message;
          const where = task.nameMember && text.includes("name") || /slash|extension/i.test(text) ? nameError : null;
          if (where) where.textContent = text;
          status.textContent = text;
          status.className = "form-status error";
          return;
        } finally {
          bar.stop();
        }
        const said = (typeof task.saved === "function" ? task.saved(chosen, reply) : task.saved) ||
          chosen.name + " was uploaded.";
        status.textContent = said;
        status.className = "form-status info";
        showMessage(said, "info"); // stays when the page is drawn anew
        form.reset();
        if (task.done) await task.done();
      });
    });
    host.append(form);
    return form;
  }

  // -- this unit: inputs, IP alarms, outlets, cameras, the node ------------------

  const setup = { unit: null };

  async function unitChoices() {
    let names = new Map();
    if (maxLevel() >= 3) {
      try {
        const reply = await state.api.call("doReadNodes", "read", {});
        for (const n of ApiClient.values(reply).nodes || []) names.set(Number(n.unit_id), shown(n.name));
      } catch (e) {
        names = new Map();
      }
    }
    const list = [];
    for (let u = 0; u < UNITS; u++) {
      if (levelOn(u) < 1) continue;
      if (names.size && !names.has(u) && u !== 0) continue;
      list.push([u, names.get(u) || ""]);
    }
    return list;
  }

  async function renderSetup(root) {
    const units = await unitChoices();
    if (setup.unit === null || !units.some(([u]) => u === setup.unit)) setup.unit = units.length ? units[0][0] : 0;
    const select = el("select", { id: "setup-unit" });
    for (const [u, name] of units) {
      select.append(el("option", { value: u }, "Unit " + u + (name ? " - " + name : "") + (u === 0 ? " (host)" : "")));
    }
    select.value = String(setup.unit);
    select.addEventListener("change", () => {
      setup.unit = Number(select.value);
      guarded(() => load("setup"));
    });
    root.append(el("p", {}, el("label", {}, "Unit ", select)));
    const u = setup.unit;
    if (may("doUpdateInput", u)) await inputsSection(root, u);
    if (may("doUpdateIPAlarm", u) || may("doAddIPAlarm", u)) await ipAlarmsSection(root, u);
    if (may("doUpdateZezerEdudOutput", u)) await outletsSection(root, u);
    if (may("doUpdateNodeSetup", u)) await nodeSection(root, u);
    if (may("doUpdateCamera") && u === 0) await camerasSection(root);
    if (may("doUpdateInputTemplate") && u === 0) templatesSection(root);
  }

  // A limit with its unit; contacts alarm on their state, not on limits.
  function limitText(v, limit) {
    return ChartData.isContact(Number(kvpKey(v.io_type))) ? "-" : readingText(v, limit);
  }

  async function inputsSection(root, unit) {
    const reply = await state.api.call("doReadInputs", "read", { unit_id: unit });
    const inputs = (ApiClient.values(reply).inputs || []).map(plain)
      .sort((a, b) => Number(a.channel_id) - Number(b.channel_id));
    const editor = el("div", { class: "editor-host", id: "input-editor" });
    const status = el("p", { class: "form-status", role: "status" });
    const rows = inputs.map((v) => {
      const ch = Number(v.channel_id);
      const keys = { unit_id: unit, channel_id: ch };
      return el("tr", { class: "setup-input", dataset: { channel: ch } },
        el("td", {}, ch), el("td", { class: "name" }, shown(v.name)), el("td", { class: "value" }, readingText(v, v.value)),
        el("td", {}, limitText(v, v.alarm_low)), el("td", {}, limitText(v, v.alarm_high)),
        el("td", {},
          button("Change", "edit", () => Forms.open(editor, {
            title: "Input " + ch + " of unit " + unit, command: "doUpdateInput", read: "doReadInput", keys,
            fields: ["name", "user_in_use", "sub_type", "alarm_low", "alarm_high", "calibration", "table_low",
              "table_high", "rec_time", "reset_time", "alarm_on_clear", "datalog", "io_class", "priority",
              "snmp_level", "custom_voice"],
            done: () => reloadSoon(true),
          })),
          " ",
          may("doResetMinMaxForInput", unit)
            ? button("Reset min/max", "reset-minmax", () => act(status, "doResetMinMaxForInput", keys,
              "The lowest and highest readings of input " + ch + " start anew.")) : "",
          " ",
          may("doUpdateWirelessInput", unit) && Number(v.wireless_sn)
            ? button("Wireless", "wireless", () => Forms.open(editor, {
              title: "Wireless sensor of input " + ch, command: "doUpdateWirelessInput", read: "doReadInput", keys,
            })) : "",
          " ",
          may("doDeleteInput", unit) ? button("Delete", "delete", async () => {
            if (!await confirmStep(editor, "Delete input " + ch + " (" + shown(v.name) + ") of unit " + unit +
              "? Its settings are cleared.", "Delete the input")) return;
            if (await act(status, "doDeleteInput", keys, "Input " + ch + " deleted.")) reloadSoon(true);
          }) : ""));
    });
    const s = section(root, "inputs", "Inputs",
      inputs.length ? table(["Input", "Name", "Value", "Low limit", "High limit", ""], rows, { id: "setup-inputs" })
        : el("p", {}, "No inputs configured."),
      status);
    if (may("doAddWirelessInput", unit)) {
      s.append(button("Add a wireless sensor", "add-wireless", () => Forms.open(editor, {
        title: "New wireless sensor on unit " + unit, command: "doAddWirelessInput", keys: { unit_id: unit },
        fields: ["channel_id", "wireless_sn", "wireless_type", "wireless_rate"], done: () => reloadSoon(true),
      })));
    }
    s.append(editor);
  }

  async function ipAlarmsSection(root, unit) {
    let alarms = [];
    try {
      const reply = await state.api.call("doReadIPAlarms", "read", { unit_id: unit });
      alarms = (ApiClient.values(reply).alarms || []).map(plain);
    } catch (e) {
      alarms = [];
    }
    const editor = el("div", { class: "editor-host", id: "ipalarm-editor" });
    const status = el("p", { class: "form-status", role: "status" });
    const rows = alarms.map((v) => {
      const id = Number(v.alarm_id);
      const keys = { unit_id: unit, alarm_id: id };
      return el("tr", { class: "setup-ipalarm", dataset: { alarm: id } },
        el("td", {}, id), el("td", { class: "name" }, shown(v.name)),
        el("td", {}, shown(v.address) || (Number(v.ip_address) ? Forms.dotted(v.ip_address) : "")),
        el("td", {},
          may("doUpdateIPAlarm", unit) ? button("Change", "edit", () => Forms.open(editor, {
            title: "IP alarm " + id, command: "doUpdateIPAlarm", read: "doReadIPAlarm", keys, done: () => reloadSoon(true),
            fields: ["name", "address", "ip_address", "port", "custom_port", "tcp_udp", "timeout", "retries"],
          })) : "",
          " ",
          may("doDeleteIPAlarm", unit) ? button("Delete", "delete", async () => {
            if (!await confirmStep(editor, "Delete IP alarm " + id + " (" + shown(v.name) + ")? It is no longer watched.",
              "Delete the IP alarm")) return;
            if (await act(status, "doDeleteIPAlarm", keys, "IP alarm " + id + " deleted.")) reloadSoon(true);
          }) : ""));
    });
    const s = section(root, "ipalarms", "IP alarms",
      alarms.length ? table(["Number", "Name", "Address", ""], rows, { id: "setup-ipalarms" })
        : el("p", {}, "No IP alarms."), status);
    if (may("doAddIPAlarm", unit)) {
      s.append(button("Add an IP alarm", "add-ipalarm", () => Forms.open(editor, {
        title: "New IP alarm on unit " + unit, command: "doAddIPAlarm", keys: { unit_id: unit }, values: { in_use: true },
        fields: ["name", "address", "ip_address", "port", "custom_port", "tcp_udp", "timeout", "retries"],
        done: () => reloadSoon(true),
      })));
    }
    s.append(editor);
  }

  async function outletsSection(root, unit) {
    const status = el("p", { class: "form-status", role: "status" });
    // Outlets in use have a name (given on the power controller's settings).
    const outlets = await readSlots("doReadZezerEdudOutput", "outlet_id", 8, { unit_id: unit });
    const s = section(root, "outlets", "Power outlets");
    if (!outlets.length) {
      s.append(el("p", { id: "no-outlets" }, "No named outlets on this unit."));
    } else {
      const { params } = await Forms.describe("doUpdateZezerEdudOutput");
      const choicesOf = Forms.constants(params.state || {});
      s.append(table(["Outlet", "Name", "State", "Switch"], outlets.map(([id, v]) =>
        el("tr", { class: "outlet", dataset: { outlet: id } },
          el("td", {}, id), el("td", { class: "name" }, shown(v.name)),
          el("td", { class: "state" }, (choicesOf.find(([k]) => k === String(kvpKey(v.state))) || [0, shown(v.state)])[1]),
          el("td", {}, ...choicesOf.flatMap(([k, label]) => [button(label, "switch-" + k, async () => {
            if (await act(status, "doUpdateZezerEdudOutput", { unit_id: unit, outlet_id: id, state: Number(k) },
              "Outlet " + id + ": " + label + ".")) reloadSoon(true);
          }), " "])))), { id: "setup-outlets" }));
    }
    s.append(status);
    if (may("doUpdateZezerEdud", unit)) {
      const editor = el("div", { class: "editor-host", id: "outlet-editor" });
      s.append(button("Names and voices of the outlets", "edit-outlets", () => Forms.open(editor, {
        title: "Power controller of unit " + unit, command: "doUpdateZezerEdud", read: "doReadZezerEdud",
        keys: { unit_id: unit }, done: () => reloadSoon(true),
      })));
      if (may("doDeleteZezerEdud", unit)) {
        s.append(" ", button("Remove the power controller", "delete", async () => {
          if (!await confirmStep(editor, "Remove the power controller of unit " + unit +
            "? Its outlet names and settings are cleared.", "Remove it")) return;
          if (await act(status, "doDeleteZezerEdud", { unit_id: unit }, "Power controller removed.")) reloadSoon(true);
        }));
      }
      s.append(editor);
    }
  }

  async function nodeSection(root, unit) {
    const s = section(root, "node", unit === 0 ? "The host unit" : "Node " + unit);
    const status = el("p", { class: "form-status", role: "status" });
    const editor = el("div", { class: "editor-host", id: "node-editor" });
    try {
      const d = ApiClient.values(await state.api.call("doReadNodeDiagnostics", "read", { unit_id: unit }));
      const { params } = await Forms.describe("doReadNodeDiagnostics").catch(() => ({ params: {} }));
      const info = await state.api.call("doReadNodeDiagnostics", "info", {}).catch(() => ({}));
      const labels = Object.assign({}, (info && info.Data) || {}, params);
      const rows = Object.entries(d).filter(([k]) => k !== "unit_id")
        .map(([k, v]) => el("tr", {}, el("th", { scope: "row" }, (labels[k] && labels[k].label) ||
          k.replace(/^diag_/, "").replace(/_/g, " ")), el("td", {}, diagnosticText(k, v))));
      s.append(el("details", { class: "diagnostics" }, el("summary", {}, "Diagnostics"),
        el("table", {}, el("tbody", {}, ...rows))));
    } catch (e) {
      // Diagnostics are optional.
    }
    s.append(button("Change the unit's settings", "edit-node", () => Forms.open(editor, {
      title: "Settings of unit " + unit, command: "doUpdateNodeSetup", read: "doReadNodeSetup", keys: { unit_id: unit },
      fields: ["name", "description", "location", "time_zone", "custom_voice"],
      groups: [["Unit", ["name", "description", "location", "time_zone", "custom_voice"]],
        ["Reporting", ["slave_interval", "slave_percent_change", "slave_auto_status_enable", "slave_on_change_enable",
          "wireless_channel", "cameras"]],
        ["Network of the node", ["network_ip", "netmask", "gateway", "dns", "hostparent"]]],
      done: () => reloadSoon(true),
    })));
    if (unit !== 0 && may("doDeleteNode", unit)) {
      s.append(" ", button("Remove this node", "delete delete-node", async () => {
        if (!await confirmStep(editor, "Remove node " + unit + " from the appliance? Its inputs, IP alarms and " +
          "settings are cleared.", "Remove node " + unit)) return;
        if (await act(status, "doDeleteNode", { unit_id: unit }, "Node " + unit + " removed.")) reloadSoon(true);
      }));
    }
    s.append(status, editor);
  }

  // A diagnostics value in words and units.
  function diagnosticText(name, v) {
    const n = Number(kvpKey(v));
    if (/_ver$/.test(name) && Number.isInteger(n)) return versionText(n);
    if (name === "diag_uptime" && Number.isInteger(n)) return durationText(n);
    if (name === "status") return nodeStatusText(n);
    return shown(v);
  }

  async function camerasSection(root) {
    const cams = await readSlots("doReadCamera", "camera_id", 128, {}, (v) => v.name || v.ip);
    const editor = el("div", { class: "editor-host", id: "camera-editor" });
    const status = el("p", { class: "form-status", role: "status" });
    const s = section(root, "cameras", "Cameras",
      cams.length ? table(["Camera", "Name", "Address", ""], cams.map(([id, v]) =>
        el("tr", { class: "camera", dataset: { camera: id } },
          el("td", {}, id), el("td", { class: "name" }, shown(v.name)),
          el("td", {}, Number(v.ip) ? Forms.dotted(v.ip) : ""),
          el("td", {},
            button("Change", "edit", () => Forms.open(editor, {
              title: "Camera " + id, command: "doUpdateCamera", read: "doReadCamera", keys: { camera_id: id },
              fields: ["name", "type", "ip", "port", "security", "username", "password"], done: () => reloadSoon(true),
            })),
            " ",
            may("doDeleteCamera") ? button("Delete", "delete", async () => {
              if (!await confirmStep(editor, "Delete camera " + id + " (" + shown(v.name) + ")?", "Delete the camera")) return;
              if (await act(status, "doDeleteCamera", { camera_id: id }, "Camera " + id + " deleted.")) reloadSoon(true);
            }) : ""))), { id: "setup-cameras" }) : el("p", {}, "No cameras."),
      status);
    if (may("doAddCamera")) {
      s.append(button("Add a camera", "add-camera", () => Forms.open(editor, {
        title: "New camera", command: "doAddCamera", fields: ["name", "ip", "port", "security", "username", "password"],
        done: () => reloadSoon(true),
      })));
    }
    s.append(editor);
  }

  function templatesSection(root) {
    const editor = el("div", { class: "editor-host", id: "template-editor" });
    const pick = el("select", { id: "template-id" });
    for (let t = 0; t < 15; t++) pick.append(el("option", { value: t }, "Template " + t));
    section(root, "templates", "Input templates",
      el("p", { class: "hint" }, "Settings a new input of a kind starts with."),
      el("label", {}, "Template ", pick), " ",
      button("Change", "edit-template", () => Forms.open(editor, {
        title: "Input template " + pick.value, command: "doUpdateInputTemplate", read: "doReadInputTemplate",
        keys: { template_id: Number(pick.value) },
        fields: ["name", "alarm_low", "alarm_high", "calibration", "rec_time", "reset_time"],
      })),
      editor);
  }

  // -- alarms and notifications ------------------------------------------------------

  async function renderNotify(root) {
    if (may("doUpdateClass") || may("doAddClass")) await classesSection(root);
    if (may("doUpdateHoliday") || may("doAddHoliday")) await holidaysSection(root);
    if (may("doUpdateHistory")) {
      const host = el("div", { class: "editor-host", id: "history-editor" });
      section(root, "history", "History recording", host);
      await Forms.open(host, { command: "doUpdateHistory", read: "doReadHistory", cancel: false, focus: false });
    }
    if (may("doUpdateProfileClass") || may("doUpdateProfilePriorities")) await recipientsSection(root);
  }

  async function classesSection(root) {
    const classes = await readSlots("doReadClass", "class_id", 64);
    const editor = el("div", { class: "editor-host", id: "class-editor" });
    const status = el("p", { class: "form-status", role: "status" });
    const s = section(root, "classes", "Alarm classes",
      el("p", { class: "hint" }, "A class groups inputs and IP alarms; each user receives the classes chosen below."),
      classes.length ? table(["Class", "Name", ""], classes.map(([id, v]) =>
        el("tr", { class: "class", dataset: { class: id } }, el("td", {}, id), el("td", { class: "name" }, shown(v.name)),
          el("td", {},
            button("Change", "edit", () => Forms.open(editor, {
              title: "Class " + id, command: "doUpdateClass", read: "doReadClass", keys: { class_id: id },
              done: () => reloadSoon(true),
            })),
            " ",
            button("Delete", "delete", async () => {
              if (!await confirmStep(editor, "Delete class " + id + " (" + shown(v.name) + ")?", "Delete the class")) return;
              if (await act(status, "doDeleteClass", { class_id: id }, "Class " + id + " deleted.")) reloadSoon(true);
            })))), { id: "class-table" }) : el("p", {}, "No classes."),
      status);
    s.append(button("Add a class", "add-class", () => Forms.open(editor, {
      title: "New class", command: "doAddClass", done: () => reloadSoon(true),
    })), editor);
  }

  async function holidaysSection(root) {
    const days = await readSlots("doReadHoliday", "holiday_id", 24);
    const editor = el("div", { class: "editor-host", id: "holiday-editor" });
    const status = el("p", { class: "form-status", role: "status" });
    // In the browser's own date format; a recurring day without its year.
    const when = (v) => {
      const d = new Date(Number(v.reoccur ? 2000 : v.year), Number(v.month) - 1, Number(v.day));
      if (Number.isNaN(d.getTime())) return v.day + "/" + v.month;
      return v.reoccur ? d.toLocaleDateString(undefined, { day: "numeric", month: "long" }) + ", every year"
        : d.toLocaleDateString();
    };
    const s = section(root, "holidays", "Holidays",
      el("p", { class: "hint" }, "Days on which the schedules treat the time as off hours."),
      days.length ? table(["Holiday", "Name", "Date", ""], days.map(([id, v]) =>
        el("tr", { class: "holiday", dataset: { holiday: id } }, el("td", {}, id),
          el("td", { class: "name" }, shown(v.name)), el("td", {}, when(v)),
          el("td", {},
            button("Change", "edit", () => Forms.open(editor, {
              title: "Holiday " + id, command: "doUpdateHoliday", read: "doReadHoliday", keys: { holiday_id: id },
              fields: ["name", "day", "month", "year", "reoccur"], done: () => reloadSoon(true),
            })),
            " ",
            button("Delete", "delete", async () => {
              if (!await confirmStep(editor, "Delete holiday " + id + " (" + shown(v.name) + ")?", "Delete the holiday")) return;
              if (await act(status, "doDeleteHoliday", { holiday_id: id }, "Holiday " + id + " deleted.")) reloadSoon(true);
            })))), { id: "holiday-table" }) : el("p", { id: "no-holidays" }, "No holidays."),
      status);
    const today = new Date();
    s.append(button("Add a holiday", "add-holiday", () => Forms.open(editor, {
      title: "New holiday", command: "doAddHoliday", fields: ["name", "day", "month", "year", "reoccur"],
      values: { day: today.getDate(), month: today.getMonth() + 1, year: today.getFullYear() },
      done: () => reloadSoon(true),
    })), editor);
  }

  // Which classes each user receives, and the order in which users are called.
  async function recipientsSection(root) {
    const profiles = (ApiClient.values(await state.api.call("doReadProfiles", "read", {})).profiles || []).map(plain)
      .sort((a, b) => Number(a.profile_id) - Number(b.profile_id));
    const s = section(root, "recipients", "Who is told");
    if (may("doUpdateProfilePriorities")) {
      const status = el("p", { class: "form-status", role: "status" });
      const inputs = new Map();
      const rows = profiles.map((p) => {
        const input = el("input", { type: "number", min: 0, max: 255, class: "priority", value: shown(p.sequence),
          "aria-label": "Call order of " + shown(p.name) });
        inputs.set(Number(p.profile_id), input);
        return el("tr", { class: "priority-row", dataset: { profile: p.profile_id } },
          el("td", {}, p.profile_id), el("td", {}, shown(p.name)), el("td", {}, input));
      });
      const form = el("form", { id: "priorities-form", class: "editor", novalidate: true },
        el("h4", {}, "Call order"), table(["Profile", "Name", "Position"], rows),
        el("div", { class: "buttons" }, el("button", { type: "submit", class: "submit" }, "Save the order")), status);
      form.addEventListener("submit", (ev) => {
        ev.preventDefault();
        const priorities = {};
        for (const [id, input] of inputs) priorities[String(id)] = Number(input.value);
        guarded(() => act(status, "doUpdateProfilePriorities", { priorities }, "The call order was saved."));
      });
      s.append(form);
    }
    if (may("doUpdateProfileClass")) {
      const classes = await readSlots("doReadClass", "class_id", 64);
      const pick = el("select", { id: "class-profile" });
      for (const p of profiles) pick.append(el("option", { value: p.profile_id }, p.profile_id + " - " + shown(p.name)));
      const boxes = el("div", { class: "class-boxes" });
      const status = el("p", { class: "form-status", role: "status" });
      const fill = async () => {
        boxes.textContent = "";
        if (pick.value === "") return;
        const v = ApiClient.values(await state.api.call("doReadProfile", "read", { profile_id: Number(pick.value) }));
        const has = new Set((Array.isArray(v.class) ? v.class : []).map((c) => Number(kvpKey(c))));
        if (!classes.length) boxes.append(el("p", {}, "No classes are defined yet."));
        for (const [id, c] of classes) {
          boxes.append(el("label", { class: "check" },
            el("input", { type: "checkbox", value: id, checked: has.has(id) }), " ", shown(c.name)));
        }
      };
      pick.addEventListener("change", () => guarded(fill));
      const form = el("form", { id: "profile-class-form", class: "editor", novalidate: true },
        el("h4", {}, "Classes a user receives"), el("label", {}, "Profile ", pick), boxes,
        el("div", { class: "buttons" }, el("button", { type: "submit", class: "submit" }, "Save")), status);
      form.addEventListener("submit", (ev) => {
        ev.preventDefault();
        const chosen = [...boxes.querySelectorAll("input:checked")].map((b) => Number(b.value));
        const list = chosen.concat(new Array(64 - chosen.length).fill(255));
        guarded(() => act(status, "doUpdateProfileClass", { profile_id: Number(pick.value), class: list },
          "The classes of profile " + pick.value + " were saved."));
      });
      s.append(form);
      await fill();
    }
  }

  // -- the host and its network ---------------------------------------------------

  async function renderHost(root) {
    const forms = [
      ["host", "Host and network", "doUpdateHost", "doReadHost", {
        // The time server is set in the clock form only; this form sends
        // the one stored now, so saving it never undoes a change made there.
        omit: ["time_server"],
        extra: async (data) => {
          const now = ApiClient.values(await state.api.call("doReadHostClock", "read", {}));
          return Object.assign(data, { time_server: shown(now.time_server) });
        },
        groups: [["Identity", ["name", "description", "location", "numeric_id"]],
          ["Network", ["enable_dhcp", "ip", "netmask", "gateway", "dns", "http_port", "web_refresh", "enable_locator"]],
          ["Mail", ["smtp", "smtp_port", "smtp_auto", "smtp_starttls", "smtp_tls", "outbound_username",
            "outbound_password", "pop", "mail_name", "mail_password", "mail_return", "mail_check"]],
          ["Alarm dispatch", ["dispatch_mode", "dispatch_wait"]],
          ["Status pages by FTP", ["web_ftp_enable", "web_ftp_time", "web_ftp_host", "web_ftp_username",
            "web_ftp_password", "web_ftp_folder", "web_ftp_html", "web_ftp_wml", "web_ftp_cgi"]]],
      }],
      ["clock", "Clock and time zone", "doUpdateHostClock", "doReadHostClock", {}],
      ["phone", "Telephone", "doUpdateHostPhone", "doReadHostPhone", {}],
      ["snmp", "SNMP", "doUpdateSNMP", "doReadSNMP", {
        fields: ["enabled", "version", "rouser", "rocommunity", "ropass", "roprivpass", "rwuser", "rwcommunity", "rwpass",
          "rwprivpass", "privacy", "trapversion", "trapuser", "trappass", "trapprivpass", "trapprivacy"],
      }],
      ["dhcp", "DHCP warning", "doUpdateDhcpWarning", "doReadDhcpWarning", {}],
    ];
    for (const [id, title, command, read, extra] of forms) {
      if (!may(command)) continue;
      const host = el("div", { class: "editor-host", id: id + "-editor" });
      section(root, id, title, host);
      await Forms.open(host, Object.assign({ command, read, cancel: false, focus: false }, extra));
      if (id === "clock" && may("doUpdateHostTime")) hostTime(root);
    }
    if (!may("doUpdateHostClock") && may("doUpdateHostTime")) hostTime(root);
  }

  function hostTime(root) {
    const when = el("input", { type: "datetime-local", step: 1, id: "host-time" });
    const error = el("span", { class: "field-error", dataset: { field: "time" } });
    const status = el("p", { class: "form-status", role: "status" });
    const form = el("form", { id: "host-time-form", class: "editor", novalidate: true },
      el("div", { class: "field" }, el("label", { for: "host-time" }, "New time (this browser's time zone)"), when, error),
      el("div", { class: "buttons" },
        el("button", { type: "submit", class: "submit" }, "Set the clock"), " ",
        button("Use this computer's time", "now", () => {
          const d = new Date();
          d.setMinutes(d.getMinutes() - d.getTimezoneOffset());
          when.value = d.toISOString().slice(0, 19);
        })),
      status);
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      error.textContent = "";
      const t = new Date(when.value).getTime();
      if (!when.value || Number.isNaN(t)) {
        error.textContent = "Enter a date and time.";
        return;
      }
      guarded(() => act(status, "doUpdateHostTime", { time: Math.floor(t / 1000) }, "The host clock was set."));
    });
    section(root, "time", "Set the clock", form);
  }

  // -- security and certificates --------------------------------------------------

  async function renderSecurity(root) {
    const n = ApiClient.values(await state.api.call("doReadCertificateNames", "read", {}));
    const kinds = [
      ["ca", "Certificate authority", "ca_cert", "ca_key", "doUpdateCACert", "doUpdateCAKey", "doDeletePendingCACert",
        "doDeletePendingCAKey", "doApplyPendingCACertificates", "doGenerateCACertificates",
        "The pending CA certificate and key are checked against each other and become live; a pair that does not " +
        "match is put back."],
      ["device", "Device certificate (HTTPS)", "cert", "key", "doUpdateCert", "doUpdateKey", "doDeletePendingCert",
        "doDeletePendingKey", "doApplyPendingDeviceCertificates", "doGenerateDeviceCertificates",
        "The pending certificate and key become live and the web server reloads them; if it cannot, the old ones " +
        "are put back. Connections may drop for a moment."],
    ];
    for (const [id, title, cert, key, upCert, upKey, delCert, delKey, apply, generate, applyText] of kinds) {
      const p = id === "ca" ? "ca_cert" : "device_cert";
      const status = el("p", { class: "form-status", role: "status" });
      const s = section(root, id, title,
        table(["", "Live", "Pending"], [
          slotRow("cert-row", "Certificate", n[cert + "_name"], n[cert + "_name_pending"], delCert, status,
            "The pending certificate was discarded."),
          slotRow("key-row", "Key", n[key + "_name"], n[key + "_name_pending"], delKey, status,
            "The pending key was discarded."),
        ], { id: id + "-names" }),
        n[cert + "_name"] ? certFacts(id, n[p + "_cn"], n[p + "_issuer"], n[p + "_enddate"],
          await ownCommonName(id === "ca" ? "doReadCACert" : "doReadCert")) : null,
        status);
      const uploads = el("div", { class: "uploads" });
      if (may(upCert)) {
        uploadForm(uploads, { command: upCert, title: "Upload a certificate", fileMember: "file", nameMember: "name",
          accept: ".crt,.pem,.cer", saved: (f) => f.name + " was uploaded and is pending until applied.",
          done: () => reloadSoon(true) });
      }
      if (may(upKey)) {
        uploadForm(uploads, { command: upKey, title: "Upload a key", fileMember: "file", nameMember: "name",
          accept: ".key,.pem", saved: (f) => f.name + " was uploaded and is pending until applied.",
          done: () => reloadSoon(true) });
      }
      s.append(uploads);
      if (may(apply)) {
        const holder = el("div", {});
        s.append(holder, button("Apply the pending files", "apply", async () => {
          if (!await confirmStep(holder, applyText, "Apply them")) return;
          if (await act(status, apply, {}, "The pending files are live now.")) reloadSoon(true);
        }));
      }
      if (may(generate)) {
        const editor = el("div", { class: "editor-host", id: id + "-generate" });
        s.append(" ", button(id === "ca" ? "Generate a new CA" : "Generate a new device certificate", "generate",
          () => Forms.open(editor, {
            title: id === "ca" ? "New certificate authority" : "New device certificate signed by the CA",
            command: generate, submit: "Generate and apply",
            fields: ["common_name", "addresses", "organization", "organizational_unit", "locality", "state", "country",
              "email", "key_size", "days"],
            saved: "Generated and applied.", done: () => reloadSoon(true),
          })), editor);
      }
    }
    if (may("doGenerateCSR")) {
      const editor = el("div", { class: "editor-host", id: "csr-editor" });
      const out = el("pre", { id: "csr-text", class: "csr" });
      section(root, "csr", "Certificate signing request",
        el("p", { class: "hint" }, "A request for an outside CA to sign the device's current key."), editor, out);
      await Forms.open(editor, {
        command: "doGenerateCSR", submit: "Make the request", cancel: false, focus: false,
        fields: ["common_name", "organization", "organizational_unit", "locality", "state", "country", "email"],
        saved: "The request is below; give it to your CA.",
        done: (reply) => { out.textContent = shown(ApiClient.values(reply).csr); },
      });
    }
  }

  // What the appliance tells of a live certificate: the common name and the
  // organisation it reports are those of the certificate's issuer, so the
  // certificate's own common name is read from the certificate itself.
  function certFacts(id, cn, issuer, end, own) {
    const when = dateText(end);
    const by = shown(cn) + (shown(issuer) ? " (" + shown(issuer) + ")" : "");
    return el("p", { class: "hint cert-facts" },
      (own ? "Common name: " + own + "; issued by: " + by : "Issued by: " + by) + "; valid until: " + when + ".");
  }

  // The subject's common name of a certificate in PEM form, from its DER.
  function subjectCN(pem) {
    const m = /-----BEGIN CERTIFICATE-----([\s\S]+?)-----END CERTIFICATE-----/.exec(String(pem));
    if (!m) return null;
    let der;
    try {
      der = Uint8Array.from(atob(m[1].replace(/\s+/g, "")), (c) => c.charCodeAt(0));
    } catch (e) {
      return null;
    }
    const node = (at) => {
      let len = der[at + 1];
      let p = at + 2;
      if (len & 0x80) {
        const n = len & 0x7f;
        len = 0;
        for (let i = 0; i < n; i++) len = len * 256 + der[p++];
      }
      return { tag: der[at], start: p, end: p + len };
    };
    const children = (n) => {
      const out = [];
      for (let p = n.start; p < n.end && p < der.length;) {
        const c = node(p);
        out.push(c);
        p = c.end;
      }
      return out;
    };
    try {
      let parts = children(children(node(0))[0]); // the signed part of the certificate
      if (parts[0].tag === 0xa0) parts = parts.slice(1); // its version
      const subject = parts[4]; // after serial, algorithm, issuer and validity
      for (const set of children(subject)) {
        for (const pair of children(set)) {
          const [oid, value] = children(pair);
          if (oid.end - oid.start === 3 && der[oid.start] === 0x55 && der[oid.start + 1] === 4 &&
            der[oid.start + 2] === 3) return new TextDecoder().decode(der.slice(value.start, value.end));
        }
      }
    } catch (e) {
      return null;
    }
    return null;
  }

  // The certificate's own common name, read from the appliance (or null).
  async function ownCommonName(command) {
    try {
      const v = ApiClient.values(await state.api.call(command, "read", {}));
      const text = Object.values(v).find((x) => typeof x === "string" && x.length > 40);
      return text ? subjectCN(atob(text)) || subjectCN(text) : null;
    } catch (e) {
      return null;
    }
  }

  // A certificate's date text ("Dec 13 23:59:59 2036 GMT") in the browser's own format.
  function dateText(text) {
    const t = Date.parse(String(text || "").replace(/\s+GMT$/, " UTC"));
    return Number.isNaN(t) ? shown(text) : new Date(t).toLocaleString();
  }

  function slotRow(cls, what, live, pending, discard, status, ok) {
    const cell = el("td", { class: "pending" }, shown(pending) || "none");
    if (pending && may(discard)) {
      cell.append(" ", button("Discard", "discard", async () => {
        if (await act(status, discard, {}, ok)) reloadSoon(true);
      }));
    }
    return el("tr", { class: cls }, el("td", {}, what), el("td", { class: "live" }, shown(live) || "none"), cell);
  }

  // -- maintenance ----------------------------------------------------------------------

  async function renderMaintenance(root) {
    if (may("doUpdateFirmware")) await firmwareSection(root);
    if (may("doUpdateNodeFlash", setup.unit || 1) || mayOnAnyUnit("doUpdateNodeFlash")) nodeFlashSection(root);
    if (may("doAddVoiceFile") || may("doDeleteVoiceFile")) await voiceSection(root);
    if (may("doUpdateProgramming")) {
      const s = section(root, "programming", "Programming file");
      uploadForm(s, { command: "doUpdateProgramming", fileMember: "programming",
        note: "A programming file made by the PC programming program; the appliance takes all its settings.",
        confirm: (f) => "The appliance takes every setting from " + f.name + ": its current settings (inputs, " +
          "alarms, users, network) are replaced.", confirmYes: "Replace the settings",
        saved: "The programming file was taken." });
    }
    if (may("doResetToDefaults")) resetSection(root);
    if (may("reboot")) rebootSection(root);
  }

  async function firmwareSection(root) {
    const names = (r) => (ApiClient.values(r).names || []).map(shown);
    let active = [];
    let pending = [];
    try {
      active = names(await state.api.call("doReadFirmware", "read", {}));
    } catch (e) {
      active = [e.message];
    }
    try {
      pending = names(await state.api.call("doReadFirmwarePending", "read", {}));
    } catch (e) {
      pending = [];
    }
    const status = el("p", { class: "form-status", role: "status" });
    const holder = el("div", {});
    const s = section(root, "firmware", "Firmware",
      el("p", {}, "Running: " + (active.join(", ") || "unknown")),
      el("h4", {}, "Pending (installed at the next restart once applied)"),
      pending.length ? el("ul", { id: "firmware-pending" }, ...pending.map((name) => el("li", { class: "pending-firmware" },
        name, " ", may("doDeleteFirmwarePending") ? button("Delete", "delete", async () => {
          if (!await confirmStep(holder, "Delete the pending firmware " + name + "? It will not be installed.",
            "Delete " + name)) return;
          if (await act(status, "doDeleteFirmwarePending", { name }, name + " deleted.")) reloadSoon(true);
        }) : ""))) : el("p", { id: "no-firmware-pending" }, "No pending firmware."),
      status, holder);
    uploadForm(s, { command: "doUpdateFirmware", title: "Upload firmware", fileMember: "firmware", nameMember: "name",
      accept: ".qel", note: "Firmware files end in .qel.",
      saved: (f) => f.name + " was uploaded and is pending: it is installed once marked for installation and the " +
        "appliance restarts.",
      done: () => reloadSoon(true) });
    if (may("doApplyFirmwarePending") && pending.length) {
      s.append(button("Install the pending firmware", "apply", async () => {
        if (!await confirmStep(holder, "The pending firmware (" + pending.join(", ") + ") is marked for installation; " +
          "it is installed at the next restart of the appliance.", "Mark it for installation")) return;
        await act(status, "doApplyFirmwarePending", {}, "The firmware will be installed at the next restart.");
      }));
    }
  }

  function nodeFlashSection(root) {
    const pick = el("select", { id: "flash-unit" });
    for (let u = 1; u < UNITS; u++) if (may("doUpdateNodeFlash", u)) pick.append(el("option", { value: u }, "Node " + u));
    const s = section(root, "nodeflash", "Firmware of a node");
    uploadForm(s, { command: "doUpdateNodeFlash", fileMember: "flash", fileLabel: "Firmware image",
      before: el("div", { class: "field" }, el("label", { for: "flash-unit" }, "Node"), pick),
      note: "The image is sent to the node at once; the node restarts when it has it.",
      keys: () => ({ unit_id: Number(pick.value) }), saved: "The image was handed to the node." });
  }

  async function voiceSection(root) {
    let files = [];
    const status = el("p", { class: "form-status", role: "status" });
    const holder = el("div", {});
    try {
      files = (ApiClient.values(await state.api.call("doReadVoiceFileNames", "read", {})).names || []).map(shown).sort();
    } catch (e) {
      status.textContent = e.message;
    }
    const s = section(root, "voice", "Voice files",
      files.length ? el("ul", { id: "voice-files" }, ...files.map((name) => el("li", { class: "voice-file", dataset: { name } },
        name, " ", may("doDeleteVoiceFile") ? button("Delete", "delete", async () => {
          if (!await confirmStep(holder, "Delete the voice file " + name + "? Alarms that name it fall back to the " +
            "spoken name.", "Delete " + name)) return;
          if (await act(status, "doDeleteVoiceFile", { name }, name + " deleted.")) reloadSoon(true);
        }) : ""))) : el("p", { id: "no-voice-files" }, "No voice files."),
      status, holder);
    if (may("doAddVoiceFile")) {
      uploadForm(s, { command: "doAddVoiceFile", title: "Add a voice file", fileMember: "file", nameMember: "name",
        accept: "audio/*,.wav", done: () => reloadSoon(true) });
    }
  }

  function resetSection(root) {
    const pw = el("input", { type: "password", id: "reset-password", maxlength: 32, autocomplete: "current-password" });
    const error = el("span", { class: "field-error", dataset: { field: "password" } });
    const status = el("p", { class: "form-status", role: "status" });
    const holder = el("div", {});
    const form = el("form", { id: "reset-form", class: "editor", novalidate: true },
      el("div", { class: "field" }, el("label", { for: "reset-password" }, "Your password"), pw, error),
      el("div", { class: "buttons" }, el("button", { type: "submit", class: "submit danger" }, "Reset to factory settings")),
      holder, status);
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      guarded(async () => {
        error.textContent = "";
        if (!await confirmStep(holder, "Every setting of the appliance (inputs, alarms, users, network, passwords) " +
          "goes back to its factory value and the appliance restarts. This cannot be undone.",
          "Reset everything")) return;
        if (!await act(status, "doResetToDefaults", { password: pw.value },
          "The factory reset has started; the appliance restarts.")) error.textContent = status.textContent;
        pw.value = "";
      });
    });
    section(root, "reset", "Factory reset", form);
  }

  function rebootSection(root) {
    const status = el("p", { class: "form-status", role: "status" });
    const holder = el("div", {});
    section(root, "reboot", "Restart", holder,
      button("Restart the appliance", "restart danger", async () => {
        if (!await confirmStep(holder, "The appliance restarts: monitoring and alarm calls stop until it is back " +
          "(about a minute), and every connection, this console's too, is closed.", "Restart now")) return;
        await act(status, "reboot", {}, "The appliance is restarting.");
      }),
      status);
  }

  // -- page plumbing -------------------------------------------------------------------

  const RENDER = { setup: renderSetup, notify: renderNotify, host: renderHost, security: renderSecurity,
    maintenance: renderMaintenance };
  let reloadTimer = null;

  // Draws a page anew off screen, then shows it; if the user opened a form
  // on the page meanwhile, the page on screen stays.
  async function load(page) {
    await loadLevels();
    const root = document.getElementById(page + "-root");
    if (!root) return;
    const opened = Forms.openedCount();
    const fresh = el("div", {});
    await RENDER[page](fresh);
    if (Forms.openedCount() !== opened && root.childNodes.length) return;
    Forms.closeShown();
    root.textContent = "";
    root.append(...fresh.childNodes);
  }

  // Draws the shown page anew soon: after a change made here (own), or
  // after one made elsewhere unless a form holds edits not yet saved.
  function reloadSoon(own) {
    if (!own && Forms.editing()) return;
    if (reloadTimer) return;
    reloadTimer = setTimeout(() => {
      reloadTimer = null;
      if (RENDER[state.page]) guarded(() => load(state.page));
    }, 150);
  }

  // A pushed notice while one of these pages is shown.
  function notice(command, data) {
    if (!RENDER[state.page]) return;
    Forms.notice(command, data);
    // Lists follow adds and deletes made elsewhere.
    if (/^do(Add|Delete)|Pending|Voice|Firmware/.test(command || "")) reloadSoon(false);
  }

  function reset() {
    delete document.body.dataset.levels;
    needed.clear();
    levelsLoading = null;
    Forms.closeAll();
    for (const page of Object.keys(RENDER)) {
      const root = document.getElementById(page + "-root");
      if (root) root.textContent = "";
    }
  }

  return { pages: RENDER, loadLevels, pagesAllowed, load, notice, reset, may, PAGES, subjectCN };
})();
