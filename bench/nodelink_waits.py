#!/usr/bin/python3
"""The node link's waits and its idle CPU, measured on the real program.

Runs nodelink under the controller simulator in a sandbox root (private
network and IPC namespaces through tools/isolate.sh, as the system tests do)
and prints what it measured:

  waits   the start pause before port 9002 listens (default 10 s), what a
          node receives after its sign-on and when, the wait before output
          changes go out (default 3 s), a flash request's way to the node,
          the 0x0A period, the sign-on limit of a silent connection, the
          retransmissions to a node that does not answer and the dead-node
          declaration after it (short limits set through NODELINK_* so the
          run takes about half a minute)
  cpu     nodelink's CPU time (utime + stime from /proc/<pid>/stat) over
          --seconds with no node connected, then with 31 nodes of
          tools/nodesim connected (input data every 5 s each)

    tools/isolate.sh /usr/bin/python3 bench/nodelink_waits.py [waits|cpu|all] \
        [--nodelink PATH] [--build DIR] [--seconds 60]

--nodelink runs another build of the program (e.g. an older one kept aside)
under the same simulator, so two versions can be compared in one sitting.
"""

import argparse
import os
import selectors
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "system"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "nodesim"))
import harness  # noqa: E402
import nodesim  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


class TimedNode(nodesim.Node):
    """A nodesim node that notes when each frame arrived (monotonic s)."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.times = []

    def handle(self, mes_id, command, filler, payload):
        self.times.append((time.monotonic(), command))
        super().handle(mes_id, command, filler, payload)

    def serve(self, seconds, until=None):
        """Answers the host for `seconds` or until until() holds."""
        end = time.monotonic() + seconds
        sel = selectors.DefaultSelector()
        sel.register(self.sock, selectors.EVENT_READ)
        try:
            while time.monotonic() < end:
                if until is not None and until():
                    return True
                if sel.select(timeout=0.005) and not self.poll():
                    return False
        finally:
            sel.close()
        return until is None


def proc_start_s(pid):
    """The process's start on the monotonic clock (10 ms resolution)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    return time.monotonic() - (uptime - int(fields[19]) / CLK_TCK)


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def nodelink_pid(app):
    for pid in harness.child_pids(app.simulator.popen.pid):
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip() == "nodelink":
                    return pid
        except OSError:
            pass
    return None


def start(app, path, env):
    with harness.environment(env):
        app.start_simulator(children={"nodelink": path}, nodes_via_link=True)
    harness.wait_for(lambda: nodelink_pid(app) is not None, 15, what="nodelink to start")
    return nodelink_pid(app)


def port_open():
    return harness.port_open(9002)


def offsets(node, t0, limit=None):
    out = []
    for t, c in node.times:
        if t >= t0 and (limit is None or len(out) < limit):
            out.append("%02X@%.3f" % (c, t - t0))
    return " ".join(out)


