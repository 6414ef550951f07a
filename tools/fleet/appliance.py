#!/usr/bin/python3
"""One appliance of the fleet, run by tools/fleet/fleet.py in network and IPC
namespaces of its own (so its fixed ports and event queue key are its own):

  - the controller simulator in the appliance's sandbox root, supervising
    nodelink, with its own device image;
  - the demo's three remote nodes, played by the node simulator's nodes
    through nodelink;
  - metricsd, the exporter, with the scrape credential the fleet set;
  - nginx with the appliance's own site: /metrics over TLS on port 443 with
    the device certificate the fleet's CA signed;
  - a forwarder: the fleet hands over a socket listening on the appliance's
    loopback address in the fleet's namespace (a socket keeps the namespace
    it was made in); each connection accepted there is joined to port 443
    in here.

It reads commands from standard input, one JSON array a line, and answers
each with one JSON object a line on standard output (after a first line
{"ready": ...}):

  ["alarm", UNIT, CHANNEL, STATUS]  the node sends the input's status code
                                    (5 high alarm, 0 normal) at once
  ["kill-node", UNIT]               the node's connection is cut (reset)
                                    and it stays away
  ["start-node", UNIT]              it connects and signs on again
  ["stop-exporter"], ["start-exporter"]
  ["restart-controller"]            the simulator stops (its image removed)
                                    and a new one starts with a new image
  ["pids"]                          the processes of the appliance
  ["quit"]

End of input, SIGTERM or SIGINT stop the appliance. Written for Debian's
/usr/bin/python3; standard library only.
"""

import argparse
import json
import os
import queue
import selectors
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

