"""Peers of the page publisher for a development run (tools/run.sh):

  * an FTP server (pyftpdlib) on 127.0.0.1:<ftp port> whose files land in
    <root>/published/, with a fresh random password;
  * a network-camera stand-in on 127.0.0.1:<camera port> serving a small
    picture on the paths the cameras answer (/jpg/image.jpg,
    /jpg/N/image.jpg, /cgi-bin/hugesize.jpg?camera=N);
  * the directories pubsite writes into, the three page images, and the
    publishing settings in the device image (host, account, folder, page
    names, one four-picture camera on the host, a 1-minute interval).

Runs with Debian's /usr/bin/python3 until it is terminated.

  publish_peers.py <root> <molvosim> <ftp port> <camera port>
"""

import ctypes
import ctypes.util
import http.server
import json
import os
import secrets
import signal
import struct
import subprocess
import sys
import threading
import zlib

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

USER = "webpub"
FOLDER = "site"


def png(width, height, rgb_of):
    """A small truecolour PNG."""
    raw = b"".join(b"\0" + b"".join(bytes(rgb_of(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def camera_picture(n):
    return png(160, 120, lambda x, y: ((x * 3 + n * 60) % 256, (y * 2) % 256, (n * 50) % 256))


class Image:
    """The device image, addressed by field names (molvosim --print-layout)."""

    def __init__(self, root, molvosim):
        with open(os.path.join(root, "var/tmp/shared_id/id_no"), "rb") as f:
            shmid = struct.unpack("=i", f.read(4))[0]
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
        libc.shmat.restype = ctypes.c_void_p
        libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        self.addr = libc.shmat(shmid, None, 0)
        if self.addr in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), "shmat")
        self.layout = json.loads(subprocess.run([molvosim, "--print-layout"], check=True,
                                                stdout=subprocess.PIPE).stdout)

    def field(self, section, name, id1=0):
        sec = self.layout["sections"][section]
        for f in self.layout["fields"]:
            if f["section"] == section and f["registry"] == name:
                return sec["start"] + sec["stride1"] * id1 + f["offset"], f["width"]
        raise KeyError(name)

    def put(self, section, name, value, id1=0):
        off, width = self.field(section, name, id1)
        if isinstance(value, str):
            raw = value.encode("latin-1")[:width]
            data = raw + b"\0" * (width - len(raw))
        elif isinstance(value, bytes):
            data = value[:width] + b"\0" * (width - len(value[:width]))
        else:
            data = struct.pack({1: "<B", 2: "<H", 4: "<I"}[width], value)
        ctypes.memmove(self.addr + off, data, len(data))


def serve_camera(port):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            path = self.path
            n = 1
            for i in range(1, 5):
                if path in ("/jpg/%d/image.jpg" % i, "/cgi-bin/hugesize.jpg?camera=%d" % i):
                    n = i
            if path != "/jpg/image.jpg" and n == 1 and path not in ("/jpg/1/image.jpg",
                                                                    "/cgi-bin/hugesize.jpg?camera=1"):
                self.send_error(404)
                return
            body = camera_picture(n)
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    root, molvosim, ftp_port, camera_port = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    published = os.path.join(root, "published")
    os.makedirs(os.path.join(published, FOLDER), exist_ok=True)
    for d in ("root", "cambuffer", "www/cgi-bin", "nolt", "usr/bin"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    os.chmod(os.path.join(root, "root"), 0o700)
    ftp_link = os.path.join(root, "usr/bin/ftp")
    if not os.path.lexists(ftp_link):
        os.symlink("/usr/bin/ftp", ftp_link)
    images = {"QEL-banner.jpg": png(240, 40, lambda x, y: (0, 60 + y, 120 + x // 2)),
              "dash_box-red.gif": png(12, 12, lambda x, y: (255, 255, 255) if y in (5, 6) and 2 < x < 10
                                      else (200, 0, 0)),
              "plus_box-blue.gif": png(12, 12, lambda x, y: (255, 255, 255) if (y in (5, 6) or x in (5, 6))
                                       and 2 < x < 10 and 2 < y < 10 else (0, 0, 200))}
    for name, data in images.items():
        with open(os.path.join(root, "www/cgi-bin", name), "wb") as f:
            f.write(data)

    password = secrets.token_urlsafe(12)
    auth = DummyAuthorizer()
    auth.add_user(USER, password, published, perm="elradfmwMT")
    FTPHandler.authorizer = auth
    ftp = FTPServer(("127.0.0.1", ftp_port), FTPHandler)
    serve_camera(camera_port)

    img = Image(root, molvosim)
    img.put(0, "web_ftp_host", "127.0.0.1")
    img.put(0, "web_ftp_username", USER)
    img.put(0, "web_ftp_password", password)
    img.put(0, "web_ftp_folder", FOLDER)
    img.put(0, "web_ftp_html", "status.html")
    img.put(0, "web_ftp_wml", "mobile.wml")
    img.put(0, "web_ftp_time", 1)
    img.put(12, "type", 2, 0)
    img.put(12, "ip", 0x7F000001, 0)
    img.put(12, "port", camera_port, 0)
    img.put(12, "name", "Lobby", 0)
    img.put(6, "cameras", b"\x80", 0)  # the host shows camera 0
    img.put(0, "web_ftp_enable", 1)
    print("publish peers: FTP 127.0.0.1:%d (files in %s/%s), camera 127.0.0.1:%d" %
          (ftp_port, published, FOLDER, camera_port), flush=True)
    ftp.serve_forever()


if __name__ == "__main__":
    main()
