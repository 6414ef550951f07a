#!/usr/bin/python3
"""What hostile API clients cost the real apiserver, in a sandbox root:

  unfinished  N connections each announce a 60 MiB message and stream part
              of it without ever finishing; apiserver's RSS and a
              legitimate client's round trip (doReadHost) meanwhile.
              unfinished-login: the same from connections logged in as
              the admin (who may upload).
  logins      20,000 failed logins on one connection; then the round trip
              of a login and of a read, the time of the last 1,000 failed
              logins against the first 1,000, and apiserver's RSS growth.

  hostile_api.py [--build DIR] [--connections 8] [--failed 20000]
                 [--old-limits] [unfinished|unfinished-login|logins ...]

--old-limits runs the server with the limits it had before the small
message limit, the budget and the silence close (64 MiB per connection, no
budget to speak of, an hour of silence), through its settings for tests.
Run it in private network and IPC namespaces (tools/isolate.sh).
"""

import argparse
import json
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "system"))

import harness  # noqa: E402
from api_client import RawClient, frame  # noqa: E402

MIB = 1024 * 1024


def read_request():
    return json.dumps({"Request": {"command": "doReadHost", "mode": "read", "sequence": 1}})


def round_trips(n=50):
    c = RawClient()
    c.handshake()
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        c.request(read_request())
        times.append((time.perf_counter() - t0) * 1000)
    c.close()
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1]


def unfinished(app, server, connections, login=False):
    base = harness.rss_kib(server.pid)
    stop = threading.Event()
    sent = [0] * connections

    def stream(i):
        try:
            c = RawClient(timeout=5)
            c.handshake()
            if login:  # as the admin: the connection may send an upload's size
                c.request(json.dumps({"Request": {"command": "doAuth", "mode": "read"},
                                      "Auth": {"username": app.admin_user, "password": app.admin_password}}))
            c.send(frame(1, b"", length=60 * MIB)[:10] + os.urandom(4))
            chunk = b"x" * (256 * 1024)
            while not stop.is_set() and sent[i] < 60 * MIB - len(chunk):
                c.send(chunk)
                sent[i] += len(chunk)
            while not stop.is_set():
                time.sleep(0.1)
            c.close()
        except OSError:
            pass  # closed by the server

    threads = [threading.Thread(target=stream, args=(i,), daemon=True) for i in range(connections)]
    for t in threads:
        t.start()
    peak = base
    trips = []
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        peak = max(peak, harness.rss_kib(server.pid))
        trips.append(round_trips(10))
        if all(s >= 60 * MIB - 256 * 1024 for s in sent) or not any(t.is_alive() for t in threads):
            break
    peak = max(peak, harness.rss_kib(server.pid))
    stop.set()
    for t in threads:
        t.join(10)
    median = statistics.median(t[0] for t in trips)
    worst = max(t[1] for t in trips)
    print("unfinished%s: %d connections, sent %.1f MiB in all; apiserver RSS %d KiB before, %d KiB peak; "
          "legitimate round trip median %.2f ms, worst p99 %.2f ms"
          % (" (logged in)" if login else "", connections, sum(sent) / MIB, base, peak, median, worst))


def logins(app, server, failed):
    c = RawClient(timeout=60)
    c.handshake()
    bad = json.dumps({"Request": {"command": "doAuth", "mode": "read"},
                      "Auth": {"username": "admin", "password": "wrong"}})
    good = json.dumps({"Request": {"command": "doAuth", "mode": "read"},
                       "Auth": {"username": app.admin_user, "password": app.admin_password}})
    before_login, _ = timed(c, good, 20)
    before_read, _ = round_trips(50)
    base = harness.rss_kib(server.pid)
    # The rate of each block of 1000 failed logins.
    rates = []
    t0 = time.perf_counter()
    for i in range(failed):
        if i % 1000 == 999:
            t1 = time.perf_counter()
            rates.append(1000 / (t1 - t0))
            t0 = t1
        c.request(bad)
    grown = harness.rss_kib(server.pid)
    after_login, _ = timed(c, good, 20)
    after_read, _ = round_trips(50)
    print("logins: %d failed logins; per 1000: %s /s; login round trip %.2f -> %.2f ms; "
          "read round trip %.2f -> %.2f ms; apiserver RSS %d -> %d KiB (%+.1f%%)"
          % (failed, " ".join("%.0f" % r for r in rates), before_login, after_login, before_read, after_read, base, grown,
             100.0 * (grown - base) / base))


def timed(c, text, n):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        c.request(text)
        times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times), max(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("APPLIANCE_BUILD_DIR", os.path.join(SOURCE, "build")))
    ap.add_argument("--connections", type=int, default=8)
    ap.add_argument("--failed", type=int, default=20000)
    ap.add_argument("--old-limits", action="store_true")
    ap.add_argument("what", nargs="*", default=["unfinished", "logins"])
    args = ap.parse_args()
    os.environ["APPLIANCE_BUILD_DIR"] = args.build
    app = harness.Appliance()
    try:
        app.start_simulator(live_interval_ms=0)
        env = {}
        if args.old_limits:
            env = {"APISERVER_SMALL_MESSAGE_BYTES": str(64 * MIB),
                   "APISERVER_ASSEMBLY_BUDGET_BYTES": str(1 << 32),
                   "APISERVER_PARTIAL_MESSAGE_TIMEOUT_S": "3600"}
        server = app.start_program("apiserver", wait_port=8888, env=env)
        for what in args.what:
            {"unfinished": lambda: unfinished(app, server, args.connections),
             "unfinished-login": lambda: unfinished(app, server, args.connections, login=True),
             "logins": lambda: logins(app, server, args.failed)}[what]()
    finally:
        app.stop()


if __name__ == "__main__":
    main()
