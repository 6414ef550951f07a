"""The simulator as the supervisor: children started with the image id in
hexadecimal, watchdog polls, STARTUP, missed answers and a clean stop."""

import os
import unittest

from harness import Appliance, shm_exists, wait_for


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
        # answering child (a Python script) time on a loaded machine.
        app.start_simulator(children=children, watchdog_interval_ms=400)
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


if __name__ == "__main__":
    unittest.main()
