"""The node link program against simulated nodes over its real port 9002,
supervised by the controller simulator (watchdog pipes, dispatcher stand-in,
record-command stand-ins) in a sandbox root."""

import os
import signal
import socket
import struct
import sys
import time
import unittest

from harness import Appliance, SOURCE_DIR, environment, port_open, wait_for

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "nodesim"))
import nodesim  # noqa: E402
from records import ip_number, node_frame, node_store_file  # noqa: E402


def _lines(path):
    with open(path) as f:
        return f.read().splitlines()


class NodeLinkTest(unittest.TestCase):
    ENV = {
        "NODELINK_START_SLEEP_MS": "100",
        "NODELINK_SIGNON_LIMIT_MS": "1500",
        # A node of these tests answers only while the test reads from it
        # (nodesim is driven by the test): with a short retransmission time
        # a busy machine would have nodelink give up on a node that is
        # merely waiting for the test's next step. The retransmission test
        # sets its own short one.
        "NODELINK_RETX_MS": "5000",
        "NODELINK_FLASH_PAUSE_MS": "1",
        "NODELINK_OUTPUT_WAIT_MS": "10",
    }

    def setUp(self):
        self.app = Appliance()
        self.addCleanup(self.app.stop)
        if not self.app.has_program("nodelink"):
            self.skipTest("nodelink not built")
        os.makedirs(self.app.path("/nolt/conf"), exist_ok=True)

    def start(self, store=None, env=None, **simulator_options):
        if store is not None:
            with open(self.app.path("/nolt/conf/stt_table_file"), "wb") as f:
                f.write(node_store_file(store))
        extra = dict(self.ENV)
        extra.update(env or {})
        with environment(extra):
            self.app.start_simulator(children={"nodelink": self.app.program_path("nodelink")},
                                     nodes_via_link=True, **simulator_options)
        wait_for(lambda: self.port_open(), 15, what="nodelink to listen on 9002")

    @staticmethod
    def port_open():
        return port_open(9002)

    def node(self, address, name, level=2, **kw):
        n = nodesim.Node(address, name, level, **kw)
        n.connect()
        self.addCleanup(n.close)
        return n

    def value(self, section, name, id1=0, id2=0):
        off, width, ftype = self.app.field(section, name, id1, id2)
        if ftype == 0:
            return self.app.read_text(off, width)
        if ftype == 1:
            return self.app.read_float(off)
        return {1: self.app.read_u8, 2: self.app.read_u16, 4: self.app.read_u32}[width](off)

    def unit_field(self, unit, name):
        return self.value(6, name, unit)

    def nodelink_log(self):
        """Its system log lines and its standard output."""
        text = ""
        for name in ("/var/log/syslog", "/var/log/nodelink.out"):
            try:
                with open(self.app.path(name), errors="replace") as f:
                    text += f.read()
            except FileNotFoundError:
                pass
        return text

    # -----------------------------------------------------------------------

    def test_sign_on_input_and_events(self):
        self.start()
        n = self.node("127.0.1.7", "Pump house", channels=[nodesim.Channel(1, 21.5, 0.0)])
        n.sign_on(mes_id=0x0102)
        mes_id, cmd, filler, payload = n.wait_for(0x33)
        self.assertEqual(mes_id, 0x0102)
        self.assertEqual(filler, b"\x01\x02\x03")
        self.assertEqual(len(payload), 1564)
        self.assertEqual(payload[4], 1)  # unit number

        wait_for(lambda: self.unit_field(1, "in_use") == 1, 15, what="unit 1 in use")
        self.assertEqual(self.unit_field(1, "name"), "Pump house")
        self.assertEqual(self.unit_field(1, "status"), 0)

        n.send_input(mes_id=9)
        self.assertEqual(n.wait_for(0x30)[0], 9)
        wait_for(lambda: abs(self.value(2, "real_value", 1, 0) - 21.5) < 1e-4, 15,
                 what="input value in the image")

        with open(self.app.path("/nolt/conf/stt_table_file"), "rb") as f:
            sf = f.read()
        self.assertEqual(len(sf), 640)
        self.assertEqual(struct.unpack_from("<I", sf, 12)[0], 1)
        self.assertEqual(struct.unpack_from("<I", sf, 24)[0], ip_number("127.0.1.7"))
        self.assertEqual(sf[36], 1)

        wait_for(lambda: any(e.get("kind") == "7" and e.get("state") == "2" for e in self.app.events()), 15,
                 what="node-connected event")
        wait_for(lambda: "shmem_save 6 1 0 in_use" in self.app.record_command_lines(), 15,
                 what="the unit's record saved")

        n.close()
        wait_for(lambda: any(e.get("kind") == "7" and e.get("state") == "1" and e.get("cause") == "3"
                             for e in self.app.events()), 15, what="node-removed event")
        wait_for(lambda: self.unit_field(1, "status") == 1, 15, what="status 1")

    def test_known_node_from_store_file_and_address_check(self):
        self.start(store=[("127.0.1.9", 5)])
        self.assertEqual(self.unit_field(5, "in_use"), 1)
        # A node claiming another address than its connection's is refused.
        spoof = self.node("127.0.1.8", "Spoof", sign_on_address="127.0.1.9")
        spoof.sign_on()
        wait_for(lambda: "sign-on refused" in self.nodelink_log(), 15, what="sign-on refused")
        time.sleep(0.2)
        spoof.poll()
        self.assertFalse(any(f[1] == 0x33 for f in spoof.received))

        real = self.node("127.0.1.9", "Known")
        real.sign_on()
        self.assertEqual(real.wait_for(0x33)[3][4], 5)
        wait_for(lambda: self.unit_field(5, "name") == "Known", 15, what="the node's name in the image")

    def test_garbage_and_unsigned_flood_do_not_stop_a_good_node(self):
        # More unsigned connections than are kept: the oldest make room.
        self.start(env={"NODELINK_MAX_UNSIGNED": "64"})
        flood = []
        for k in range(150):
            s = socket.create_connection(("127.0.0.1", 9002))
            self.addCleanup(s.close)
            flood.append(s)
        junk = socket.create_connection(("127.0.0.1", 9002))
        self.addCleanup(junk.close)
        junk.sendall(b"\xff" * 3000 + b"\x00\x00\x00")
        half = socket.create_connection(("127.0.0.1", 9002))
        self.addCleanup(half.close)
        half.sendall(node_frame(1, 0x23, b"\x00" * 10)[:5])  # never completed

        good = self.node("127.0.1.20", "Good")
        good.sign_on()
        good.wait_for(0x33, timeout=20)
        good.send_input(mes_id=3)
        good.wait_for(0x30)

        # Unsigned connections are closed after the sign-on limit; the good
        # node stays.
        def closed(s):
            s.settimeout(0.05)
            try:
                return s.recv(1) == b""
            except socket.timeout:
                return False
            except OSError:
                return True
        wait_for(lambda: good.poll() and closed(flood[0]) and closed(half), 20, what="unsigned connections closed")
        good.send_input(mes_id=4)
        self.assertEqual(good.wait_for(0x30, after=len(good.received))[0], 4)

    def test_thirty_one_nodes_and_no_more(self):
        self.start()
        nodes = nodesim.plain_nodes(31)
        for n in nodes:
            n.connect()
            self.addCleanup(n.close)
            n.sign_on()
        units = sorted(n.wait_for(0x33)[3][4] for n in nodes)
        self.assertEqual(units, list(range(1, 32)))
        for n in nodes:
            n.send_input()
        for n in nodes:
            n.wait_for(0x30)
        extra = self.node("127.0.2.1", "Thirty-second")
        extra.sign_on()
        wait_for(lambda: "NLK - Error, g_next_stt_unit returned 0" in self.nodelink_log(), 15,
                 what="NLK - Error, g_next_stt_unit returned 0")
        time.sleep(0.2)
        extra.poll()
        self.assertFalse(any(f[1] == 0x33 for f in extra.received))
        self.assertEqual([self.unit_field(u, "in_use") for u in range(1, 32)], [1] * 31)

    def test_retransmission_then_sock_retx(self):
        # A silent node: the sign-on is answered, then the host's first
        # command is written three times and the connection is removed.
        self.start(env={"NODELINK_RETX_MS": "400"})
        n = self.node("127.0.1.30", "Silent")
        n.silent = True
        n.sign_on()
        n.wait_for(0x33)
        deadline = time.monotonic() + 20
        while n.sock is not None and time.monotonic() < deadline:
            n.poll()
            time.sleep(0.02)
        self.assertIsNone(n.sock, "connection not closed")
        sent = [f for f in n.received if f[1] != 0x33]
        self.assertEqual(len(sent), 3)
        self.assertEqual(len({(f[0], f[1]) for f in sent}), 1)
        wait_for(lambda: any(e.get("kind") == "7" and e.get("state") == "1" and e.get("cause") == "4"
                             for e in self.app.events()), 15, what="sock retx event")

    def test_alarm_reaches_dispatcher_and_is_acknowledged(self):
        self.start()
        n = self.node("127.0.1.40", "Cold room", channels=[nodesim.Channel(1, 21.5, 0.0)])
        n.sign_on()
        unit = n.wait_for(0x33)[3][4]
        n.send_alarm(0, 4, 30.0, 31.5, when=1700000000, mes_id=0x0BEE)
        self.assertEqual(n.wait_for(0x32)[0], 0x0BEE)
        # The dispatcher logs an alarm once it has acknowledged it.
        alarms = wait_for(lambda: [line for line in self.app.dispatcher_lines() if line.startswith("alarm ")], 15,
                          what="the alarm in the dispatcher's log")
        self.assertEqual(len(alarms), 1)
        self.assertIn("disp_id=1 channel=0 unit=%d input_type=1 alarm_type=4 limit=30 value=31.5 "
                      "time=1700000000" % unit, alarms[0])
        # An alarm naming another unit is dropped without a reply.
        n.send_alarm(1, 4, 30.0, 31.5, node_numb=unit + 1, mes_id=0x0BEF)
        # A valid alarm sent after it is answered: the dropped one, handled
        # first on the same connection, would have been answered before.
        n.send_alarm(0, 4, 30.0, 31.5, when=1700000001, mes_id=0x0BF0)
        self.assertEqual(n.wait_for(0x32, after=len(n.received))[0], 0x0BF0)
        self.assertFalse(any(f[1] == 0x32 and f[0] == 0x0BEF for f in n.received))

    def test_flags_in_the_image_reach_the_node(self):
        self.start()
        n = self.node("127.0.1.41", "Boiler", channels=[nodesim.Channel(1, 21.5, 0.0)])
        n.sign_on()
        unit = n.wait_for(0x33)[3][4]
        n.send_input(mes_id=5)
        wait_for(lambda: self.value(2, "in_use", unit, 0) == 1, 15, what="channel in use")
        off = self.app.field(2, "alarm_ack", unit, 0)[0]
        self.app.write_image(off, b"\x01")
        mes_id, cmd, filler, payload = n.wait_for(0x06)
        self.assertEqual(payload, bytes([1, 0, unit, 0x55]))
        wait_for(lambda: self.value(2, "alarm_ack", unit, 0) == 0, 15, what="alarm_ack cleared")
        # An output switched on "to be confirmed" is sent once and then on.
        self.app.write_image(self.app.field(6, "pgate_in_use", unit)[0], b"\x01")
        state = self.app.field(10, "state", unit, 3)[0]
        self.app.write_image(state, b"\x02")
        wait_for(lambda: n.poll() and any(f[1] == 0x03 and f[3][12 + 3] == 2 for f in n.received), 15,
                 what="0x03 with output 3 in state 2")
        wait_for(lambda: self.app.read_u8(state) == 1, 15, what="output state 1")
        wait_for(lambda: any(e.get("kind") == "9" and e.get("outlet") == "3" and e.get("outlet_state") == "2"
                             for e in self.app.events()), 15, what="powergate event")

    def test_watchdog_and_signals(self):
        self.start()
        wait_for(lambda: any(r.get("_") == "answer" and r.get("pipe") == "nodelink"
                             for r in self.app.supervisor_records()), 15, what="watchdog answer")
        answers = [r for r in self.app.supervisor_records() if r.get("_") == "answer" and r.get("pipe") == "nodelink"]
        polls = {r.get("seq") for r in self.app.supervisor_records() if r.get("_") == "poll"}
        h = answers[0]["hex"]
        self.assertEqual(h[:4], "03ff")
        self.assertEqual(h[6:8], "a5")
        self.assertIn(str(int(h[4:6], 16)), polls)
        pid = self._nodelink_pid()
        for sig in (signal.SIGHUP, signal.SIGPIPE):
            os.kill(pid, sig)
            time.sleep(0.2)
        os.kill(pid, 0)  # still running
        # Each toggle is awaited before the next signal: two pending
        # signals of one kind would be delivered as one.
        os.kill(pid, signal.SIGUSR1)
        wait_for(lambda: "NLK - debug_screen on" in self.nodelink_log(), 15, what="debug_screen on")
        os.kill(pid, signal.SIGUSR1)
        wait_for(lambda: "NLK - debug_screen off" in self.nodelink_log(), 15, what="debug_screen off")
        os.kill(pid, 0)  # still running
        # SIGUSR2 then SIGTERM: "application exiting" and exit status 0.
        os.kill(pid, signal.SIGUSR2)
        wait_for(lambda: "NLK - debug_file on" in self.nodelink_log(), 15, what="debug_file on")
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: any(r.get("_") == "exit" and r.get("program") == "nodelink"
                             for r in self.app.supervisor_records()), 20, what="nodelink to end")
        ended = [r for r in self.app.supervisor_records() if r.get("_") == "exit" and r.get("program") == "nodelink"]
        self.assertEqual(ended[0].get("status"), "0")
        out = self.nodelink_log()
        self.assertIn("NLK - debug_file on", out)
        self.assertIn("NLK - application exiting", out)

    def test_watchdog_is_answered_while_a_record_command_runs(self):
        # Record commands that take their time: shmem_save notes its start,
        # then waits until the test lets it go (at most 25 s).
        tools = os.path.join(self.app.root, "slow-record-commands")
        os.makedirs(tools)
        started, release, done = (os.path.join(tools, n) for n in ("started", "release", "done"))
        with open(os.path.join(tools, "shmem_save"), "w") as f:
            f.write('#!/bin/sh\necho "$*" >> %s\nn=0\n'
                    'while [ ! -e %s ] && [ $n -lt 500 ]; do sleep 0.05; n=$((n+1)); done\n'
                    'echo "$*" >> %s\n' % (started, release, done))
        for name in ("shmem_default", "shmem_init"):
            with open(os.path.join(tools, name), "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
        for name in ("shmem_save", "shmem_default", "shmem_init"):
            os.chmod(os.path.join(tools, name), 0o755)
        self.start(record_commands=tools)

        def answers():
            return sum(1 for r in self.app.supervisor_records()
                       if r.get("_") == "answer" and r.get("pipe") == "nodelink")
        n = self.node("127.0.1.42", "Greenhouse")
        n.sign_on()
        wait_for(lambda: os.path.exists(started), 15, what="the first record command to start")
        before = answers()
        wait_for(lambda: answers() >= before + 2, 15, what="watchdog answers while the command runs")
        self.assertFalse(os.path.exists(done), "the record command ended on its own")

        open(release, "w").close()
        n.wait_for(0x33, timeout=20)
        wait_for(lambda: os.path.exists(done) and
                 _lines(done) == _lines(started) and "6 1 0 in_use" in _lines(done), 20,
                 what="the sign-on's record commands to end in their order")
        self.assertFalse([line for line in self.app.supervisor_lines()
                          if line.startswith("missed") and "pipe=nodelink" in line])

    def test_ignored_signals_are_noted_with_file_debug(self):
        self.start()
        pid = self._nodelink_pid()
        os.kill(pid, signal.SIGUSR2)
        wait_for(lambda: "NLK - debug_file on" in self.nodelink_log(), 15, what="file debug on")
        for sig in (signal.SIGHUP, signal.SIGPIPE, signal.SIGALRM):
            line = "NLK - caught signal %d.  Happily ignoring it.\n" % sig
            os.kill(pid, sig)
            wait_for(lambda: line in self.nodelink_log(), 15, what="the line for signal %d" % sig)
        os.kill(pid, 0)  # still running

    def _nodelink_pid(self):
        for r in self.app.supervisor_records():
            if r.get("_") == "start" and r.get("program") == "nodelink":
                return int(r["pid"])
        self.fail("nodelink not started")


if __name__ == "__main__":
    unittest.main()
