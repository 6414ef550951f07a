"""tools/run.sh and the reverse proxy in front of the API server."""

import json
import os
import struct
import subprocess
import unittest
import urllib.request

from harness import Appliance, http_stand_in, shm_exists, wait_for


class ProxyTest(unittest.TestCase):
    """The reverse proxy of the fixture forwards /api with the upgrade headers."""

    def test_api_requests_reach_port_8888_with_client_address(self):
        seen = http_stand_in(self, 8888)
        app = Appliance()
        self.addCleanup(app.stop)
        app.start_nginx()
        req = urllib.request.Request("http://127.0.0.1:8080/api", headers={"Upgrade": "websocket"})
        with urllib.request.urlopen(req, timeout=5) as r:
            self.assertEqual(r.read(), b"ok")
        path, headers = seen[0]
        self.assertEqual(path, "/api")
        self.assertEqual(headers.get("X-Real-IP"), "127.0.0.1")
        self.assertEqual(headers.get("Upgrade"), "websocket")
        self.assertEqual(headers.get("Connection", "").lower(), "upgrade")


class RunScriptTest(unittest.TestCase):
    """tools/run.sh: starts the simulator and the proxy, stops all on Ctrl-C;
    the admin password it announces works, also on a second run in the same
    sandbox (after the programming server has loaded the stored settings)."""

    def run_script(self, sandbox, password):
        import signal
        from harness import BUILD_DIR, SOURCE_DIR
        env = dict(os.environ, APPLIANCE_SANDBOX=sandbox, APPLIANCE_ADMIN_PASSWORD=password)
        out_path = os.path.join(sandbox, "run.out")
        with open(out_path, "wb") as out:
            proc = subprocess.Popen([os.path.join(SOURCE_DIR, "tools", "run.sh"), BUILD_DIR], env=env,
                                    stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    start_new_session=True)

        def cleanup():
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        self.addCleanup(cleanup)

        def output():
            with open(out_path, errors="replace") as f:
                return f.read()
        wait_for(lambda: "Press Ctrl-C" in output() or proc.poll() is not None, 60, what="run.sh to start")
        self.assertIsNone(proc.poll(), output())
        return proc, output

    def log_in_after_the_settings_load(self, sandbox, password):
        import websocket

        def simulator_says(text):
            try:
                with open(os.path.join(sandbox, "var/log/molvosim.out"), errors="replace") as f:
                    return text in f.read()
            except FileNotFoundError:
                return False
        from harness import port_open
        wait_for(lambda: simulator_says("controller state restored after pcprog's start-up load"), 60,
                 what="pcprog's start-up load")
        # run.sh starts the API server and the proxy in the background.
        wait_for(lambda: port_open(8888) and port_open(8080), 30, what="the API server and the proxy")
        ws = websocket.create_connection("ws://127.0.0.1:8080/api", timeout=10)
        try:
            ws.send(json.dumps({"Request": {"command": "doAuth", "mode": "read"},
                                "Auth": {"username": "admin", "password": password}}))
            return json.loads(ws.recv())["Result"]["error_code"]
        finally:
            ws.close()

    def check_scrape(self, sandbox, text):
        """The announced scrape address serves the metrics with the announced
        credential (when the build has the exporter)."""
        import base64
        import re
        import ssl
        from harness import find_program, port_open
        if find_program("metricsd") is None:
            return
        m = re.search(r"Prometheus scrape: (https://127\.0\.0\.1:8443/metrics) \(basic auth: user prometheus, "
                      r"password (\S+) \(generated\)\)", text)
        self.assertIsNotNone(m, text)
        wait_for(lambda: port_open(8443) and port_open(9120), 30, what="the TLS server and the exporter")
        req = urllib.request.Request(m.group(1), headers={
            "Authorization": "Basic " + base64.b64encode(("prometheus:" + m.group(2)).encode()).decode()})
        tls = ssl.create_default_context(cafile=os.path.join(sandbox, "etc/nginx/ssl/ca/qelnoltCA.crt"))
        with urllib.request.urlopen(req, timeout=10, context=tls) as r:
            self.assertIn("appliance_input_value{", r.read().decode())

    def test_run_script_starts_and_stops_cleanly(self):
        import shutil
        import signal
        import tempfile
        from harness import port_open
        sandbox = tempfile.mkdtemp(prefix="appliance-run-")
        self.addCleanup(shutil.rmtree, sandbox, True)
        proc, output = self.run_script(sandbox, "run-Pw-1")
        text = output()
        self.assertIn("ws://127.0.0.1:8080/api", text)
        self.assertIn("admin user: admin", text)
        self.assertNotIn("run-Pw-1", text, "a password from the environment is not echoed")
        # The proxy starts in the background (run.sh gives it half a second).
        wait_for(lambda: port_open(8080), 30, what="the proxy on 8080")
        self.assertTrue(port_open(4002))
        with open(os.path.join(sandbox, "var/tmp/shared_id/id_no"), "rb") as f:
            shmid = struct.unpack("=i", f.read())[0]
        self.assertTrue(shm_exists(shmid))
        self.assertEqual(self.log_in_after_the_settings_load(sandbox, "run-Pw-1"), 0)
        self.check_scrape(sandbox, text)

        # Ctrl-C reaches the whole foreground process group.
        os.killpg(proc.pid, signal.SIGINT)
        proc.wait(60)
        self.assertIn("run.sh: stopped", output())
        self.assertFalse(shm_exists(shmid))
        self.assertFalse(port_open(8080))
        self.assertFalse(port_open(4002))
        self.assertFalse(port_open(9120))

        # The same sandbox again, with another password; the scrape
        # credential stored the first time stays.
        proc, output = self.run_script(sandbox, "run-Pw-2")
        self.assertEqual(self.log_in_after_the_settings_load(sandbox, "run-Pw-2"), 0)
        self.assertIn("user prometheus as stored before", output())
        os.killpg(proc.pid, signal.SIGINT)
        proc.wait(60)


if __name__ == "__main__":
    unittest.main()