SOURCE = os.environ.get("APPLIANCE_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "system"))
sys.path.insert(0, os.path.join(SOURCE, "tools", "nodesim"))

import harness  # noqa: E402  (puts tools/formats on the path)
import nodesim  # noqa: E402
from records import node_store_file  # noqa: E402

METRICS_PORT = 9120
TLS_PORT = 443
HTTP_PORT = 80


class NodeLoop:
    """The appliance's nodes on one selector loop: connect and sign on,
    answer the host, send input data every `interval` seconds. Other threads
    hand it work with call()."""

    def __init__(self, nodes, interval):
        self.nodes = nodes
        self.interval = interval
        self.sel = selectors.DefaultSelector()
        self.wake_r, self.wake_w = os.pipe()
        os.set_blocking(self.wake_r, False)
        self.sel.register(self.wake_r, selectors.EVENT_READ, None)
        self.work = queue.Queue()
        self.stopping = False
        self.held = set()  # units kept away (a killed node)
        self.next_connect = [0.0] * len(nodes)
        self.next_input = [0.0] * len(nodes)

    def node(self, unit):
        if not 1 <= unit <= len(self.nodes):
            raise ValueError("no node of unit %d" % unit)
        return self.nodes[unit - 1]

    def call(self, fn):
        """Runs fn() on the loop's thread; returns its result."""
        done = threading.Event()
        out = {}

        def run():
            try:
                out["value"] = fn()
            except Exception as e:  # noqa: BLE001  handed back to the caller
                out["error"] = e
            done.set()
        self.work.put(run)
        os.write(self.wake_w, b"x")
        if not done.wait(30):
            raise TimeoutError("the node loop did not answer")
        if "error" in out:
            raise out["error"]
        return out.get("value")

    def stop(self):
        self.stopping = True
        try:
            os.write(self.wake_w, b"x")
        except OSError:
            pass

    def _drop(self, n):
        if n.sock is not None:
            try:
                self.sel.unregister(n.sock)
            except (KeyError, ValueError):
                pass
        n.close()

    def kill(self, unit):
        n = self.node(unit)
        self.held.add(unit)
        if n.sock is not None:
            # As a node that dies: no orderly goodbye, the host sees a reset.
            n.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self._drop(n)

    def release(self, unit):
        self.node(unit)
        self.held.discard(unit)
        self.next_connect[unit - 1] = 0.0

    def set_status(self, unit, channel, status):
        n = self.node(unit)
        n.channels[channel].status = status
        if n.sock is not None and n.signed_on:
            n.send_input()
            self.next_input[unit - 1] = time.monotonic() + self.interval
            return True
        return False

    def run(self):
        while not self.stopping:
            now = time.monotonic()
            for k, n in enumerate(self.nodes):
                if k + 1 in self.held:
                    continue
                if n.sock is None and now >= self.next_connect[k]:
                    try:
                        n.connect(timeout=2.0)
                        self.sel.register(n.sock, selectors.EVENT_READ, n)
                        n.sign_on()
                    except OSError:
                        self._drop(n)
                        self.next_connect[k] = now + 1.0
                        continue
                if n.sock is not None and n.signed_on and now >= self.next_input[k]:
                    for c in n.channels:
                        c.step(time.time())
                    try:
                        n.send_input()
                    except OSError:
                        pass
                    self.next_input[k] = now + self.interval
            deadlines = [t for k, t in enumerate(self.next_input) if self.nodes[k].signed_on]
            deadlines += [t for k, t in enumerate(self.next_connect)
                          if self.nodes[k].sock is None and k + 1 not in self.held]
            timeout = min(deadlines) - time.monotonic() if deadlines else 1.0
            for key, _ in self.sel.select(max(0.01, min(timeout, 1.0))):
                if key.data is None:
                    try:
                        os.read(self.wake_r, 4096)
                    except BlockingIOError:
                        pass
                    while True:
                        try:
                            self.work.get_nowait()()
                        except queue.Empty:
                            break
                    continue
                n = key.data
                sock = n.sock
                if not n.poll():
                    try:
                        self.sel.unregister(sock)
                    except (KeyError, ValueError):
                        pass
                    self.next_connect[self.nodes.index(n)] = time.monotonic() + 1.0
                del n.received[:-20]
        for n in self.nodes:
            self._drop(n)


def forward(listener, port):
    """Accepts on `listener` (made in the fleet's namespace) and joins each
    connection to 127.0.0.1:port of this namespace, both ways."""
    def pump(client):
        try:
            upstream = socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            client.close()
            return
        upstream.settimeout(None)
        client.settimeout(None)
        peer = {client: upstream, upstream: client}
        readable = {client, upstream}
        sel = selectors.DefaultSelector()
        for s in readable:
            sel.register(s, selectors.EVENT_READ)
        try:
            while readable:
                events = sel.select(600)
                if not events:
                    break
                for key, _ in events:
                    s = key.fileobj
                    try:
                        data = s.recv(65536)
                    except OSError:
                        data = b""
                    if data:
                        try:
                            peer[s].sendall(data)
                        except OSError:
                            readable.clear()
                            break
                    else:
                        readable.discard(s)
                        sel.unregister(s)
                        try:
                            peer[s].shutdown(socket.SHUT_WR)
                        except OSError:
                            pass
        finally:
            sel.close()
            client.close()
            upstream.close()

    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=pump, args=(client,), daemon=True).start()


