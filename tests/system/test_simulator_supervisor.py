"""The simulator as the supervisor: children started with the image id in
hexadecimal, watchdog polls, STARTUP, missed answers, restarts of programs
that end or hang, and a clean stop."""

import os
import signal
import subprocess
import stat
import time
import unittest

from harness import Appliance, shm_exists, wait_for
from pclink_client import PcLinkClient


FAKE_CHILD = r'''#!/usr/bin/python3
# Fake supervised program: answers the watchdog (or stays silent).
import os, sys
root = os.environ["APPLIANCE_ROOT"]
pipe, mode = %(pipe)r, %(mode)r
with open(os.path.join(root, "var/tmp", "fake-%%s.args" %% pipe), "w") as f:
    f.write(" ".join(sys.argv[1:]))
rd = os.open(os.path.join(root, "var/tmp/molvopipes/molvo2" + pipe), os.O_RDONLY)
wr = os.open(os.path.join(root, "var/tmp/molvopipes/%%s2molvo" %% pipe), os.O_WRONLY)
if mode == "answer":
    os.write(wr, bytes([4, 0, 0xFF, 0xFF, 0xA5]))    # STARTUP
while True:
    n = os.read(rd, 1)
    if not n:
        break
    pkt = n + os.read(rd, n[0])
    if mode == "answer" and pkt[1] == 0xFF:
        os.write(wr, pkt)
'''


