// The Charts page: the data log of one or more inputs as a time-series
// chart (uPlot, served from vendor/uplot/), with their alarm limits drawn,
// zoom (drag across the chart; double-click shows it all again), pan
// (Earlier / Later), the events of the shown window beside it with filters,
// and a CSV download of the shown window built here in the browser.
//
// Builds on console.js (state, el, $, plain, loadUnits, guarded) and
// chartdata.js (the values, the common time axis and the CSV text).
"use strict";

const chartsPage = (() => {
  const COLORS = ["#1f6fb4", "#c2410c", "#2e7d32", "#7b3fa0", "#b8860b", "#0e8a9a", "#8c564b", "#d6336c"];
  const WINDOWS = [[3600, "1 hour"], [21600, "6 hours"], [86400, "1 day"], [604800, "7 days"],
    [2678400, "31 days"]];
  const MAX_INPUTS = COLORS.length;
  const MAX_EVENT_ROWS = 500;
  const CODES = ["ALARM", "ACK", "NOTIFY", "LOGIN", "SYS", "DIAG"];

  // What is on screen: the inputs, their series, the fetched and the shown
  // window, the chart and the events of the fetched window.
  const view = { inputs: [], series: [], from: 0, to: 0, shownFrom: 0, shownTo: 0, chart: null, events: [] };

  function hasLibrary() {
    return typeof uPlot === "function";
  }

  function build() {
    const page = $("charts-page");
    if (page.dataset.built) return;
    page.dataset.built = "1";
    page.append(
      el("h2", {}, "Charts"),
      el("form", { id: "chart-form", class: "inline" },
        el("label", { class: "chart-picker" }, "Inputs ",
          el("select", { id: "chart-inputs", multiple: true, size: 6, title: "Ctrl-click for several" })),
        el("label", {}, "Window ",
          el("select", { id: "chart-window" },
            ...WINDOWS.map(([s, text]) => el("option", { value: s, selected: s === 86400 }, text)))),
        el("label", {}, "Up to ", el("input", { id: "chart-end", type: "datetime-local", step: 1, title: "empty: now" })),
        el("button", { type: "submit", id: "chart-draw" }, "Draw"),
        el("span", { class: "chart-buttons" },
          el("button", { type: "button", id: "chart-earlier", title: "Half a window earlier" }, "\u25c0 Earlier"),
          el("button", { type: "button", id: "chart-later", title: "Half a window later" }, "Later \u25b6"),
          el("button", { type: "button", id: "chart-reset", title: "The whole window again" }, "Whole window"),
          el("button", { type: "button", id: "chart-csv" }, "Download CSV"))),
      el("p", { class: "hint" }, "Drag across the chart to zoom in; double-click to see everything."),
      el("div", { class: "charts-body" },
        el("div", { class: "chart-box" },
          el("div", { id: "chart" }),
          el("p", { id: "chart-note", class: "hint" })),
        el("div", { id: "chart-events-panel", class: "chart-events" },
          el("h3", {}, "Events of the shown window"),
          el("form", { id: "chart-event-filter", class: "inline" },
            el("label", {}, "Of ",
              el("select", { id: "ev-scope" },
                el("option", { value: "charted", selected: true }, "the charted inputs"),
                el("option", { value: "all" }, "everything"))),
            el("label", {}, "Kind ",
              el("select", { id: "ev-code" },
                el("option", { value: "", selected: true }, "all"),
                ...CODES.map((c) => el("option", { value: c }, eventWords(c))))),
            el("label", {}, "Text ", el("input", { id: "ev-text", type: "search", maxlength: 64 }))),
          el("div", { id: "chart-event-list" }))));

    $("chart-form").addEventListener("submit", (ev) => {
      ev.preventDefault();
      clearMessage();
      guarded(draw);
    });
    $("chart-earlier").addEventListener("click", () => guarded(() => shift(-0.5)));
    $("chart-later").addEventListener("click", () => guarded(() => shift(0.5)));
    $("chart-reset").addEventListener("click", () => setShown(view.from, view.to));
    $("chart-csv").addEventListener("click", () => guarded(downloadCsv));
    for (const id of ["ev-scope", "ev-code"]) $(id).addEventListener("change", renderEvents);
    $("ev-text").addEventListener("input", renderEvents);
    $("chart-event-filter").addEventListener("submit", (ev) => ev.preventDefault());
    window.addEventListener("resize", () => {
      if (view.chart) view.chart.setSize(chartSize());
    });
  }

  // The inputs and IP alarms of every unit the user sees, as choices.
  function fillInputs() {
    const select = $("chart-inputs");
    const before = new Set([...select.selectedOptions].map((o) => o.value));
    const list = [];
    for (const [unitId, unit] of [...state.units].sort((a, b) => a[0] - b[0])) {
      const unitName = "Unit " + unitId + (unit.name ? " " + unit.name : "");
      for (const [ch, v] of [...unit.inputs].sort((a, b) => a[0] - b[0])) {
        list.push({
          key: unitId + ":" + ch, unit: unitId, id: ch, ip: false, type: Number(kvpKey(v.io_type)),
          name: shown(v.name) || "Input " + ch, unitName,
          low: Number(v.alarm_low), high: Number(v.alarm_high), logged: v.datalog !== false,
        });
      }
      for (const [id, v] of [...unit.ipAlarms].sort((a, b) => a[0] - b[0])) {
        list.push({
          key: unitId + ":ip:" + id, unit: unitId, id, ip: true, type: ChartData.IP_ALARM,
          name: shown(v.name) || "IP alarm " + id, unitName, logged: v.datalog !== false,
        });
      }
    }
    view.inputs = list;
    select.textContent = "";
    for (const i of list) {
      select.append(el("option", { value: i.key, selected: before.has(i.key) },
        i.unitName + ": " + i.name + (i.ip ? " (IP alarm)" : "") + (i.logged ? "" : " (not logged)")));
    }
    if (!select.selectedOptions.length && select.options.length) select.options[0].selected = true;
  }

  function picked() {
    const keys = [...$("chart-inputs").selectedOptions].map((o) => o.value);
    if (keys.length > MAX_INPUTS) throw new Error("A chart shows at most " + MAX_INPUTS + " inputs at once.");
    return keys.map((k) => view.inputs.find((i) => i.key === k)).filter(Boolean);
  }

  // The fetched window: [end - window, end], the end from the form or now.
  function windowOfForm() {
    const span = Number($("chart-window").value);
    const text = $("chart-end").value;
    let to = Math.floor(Date.now() / 1000);
    if (text) {
      const t = new Date(text).getTime();
      if (Number.isNaN(t)) throw new Error("The end time is not a valid date.");
      to = Math.floor(t / 1000);
    }
    return { from: to - span, to };
  }

  async function readSeries(input, from, to) {
    // The reader returns from <= time < end: one second more at both ends.
    const reply = await state.api.call("doReadDataLog", "read", {
      unit_id: input.unit, input_id: input.id, is_ip_alarm: input.ip,
      time_range_end: to + 1, duration: to - from + 1,
    });
    const d = ApiClient.values(reply).data;
    const list = Array.isArray(d) ? d : [];
    const texts = [];
    const points = [];
    for (const raw of list) {
      const e = plain(raw);
      const t = Number(e.time_stamp);
      texts.push([t, e.value]);
      points.push([t, ChartData.parseValue(e.value, input.type)]);
    }
    const unit = ChartData.unitText(input.type);
    return { input, texts, points, unit, label: input.unitName + ": " + input.name + (unit ? " (" + unit + ")" : "") };
  }

  async function readEvents(from, to) {
    const reply = await state.api.call("doReadEventLog", "read", {
      is_input: false, is_ip_alarm: false, time_range_end: to, duration: to - from,
    });
    return (ApiClient.values(reply).events || []).map(plain);
  }

  async function draw() {
    if (!view.inputs.length) fillInputs();
    const inputs = picked();
    if (!inputs.length) throw new Error("Choose an input to chart.");
    const { from, to } = windowOfForm();
    const [series, events] = await Promise.all([
      Promise.all(inputs.map((i) => readSeries(i, from, to))),
      readEvents(from, to),
    ]);
    Object.assign(view, { series, events, from, to });
    render();
    updateLater();
    setShown(from, to);
  }

  // Earlier or Later by a share of the window; Later stops at now.
  async function shift(fraction) {
    if (!view.series.length) return draw();
    const span = view.to - view.from;
    const end = view.to + Math.round(span * fraction);
    $("chart-end").value = end >= nowEdge(span) ? "" : localText(end);
    await draw();
  }

  // A window that ends after this ends now (a minute, or 2 % of the window).
  function nowEdge(span) {
    return Math.floor(Date.now() / 1000) - Math.max(60, Math.round(span * 0.02));
  }

  // Later is offered while the window ends before now.
  function updateLater() {
    const later = $("chart-later");
    if (later) later.disabled = !view.series.length || view.to >= nowEdge(view.to - view.from);
  }

  // Seconds since 1970 as the text of a datetime-local field.
  function localText(seconds) {
    const d = new Date(seconds * 1000);
    const p = (n) => String(n).padStart(2, "0");
    return d.getFullYear() + "-" + p(d.getMonth() + 1) + "-" + p(d.getDate()) + "T" + p(d.getHours()) + ":" +
      p(d.getMinutes()) + ":" + p(d.getSeconds());
  }

  function chartSize() {
    const box = $("chart");
    return { width: Math.max(320, box.clientWidth || 640), height: 380 };
  }

  // The limits of the charted inputs that have them: [{value, scale, color, text}].
  function limitsOf(series) {
    const out = [];
    series.forEach((s, i) => {
      const inp = s.input;
      if (inp.ip || ChartData.isContact(inp.type) || !(inp.low < inp.high)) return;
      for (const [value, word] of [[inp.low, "low"], [inp.high, "high"]]) {
        out.push({ value, scale: s.unit || "value", color: COLORS[i % COLORS.length],
          text: inp.name + " " + word + " " + value.toFixed(1) + s.unit });
      }
    });
    return out;
  }

  function render() {
    const box = $("chart");
    if (view.chart) {
      view.chart.destroy();
      view.chart = null;
    }
    box.textContent = "";
    const total = view.series.reduce((n, s) => n + s.points.length, 0);
    $("chart-note").textContent = total ? "" : "No data logged for these inputs in this window.";
    if (!hasLibrary()) {
      box.append(el("p", { class: "chart-missing" }, "The chart library is not installed on this appliance."));
      renderEvents();
      return;
    }
    const limits = limitsOf(view.series);
    const scales = { x: { time: true } };
    const scaleKeys = [];
    for (const s of view.series) {
      const key = s.unit || "value";
      if (scales[key]) continue;
      scaleKeys.push(key);
      const mine = limits.filter((l) => l.scale === key).map((l) => l.value);
      scales[key] = {
        range: (u, min, max) => {
          let lo = Math.min(...[min, ...mine].filter((v) => v !== null && Number.isFinite(v)));
          let hi = Math.max(...[max, ...mine].filter((v) => v !== null && Number.isFinite(v)));
          if (!Number.isFinite(lo) || !Number.isFinite(hi)) return [0, 1];
          const pad = (hi - lo) * 0.08 || Math.abs(hi) * 0.1 || 1;
          return [lo - pad, hi + pad];
        },
      };
    }
    const axes = [{ stroke: "#1d2630" }];
    scaleKeys.slice(0, 2).forEach((key, n) => {
      axes.push({ scale: key, label: key, side: n === 0 ? 3 : 1, stroke: "#1d2630",
        grid: { show: n === 0 }, size: 60 });
    });
    const opts = Object.assign(chartSize(), {
      scales,
      axes,
      series: [
        { label: "Time", value: (u, v) => (v === null || v === undefined ? "" : new Date(v * 1000).toLocaleString()) },
        ...view.series.map((s, i) => ({
          label: s.label,
          scale: s.unit || "value",
          stroke: COLORS[i % COLORS.length],
          width: 1.5,
          spanGaps: false,
          points: { show: false },
          value: (u, v) => (v === null || v === undefined ? "\u2014" : Number(v).toFixed(1)),
        })),
      ],
      cursor: { drag: { x: true, y: false, setScale: true } },
      hooks: {
        draw: [(u) => drawLimits(u, limits)],
        setScale: [(u, key) => {
          if (key !== "x") return;
          view.shownFrom = Math.floor(u.scales.x.min);
          view.shownTo = Math.ceil(u.scales.x.max);
          renderEvents();
        }],
      },
    });
    const data = ChartData.align(view.series);
    view.chart = new uPlot(opts, data, box);
    box.dataset.points = String(total);
  }

  // Dashed lines across the plot at each alarm limit, in the input's colour.
  function drawLimits(u, limits) {
    const ctx = u.ctx;
    const { left, top, width, height } = u.bbox;
    ctx.save();
    ctx.lineWidth = Math.max(1, Math.round(devicePixelRatio));
    ctx.setLineDash([8 * devicePixelRatio, 5 * devicePixelRatio]);
    ctx.font = Math.round(11 * devicePixelRatio) + "px system-ui, sans-serif";
    const placed = [];
    for (const l of limits) {
      if (!u.scales[l.scale]) continue;
      // On a pixel's middle, so that a thin line covers whole pixels.
      const y = Math.round(u.valToPos(l.value, l.scale, true)) + 0.5;
      if (y < top || y > top + height) continue;
      ctx.strokeStyle = l.color;
      ctx.fillStyle = l.color;
      ctx.beginPath();
      ctx.moveTo(left, y);
      ctx.lineTo(left + width, y);
      ctx.stroke();
      placeLabel(ctx, l.text, y, u.bbox, placed);
    }
    ctx.restore();
    view.labels = placed; // where the labels went, in canvas pixels
  }

  // Writes a limit's label beside its line where it is neither cut off at
  // the plot's edges nor on top of another label: above the line, else
  // below it, else further right.
  function placeLabel(ctx, text, y, box, placed) {
    const r = devicePixelRatio;
    const w = ctx.measureText(text).width;
    const h = 12 * r;
    const gap = 3 * r;
    const tops = [y - gap - h, y + gap];
    const fits = (x, t) => t >= box.top && t + h <= box.top + box.height && x + w <= box.left + box.width &&
      !placed.some((p) => x < p.x + p.w && p.x < x + w && t < p.t + p.h && p.t < t + h);
    let spot = null;
    for (let x = box.left + 4 * r; !spot && x + w <= box.left + box.width; x += Math.max(w / 2, 40 * r)) {
      for (const t of tops) {
        if (fits(x, t)) {
          spot = { x, t };
          break;
        }
      }
    }
    if (!spot) return; // no room: the legend names the limit's input
    placed.push({ x: spot.x, t: spot.t, w, h, text });
    ctx.textBaseline = "top";
    ctx.fillText(text, spot.x, spot.t);
  }

  function setShown(from, to) {
    view.shownFrom = from;
    view.shownTo = to;
    if (view.chart) view.chart.setScale("x", { min: from, max: to });
    renderEvents();
  }

  function renderEvents() {
    const list = $("chart-event-list");
    if (!list) return;
    list.textContent = "";
    const scope = $("ev-scope").value;
    const code = $("ev-code").value;
    const text = $("ev-text").value.trim().toLowerCase();
    const charted = new Set(view.series.map((s) => s.input.unit + ":" + s.input.id));
    const rows = view.events.filter((e) => {
      const t = Number(e.time_stamp);
      if (t < view.shownFrom || t > view.shownTo) return false;
      if (scope === "charted" && !charted.has(e.unit_id + ":" + e.sub_id)) return false;
      if (code && e.event_code !== code) return false;
      if (text && !String(e.description).toLowerCase().includes(text)) return false;
      return true;
    });
    if (!rows.length) {
      list.append(el("p", { id: "chart-no-events" }, "No events."));
      return;
    }
    list.append(el("table", { id: "chart-event-table" },
      el("thead", {}, el("tr", {}, ...["Time", "Event", "Description"].map((h) => el("th", {}, h)))),
      el("tbody", {}, ...rows.slice(0, MAX_EVENT_ROWS).map((e) =>
        el("tr", { class: "chart-event", dataset: { code: e.event_code } },
          el("td", {}, timeText(e.time_stamp)),
          el("td", {}, eventWords(e.event_code)),
          el("td", { class: "description" }, shown(e.description)))))));
    if (rows.length > MAX_EVENT_ROWS) {
      list.append(el("p", { class: "hint" }, "The first " + MAX_EVENT_ROWS + " of " + rows.length + " events."));
    }
  }

  function downloadCsv() {
    if (!view.series.length) throw new Error("Draw a chart first.");
    const text = ChartData.windowCsv(view.series, view.shownFrom, view.shownTo);
    const url = URL.createObjectURL(new Blob([text], { type: "text/csv;charset=utf-8" }));
    const stamp = (s) => new Date(s * 1000).toISOString().slice(0, 19).replace(/[:T]/g, "-");
    const a = el("a", { href: url, download: "datalog-" + stamp(view.shownFrom) + "-" + stamp(view.shownTo) + ".csv" });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  async function load() {
    build();
    if (!state.units.size) await loadUnits();
    fillInputs();
    await draw();
  }

  return { load, view, draw };
})();
