// Client of the appliance's JSON command API over the WebSocket at /api.
//
// Every request goes out as {"Request": {command, mode, sequence}, "Auth",
// "Data"}, alone or with others in an array (one message: the API answers
// with the array of their replies); a reply carries "Result". Frames without
// "Result" are pushed notices, handed to the onNotice callback.
"use strict";

// Words for the result codes, used when a reply carries no text of its own.
const API_ERROR_WORDS = {
  1: "The request was not valid JSON.",
  2: "The appliance could not carry out the request.",
  3: "You are not allowed to do this.",
  4: "The user name or password is not correct.",
  5: "The appliance does not know this command.",
  6: "A value is not valid.",
  7: "A value does not fit the other values.",
  8: "A value has the wrong type.",
  9: "A value has the wrong number of entries.",
  10: "The request was not valid JSON.",
};

class ApiError extends Error {
  constructor(code, message, detail, command) {
    super(ApiError.words(code, message, detail));
    this.code = code;
    this.command = command;
  }

  // One readable sentence from a reply's "Result".
  static words(code, message, detail) {
    const text = (v) => (typeof v === "string" ? v.trim() : "");
    const m = text(message);
    const d = text(detail);
    // "Error" and "OK" say nothing that the detail does not.
    if (d && m && m !== "OK" && m !== "Error" && !d.startsWith(m)) return m + ": " + d;
    if (d) return d;
    if (m && m !== "OK") return m;
    return API_ERROR_WORDS[code] || "The request failed (code " + code + ").";
  }
}

class ApiClient {
  constructor(url) {
    this.url = url;
    this.ws = null;
    this.sequence = 0;
    this.pending = new Map(); // sequence -> {resolve, reject, command, batch: the sequences sent with it}
    this.order = []; // sequences in the order they were sent
    this.token = null;
    this.onNotice = () => {};
    this.onState = () => {};
    this.opening = null;
  }

  static defaultUrl() {
    const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
    return scheme + "//" + window.location.host + "/api";
  }

  open() {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) return Promise.resolve();
    if (this.opening) return this.opening;
    this.opening = new Promise((resolve, reject) => {
      const ws = new WebSocket(this.url);
      this.ws = ws;
      ws.onopen = () => {
        this.opening = null;
        this.onState("connected");
        resolve();
      };
      ws.onerror = () => {
        if (this.opening) {
          this.opening = null;
          reject(new Error("The appliance cannot be reached."));
        }
      };
      ws.onclose = () => {
        this.opening = null;
        if (this.ws === ws) this.ws = null;
        this.failAll(new Error("The connection to the appliance was closed."));
        this.onState("disconnected");
      };
      ws.onmessage = (ev) => this.receive(ev.data);
    });
    return this.opening;
  }

  close() {
    if (this.ws) this.ws.close();
    this.ws = null;
  }

  failAll(err) {
    for (const p of this.pending.values()) p.reject(err);
    this.pending.clear();
    this.order = [];
  }

  receive(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch (e) {
      return; // not for us
    }
    // The replies of requests sent together, in their order.
    if (Array.isArray(msg)) {
      for (const reply of msg) this.answer(reply);
      return;
    }
    this.answer(msg);
  }

  answer(msg) {
    if (!msg || typeof msg !== "object" || Array.isArray(msg)) return;
    if (!("Result" in msg)) {
      this.onNotice(msg);
      return;
    }
    let seq = msg.Request && msg.Request.sequence;
    const matched = this.pending.has(seq);
    if (!matched) seq = this.order[0]; // replies come in order
    const p = this.pending.get(seq);
    if (!p) return;
    // A reply of no request of its own answering requests sent together (the
    // message as a whole refused) answers all of them.
    const answered = !matched && p.batch ? p.batch.filter((s) => this.pending.has(s)) : [seq];
    for (const s of answered) {
      const q = this.pending.get(s);
      this.pending.delete(s);
      q.resolve(msg);
    }
    this.order = this.order.filter((s) => !answered.includes(s));
  }

  // Sends one request; resolves with the whole reply whatever its code.
  async send(command, mode, data, auth) {
    await this.open();
    const sequence = ++this.sequence;
    const element = { Request: { command, mode, sequence } };
    element.Auth = auth || (this.token ? { auth: this.token } : {});
    if (data !== undefined && data !== null) element.Data = data;
    return new Promise((resolve, reject) => {
      this.pending.set(sequence, { resolve, reject, command });
      this.order.push(sequence);
      try {
        this.ws.send(JSON.stringify(element));
      } catch (e) {
        this.pending.delete(sequence);
        this.order = this.order.filter((s) => s !== sequence);
        reject(new Error("The request could not be sent."));
      }
    });
  }

  // Sends several requests ([[command, mode, data], ...]) in one message;
  // resolves with their replies, in order, whatever their codes.
  async sendAll(requests) {
    await this.open();
    const elements = [];
    const batch = [];
    const replies = requests.map(([command, mode, data]) => {
      const sequence = ++this.sequence;
      const element = { Request: { command, mode, sequence } };
      element.Auth = this.token ? { auth: this.token } : {};
      if (data !== undefined && data !== null) element.Data = data;
      elements.push(element);
      batch.push(sequence);
      return new Promise((resolve, reject) => {
        this.pending.set(sequence, { resolve, reject, command, batch });
        this.order.push(sequence);
      });
    });
    try {
      this.ws.send(JSON.stringify(elements));
    } catch (e) {
      const err = new Error("The request could not be sent.");
      for (const s of batch) {
        const p = this.pending.get(s);
        this.pending.delete(s);
        if (p) p.reject(err);
      }
      this.order = this.order.filter((s) => !batch.includes(s));
    }
    return Promise.all(replies);
  }

  // Sends one request; resolves with the reply when its code is 0 and
  // rejects with an ApiError (readable text) otherwise.
  async call(command, mode, data) {
    const reply = await this.send(command, mode, data);
    const result = reply.Result || {};
    const code = Number(result.error_code);
    if (code !== 0) throw new ApiError(code, result.message, result.detail, command);
    return reply;
  }

  // The plain values of a reply's "Data" ({name: {value}} -> {name: value}).
  static values(reply) {
    const out = {};
    const data = (reply && reply.Data) || {};
    for (const [k, v] of Object.entries(data)) {
      out[k] = v && typeof v === "object" && !Array.isArray(v) && "value" in v ? v.value : v;
    }
    return out;
  }
}

if (typeof module !== "undefined") module.exports = { ApiClient, ApiError };
