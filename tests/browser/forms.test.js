// Unit tests of the form engine's rules (webconsole/forms.js) that do not
// need a page: when a member's dependency holds, which field a refusal of
// the API names, the choice lists and the starting values of a new record.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const path = require("path");

// The one helper of console.js the rules use: the key of a key/label value.
global.kvpKey = (v) => {
  if (v && typeof v === "object" && !Array.isArray(v) && Object.keys(v).length === 1) return Object.keys(v)[0];
  return v;
};
const { Forms } = require(path.join(__dirname, "..", "..", "webconsole", "forms.js"));

test("a dependency holds when one of its conditions holds in full", () => {
  const cases = [
    [undefined, {}, true],
    [[], {}, true],
    [[{ change_password: true }], { change_password: true }, true],
    [[{ change_password: true }], { change_password: false }, false],
    [[{ change_password: true }], {}, false],
    [[{ version: [1, 2] }], { version: 2 }, true],
    [[{ version: [1, 2] }], { version: 3 }, false],
    [[{}], { a: 1 }, false], // a condition without members never holds
    [[{ a: 1, b: 1 }], { a: 1, b: 0 }, false],
    [[{ a: 1 }, { b: 1 }], { a: 0, b: 1 }, true],
    [[{ mode: 3 }], { mode: { 3: "Both" } }, true], // a key/label value by its key
    [[{ mode: "3" }], { mode: 3 }, true],
  ];
  for (const [dep, values, expected] of cases) {
    assert.strictEqual(Forms.dependencyMet(dep, values), expected, JSON.stringify([dep, values]));
  }
});

test("a refusal is put beside the field its text quotes", () => {
  const names = ["name", "username", "month", "day", "password"];
  const cases = [
    ["Element \"month\" of type \"integer\" and value \"13\" is outside of the range (1, 12).", "month"],
    ["The value '13' for key '\"month\"' is invalid.", "month"],
    ["The required element 'day' is missing from the data. Run the 'doAddHoliday' command in 'info' mode.", "day"],
    ["Dependencies are invalid for key \"password\".", "password"],
    ["The type of the value ('x') provided for 'username' is string. It must be of type integer.", "username"],
    // Words that merely contain a field's name name no field.
    ["Username already exists", null],
    ["Access Denied: Your access level ('User') needs to be at least Master Admin to access the resource.", null],
    // The first field quoted wins.
    ["Element \"day\" of type \"integer\" ... also 'month'", "day"],
  ];
  for (const [text, expected] of cases) assert.strictEqual(Forms.fieldNamed(text, names), expected, text);
});

test("choice lists come from key/label objects, class pairs and plain constants", () => {
  assert.deepStrictEqual(Forms.constants({ range: [{ value: [{ 0: "Off" }, { 1: "On" }] }] }), [["0", "Off"], ["1", "On"]]);
  assert.deepStrictEqual(Forms.constants({ range: [{ value: [["255", "none"], ["0", "General"]] }] }),
    [["255", "none"], ["0", "General"]]);
  assert.deepStrictEqual(Forms.constants({ range: [{ min: 0, max: 63 }, { value: [2048, 4096] }] }),
    [["2048", "2048"], ["4096", "4096"]]);
  assert.deepStrictEqual(Forms.constants({ range: null }), []);
});

test("a new record starts from the description", () => {
  const cases = [
    ["days", { type: "integer", value: 3650, range: [{ min: 1, max: 7300 }] }, 3650],
    ["month", { type: "integer", range: [{ min: 1, max: 12 }] }, 1],
    ["key_size", { type: "integer", range: [{ value: [2048, 3072] }] }, 2048],
    ["state", { type: "kvp", range: [{ value: [{ 2: "Cycle" }, { 0: "Off" }] }] }, "2"],
    ["schedule", { type: "bitmap", selection: [{ min: 3, max: 3 }] }, [255, 255, 255]],
    ["response", { type: "bitmap", selection: [{ min: 2, max: 2 }] }, [0, 0]],
    ["addresses", { type: "string", selection: [{ min: 1, max: 32 }] }, []],
    ["reoccur", { type: "bool" }, false],
    ["name", { type: "string" }, ""],
  ];
  for (const [name, entry, expected] of cases) assert.deepStrictEqual(Forms.initial(name, entry), expected, name);
});