class SupervisorTest(unittest.TestCase):
    """Children with the id in hexadecimal, watchdog polls, STARTUP, shutdown."""

    def write_fake(self, app, name, pipe, mode):
        path = app.path("/var/tmp/fake-%s.py" % name)
        with open(path, "w") as f:
            f.write(FAKE_CHILD % {"pipe": pipe, "mode": mode})
        os.chmod(path, 0o755)
        return path

    def test_watchdog_answers_startup_and_clean_stop(self):
        app = Appliance()
        self.addCleanup(app.stop)
        os.makedirs(app.path("/var/tmp"), exist_ok=True)
        children = {
            "pcprog": self.write_fake(app, "pcprog", "pcprogsocket", "answer"),
            "nodelink": self.write_fake(app, "nodelink", "nodelink", "silent"),
        }
        # Three unanswered polls make a miss: the interval leaves the
        # answering child (a Python script) time on a loaded machine. The
        # silent child is reported, never restarted.
        app.start_simulator(children=children, watchdog_interval_ms=400, restart_missed=0)
        shmid = app.shm_id

        def args_file(pipe):
            try:
                with open(app.path("/var/tmp/fake-%s.args" % pipe)) as f:
                    return f.read() or None
            except FileNotFoundError:
                return None
        self.assertEqual(wait_for(lambda: args_file("pcprogsocket")), "%x" % shmid)

        def records(kind, pipe):
            return [r for r in app.supervisor_records() if r["_"] == kind and r.get("pipe") == pipe]
        wait_for(lambda: records("startup", "pcprogsocket"), what="STARTUP")
        answers = wait_for(lambda: records("answer", "pcprogsocket"), what="a watchdog answer")
        polls = {r["hex"] for r in records("poll", "pcprogsocket")}
        self.assertIn(answers[0]["hex"], polls, "the fake child echoes the poll")
        self.assertEqual(bytes.fromhex(answers[0]["hex"])[1], 0xFF)

        wait_for(lambda: records("missed", "nodelink"), what="the silent child to be reported")
        self.assertTrue(any("NodeLink process watchdog failed to respond." in l
                            for l in app.supervisor_lines() if l.startswith("missed pipe=nodelink")))
        self.assertFalse(records("missed", "pcprogsocket"))

        pids = [int(r["pid"]) for r in app.supervisor_records() if r["_"] == "start"]
        self.assertEqual(len(pids), 2)
        self.assertEqual(app.stop_simulator(), 0)
        for pid in pids:
            with self.assertRaises(ProcessLookupError):
                os.kill(pid, 0)
        self.assertFalse(shm_exists(shmid), "the segment is removed")
        self.assertFalse(os.path.exists(app.path("/var/tmp/shared_id/id_no")))

    def test_unknown_child_is_refused_before_anything_is_made(self):
        app = Appliance()
        self.addCleanup(app.stop)
        run = subprocess.run([app.program_path("molvosim"), "--root", app.root, "--child", "pcstat=/bin/true"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=30)
        self.assertEqual(run.returncode, 2)
        self.assertIn("unknown child pcstat", run.stderr)
        # No segment was made: no id file names one.
        self.assertFalse(os.path.exists(app.path("/var/tmp/shared_id/id_no")))



def write_script(app, name, body):
    path = app.path("/var/tmp/%s" % name)
    with open(path, "w") as f:
        f.write(body)
    os.chmod(path, 0o755)
    return path


def records(app, kind, program):
    return [r for r in app.supervisor_records() if r["_"] == kind and r.get("program") == program]


class RestartTest(unittest.TestCase):
    """Programs that end or stop answering are started again, with a
    back-off while they keep ending quickly."""

    def setUp(self):
        self.app = Appliance()
        self.addCleanup(self.app.stop)
        os.makedirs(self.app.path("/var/tmp"), exist_ok=True)

    def test_killed_daemon_is_restarted_and_serves_again(self):
        app = self.app
        saved = dict(os.environ)
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(saved)))
        os.environ.update({"PCSTATUS_IDLE_WAIT_MS": "300", "PIPE_SERVE_WAIT_MS": "100"})
        app.start_simulator(children={"pcstatus": app.program_path("pcstatus")}, restart_delay_ms=200)

        def version():
            try:
                c = PcLinkClient(9001)
            except OSError:
                return None
            try:
                return c.ask_for("version", "version")
            except OSError:
                return None
            finally:
                c.close()
        self.assertTrue(wait_for(version, 30, interval=0.2, what="pcstatus to serve").startswith("version"))
        first = int(records(app, "start", "pcstatus")[0]["pid"])
        os.kill(first, signal.SIGKILL)
        restart = wait_for(lambda: records(app, "restart", "pcstatus"), 30, what="a restart")[0]
        self.assertEqual((restart["after"], restart["delay_ms"]), ("exit", "200"))
        exits = records(app, "exit", "pcstatus")
        self.assertEqual((exits[0]["pid"], exits[0]["signal"]), (str(first), "9"))
        starts = wait_for(lambda: records(app, "start", "pcstatus")[1:], 30, what="the second start")
        self.assertNotEqual(int(starts[0]["pid"]), first)
        self.assertTrue(wait_for(version, 30, interval=0.2, what="pcstatus to serve again").startswith("version"))

        def answered_since_restart():
            recs = app.supervisor_records()
            at = max(i for i, r in enumerate(recs) if r["_"] == "start")
            return any(r["_"] == "answer" and r.get("pipe") == "pcstatussocket" for r in recs[at:])
        wait_for(answered_since_restart, 30, what="the restarted pcstatus to answer the watchdog")

    def test_backoff(self):
        # (script, first delay, cap, stable period, the delays expected)
        cases = [
            # Dies at once: the delay doubles up to the cap.
            ("#!/bin/sh\nexit 3\n", 100, 400, 60000, ["100", "200", "400", "400"]),
            # Runs longer than the stable period each time: never held back.
            ("#!/bin/sh\nsleep 0.5\nexit 3\n", 100, 400, 200, ["100", "100", "100"]),
        ]
        for script, first, cap, stable, expected in cases:
            with self.subTest(script=script):
                app = Appliance()
                self.addCleanup(app.stop)
                os.makedirs(app.path("/var/tmp"), exist_ok=True)
                path = write_script(app, "dies.sh", script)
                app.start_simulator(children={"pubsite": path}, restart_delay_ms=first,
                                    restart_delay_max_ms=cap, restart_stable_ms=stable)
                got = wait_for(lambda: len(records(app, "restart", "pubsite")) >= len(expected) and
                               records(app, "restart", "pubsite"), 60, what="restarts")
                self.assertEqual([r["delay_ms"] for r in got[:len(expected)]], expected)
                self.assertTrue(all(r["after"] == "exit" for r in got))
                exits = records(app, "exit", "pubsite")
                self.assertEqual(exits[0]["status"], "3")
                app.stop()

    def test_hung_program_is_killed_and_restarted(self):
        app = self.app
        # The hung program has a helper of its own (in its process group):
        # the kill takes the helper too.
        helper = ('import subprocess\n'
                  'helper = subprocess.Popen(["sleep", "60"])\n'
                  'try:\n'
                  '    with open(os.path.join(root, "var/tmp/helper.pid"), "x") as f:\n'  # the first one's
                  '        f.write(str(helper.pid))\n'
                  'except FileExistsError:\n'
                  '    pass\n')
        script = FAKE_CHILD % {"pipe": "nodelink", "mode": "silent"}
        script = script.replace("pipe, mode =", helper + "pipe, mode =", 1)
        path = write_script(app, "silent.py", script)
        app.start_simulator(children={"nodelink": path}, watchdog_interval_ms=200, restart_missed=4,
                            restart_delay_ms=100)
        hung = wait_for(lambda: records(app, "hung", "nodelink"), 30, what="the hang")[0]
        self.assertEqual(hung["polls"], "4")
        restart = wait_for(lambda: records(app, "restart", "nodelink"), 30, what="the restart")[0]
        self.assertEqual(restart["after"], "watchdog")
        exit_ = records(app, "exit", "nodelink")[0]
        self.assertEqual((exit_["pid"], exit_["signal"]), (hung["pid"], "9"))
        wait_for(lambda: len(records(app, "start", "nodelink")) >= 2, 30, what="the second start")
        with open(app.path("/var/tmp/helper.pid")) as f:
            helper_pid = int(f.read())

        def helper_gone():
            try:
                with open("/proc/%d/stat" % helper_pid) as f:
                    return f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except FileNotFoundError:
                return True
        wait_for(helper_gone, 10, what="the hung program's helper to be killed with it")
        # The simulator's FIFOs are its own and its programs' only.
        for name in ("molvo2nodelink", "nodelink2molvo"):
            st = os.lstat(app.path("/var/tmp/molvopipes/" + name))
            self.assertTrue(stat.S_ISFIFO(st.st_mode))
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o600, name)

    def test_no_restart_when_off(self):
        app = self.app
        path = write_script(app, "dies.sh", "#!/bin/sh\nexit 3\n")
        app.start_simulator(children={"pubsite": path}, no_restart=True)
        wait_for(lambda: records(app, "exit", "pubsite"), 30, what="the exit")
        # A restart is logged in the same step as the exit it follows.
        self.assertFalse(records(app, "restart", "pubsite"))
        self.assertEqual(app.stop_simulator(), 0)
        self.assertEqual(len(records(app, "start", "pubsite")), 1)


if __name__ == "__main__":
    unittest.main()