def measure_waits(path, build):
    env = {"NODELINK_SIGNON_LIMIT_MS": "2000", "NODELINK_RETX_MS": "2000", "NODELINK_DEAD_MS": "3000",
           "NODELINK_SYNC_INTERVAL_MS": "3000"}
    with harness.Appliance(build_dir=build) as app:
        os.makedirs(app.path("/nolt/conf"), exist_ok=True)
        pid = start(app, path, env)
        t_start = proc_start_s(pid)
        while not port_open():
            time.sleep(0.005)
        print("start pause (process start to port 9002 listening): %.3f s" % (time.monotonic() - t_start))

        a = TimedNode("127.0.1.7", "Timing", channels=[nodesim.Channel(1, 21.5, 0.0)])
        a.connect()
        t0 = time.monotonic()
        a.sign_on()
        a.serve(12.0)
        print("after sign-on (command@s): %s" % offsets(a, t0, 16))
        syncs = [t for t, c in a.times if c == 0x0A]
        gaps = ["%.3f" % (y - x) for x, y in zip(syncs, syncs[1:])]
        print("0x0A period (NODELINK_SYNC_INTERVAL_MS=3000): %s" % " ".join(gaps))
        unit = a.unit

        def field(sec, name, i1=0, i2=0):
            return app.field(sec, name, i1, i2)[0]

        def sent(cmd, after):
            return any(c == cmd and t >= after for t, c in a.times)

        # Output changes and flash requests, five of each: how long after the
        # image changed the node gets 0x03 / 0x0C (the scheduler's phase
        # varies, so the spread shows the pass).
        def spread(name, cmd, change, limit):
            got = []
            for _ in range(5):
                a.serve(0.5)
                t1 = time.monotonic()
                change()
                a.serve(limit, lambda: sent(cmd, t1))
                t = [x for x, c in a.times if c == cmd and x >= t1]
                got.append(t[0] - t1 if t else float("inf"))
            got.sort()
            print("%s: min %.3f median %.3f max %.3f s" % (name, got[0], got[2], got[4]))

        app.write_image(field(6, "pgate_in_use", unit), b"\x01")
        state = field(10, "state", unit, 2)
        spread("output change to 0x03 (NODELINK_OUTPUT_WAIT_MS default 3000)", 0x03,
               lambda: app.write_image(state, bytes([0 if app.read_u8(state) else 1])), 10.0)
        spread("flash request to 0x0C", 0x0C, lambda: app.write_image(field(6, "flash_request", unit), b"\x01"), 5.0)

        # A connection that never signs on.
        s = socket.create_connection(("127.0.0.1", 9002))
        t3 = time.monotonic()
        s.settimeout(10)
        try:
            got = s.recv(1)
        except OSError:
            got = b""
        print("silent connection closed after (NODELINK_SIGNON_LIMIT_MS=2000): %.3f s%s" %
              (time.monotonic() - t3, "" if not got else " (got data!)"))
        s.close()

        # A node that signs on and then answers nothing.
        b = TimedNode("127.0.1.8", "Silent")
        b.connect()
        b.sign_on()
        b.wait_for(0x33)
        b.silent = True
        t4 = time.monotonic()
        while b.sock is not None and time.monotonic() - t4 < 15:
            b.poll()
            a.poll()
            time.sleep(0.005)
        t_closed = time.monotonic()
        cmds = [(t, c) for t, c in b.times if c < 0x30]
        first = cmds[0][0] if cmds else t4
        print("silent node (NODELINK_RETX_MS=2000): %s, closed at %.3f" %
              (" ".join("%02X@%.3f" % (c, t - first) for t, c in cmds), t_closed - first))
        ub = b.unit
        harness.wait_for(lambda: app.read_u8(field(6, "status", ub)) == 10 or
                         (a.poll() and False), 20, interval=0.005, what="dead node")
        print("dead node declared after (NODELINK_DEAD_MS=3000): %.3f s after the close" %
              (time.monotonic() - t_closed))
        a.close()


def measure_cpu(path, build, seconds):
    with harness.Appliance(build_dir=build) as app:
        os.makedirs(app.path("/nolt/conf"), exist_ok=True)
        pid = start(app, path, {"NODELINK_START_SLEEP_MS": "100"})
        harness.wait_for(port_open, 15, what="port 9002")
        time.sleep(2)
        c0 = cpu_ticks(pid)
        time.sleep(seconds)
        idle = cpu_ticks(pid) - c0
        print("idle CPU, no node: %d ms in %d s" % (idle * 1000 // CLK_TCK, seconds))

        nodes = nodesim.plain_nodes(31)
        devnull = open(os.devnull, "w")  # the nodes' thread outlives this function
        th = threading.Thread(target=lambda: nodesim.run(nodes, 5.0, seconds + 40, devnull), daemon=True)
        th.start()
        harness.wait_for(lambda: sum(1 for n in nodes if n.signed_on) == 31, 60, what="31 nodes signed on")
        time.sleep(15)  # their first commands (0x0E, 0x0A, polls) are over
        c0 = cpu_ticks(pid)
        time.sleep(seconds)
        busy = cpu_ticks(pid) - c0
        print("CPU with 31 nodes (input every 5 s each): %d ms in %d s" % (busy * 1000 // CLK_TCK, seconds))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", nargs="?", default="all", choices=["waits", "cpu", "all"])
    ap.add_argument("--nodelink", help="the nodelink program to run (default: the build's)")
    ap.add_argument("--build", help="the build tree (default: the source tree's build/)")
    ap.add_argument("--seconds", type=int, default=60)
    a = ap.parse_args()
    build = a.build or os.path.join(SOURCE_DIR, "build")
    path = a.nodelink or harness.find_program("nodelink", build)
    print("nodelink: %s" % path)
    if a.what in ("waits", "all"):
        measure_waits(path, build)
    if a.what in ("cpu", "all"):
        measure_cpu(path, build, a.seconds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
