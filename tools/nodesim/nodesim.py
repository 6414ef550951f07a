#!/usr/bin/python3
"""nodesim: plays remote nodes against the node link on TCP port 9002.

Each simulated node opens its own connection from its own loopback address
(127.0.1.N by default, so the host sees distinct nodes), signs on (0x23),
answers the host's commands (0x00-0x0F, 0x40-0x43) with the matching
replies, sends input data (0x20) on its own every few seconds, and can send
alarms (0x22), IP-alarm states (0x21), powergate data (0x24/0x26) and new
sensor information (0x25). Wireless nodes (support level 3) keep a list of
wireless sensors for 0x42/0x43.

Used as a module by the system tests (``Node``) and as
a program by ``make run``::

    tools/nodesim/nodesim.py --demo [--host 127.0.0.1] [--port 9002]
    tools/nodesim/nodesim.py --nodes 31 --interval 1
    tools/nodesim/nodesim.py --demo --write-store <root>/nolt/conf/stt_table_file

``--write-store`` writes the node link's store file naming the simulated
nodes' addresses with units 1..N (and exits), so the nodes sign on as the
known units of an existing configuration instead of as new nodes.

Standard library only; runs with Debian's /usr/bin/python3.
"""

import argparse
import math
import os
import selectors
import socket
import struct
import sys
import time

# The node frame and store file formats (records.py): beside the source
# tree's copy (tools/formats), or where the simulator package installs it
# (<prefix>/share/appliance/python).
_HERE = os.path.dirname(os.path.abspath(__file__))
for _where in (os.path.join(_HERE, "..", "share", "appliance", "python"), os.path.join(_HERE, "..", "formats")):
    if os.path.isfile(os.path.join(_where, "records.py")):
        sys.path.insert(0, _where)
        break
from records import ip_number, node_frame, node_store_file, parse_node_frames  # noqa: E402

NO_SENSOR = 15


class Channel:
    def __init__(self, ctype=NO_SENSOR, base=0.0, amplitude=0.0, status=0):
        self.type = ctype
        self.base = base
        self.amplitude = amplitude
        self.status = status
        self.value = base
        self.min = base
        self.max = base

    def step(self, t):
        if self.type == NO_SENSOR:
            return
        if self.amplitude:
            self.value = self.base + self.amplitude * math.sin(t / 30.0)
        self.min = min(self.min, self.value)
        self.max = max(self.max, self.value)


