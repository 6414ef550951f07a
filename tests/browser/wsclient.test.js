// Unit tests of the console's API client (webconsole/wsclient.js) with a
// stand-in WebSocket: replies are matched to their requests, pushed notices
// are told apart from replies, and refusals become readable sentences.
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