test("addresses go as 32-bit numbers with the first octet most significant", () => {
  for (const [text, n] of [["192.168.1.5", 3232235781], ["0.0.0.0", 0], ["255.255.255.255", 4294967295],
    ["10.0.0.1", 167772161]]) {
    assert.strictEqual(Forms.fromDotted(text), n, text);
    assert.strictEqual(Forms.dotted(n), text, String(n));
  }
  for (const bad of ["192.168.1", "192.168.1.256", "a.b.c.d", "1.2.3.4.5", "", "192.168.1.5x"]) {
    assert.strictEqual(Forms.fromDotted(bad), null, bad);
  }
});

test("host names, addresses and e-mail addresses are told from nonsense", () => {
  for (const ok of ["pool.ntp.org", "gateway", "192.168.10.1", "a-b.example.com."]) assert.ok(Forms.isHostName(ok), ok);
  for (const bad of ["not a host name!!", "-x.example", "x..y", "1.2.3", "under_score.example"]) {
    assert.ok(!Forms.isHostName(bad), bad);
  }
  for (const ok of ["ops@example.com", "a.b+c@mail.example.org"]) assert.ok(Forms.isEmail(ok), ok);
  for (const bad of ["not-an-email", "a@b", "a b@example.com", "@example.com"]) assert.ok(!Forms.isEmail(bad), bad);
});

test("the API's validation texts become sentences about the field", () => {
  const params = { rec_time: { label: "Recognition Time", type: "integer" }, name: { label: "Name", type: "string" },
    ip: { label: "IP Address", type: "integer" }, port: { label: "Port", type: "kvp" } };
  const cases = [
    ['Element "rec_time" of type "integer" and value "-1" is outside of the range (0, 4294967295).', "rec_time",
      "Recognition Time must be a whole number of seconds from 0 to 4294967295 (not -1)."],
    ['Element "name" of type "string" and size 0 is outside of the range (1, 32).', "name", "Name must not be empty."],
    ['Element "name" of type "string" and size 40 is outside of the range (1, 32).', "name",
      "Name is too long: at most 32 characters (this has 40)."],
    ["The type of the value ('192.168') provided for 'ip' is float. It must be of type integer.", "ip",
      "IP Address must be a whole number."],
    ["The value '7' for key '\"port\"' is invalid.", "port", "Port: 7 is not one of the choices."],
  ];
  for (const [text, field, words] of cases) assert.deepStrictEqual(Forms.friendly(text, params), { field, text: words });
  assert.deepStrictEqual(Forms.friendly("Username already exists.", params), { field: null, text: "Username already exists." });
});

test("dates that do not exist and limits the wrong way round are caught", () => {
  assert.ok(!Forms.dateExists(31, 2, 2027));
  assert.ok(!Forms.dateExists(29, 2, 2027));
  assert.ok(Forms.dateExists(29, 2, 2028));
  assert.ok(Forms.dateExists(29, 2, null)); // a day that recurs: in leap years
  assert.ok(!Forms.dateExists(31, 4, null));
  const params = { day: {}, month: {}, year: {}, reoccur: {} };
  assert.throws(() => Forms.crossCheck({ day: 31, month: 2, year: 2027, reoccur: false }, params),
    (e) => e.field === "day" && /February has no day 31/.test(e.message));
  assert.throws(() => Forms.crossCheck({ alarm_low: 80, alarm_high: 20 }, {}),
    (e) => e.field === "alarm_low" && /above the high limit/.test(e.message));
  Forms.crossCheck({ alarm_low: 20, alarm_high: 20, day: 29, month: 2, year: 2028 }, params);
});
