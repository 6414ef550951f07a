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
