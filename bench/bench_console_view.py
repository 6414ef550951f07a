"""The console's first full view of a busy site, measured in the browser.

Starts the appliance as the system tests do (tests/system/harness.py: the
controller simulator, the real apiserver and nginx serving the console and
forwarding /api) in a sandbox root, makes every unit of the image a
connected node with every input configured and a few IP alarms, and runs
bench/bench_console_view.js against it: from pressing "Log in" to the unit
tree of all units drawn, beside one small request.

Run it inside private network namespaces (tools/isolate.sh) when port 8080
or 8888 is taken:

    tools/isolate.sh /usr/bin/python3 bench/bench_console_view.py
    (APPLIANCE_BUILD_DIR: the build tree, default build/; BENCH_ROUNDS)
"""

import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("APPLIANCE_SOURCE_DIR") or os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "system"))
from harness import Appliance  # noqa: E402

HTTP_PORT = 8080
UNITS = 32  # the host and 31 nodes
INPUTS = 11  # every channel of a unit
IP_ALARMS = 4
CHANNELS, IP_ALARM_RECORDS, UNIT_RECORDS = 2, 3, 6  # sections of the image


def fill_site(app):
    """Every unit in use and connected, every input configured and named,
    IP_ALARMS IP alarms each."""
    def u8(section, name, value, *ids):
        off, _, _ = app.field(section, name, *ids)
        app.write_image(off, bytes([value]))

    def f32(section, name, value, *ids):
        off, _, _ = app.field(section, name, *ids)
        app.write_image(off, struct.pack("<f", value))

    def text(section, name, value, *ids):
        off, width, _ = app.field(section, name, *ids)
        app.write_text(off, width, value)

    for u in range(UNITS):
        u8(UNIT_RECORDS, "in_use", 1, u)
        u8(UNIT_RECORDS, "status", 0, u)
        if u:
            text(UNIT_RECORDS, "name", "Node %d" % u, u)
        for c in range(INPUTS):
            u8(CHANNELS, "type", 5 if c % 3 == 2 else 1, u, c)
            for flag in ("in_use", "user_in_use", "enabled", "datalog"):
                u8(CHANNELS, flag, 1, u, c)
            u8(CHANNELS, "needs_update", 0, u, c)
            text(CHANNELS, "name", "Input %d.%d" % (u, c), u, c)
            f32(CHANNELS, "real_value", 72.5 + c, u, c)
            f32(CHANNELS, "alarm_low", 50.0, u, c)
            f32(CHANNELS, "alarm_high", 90.0, u, c)
        for a in range(IP_ALARMS):
            for flag in ("in_use", "valid", "enabled"):
                u8(IP_ALARM_RECORDS, flag, 1, u, a)
            text(IP_ALARM_RECORDS, "name", "Server %d.%d" % (u, a), u, a)
            text(IP_ALARM_RECORDS, "address", "10.0.%d.%d" % (u, a + 1), u, a)


def main():
    app = Appliance()
    try:
        app.start_simulator(live_interval_ms=0)
        fill_site(app)
        app.start_program("apiserver", wait_port=8888)
        app.start_nginx(port=HTTP_PORT)
        browser_modules = os.path.join(SOURCE_DIR, "tests", "browser", "node_modules")
        env = dict(os.environ)
        env["NODE_PATH"] = os.pathsep.join(filter(None, [browser_modules, "/usr/share/nodejs",
                                                          env.get("NODE_PATH")]))
        env.setdefault("CHROMIUM", "/usr/bin/chromium")
        return subprocess.run(["node", os.path.join(HERE, "bench_console_view.js"),
                               "http://127.0.0.1:%d/" % HTTP_PORT, app.admin_user, app.admin_password,
                               str(UNITS), str(INPUTS), str(IP_ALARMS)], env=env).returncode
    finally:
        app.stop()


if __name__ == "__main__":
    sys.exit(main())
