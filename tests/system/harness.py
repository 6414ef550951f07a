"""System-test fixture: a sandboxed appliance made of the controller
simulator, the real programs and the stand-ins.

Written for Debian's /usr/bin/python3 (no third-party modules needed).

Typical use::

    from harness import Appliance

    class MyTest(unittest.TestCase):
        def setUp(self):
            self.app = Appliance()
            self.addCleanup(self.app.stop)
            self.app.start_simulator()
            self.app.start_program("apiserver", wait_port=8888)

        def test_x(self):
            data = self.app.read_image(0, 4)
            ...

or as a context manager (``with Appliance() as app: ...``).

Every path of the system lives under ``app.root`` (APPLIANCE_ROOT of the
programs). The simulator creates a private System V segment for the device
image and writes its id to <root>/var/tmp/shared_id/id_no. ``stop()`` ends
only the processes this object started (by pid), removes the segment and
deletes the sandbox (kept when APPLIANCE_KEEP_SANDBOX=1 or keep=True).

Environment:
  APPLIANCE_BUILD_DIR   build tree holding the programs (default: ../../build)
  APPLIANCE_SOURCE_DIR  source tree (default: two levels above this file)
  APPLIANCE_KEEP_SANDBOX=1  keep the sandbox directory after stop()
"""

import contextlib
import ctypes
import ctypes.util
import errno
import json
import os
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("APPLIANCE_SOURCE_DIR") or os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD_DIR = os.environ.get("APPLIANCE_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")

# The byte formats (tools/formats/records.py) for this fixture and the tests.
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "formats"))
from records import EVENT_BODY_SIZE, EVENT_QUEUE_KEY  # noqa: E402

IMAGE_SIZE = 694536

# Names under which the supervisor knows the four supervised programs; the
# pipes are /var/tmp/molvopipes/molvo2<P> and <P>2molvo.
PIPE_NAMES = {
    "pcprog": "pcprogsocket",
    "pcstatus": "pcstatussocket",
    "nodelink": "nodelink",
    "pubsite": "pubsite",
}

# ---------------------------------------------------------------------------
# libc: System V shared memory and message queues.

_libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
_libc.shmat.restype = ctypes.c_void_p
_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmdt.restype = ctypes.c_int
_libc.shmdt.argtypes = [ctypes.c_void_p]
_libc.shmctl.restype = ctypes.c_int
_libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
_libc.msgget.restype = ctypes.c_int
_libc.msgget.argtypes = [ctypes.c_int, ctypes.c_int]
_libc.msgsnd.restype = ctypes.c_int
_libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_libc.msgrcv.restype = ctypes.c_ssize_t
_libc.msgrcv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long, ctypes.c_int]

IPC_CREAT = 0o1000
IPC_NOWAIT = 0o4000
IPC_RMID = 0
IPC_STAT = 2
_SHMAT_FAILED = ctypes.c_void_p(-1).value


class _EventMsg(ctypes.Structure):
    _fields_ = [("mtype", ctypes.c_long), ("body", ctypes.c_ubyte * EVENT_BODY_SIZE)]


def shm_attach(shmid):
    """Attaches a segment read-write; returns its address."""
    addr = _libc.shmat(int(shmid), None, 0)
    if addr is None or addr == _SHMAT_FAILED:
        err = ctypes.get_errno()
        raise OSError(err, "shmat(%d): %s" % (shmid, os.strerror(err)))
    return addr


def shm_detach(addr):
    if addr:
        _libc.shmdt(ctypes.c_void_p(addr))


@contextlib.contextmanager
def environment(values):
    """Sets the variables of `values` in os.environ for the block (a program
    started inside it inherits them) and puts back what was there."""
    saved = {k: os.environ.get(k) for k in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def shm_exists(shmid):
    buf = ctypes.create_string_buffer(256)
    return _libc.shmctl(int(shmid), IPC_STAT, buf) == 0


def shm_remove(shmid):
    _libc.shmctl(int(shmid), IPC_RMID, None)


def post_event(body, key=EVENT_QUEUE_KEY, mtype=1):
    """Posts one event message (36-byte body) on the queue with `key`."""
    body = bytes(body)
    if len(body) != EVENT_BODY_SIZE:
        raise ValueError("an event body has %d bytes" % EVENT_BODY_SIZE)
    qid = _libc.msgget(key, IPC_CREAT | 0o660)
    if qid < 0:
        err = ctypes.get_errno()
        raise OSError(err, "msgget: " + os.strerror(err))
    msg = _EventMsg()
    msg.mtype = mtype
    ctypes.memmove(msg.body, body, EVENT_BODY_SIZE)
    if _libc.msgsnd(qid, ctypes.byref(msg), EVENT_BODY_SIZE, IPC_NOWAIT) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "msgsnd: " + os.strerror(err))


