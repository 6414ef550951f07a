// Unit tests of the console's API client (webconsole/wsclient.js) with a
// stand-in WebSocket: replies are matched to their requests (also those sent
// together in one message), pushed notices are told apart from replies, and
// refusals become readable sentences.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const path = require("path");

class FakeSocket {
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    FakeSocket.last = this;
    setImmediate(() => {
      this.readyState = FakeSocket.OPEN;
      if (this.onopen) this.onopen();
    });
  }
  send(text) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    this.readyState = 3;
    if (this.onclose) this.onclose();
  }
  deliver(obj) {
    this.onmessage({ data: typeof obj === "string" ? obj : JSON.stringify(obj) });
  }
}
FakeSocket.OPEN = 1;
global.WebSocket = FakeSocket;

const { ApiClient, ApiError } = require(path.join(__dirname, "..", "..", "webconsole", "wsclient.js"));

function reply(sequence, code, extra) {
  const request = { command: "x", mode: "read", type: "reply", version: 1 };
  if (sequence !== undefined) request.sequence = sequence;
  return Object.assign({ Request: request, Result: { error_code: code, message: code ? "Error" : "OK", detail: "" } },
    extra || {});
}

test("replies reach their requests and notices go to the notice handler", async () => {
  const api = new ApiClient("ws://test/api");
  const notices = [];
  api.onNotice = (n) => notices.push(n);
  api.token = "t".repeat(64);
  const first = api.send("doReadNodes", "read", {});
  const second = api.send("doReadProfiles", "read", {});
  await new Promise((r) => setImmediate(r));
  const ws = FakeSocket.last;
  assert.deepStrictEqual(ws.sent.map((e) => e.Request.command), ["doReadNodes", "doReadProfiles"]);
  assert.deepStrictEqual(ws.sent[0].Auth, { auth: "t".repeat(64) });
  const [s1, s2] = ws.sent.map((e) => e.Request.sequence);
  assert.notStrictEqual(s1, s2);

  // A notice in between, then the replies out of order by sequence.
  ws.deliver({ Request: { command: "doUpdateInput" }, Data: { unit_id: { value: 0 }, channel_id: { value: 2 } } });
  ws.deliver(reply(s2, 0, { Data: { profiles: { value: [] } } }));
  ws.deliver(reply(s1, 0, { Data: { nodes: { value: [{ unit_id: 0 }] } } }));
  assert.deepStrictEqual(ApiClient.values(await first), { nodes: [{ unit_id: 0 }] });
  assert.deepStrictEqual(ApiClient.values(await second), { profiles: [] });
  assert.strictEqual(notices.length, 1);
  assert.strictEqual(notices[0].Request.command, "doUpdateInput");

  // A reply without a sequence answers the oldest open request; text that is
  // not JSON, or not an object, is dropped.
  const third = api.send("doReadNodes", "read", {});
  await new Promise((r) => setImmediate(r));
  ws.deliver("not json");
  ws.deliver("[1,2]");
  ws.deliver(reply(undefined, 0));
  assert.strictEqual((await third).Result.error_code, 0);
  assert.strictEqual(notices.length, 1);
});

test("requests sent together go out in one message and get their replies from its array", async () => {
  const api = new ApiClient("ws://test/api");
  api.token = "t".repeat(64);
  const single = api.send("doReadNodes", "read", {});
  const together = api.sendAll([["doReadInputs", "read", { unit_id: 1 }], ["doReadIPAlarms", "read", { unit_id: 1 }],
    ["doReadNodeDiagnostics", "read", { unit_id: 1 }]]);
  await new Promise((r) => setImmediate(r));
  const ws = FakeSocket.last;
  assert.strictEqual(ws.sent.length, 2);
  assert.ok(Array.isArray(ws.sent[1]));
  assert.deepStrictEqual(ws.sent[1].map((e) => [e.Request.command, e.Data.unit_id, e.Auth.auth]),
    [["doReadInputs", 1, "t".repeat(64)], ["doReadIPAlarms", 1, "t".repeat(64)],
      ["doReadNodeDiagnostics", 1, "t".repeat(64)]]);
  const [a, b, c] = ws.sent[1].map((e) => e.Request.sequence);
  assert.strictEqual(new Set([ws.sent[0].Request.sequence, a, b, c]).size, 4);

  // The array's replies reach their requests by sequence, before the reply
  // of the request sent first; a notice in the array goes to the handler.
  const notices = [];
  api.onNotice = (n) => notices.push(n);
  ws.deliver([reply(c, 2), { Request: { command: "doUpdateInput" }, Data: {} }, reply(a, 0), reply(b, 0)]);
  ws.deliver(reply(ws.sent[0].Request.sequence, 0));
  const replies = await together;
  assert.deepStrictEqual(replies.map((r) => [r.Request.sequence, r.Result.error_code]), [[a, 0], [b, 0], [c, 2]]);
  assert.strictEqual((await single).Result.error_code, 0);
  assert.strictEqual(notices.length, 1);

  // A message refused as a whole is one reply without a sequence: it answers
  // every request sent in it, and nothing else.
  const refused = api.sendAll([["doReadInputs", "read", { unit_id: 2 }], ["doReadIPAlarms", "read", { unit_id: 2 }]]);
  const after = api.send("doReadNodes", "read", {});
  await new Promise((r) => setImmediate(r));
  ws.deliver({ Result: { error_code: 1, message: "Error: Invalid JSON", detail: "" } });
  assert.deepStrictEqual((await refused).map((r) => r.Result.error_code), [1, 1]);
  ws.deliver(reply(ws.sent[ws.sent.length - 1].Request.sequence, 0));
  assert.strictEqual((await after).Result.error_code, 0);
});

test("a closed connection fails the open requests", async () => {
  const api = new ApiClient("ws://test/api");
  const pending = api.send("doReadNodes", "read", {});
  await new Promise((r) => setImmediate(r));
  FakeSocket.last.close();
  await assert.rejects(pending, /closed/);
});

test("refusals become sentences, never raw JSON", async () => {
  const cases = [
    // [code, message, detail, expected]
    [4, "Invalid Authentication", "Invalid username or password", "Invalid Authentication: Invalid username or password"],
    [2, "Error", "Username already exists.", "Username already exists."],
    [2, "Error", "Error: something", "Error: something"],
    [3, "Access Denied", "", "Access Denied"],
    [6, undefined, undefined, "A value is not valid."],
    [99, null, { nested: true }, "The request failed (code 99)."],
  ];
  for (const [code, message, detail, expected] of cases) {
    assert.strictEqual(ApiError.words(code, message, detail), expected, JSON.stringify([code, message, detail]));
  }
  const api = new ApiClient("ws://test/api");
  const call = api.call("doDeleteProfile", "write", { profile_id: 0 });
  await new Promise((r) => setImmediate(r));
  const ws = FakeSocket.last;
  ws.deliver({ Request: { sequence: ws.sent[0].Request.sequence }, Result: { error_code: 2, message: "Error",
    detail: "Can not delete your own profile" } });
  await assert.rejects(call, (e) => e instanceof ApiError && e.code === 2 &&
    e.message === "Can not delete your own profile");
});
