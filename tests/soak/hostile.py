"""Hostile clients for the soak run, beside the legitimate load.

Each comes from a loopback address of its own, so a per-address limit in
front of a server holds it back without touching the legitimate clients
(which come from 127.0.0.1):

  BigMessages   WebSocket connections over nginx that each announce a
                60 MiB message and stream it slowly, never finishing
                (127.0.0.2);
  LoginFlood    failed API logins as fast as they are answered (127.0.0.3);
  HalfOpenPc    PC link connections to both PC servers that never answer
                the login prompt (127.0.0.5), reopened when closed;
  PcProbe       a remote PC client (127.0.0.6) that keeps checking that it
                gets its login prompt at once while the others flood;
  SlowMetrics   connections to the metrics exporter that send nothing or a
                byte a second (127.0.0.7);
  Scraper       a legitimate scraper of the exporter with the credential,
                timing each scrape.

Every thread stops when `stop` is set and counts what happened in `counts`.
"""

import base64
import json
import os
import socket
import threading
import time
import urllib.request

from api_client import frame, read_server_frame  # tests/system, on the path as for the soak


def _bound_socket(source, host, port, timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind((source, 0))
        s.settimeout(timeout)
        s.connect((host, port))
    except OSError:
        s.close()
        raise
    return s


def _ws_open(source, port, timeout=5.0):
    """A WebSocket connection to /api through the proxy, from `source`."""
    s = _bound_socket(source, "127.0.0.1", port, timeout)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            s.close()
            raise ConnectionError("closed during the handshake")
        head += chunk
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        s.close()
        raise ConnectionError("handshake refused: %r" % head.split(b"\r\n", 1)[0])
    return s


def _ws_send_text(s, text):
    s.sendall(frame(0x1, text))


def _ws_recv_text(s):
    """The next text message (server frames are not masked); notices are
    returned like replies, the caller tells them apart."""
    def exactly(n):
        buf = b""
        while len(buf) < n:
            chunk = s.recv(n - len(buf))
            if not chunk:
                raise ConnectionError("closed")
            buf += chunk
        return buf
    while True:
        b0, payload = read_server_frame(exactly)
        op = b0 & 0x0F
        if op == 0x8:
            raise ConnectionError("close frame")
        if op in (0x1, 0x0):
            return payload.decode("utf-8", "replace")


class Hostile(threading.Thread):
    def __init__(self, name, stop):
        super().__init__(daemon=True, name=name)
        self.stop = stop
        self.lock = threading.Lock()
        self.counts = {}

    def count(self, what, n=1):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + n

    def drop_if_closed(self, s, sockets, key=None):
        """Reads what a non-blocking socket has (and drops it); when the
        server has closed it, closes it, removes `key` (or `s`) from
        `sockets` and returns True."""
        try:
            if s.recv(65536) != b"":
                return False
        except BlockingIOError:
            return False
        except OSError:
            pass
        s.close()
        sockets.remove(s if key is None else key)
        self.count("closed by the server")
        return True


class BigMessages(Hostile):
    """`connections` WebSocket connections, each announcing one 60 MiB text
    message and sending it at `rate` bytes a second until it is closed or
    has sent all but the last byte, where it stays."""

    SIZE = 60 << 20

    def __init__(self, stop, port, connections=8, rate=4 << 20, source="127.0.0.2"):
        super().__init__("hostile-big", stop)
        self.port, self.connections, self.rate, self.source = port, connections, rate, source

    def run(self):
        conns = []  # [socket, bytes sent]
        chunk = b"x" * 65536
        last = time.monotonic()
        while not self.stop.is_set():
            while len(conns) < self.connections and not self.stop.is_set():
                try:
                    s = _ws_open(self.source, self.port)
                    s.sendall(frame(0x1, b"", length=self.SIZE))  # the header and mask only
                    s.setblocking(False)
                    conns.append([s, 0])
                    self.count("opened")
                except OSError as e:
                    self.count("refused: %s" % type(e).__name__)
                    self.stop.wait(0.5)
                    break
            now = time.monotonic()
            budget = int(self.rate * (now - last))
            last = now
            for c in list(conns):
                s, sent = c
                left = min(budget, self.SIZE - 1 - sent)
                try:
                    while left > 0:
                        n = s.send(chunk[:min(left, len(chunk))])
                        c[1] += n
                        left -= n
                except BlockingIOError:
                    pass  # the server is not reading: fine, we wait
                except OSError:
                    s.close()
                    conns.remove(c)
                    self.count("closed by the server")
                    continue
                self.drop_if_closed(s, conns, c)
            self.stop.wait(0.05)
        for s, _ in conns:
            s.close()


class LoginFlood(Hostile):
    """Failed API logins, one after the other, each waiting for its answer,
    at most `rate` a second (each is an event in the log too)."""

    def __init__(self, stop, port, rate=100, source="127.0.0.3"):
        super().__init__("hostile-logins", stop)
        self.port, self.rate, self.source = port, rate, source

    def run(self):
        s = None
        n = 0
        t0 = time.monotonic()
        while not self.stop.is_set():
            ahead = n / self.rate - (time.monotonic() - t0)
            if ahead > 0:
                self.stop.wait(ahead)
            try:
                if s is None:
                    s = _ws_open(self.source, self.port)
                n += 1
                _ws_send_text(s, json.dumps({
                    "Request": {"command": "doAuth", "mode": "read", "sequence": n % 1000000 + 1},
                    "Auth": {"username": "guess%d" % (n % 5000), "password": "wrong%d" % n}}))
                while True:
                    reply = json.loads(_ws_recv_text(s))
                    if isinstance(reply, dict) and "Result" in reply:
                        break
                self.count("refused" if reply["Result"]["error_code"] != 0 else "accepted")
            except (OSError, ValueError):
                self.count("connection lost")
                if s is not None:
                    s.close()
                s = None
                self.stop.wait(0.2)
        if s is not None:
            s.close()


class HalfOpenPc(Hostile):
    """`per_port` connections to each PC server that read the prompt and
    answer nothing; those closed are reopened once a second."""

    def __init__(self, stop, ports=(9000, 9001), per_port=12, source="127.0.0.5"):
        super().__init__("hostile-pc", stop)
        self.ports, self.per_port, self.source = ports, per_port, source

    def run(self):
        conns = {p: [] for p in self.ports}
        reopen = 0.0
        while not self.stop.is_set():
            refill = time.monotonic() >= reopen
            if refill:
                reopen = time.monotonic() + 1.0
            for port, lst in conns.items():
                for s in list(lst):
                    s.setblocking(False)
                    self.drop_if_closed(s, lst)
                while refill and len(lst) < self.per_port and not self.stop.is_set():
                    try:
                        lst.append(_bound_socket(self.source, "127.0.0.1", port, 2.0))
                        self.count("opened")
                    except OSError:
                        self.count("refused")
                        break
            self.stop.wait(0.2)
        for lst in conns.values():
            for s in lst:
                s.close()


class PcProbe(Hostile):
    """A remote PC client that connects every `every` seconds, times its
    login prompt ("login: ") and logs in with `user` and `password` (a
    client that left without logging in would count as a failed login);
    `waits` holds the times, `missed` counts the connections that got no
    prompt or no login within `limit` seconds."""

    def __init__(self, stop, user, password, ports=(9000, 9001), every=1.0, limit=5.0, source="127.0.0.6"):
        super().__init__("pc-probe", stop)
        self.user, self.password = user, password
        self.ports, self.every, self.limit, self.source = ports, every, limit, source
        self.waits = []
        self.missed = 0

    def run(self):
        k = 0
        while not self.stop.is_set():
            port = self.ports[k % len(self.ports)]
            k += 1
            t0 = time.monotonic()
            try:
                s = _bound_socket(self.source, "127.0.0.1", port, self.limit)

                def exactly(n):
                    got = b""
                    while len(got) < n:
                        chunk = s.recv(n - len(got))
                        if not chunk:
                            break
                        got += chunk
                    return got
                try:
                    if exactly(7) != b"login: ":
                        raise ConnectionError("no prompt")
                    wait = time.monotonic() - t0
                    s.sendall(self.user.encode() + b"\r\n")
                    if exactly(10) != b"password: ":
                        raise ConnectionError("no password prompt")
                    s.sendall(self.password.encode() + b"\r\n")
                    if len(exactly(6)) != 6:
                        raise ConnectionError("login refused")
                finally:
                    s.close()
                with self.lock:
                    self.waits.append(wait)
            except OSError:
                with self.lock:
                    self.missed += 1
            self.stop.wait(self.every)


class SlowMetrics(Hostile):
    """`idle` connections to the exporter that send nothing and `slow` that
    send a request one byte a second; each reopened when closed."""

    REQUEST = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

    def __init__(self, stop, port, idle=4, slow=2, source="127.0.0.7"):
        super().__init__("hostile-metrics", stop)
        self.port, self.idle, self.slow, self.source = port, idle, slow, source

    def run(self):
        conns = []  # [socket, bytes of REQUEST sent or None for idle]
        last_byte = 0.0
        while not self.stop.is_set():
            while len(conns) < self.idle + self.slow and not self.stop.is_set():
                slow = sum(1 for c in conns if c[1] is not None) < self.slow
                try:
                    s = _bound_socket(self.source, "127.0.0.1", self.port, 2.0)
                    s.setblocking(False)
                    conns.append([s, 0 if slow else None])
                    self.count("opened")
                except OSError:
                    self.count("refused")
                    break
            tick = time.monotonic() - last_byte >= 1.0
            if tick:
                last_byte = time.monotonic()
            for c in list(conns):
                s, sent = c
                if tick and sent is not None and sent < len(self.REQUEST) - 1:
                    try:
                        s.send(self.REQUEST[sent:sent + 1])
                        c[1] += 1
                    except BlockingIOError:
                        pass
                    except OSError:
                        pass  # seen as closed below
                self.drop_if_closed(s, conns, c)
            self.stop.wait(0.1)
        for s, _ in conns:
            s.close()


class Scraper(Hostile):
    """A legitimate scraper of the exporter: one scrape every `every`
    seconds with the credential; `times` holds each scrape's duration,
    `failed` counts scrapes that failed or took longer than `limit`."""

    def __init__(self, stop, port, user, password, every=1.0, limit=10.0):
        super().__init__("scraper", stop)
        self.url = "http://127.0.0.1:%d/metrics" % port
        self.auth = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        self.every, self.limit = every, limit
        self.times = []
        self.failed = 0

    def run(self):
        while not self.stop.is_set():
            t0 = time.monotonic()
            try:
                req = urllib.request.Request(self.url, headers={"Authorization": self.auth})
                with urllib.request.urlopen(req, timeout=self.limit) as r:
                    body = r.read()
                if b"appliance_" not in body:
                    raise ValueError("no metrics")
                with self.lock:
                    self.times.append(time.monotonic() - t0)
            except (OSError, ValueError):
                with self.lock:
                    self.failed += 1
            self.stop.wait(self.every)


def percentile(values, q):
    v = sorted(values)
    if not v:
        return None
    return v[min(len(v) - 1, int(len(v) * q))]