def receive_event(key=EVENT_QUEUE_KEY):
    """Takes one waiting event body from the queue, or None (no waiting)."""
    qid = _libc.msgget(key, 0)
    if qid < 0:
        return None
    msg = _EventMsg()
    n = _libc.msgrcv(qid, ctypes.byref(msg), EVENT_BODY_SIZE, 0, IPC_NOWAIT)
    if n < 0:
        return None
    return bytes(msg.body[:n])


def find_program(name, build_dir=None):
    """The path of an executable `name` in the build tree, or None.

    Looks at <build>/<name>, <build>/bin/<name>, <build>/<dir>/<name>,
    <build>/<dir>/<name>/<name> and then anywhere below the build tree
    (CMake's own directories are skipped)."""
    build_dir = build_dir or BUILD_DIR
    candidates = [os.path.join(build_dir, name), os.path.join(build_dir, "bin", name)]
    for sub in ("tools/molvosim", "apiserver", "pcservers", "pcservers/pcprog", "pcservers/pcstatus",
                "varstore", "nodelink", "pubsite", "tools"):
        candidates.append(os.path.join(build_dir, sub, name))
    for c in candidates:
        if os.path.isfile(c) and os.access(c, os.X_OK):
            return c
    for dirpath, dirnames, filenames in os.walk(build_dir):
        dirnames[:] = [d for d in dirnames if d != "CMakeFiles" and not d.startswith(".")]
        if name in filenames:
            c = os.path.join(dirpath, name)
            if os.access(c, os.X_OK):
                return c
    return None


def wait_for(predicate, timeout=10.0, interval=0.05, what="condition"):
    """Polls predicate() until it returns a true value; returns that value.
    Raises TimeoutError after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(interval)


def child_pids(pid):
    """The pids of the processes whose parent is `pid` (read from /proc)."""
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid ...: comm may hold blanks and parentheses.
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 1 and int(fields[1]) == pid:
            children.append(int(entry))
    return children


def http_stand_in(testcase, port, answer=lambda path: b"ok"):
    """Serves HTTP GET on 127.0.0.1:port for the rest of `testcase`: each
    request is recorded as (path, headers) in the returned list and answered
    200 with answer(path)."""
    import http.server

    seen = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            seen.append((self.path, dict(self.headers)))
            body = answer(self.path)
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    testcase.addCleanup(server.server_close)
    testcase.addCleanup(server.shutdown)
    return seen


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def rss_kib(pid):
    """The resident size of a process in KiB (0 when /proc does not say)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def parse_kv_line(line):
    """'word k=v k=v ...' -> {'_': 'word', 'k': 'v', ...}."""
    parts = line.split()
    if not parts:
        return None
    out = {"_": parts[0]}
    for p in parts[1:]:
        k, sep, v = p.partition("=")
        if sep:
            out[k] = v
    return out


class Process:
    """One process started by the fixture."""

    def __init__(self, name, popen, out_path, err_path):
        self.name = name
        self.popen = popen
        self.pid = popen.pid
        self.out_path = out_path
        self.err_path = err_path

    def alive(self):
        return self.popen.poll() is None

    def output(self):
        return _read_text(self.out_path)

    def errors(self):
        return _read_text(self.err_path)

    def stop(self, sig=signal.SIGTERM, timeout=5.0):
        """Signals the process by its pid, waits, then kills it if needed.
        Returns the exit code."""
        if self.popen.poll() is None:
            try:
                self.popen.send_signal(sig)
            except ProcessLookupError:
                pass
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(5)
        return self.popen.returncode


