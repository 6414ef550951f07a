// The data side of the console's charts, without the page: the values of
// the data log as numbers, several inputs put on one time axis, and the CSV
// text of a window. Loaded by the page before charts.js and by Node's tests.
"use strict";

const ChartData = (() => {
  // Input types that are on/off contacts, with the word the data log writes
  // for "on" (value not 0).
  const CONTACT_ON = { 3: "Wet", 5: "Open", 6: "Closed", 7: "Smoke", 8: "Motion", 17: "Off" };
  const CONTACT_OFF = { 3: "Dry", 5: "Closed", 6: "Open", 7: "No Smoke", 8: "No Motion", 17: "On" };
  // Words of an IP alarm's status and their numbers.
  const IP_STATUS = {
    Normal: 0, Pending: 1, Alarm: 2, "Too Low": 4, "Too High": 5, "Timed out": 6, Trouble: 8, "IP Down": 9,
  };
  const IP_ALARM = 20;

  // The unit text of an input type (as the event log writes it).
  function unitText(type) {
    if ([0, 10, 22, 27].includes(type)) return "\u00b0F";
    if ([1, 11, 21, 26].includes(type)) return "\u00b0C";
    if ([2, 9].includes(type)) return "%RH";
    if ([4, 16].includes(type)) return "V";
    if ([12, 18].includes(type)) return "%";
    if (type === 23) return "Amps";
    if (type === 24) return "FPM";
    if (type in CONTACT_ON) return "on/off";
    if (type === IP_ALARM) return "status";
    return "";
  }

  function isContact(type) {
    return type in CONTACT_ON;
  }

  // The word of a contact's reading (not 0: on).
  function contactText(type, value) {
    return (Number(value) ? CONTACT_ON : CONTACT_OFF)[type] || String(value);
  }

  // One value text of the data log as a number (null when it is none):
  // readings are numbers, contacts 1 (on) or 0, IP alarms their status.
  function parseValue(text, type) {
    if (type === IP_ALARM || isContact(type)) {
      const t = String(text).trim();
      if (type === IP_ALARM) return t in IP_STATUS ? IP_STATUS[t] : null;
      if (t === CONTACT_ON[type]) return 1;
      if (t === CONTACT_OFF[type]) return 0;
      return null;
    }
    // A decimal number ("   72.5", the blanks are the log's); no empty
    // text, no hexadecimal, octal or binary, no infinity.
    const n = Number(text);
    if (!Number.isFinite(n) || /^\s*$|[xXoObB]/.test(text)) return null;
    return n;
  }

  // Several series [{points: [[time, value], ...]}, ...] on one time axis:
  // [times, values of series 0, values of series 1, ...] with null where a
  // series has no value at a time.
  function align(series) {
    // The usual case: the inputs were logged in the same moments (or there
    // is one), and the data log gives them in time order.
    const first = series.length ? series[0].points : [];
    if (series.every((s) => s.points.length === first.length &&
        s.points.every((p, i) => p[0] === first[i][0] && (i === 0 || p[0] > first[i - 1][0])))) {
      return [first.map((p) => p[0]), ...series.map((s) => s.points.map((p) => p[1]))];
    }
    const times = new Set();
    for (const s of series) for (const [t] of s.points) times.add(t);
    const axis = [...times].sort((a, b) => a - b);
    const index = new Map(axis.map((t, i) => [t, i]));
    const out = [axis];
    for (const s of series) {
      const values = new Array(axis.length).fill(null);
      for (const [t, v] of s.points) values[index.get(t)] = v;
      out.push(values);
    }
    return out;
  }

  // A CSV field: quoted when it holds a quote, comma or line break (quotes
  // doubled); a text a spreadsheet would take for a formula gets a leading
  // apostrophe first.
  function csvField(value) {
    if (value === null || value === undefined) return "";
    let s = String(value);
    if (/^[=+\-@\t\r]/.test(s) && !/^-?\d+(\.\d+)?$/.test(s)) s = "'" + s;
    return /[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
  }

  // CSV lines (CRLF) of a header row and rows.
  function csv(header, rows) {
    return [header, ...rows].map((r) => r.map(csvField).join(",")).join("\r\n") + "\r\n";
  }

  // The CSV of the window [from, to] of charted series: one row per time
  // with the time in UTC (ISO 8601), the seconds since 1970 and each
  // series' value text as the data log gave it.
  function windowCsv(series, from, to) {
    const byTime = new Map();
    series.forEach((s, i) => {
      for (const [t, text] of s.texts) {
        if (t < from || t > to) continue;
        if (!byTime.has(t)) byTime.set(t, new Array(series.length).fill(""));
        byTime.get(t)[i] = String(text).trim();
      }
    });
    const rows = [...byTime.keys()].sort((a, b) => a - b)
      .map((t) => [new Date(t * 1000).toISOString(), t, ...byTime.get(t)]);
    return csv(["time (UTC)", "seconds", ...series.map((s) => s.label)], rows);
  }

  return { unitText, isContact, contactText, parseValue, align, csvField, csv, windowCsv, IP_ALARM };
})();

if (typeof module !== "undefined") module.exports = ChartData;