class Node:
    """One simulated node and its connection. Its name is text, or bytes that
    go into the sign-on as they are (tests of names that are not UTF-8).

    Replies to host commands go out at once unless `silent` is set (then
    commands are only recorded, for retransmission tests). Every received
    frame is appended to `received` as (id, command, filler, payload)."""

    def __init__(self, address, name, support_level=2, channels=None, host="127.0.0.1", port=9002,
                 sign_on_address=None):
        self.address = address
        self.sign_on_address = sign_on_address or address
        self.name = name
        self.support_level = support_level
        self.channels = channels or [Channel() for _ in range(11)]
        while len(self.channels) < 11:
            self.channels.append(Channel())
        self.host = host
        self.port = port
        self.sock = None
        self.rx = bytearray()
        self.received = []
        self.silent = False
        self.next_id = 0
        self.ip_states = [(0, 0)] * 64
        # wireless sensors: (serial, name, end flag, rate, battery volts, power)
        self.wireless = [(0, "Unconfigured", 1, 0, -1.0, 0) for _ in range(8)]
        self.wireless_channel = 11
        self.factory_default = 0
        self.signed_on = False
        self.unit = 0  # given by the host's sign-on reply

    # -- connection -------------------------------------------------------
    def connect(self, timeout=5.0):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.bind((self.address, 0))
        s.connect((self.host, self.port))
        s.setblocking(False)
        self.sock = s
        self.rx = bytearray()
        self.signed_on = False
        return s

    def close(self):
        if self.sock is not None:
            try:
                self.sock.close()
            finally:
                self.sock = None
        self.signed_on = False

    def send_raw(self, data):
        self.sock.setblocking(True)
        try:
            self.sock.sendall(bytes(data))
        finally:
            self.sock.setblocking(False)

    def _id(self):
        self.next_id = (self.next_id + 1) & 0xFFFF
        return self.next_id

    def send(self, command, payload=b"", mes_id=None, filler=b"\x00\x00\x00"):
        mes_id = self._id() if mes_id is None else mes_id
        self.send_raw(node_frame(mes_id, command, payload, filler))
        return mes_id

    # -- node-initiated messages -------------------------------------------
    def sign_on_payload(self, changed_mask=0, types=None):
        types = types if types is not None else [c.type for c in self.channels[:8]]
        name = (self.name if isinstance(self.name, bytes) else self.name.encode())[:31]
        return (socket.inet_aton(self.sign_on_address) + bytes([changed_mask & 0xFF, 0, 0, 0]) +
                bytes(t & 0xFF for t in types[:8]) + name + b"\x00" * (32 - len(name)))

    def sign_on(self, changed_mask=0, types=None, mes_id=None):
        filler = bytes([self.support_level, 0, 0])
        return self.send(0x23, self.sign_on_payload(changed_mask, types), mes_id, filler)

    def input_payload(self):
        out = b""
        for c in self.channels[:11]:
            out += struct.pack("<fff", c.value, c.min, c.max) + bytes([c.type & 0xFF, c.status & 0xFF, 0, 0])
        return out

    def send_input(self, mes_id=None):
        return self.send(0x20, self.input_payload(), mes_id)

    def ip_state_payload(self):
        return b"".join(struct.pack(">IB3x", last, status) for last, status in self.ip_states)

    def send_alarm(self, channel, alarm_type, limit, value, when=None, node_numb=None, mes_id=None, inp=None):
        if inp is None:
            inp = self.channels[channel].type if channel < 11 else 20
        if node_numb is None:
            node_numb = self.unit
        payload = bytes([channel, node_numb, inp, alarm_type]) + struct.pack("<ff", limit, value) + \
            struct.pack(">I", int(when if when is not None else time.time()) & 0xFFFFFFFF)
        return self.send(0x22, payload, mes_id)

    def pgate_payload(self, volts=120.0, amps=2.0, watts=240.0, in_use=1, status=0, version=2):
        return struct.pack("<fff", volts, amps, watts) + bytes([in_use, status, version])

    def new_sensor(self, mask, types):
        return self.send(0x25, bytes([mask, 0, 0, 0]) + bytes(t & 0xFF for t in types[:8]))

    # -- replies to host commands -------------------------------------------
    def reply_payload(self, command):
        if command == 0x00:
            return self.input_payload()
        if command == 0x01:
            return self.ip_state_payload()
        if command == 0x08:
            return self.pgate_payload()
        if command == 0x0A:
            return (struct.pack("<II", 0x00030002, 0x00010005) +
                    struct.pack(">IIIIIII", 512000, int(time.monotonic()), 1024, 0, 10, 10, 0) +
                    struct.pack(">HH", 0, 0))
        if command == 0x0D:
            return (struct.pack("<8f", *([120.0] * 8)) + struct.pack("<8f", *([0.5] * 8)) +
                    struct.pack("<8f", *([60.0] * 8)) + bytes([1, 0]))
        if command == 0x0E:
            ip = ip_number(self.address)
            return struct.pack(">IIIII", ip_number("127.0.0.1"), ip, 0xFFFFFF00, 0, 0) + \
                bytes([0x00, 0x50, 0xC2, 0x5A, 0x20, ip & 0xFF]) + bytes([1])
        if command == 0x42:
            out = b"\x00" * 4
            for sn, name, end, rate, _v, _p in self.wireless:
                n = name.encode()[:32]
                out += bytes([0, (sn >> 16 & 7) << 5, sn >> 8 & 255, sn & 255]) + n + b"\x00" * (32 - len(n)) + \
                    bytes([end, rate])
            return out
        if command == 0x43:
            header = bytes([self.wireless_channel, self.factory_default])
            out = struct.pack(">HHHH", 0xFF, 1, len(header), 5) + header
            for _sn, _name, _end, _rate, volts, power in self.wireless:
                out += struct.pack("<f", volts) + bytes([power])
            return out
        return b""

    def handle(self, mes_id, command, filler, payload):
        self.received.append((mes_id, command, filler, payload))
        if command == 0x33:
            self.signed_on = True
            if len(payload) > 4:
                self.unit = payload[4]
            return
        if command >= 0x30 or self.silent:
            return
        if command == 0x40 and payload[:4] != b"\xff\xff\xff\xff":
            sn = struct.unpack(">H", payload[2:4])[0]
            ch = payload[4]
            if ch < 8:
                name = payload[8:40].split(b"\x00")[0].decode(errors="replace")
                self.wireless[ch] = (sn, name, payload[5], payload[6], 3.9, 40)
        elif command == 0x40:
            self.wireless_channel = payload[4]
        elif command == 0x41:
            ch = struct.unpack("<I", payload[4:8])[0]
            if ch < 8:
                self.wireless[ch] = (0, "Unconfigured", 1, 0, -1.0, 0)
        self.send(command + 0x10, self.reply_payload(command), mes_id)

    def poll(self):
        """Reads what arrived and answers it. False when the host closed."""
        if self.sock is None:
            return False
        open_ = True
        while True:
            try:
                data = self.sock.recv(65536)
            except BlockingIOError:
                break
            except OSError:
                open_ = False
                break
            if not data:
                open_ = False
                break
            self.rx += data
        for f in parse_node_frames(self.rx):
            if open_ or f[1] >= 0x30:
                self.handle(*f)
            else:
                self.received.append(f)  # no one to answer any more
        if not open_:
            self.close()
        return open_

    def wait_for(self, command, timeout=10.0, after=0):
        """Polls until a frame with `command` arrives (beyond the first
        `after` received frames); returns it."""
        deadline = time.monotonic() + timeout
        while True:
            for f in self.received[after:]:
                if f[1] == command:
                    return f
            if time.monotonic() >= deadline:
                raise TimeoutError("no 0x%02X for %s" % (command, self.name))
            if not self.poll() and self.sock is None:
                raise ConnectionError("%s: connection closed" % self.name)
            time.sleep(0.01)

    def wait_closed(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while self.sock is not None:
            self.poll()
            if time.monotonic() >= deadline:
                raise TimeoutError("%s still connected" % self.name)
            time.sleep(0.01)


# ---------------------------------------------------------------------------
# Profiles of the demonstration configuration's nodes 1-3 (same names, types
# and value ranges as the controller simulator's demo image).

def demo_nodes(first_address="127.0.1.1", host="127.0.0.1", port=9002):
    def ch(t, base, amp):
        return Channel(t, base, amp)
    base = ip_number(first_address)
    addr = [socket.inet_ntoa(struct.pack(">I", base + k)) for k in range(3)]
    n1 = [ch(1, 20.0, 18.0), ch(12, 50.0, 30.0), ch(6, 0.0, 0.0)]
    n2 = [ch(9, 40.0, 20.0), ch(19, 55.0, 35.0), ch(24, 450.0, 200.0)]
    n3 = [ch(1, -18.0, 5.0)]
    nodes = [Node(addr[0], "Node 1", 2, n1, host, port), Node(addr[1], "Node 2", 2, n2, host, port),
             Node(addr[2], "Node 3", 3, n3, host, port)]
    nodes[2].wireless[0] = (0xA1B2C3 & 0x7FFFF, "Freezer Temp", 0, 1, 3.9, 40)
    return nodes


def plain_nodes(count, first_address="127.0.1.1", host="127.0.0.1", port=9002, support_level=2):
    base = ip_number(first_address)
    nodes = []
    for k in range(count):
        addr = socket.inet_ntoa(struct.pack(">I", base + k))
        chans = [Channel(1, 20.0 + k, 5.0), Channel(9, 40.0, 10.0)]
        nodes.append(Node(addr, "Sim %d" % (k + 1), support_level, chans, host, port))
    return nodes


def run(nodes, interval, stop_after=None, log=sys.stdout):
    """Keeps the nodes connected and signed on, answers the host, and sends
    input data every `interval` seconds. Runs until `stop_after` seconds or
    forever."""
    sel = selectors.DefaultSelector()
    start = time.monotonic()
    next_connect = {id(n): 0.0 for n in nodes}
    next_input = {id(n): 0.0 for n in nodes}
    while stop_after is None or time.monotonic() - start < stop_after:
        now = time.monotonic()
        for n in nodes:
            if n.sock is None and now >= next_connect[id(n)]:
                try:
                    n.connect(timeout=2.0)
                    sel.register(n.sock, selectors.EVENT_READ, n)
                    n.sign_on()
                    print("nodesim: %s (%s) connected" % (n.name, n.address), file=log, flush=True)
                except OSError:
                    n.close()
                    next_connect[id(n)] = now + 2.0
            if n.sock is not None and n.signed_on and now >= next_input[id(n)]:
                for c in n.channels:
                    c.step(now)
                try:
                    n.send_input()
                except OSError:
                    pass
                next_input[id(n)] = now + interval
        for key, _ev in sel.select(timeout=0.1):
            n = key.data
            sock = n.sock
            if not n.poll():
                try:
                    sel.unregister(sock)
                except (KeyError, ValueError):
                    pass
                print("nodesim: %s lost its connection" % n.name, file=log, flush=True)
                next_connect[id(n)] = time.monotonic() + 2.0
        for key in list(sel.get_map().values()):
            if key.data.sock is None:
                sel.unregister(key.fileobj)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Plays remote nodes against the node link (port 9002).")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=9002)
    ap.add_argument("--demo", action="store_true", help="the demo configuration's nodes 1-3")
    ap.add_argument("--nodes", type=int, default=3, help="number of plain nodes (1-31) without --demo")
    ap.add_argument("--first-address", default="127.0.1.1", help="loopback address of the first node")
    ap.add_argument("--wireless", action="store_true", help="plain nodes sign on as wireless (level 3)")
    ap.add_argument("--interval", type=float, default=5.0, help="seconds between input data frames")
    ap.add_argument("--seconds", type=float, default=None, help="stop after this long")
    ap.add_argument("--write-store", metavar="PATH",
                    help="write the node link's store file for these nodes (units 1..N) and exit")
    a = ap.parse_args(argv)
    if a.demo:
        nodes = demo_nodes(a.first_address, a.host, a.port)
    else:
        if not 1 <= a.nodes <= 31:
            ap.error("--nodes takes 1 to 31")
        nodes = plain_nodes(a.nodes, a.first_address, a.host, a.port, 3 if a.wireless else 2)
    if a.write_store:
        d = os.path.dirname(a.write_store)
        if d:
            os.makedirs(d, exist_ok=True)
        tmp = a.write_store + ".tmp"
        with open(tmp, "wb") as f:
            f.write(node_store_file([(n.address, k + 1) for k, n in enumerate(nodes)]))
        os.replace(tmp, a.write_store)
        return 0
    try:
        run(nodes, a.interval, a.seconds)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