def _read_text(path):
    try:
        with open(path, "r", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Appliance:
    """A sandbox root with the simulator, programs and stand-ins."""

    def __init__(self, root=None, build_dir=None, source_dir=None, keep=None):
        self.build_dir = build_dir or BUILD_DIR
        self.source_dir = source_dir or SOURCE_DIR
        if root is None:
            self.root = tempfile.mkdtemp(prefix="appliance-")
            self._own_root = True
        else:
            self.root = os.path.abspath(root)
            os.makedirs(self.root, exist_ok=True)
            self._own_root = False
        # Workers of a proxy started as root run as nobody and must be able
        # to pass through the root; nothing in it is listable by others.
        os.chmod(self.root, 0o711)
        self.keep = keep if keep is not None else os.environ.get("APPLIANCE_KEEP_SANDBOX") == "1"
        for d in ("var/log", "var/tmp", "nolt/conf", "nolt/defaults", "datalog", "bin"):
            os.makedirs(self.path("/" + d), exist_ok=True)
        self.processes = []
        self.simulator = None
        self.admin_user = "admin"
        self.admin_password = None
        self._shm_id = None
        self._addr = None
        self._layout = None
        self._stopped = False

    # -- paths and environment ---------------------------------------------

    def path(self, absolute):
        """The sandbox path of a fixed absolute path of the system."""
        return self.root + "/" + absolute.lstrip("/")

    def env(self, extra=None):
        env = dict(os.environ)
        env["APPLIANCE_ROOT"] = self.root
        # Fakes placed in <root>/bin are found first by programs run by name.
        env["PATH"] = self.path("/bin") + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        env.pop("APPLIANCE_ADMIN_PASSWORD", None)
        if extra:
            env.update(extra)
        return env

    def program_path(self, name):
        p = find_program(name, self.build_dir)
        if p is None:
            raise FileNotFoundError("program %r not found in %s" % (name, self.build_dir))
        return p

    def has_program(self, name):
        return find_program(name, self.build_dir) is not None

    # -- processes ------------------------------------------------------------

    def _spawn(self, name, argv, env=None, cwd=None):
        log_dir = self.path("/var/log")
        n = sum(1 for p in self.processes if p.name == name)
        suffix = "" if n == 0 else ".%d" % n
        out_path = os.path.join(log_dir, "%s%s.out" % (name, suffix))
        err_path = os.path.join(log_dir, "%s%s.err" % (name, suffix))
        fd_out = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        fd_err = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=fd_out, stderr=fd_err,
                                     env=env or self.env(), cwd=cwd or self.root, close_fds=True)
        finally:
            os.close(fd_out)
            os.close(fd_err)
        proc = Process(name, popen, out_path, err_path)
        self.processes.append(proc)
        return proc

    def start_simulator(self, password=None, children=None, services=True, dispatcher=True,
                        live_interval_ms=500, watchdog_interval_ms=1000, dispatcher_ack=True,
                        extra_args=(), timeout=30.0, **opts):
        """Starts molvosim in the sandbox and waits until it is ready.

        password: the admin profile's password (default: a fresh random one,
            kept in self.admin_password); False lets molvosim generate one,
            which is then read from its output.
        children: {name: path} of programs to supervise in place of the real
            pcprog/pcstatus/nodelink/pubsite (e.g. a fake script), or the
            string "auto" to supervise the real programs that the build tree
            holds. Default: none.
        services / dispatcher: run the 4002/4003 stand-ins / the dispatcher.
        dispatcher_ack: False makes the dispatcher read alarms without
            acknowledging them.
        Other keyword options become --name-with-dashes VALUE (True: a bare
        flag) on molvosim's command line.
        """
        if self.simulator is not None:
            raise RuntimeError("the simulator is already running")
        generate = password is False
        self.admin_password = None if generate else (password or secrets.token_urlsafe(12))
        argv = [self.program_path("molvosim"), "--root", self.root,
                "--password-env", "APPLIANCE_ADMIN_PASSWORD",
                "--live-interval-ms", str(live_interval_ms),
                "--watchdog-interval-ms", str(watchdog_interval_ms)]
        if not services:
            argv.append("--no-services")
        if not dispatcher:
            argv.append("--no-dispatcher")
        if not dispatcher_ack:
            argv.append("--no-dispatcher-ack")
        if children == "auto":
            for name in PIPE_NAMES:
                p = find_program(name, self.build_dir)
                if p:
                    argv += ["--child", "%s=%s" % (name, p)]
        elif children:
            for name, p in children.items():
                argv += ["--child", "%s=%s" % (name, p)]
        for k, v in opts.items():
            flag = "--" + k.replace("_", "-")
            if v is True:
                argv.append(flag)
            elif v is not False and v is not None:
                argv += [flag, str(v)]
        argv += list(extra_args)
        env = self.env(None if generate else {"APPLIANCE_ADMIN_PASSWORD": self.admin_password})
        self.simulator = self._spawn("molvosim", argv, env=env)

        def ready():
            if not self.simulator.alive():
                raise RuntimeError("molvosim exited (%s):\n%s\n%s" % (
                    self.simulator.popen.returncode, self.simulator.output(), self.simulator.errors()))
            return "molvosim: ready" in self.simulator.output()
        wait_for(ready, timeout, what="molvosim to get ready")
        self._shm_id = self.read_shm_id_file()
        if generate:
            for line in self.simulator.output().splitlines():
                if line.startswith("molvosim: admin password (generated): "):
                    self.admin_password = line.split(": ", 2)[2]
        return self.simulator

    def stop_simulator(self, timeout=10.0):
        """Stops molvosim with SIGTERM (it stops its children and removes
        the segment). Returns its exit code. start_simulator may then start
        a new one, as a restarted controller (a new segment under a new id)."""
        if self.simulator is None:
            return None
        self._detach()
        rc = self.simulator.stop(signal.SIGTERM, timeout)
        self.simulator = None
        self._shm_id = None
        return rc

    def start_program(self, name, args=(), env=None, wait_port=None, timeout=30.0, path=None, cwd=None):
        """Starts a program of the build tree (or `path`) with APPLIANCE_ROOT
        set, output to <root>/var/log/<name>.out/.err. With wait_port, waits
        until 127.0.0.1:wait_port accepts connections. It runs in the root
        (where the API server gets the source tree's schema), or in `cwd`."""
        exe = path or self.program_path(name)
        if name == "apiserver" and cwd is None:
            self.install_schema()
        proc = self._spawn(name, [exe] + [str(a) for a in args], env=self.env(env), cwd=cwd)
        if wait_port:
            def up():
                if not proc.alive():
                    raise RuntimeError("%s exited (%s):\n%s\n%s" % (
                        name, proc.popen.returncode, proc.output(), proc.errors()))
                return port_open(wait_port)
            wait_for(up, timeout, what="%s on port %d" % (name, wait_port))
        return proc

    def install_schema(self, replace=False):
        """Copies the command schema (libapicore/schema/schema.json) into the
        root, the API server's working directory. Returns its path, or None
        when the source tree has none."""
        src = os.path.join(self.source_dir, "libapicore", "schema", "schema.json")
        dst = os.path.join(self.root, "schema.json")
        if not os.path.exists(src):
            return None
        if replace or not os.path.exists(dst):
            shutil.copyfile(src, dst)
        return dst

    def start_nginx(self, port=8080, api_port=8888, timeout=30.0, tls_port=None, metrics_port=None):
        """Starts the reverse proxy (listen 127.0.0.1:port, /api proxied to
        127.0.0.1:api_port with the WebSocket upgrade and X-Real-IP). With
        tls_port it also serves /api over TLS there with the sandbox's device
        certificate (a first one is made) and installs the reload command
        the API runs after applying certificates (tools/nginx/tls_setup.sh);
        with metrics_port too, that server forwards /metrics to the exporter
        on 127.0.0.1:metrics_port."""
        prefix = self.path("/var/nginx")
        conf = write_nginx_config(self.source_dir, prefix, "127.0.0.1:%d" % port, "127.0.0.1:%d" % api_port)
        if tls_port is not None:
            extra = ["127.0.0.1:%d" % metrics_port] if metrics_port is not None else []
            subprocess.run([os.path.join(self.source_dir, "tools", "nginx", "tls_setup.sh"), self.root, prefix,
                            "127.0.0.1:%d" % tls_port, "127.0.0.1:%d" % api_port] + extra, check=True)
        return self._run_nginx(prefix, conf, port, timeout)

    def start_site_nginx(self, site_file, port=80, timeout=30.0):
        """Starts the reverse proxy with the appliance's site as installed
        (`site_file`, built from tools/nginx/site.conf.in), see
        write_site_nginx_config; waits for its plain `port`. The site's own
        ports are used, so only in private namespaces."""
        prefix = self.path("/var/nginx-site")
        conf = write_site_nginx_config(self.source_dir, site_file, self.root, prefix)
        return self._run_nginx(prefix, conf, port, timeout)

    def _run_nginx(self, prefix, conf, port, timeout):
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        proc = self._spawn("nginx", [nginx, "-p", prefix + "/", "-c", conf])

        def up():
            if not proc.alive():
                raise RuntimeError("nginx exited:\n%s\n%s" % (proc.errors(), _read_text(prefix + "/error.log")))
            return port_open(port)
        wait_for(up, timeout, what="nginx on port %d" % port)
        return proc

    def stop(self):
        """Stops every process this fixture started (newest first, by pid),
        removes the segment and, unless kept, the sandbox."""
        if self._stopped:
            return
        self._stopped = True
        self._detach()
        for proc in reversed(self.processes):
            if proc is self.simulator:
                continue
            proc.stop(signal.SIGTERM, 5.0)
        if self.simulator is not None:
            self.simulator.stop(signal.SIGTERM, 10.0)
        if self._shm_id is not None and shm_exists(self._shm_id):
            shm_remove(self._shm_id)
        if self._own_root and not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    # -- the device image --------------------------------------------------------

    def read_shm_id_file(self):
        with open(self.path("/var/tmp/shared_id/id_no"), "rb") as f:
            data = f.read()
        if len(data) != 4:
            raise ValueError("id file holds %d bytes" % len(data))
        return struct.unpack("=i", data)[0]

    @property
    def shm_id(self):
        if self._shm_id is None:
            self._shm_id = self.read_shm_id_file()
        return self._shm_id

    def _attach(self):
        if self._addr is None:
            self._addr = shm_attach(self.shm_id)
        return self._addr

    def _detach(self):
        if self._addr is not None:
            shm_detach(self._addr)
            self._addr = None

    def read_image(self, offset, n):
        if offset < 0 or n < 0 or offset + n > IMAGE_SIZE:
            raise ValueError("outside the image")
        return ctypes.string_at(self._attach() + offset, n)

    def write_image(self, offset, data):
        data = bytes(data)
        if offset < 0 or offset + len(data) > IMAGE_SIZE:
            raise ValueError("outside the image")
        ctypes.memmove(self._attach() + offset, data, len(data))

    def read_u8(self, offset):
        return self.read_image(offset, 1)[0]

    def read_u16(self, offset):
        return struct.unpack("<H", self.read_image(offset, 2))[0]

    def read_u32(self, offset):
        return struct.unpack("<I", self.read_image(offset, 4))[0]

    def read_float(self, offset):
        return struct.unpack("<f", self.read_image(offset, 4))[0]

    def read_text(self, offset, width):
        return self.read_image(offset, width).split(b"\0", 1)[0].decode("latin-1")

    def write_text(self, offset, width, text):
        raw = text.encode("latin-1")[:width]
        self.write_image(offset, raw + b"\0" * (width - len(raw)))

    # The layout as the programs see it (molvosim --print-layout), for tests
    # that address fields by name.
    def layout(self):
        if self._layout is None:
            out = subprocess.run([self.program_path("molvosim"), "--print-layout"], check=True,
                                 stdout=subprocess.PIPE).stdout
            self._layout = json.loads(out)
        return self._layout

    def field(self, section, name, id1=0, id2=0):
        """(offset in the image, width, type) of a field by section number and
        registry (or API) name."""
        lay = self.layout()
        sec = lay["sections"][section]
        base = sec["start"] + sec["stride1"] * id1 + sec["stride2"] * id2
        for f in lay["fields"]:
            if f["section"] == section and (f["registry"] == name or f["api"] == name):
                return base + f["offset"], f["width"], f["type"]
        raise KeyError("no field %r in section %d" % (name, section))

    # -- what the stand-ins saw ---------------------------------------------------

    def record_command_lines(self):
        """Lines '<command> <args...>' of the record-command stand-ins."""
        text = _read_text(self.path("/var/log/record-commands.log"))
        return [l for l in text.split("\n") if l]

    def record_commands(self):
        """The record commands as lists [command, arg, ...] (blank args dropped)."""
        return [l.split() for l in self.record_command_lines()]

    def dispatcher_lines(self):
        text = _read_text(self.path("/var/log/dispatcher-events.log"))
        return [l for l in text.split("\n") if l]

    def events(self):
        """Event messages the dispatcher stand-in took from the queue, as dicts
        (kind, time, address, unit, ..., hex = the 36 body bytes)."""
        return [d for d in map(parse_kv_line, self.dispatcher_lines()) if d and d["_"] == "event"]

    def alarms(self):
        """Alarm messages the dispatcher stand-in read from its pipe."""
        return [d for d in map(parse_kv_line, self.dispatcher_lines()) if d and d["_"] == "alarm"]

    def supervisor_lines(self):
        text = _read_text(self.path("/var/log/supervisor.log"))
        return [l for l in text.split("\n") if l]

    def supervisor_records(self):
        return [d for d in map(parse_kv_line, self.supervisor_lines()) if d]

    def service_lines(self):
        text = _read_text(self.path("/var/log/local-services.log"))
        return [l for l in text.split("\n") if l]

    def programming_file_path(self):
        return self.path("/var/tmp/molvosim/programming.bin")

    def log(self, name):
        """Captured standard output of a started process (by name)."""
        for p in reversed(self.processes):
            if p.name == name:
                return p.output()
        return ""


