// Unit tests of the console's chart data (webconsole/chartdata.js): the data
// log's value texts as numbers, several inputs on one time axis, and the
// CSV text of a window with its escaping.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const path = require("path");

const ChartData = require(path.join(__dirname, "..", "..", "webconsole", "chartdata.js"));

test("value texts of the data log become numbers by input type", () => {
  const cases = [
    ["   72.5", 0, 72.5],
    ["  -18.0", 1, -18],
    ["    0.0", 2, 0],
    ["Wet", 3, 1], ["Dry", 3, 0],
    ["Open", 5, 1], ["Closed", 5, 0],
    ["Closed", 6, 1], ["Open", 6, 0], // a normally-closed contact
    ["No Smoke", 7, 0], ["Motion", 8, 1],
    ["Off", 17, 1], ["On", 17, 0],
    ["Normal", 20, 0], ["Too High", 20, 5], ["IP Down", 20, 9],
    ["Not Defined", 20, null],
    ["Wet", 5, null], // not a word of this type
    ["", 0, null], ["nan", 0, null], ["72.5x", 0, null], ["Infinity", 0, null],
  ];
  for (const [text, type, want] of cases) {
    assert.strictEqual(ChartData.parseValue(text, type), want, JSON.stringify([text, type]));
  }
});

test("series are put on one time axis with gaps", () => {
  const data = ChartData.align([
    { points: [[120, 2], [60, 1]] },
    { points: [[60, 10], [180, 30]] },
  ]);
  assert.deepStrictEqual(data, [[60, 120, 180], [1, 2, null], [10, null, 30]]);
  assert.deepStrictEqual(ChartData.align([{ points: [] }]), [[], []]);
});

test("CSV fields are quoted and guarded", () => {
  const cases = [
    ["plain", "plain"],
    ["72.5", "72.5"],
    ["-18.5", "-18.5"],
    ['Rack "A", top', '"Rack ""A"", top"'],
    ["two\nlines", '"two\nlines"'],
    ["=HYPERLINK(1)", "'=HYPERLINK(1)"],
    ["+1+1", "'+1+1"],
    ["@sum", "'@sum"],
    ['=a,"b"', '"\'=a,""b"""'],
    [null, ""],
  ];
  for (const [value, want] of cases) assert.strictEqual(ChartData.csvField(value), want, value);
});

test("the CSV of a window has a row per moment inside it", () => {
  const series = [
    { label: 'Host: Rack "A" (\u00b0F)', texts: [[60, "   71.5"], [120, "   72.0"], [180, "   73.5"]] },
    { label: "Host: Door", texts: [[120, "Open"], [240, "Closed"]] },
  ];
  const text = ChartData.windowCsv(series, 100, 200);
  assert.strictEqual(text,
    'time (UTC),seconds,"Host: Rack ""A"" (\u00b0F)",Host: Door\r\n' +
    "1970-01-01T00:02:00.000Z,120,72.0,Open\r\n" +
    "1970-01-01T00:03:00.000Z,180,73.5,\r\n");
});