class Agent:
    def __init__(self, args):
        self.args = args
        self.app = harness.Appliance(root=args.root, build_dir=args.build, keep=True)
        self.metricsd = None
        self.nginx = None
        self.nodes = NodeLoop(nodesim.demo_nodes(), args.node_interval)
        self.out_lock = threading.Lock()

    def say(self, obj):
        with self.out_lock:
            sys.stdout.write(json.dumps(obj) + "\n")
            sys.stdout.flush()

    def start_controller(self):
        self.app.start_simulator(children={"nodelink": self.app.program_path("nodelink")}, services=False,
                                 live_interval_ms=0, watchdog_interval_ms=5000, nodes_via_link=True,
                                 clear_updates=True, write_logs=True, timeout=60)

    def start_exporter(self):
        self.metricsd = self.app.start_program("metricsd", ["--port", METRICS_PORT], wait_port=METRICS_PORT,
                                               timeout=60)

    def start(self):
        app = self.app
        subprocess.run(["ip", "link", "set", "lo", "up"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The store file names the nodes, so they sign on as the demo's units 1-3.
        with open(app.path("/nolt/conf/stt_table_file"), "wb") as f:
            f.write(node_store_file([(n.address, k + 1) for k, n in enumerate(self.nodes.nodes)]))
        self.start_controller()
        self.start_exporter()
        self.nginx = app.start_site_nginx(self.args.site, port=HTTP_PORT, timeout=60)
        threading.Thread(target=self.nodes.run, daemon=True, name="nodes").start()
        harness.wait_for(lambda: all(n.signed_on for n in self.nodes.nodes), 60, interval=0.1,
                         what="the nodes to sign on")

    def pids(self):
        sim = self.app.simulator
        nginx = [self.nginx.pid] + harness.child_pids(self.nginx.pid) if self.nginx and self.nginx.alive() else []
        return {
            "agent": os.getpid(),
            "molvosim": sim.pid if sim and sim.alive() else None,
            "nodelink": harness.child_pids(sim.pid) if sim and sim.alive() else [],
            "metricsd": self.metricsd.pid if self.metricsd and self.metricsd.alive() else None,
            "nginx": nginx,
        }

    def command(self, cmd):
        name = cmd[0]
        if name == "alarm":
            unit, channel, status = int(cmd[1]), int(cmd[2]), int(cmd[3])
            sent = self.nodes.call(lambda: self.nodes.set_status(unit, channel, status))
            return {"at": time.time(), "sent": sent}
        if name == "kill-node":
            unit = int(cmd[1])
            self.nodes.call(lambda: self.nodes.kill(unit))
            return {"at": time.time()}
        if name == "start-node":
            unit = int(cmd[1])
            node = self.nodes.node(unit)
            self.nodes.call(lambda: self.nodes.release(unit))
            harness.wait_for(lambda: node.signed_on, 60, interval=0.05, what="node %d to sign on" % unit)
            return {"at": time.time()}
        if name == "stop-exporter":
            if self.metricsd is not None:
                self.metricsd.stop()
            return {"at": time.time()}
        if name == "start-exporter":
            self.start_exporter()
            return {"at": time.time()}
        if name == "restart-controller":
            stopped = time.time()
            self.app.stop_simulator()
            self.start_controller()
            return {"stopped": stopped, "at": time.time()}
        if name == "pids":
            return self.pids()
        raise ValueError("unknown command %r" % name)

    def serve(self):
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                cmd = json.loads(line)
                if cmd[0] == "quit":
                    break
                reply = self.command(cmd)
                reply["ok"] = True
            except Exception as e:  # noqa: BLE001  told to the fleet, the appliance goes on
                reply = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
            self.say(reply)

    def stop(self):
        self.nodes.stop()
        self.app.stop()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--root", required=True, help="the appliance's sandbox root (prepared by the fleet)")
    ap.add_argument("--build", required=True, help="build tree with the programs")
    ap.add_argument("--site", required=True, help="the appliance's nginx site file (built from site.conf.in)")
    ap.add_argument("--listen-fd", type=int, required=True,
                    help="descriptor of the listening socket in the fleet's namespace")
    ap.add_argument("--node-interval", type=float, default=5.0, help="seconds between a node's input data")
    args = ap.parse_args(argv)
    listener = socket.socket(fileno=args.listen_fd)

    def on_signal(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    os.environ["NODELINK_START_SLEEP_MS"] = "500"
    agent = Agent(args)
    try:
        agent.start()
        threading.Thread(target=forward, args=(listener, TLS_PORT), daemon=True, name="forward").start()
        agent.say({"ready": True, "pids": agent.pids()})
        agent.serve()
    except Exception as e:  # noqa: BLE001
        agent.say({"ready": False, "error": "%s: %s" % (type(e).__name__, e)})
        raise
    finally:
        listener.close()
        agent.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