def install_webconsole(source_dir, prefix):
    """Copies the web console (webconsole/ of the source tree and the
    third-party files it serves) to <prefix>/www, readable by the proxy's
    workers, with tools/install_webconsole.sh; returns that folder."""
    dst = os.path.join(prefix, "www")
    subprocess.run([os.path.join(source_dir, "tools", "install_webconsole.sh"), source_dir, dst], check=True)
    return dst


def write_nginx_config(source_dir, prefix, listen, api):
    """Writes <prefix>/nginx.conf from tools/nginx/nginx.conf.in."""
    for d in ("", "/tmp"):
        os.makedirs(prefix + d, exist_ok=True)
    os.chmod(prefix, 0o755)
    with open(os.path.join(source_dir, "tools", "nginx", "nginx.conf.in")) as f:
        text = f.read()
    user_line = "user nobody nogroup;" if os.geteuid() == 0 else ""
    webroot = install_webconsole(source_dir, prefix)
    text = (text.replace("@PREFIX@", prefix).replace("@LISTEN@", listen)
            .replace("@API@", api).replace("@USER_LINE@", user_line)
            .replace("@WEBROOT@", webroot))
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(text)
    return conf


def write_site_nginx_config(source_dir, site_file, root, prefix, ssl_dir="/etc/nginx/ssl"):
    """Writes <prefix>/nginx.conf around the appliance's site file: the site
    is included unchanged but for its certificate directory, which becomes
    the sandbox's (<root>/etc/nginx/ssl, with a first device certificate
    made by tools/nginx/tls_setup.sh when there is none), and its access
    log, which becomes <prefix>/access.log. Returns its path."""
    os.makedirs(prefix + "/tmp", exist_ok=True)
    os.chmod(prefix, 0o755)
    subprocess.run([os.path.join(source_dir, "tools", "nginx", "tls_setup.sh"), root, prefix,
                    "127.0.0.1:8443", "127.0.0.1:8888"], check=True, stdout=subprocess.DEVNULL)
    with open(site_file) as f:
        site = f.read()
    sandbox_ssl = root.rstrip("/") + "/" + ssl_dir.strip("/") + "/"
    site = site.replace(ssl_dir.rstrip("/") + "/", sandbox_ssl)
    # A location's own access log goes to the prefix's.
    site = site.replace("/var/log/nginx/access.log", prefix + "/access.log")
    with open(os.path.join(prefix, "site.conf"), "w") as f:
        f.write(site)
    user_line = "user nobody nogroup;" if os.geteuid() == 0 else ""
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off;
worker_processes 1;
pid {p}/nginx.pid;
error_log {p}/error.log notice;
{user}
events {{ worker_connections 64; }}
http {{
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log {p}/access.log;
    client_body_temp_path {p}/tmp/body;
    proxy_temp_path {p}/tmp/proxy;
    fastcgi_temp_path {p}/tmp/fastcgi;
    uwsgi_temp_path {p}/tmp/uwsgi;
    scgi_temp_path {p}/tmp/scgi;
    include {p}/site.conf;
}}
""".format(p=prefix, user=user_line))
    return conf


try:
    import unittest as _unittest

    class ApplianceTestCase(_unittest.TestCase):
        """A test case with a fresh sandbox and simulator per test: self.app.
        Set `simulator_options` (keyword arguments of start_simulator) in a
        subclass; None starts no simulator."""

        simulator_options = {}

        def setUp(self):
            super().setUp()
            self.app = Appliance()
            self.addCleanup(self.app.stop)
            if self.simulator_options is not None:
                self.app.start_simulator(**self.simulator_options)

    class ApiTestCase(_unittest.TestCase):
        """One simulator and one apiserver for the whole class, a WebSocket
        connection `cls.ws` and a session token `cls.token` of the demo
        admin. `cls.call(command, mode, data=None, auth=None)` sends one
        request element (with the admin's token unless `auth` is given) and
        returns the decoded reply.

        simulator_options: keyword arguments of start_simulator.
        apiserver_env: extra environment of the apiserver.
        client_ip: sent as "X-Real-IP" by connect(); None sends no header.
        admin_session: False leaves out `cls.ws` and `cls.token` (for
            classes that log in on their own connections).
        before_apiserver() runs after the simulator has started and
        after_apiserver() once the apiserver serves; a failure in either
        stops the appliance. `cls.server` is the apiserver's process."""

        simulator_options = {}
        apiserver_env = {}
        api_url = "ws://127.0.0.1:8888/api"
        client_ip = "127.0.0.1"
        admin_session = True

        @classmethod
        def setUpClass(cls):
            super().setUpClass()
            try:
                import websocket  # python3-websocket
            except ImportError:  # pragma: no cover
                raise _unittest.SkipTest("python3-websocket is not installed")
            cls.app = Appliance()
            for prog in ("molvosim", "apiserver"):
                if not cls.app.has_program(prog):
                    cls.app.stop()
                    raise _unittest.SkipTest("%s is not built" % prog)
            cls.ws = None
            try:
                cls.app.start_simulator(**cls.simulator_options)
                cls.before_apiserver()
                cls.server = cls.app.start_program("apiserver", env=cls.apiserver_env, wait_port=8888)
                if cls.admin_session:
                    cls.ws = cls.connect()
                    cls.token = cls.log_in(cls.app.admin_user, cls.app.admin_password, ws=cls.ws)
                cls.after_apiserver()
            except Exception:
                if cls.ws is not None:
                    cls.ws.close()
                cls.app.stop()
                raise

        @classmethod
        def tearDownClass(cls):
            ws = getattr(cls, "ws", None)
            if ws is not None:
                ws.close()
            cls.app.stop()
            super().tearDownClass()

        @classmethod
        def before_apiserver(cls):
            pass

        @classmethod
        def after_apiserver(cls):
            pass

        @classmethod
        def connect(cls):
            import websocket
            header = ["X-Real-IP: " + cls.client_ip] if cls.client_ip else []
            return websocket.create_connection(cls.api_url, timeout=30, header=header)

        @classmethod
        def call(cls, command, mode, data=None, auth=None, ws=None, sequence=1):
            return cls._request(command, mode, data, auth, ws, sequence)

        @classmethod
        def _request(cls, command, mode, data=None, auth=None, ws=None, sequence=1):
            # What call() does, under a name subclasses leave alone.
            element = {"Request": {"command": command, "mode": mode, "sequence": sequence},
                       "Auth": auth if auth is not None else {"auth": cls.token}}
            if data is not None:
                element["Data"] = data
            ws = ws or cls.ws
            ws.send(json.dumps(element))
            # Push notices (they carry no "Result") may arrive on an
            # authenticated connection at any time; the reply is the next
            # message that has one.
            while True:
                message = json.loads(ws.recv())
                if not (isinstance(message, dict) and "Result" not in message and "Request" in message):
                    return message

        @classmethod
        def log_in(cls, username, password, ws=None):
            """The session token of a login that must succeed; on a
            connection of its own unless `ws` is given."""
            own = ws is None
            ws = cls.connect() if own else ws
            try:
                reply = cls._request("doAuth", "read", auth={"username": username, "password": password}, ws=ws)
            finally:
                if own:
                    ws.close()
            if reply["Result"]["error_code"] != 0 or "Auth" not in reply:
                raise AssertionError("login of %s refused: %s" % (username, reply["Result"]))
            return reply["Auth"]["auth"]
except ImportError:  # pragma: no cover
    pass
