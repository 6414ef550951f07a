"""A PC program's side of the PC link, as the PC system tests use it.

Packets are STX text ETX. Clients from 127.0.0.1 skip the login; others get
the dialogue: "login: ", a user line, "password: ", a password line, then the
six-byte "%3d%3d" reply (access level, profile) or the connection closes.
"""

import socket
import time

STX = b"\x02"
ETX = b"\x07"


def frame(text):
    return STX + text.encode() + ETX


class Closed(ConnectionError):
    """The server closed the connection."""


class PcLinkClient:
    """One connection bound to `source`. Received bytes are kept in order:
    raw reads (the login dialogue) take them first, and packet texts are
    queued so that a test may wait for one while others stay queued."""

    def __init__(self, port, source="127.0.0.1", timeout=15.0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            self.sock.bind((source, 0))
            self.sock.settimeout(timeout)
            self.sock.connect(("127.0.0.1", port))
        except OSError:
            self.sock.close()
            raise
        self.buf = b""
        self.queue = []

    # -- bytes -----------------------------------------------------------------

    def sendall(self, data):
        self.sock.sendall(data)

    def send(self, text):
        self.sock.sendall(frame(text))

    def _read(self, timeout):
        """Appends what arrives within `timeout` to the buffer: True when
        something came, False on timeout; Closed when the server closed."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return False
        if not data:
            raise Closed("closed by the server")
        self.buf += data
        return True

    def recv_exactly(self, n, timeout=15.0):
        """The next n raw bytes (fewer when the server closes or resets
        the connection first)."""
        try:
            while len(self.buf) < n:
                if not self._read(timeout):
                    raise socket.timeout("%d of %d bytes" % (len(self.buf), n))
        except (Closed, ConnectionResetError):
            pass
        got, self.buf = self.buf[:n], self.buf[n:]
        return got

    def login(self, user, password, user_end=b"\r\n"):
        """The dialogue; returns the 6-byte reply, or None when the server
        closes instead. A wrong prompt fails the test."""
        prompt = self.recv_exactly(7)
        assert prompt == b"login: ", prompt
        self.sock.sendall(user.encode() + user_end)
        prompt = self.recv_exactly(10)
        assert prompt == b"password: ", prompt
        self.sock.sendall(password.encode() + b"\n")
        reply = self.recv_exactly(6)
        return reply if len(reply) == 6 else None

    # -- packets ---------------------------------------------------------------

    def _split(self):
        """Moves every complete packet from the buffer to the queue."""
        while True:
            end = self.buf.find(ETX)
            if end < 0:
                return
            p, self.buf = self.buf[:end], self.buf[end + 1:]
            self.queue.append(p[1:].decode("latin-1") if p.startswith(STX) else p.decode("latin-1"))

    def packets(self, count, timeout=15.0):
        """The next `count` packet texts (fewer when the server closes or
        nothing more comes within `timeout`)."""
        deadline = time.monotonic() + timeout
        self._split()
        try:
            while len(self.queue) < count:
                left = deadline - time.monotonic()
                if left <= 0 or not self._read(left):
                    break
                self._split()
        except Closed:
            pass
        out, self.queue = self.queue[:count], self.queue[count:]
        return out

    def ask(self, text, count=1):
        """Sends a request; its reply is the next `count` packets, joined."""
        self.send(text)
        return "".join(self.packets(count))

    def wait(self, predicate, timeout=15.0, what="packet"):
        """The first queued or arriving packet text matching predicate
        (taken out of the queue); others stay queued."""
        deadline = time.monotonic() + timeout
        while True:
            self._split()
            for i, p in enumerate(self.queue):
                if predicate(p):
                    return self.queue.pop(i)
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no %s; queued: %r" % (what, self.queue[-10:]))
            self._read(min(left, 0.5))

    def ask_for(self, text, prefix, timeout=15.0):
        """Sends a request and waits for the packet starting with `prefix`."""
        self.send(text)
        return self.wait(lambda p: p.startswith(prefix), timeout, what="reply to %r" % text)

    def collect(self, seconds):
        """Every packet arriving within `seconds` (plus those queued)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self._read(max(0.01, deadline - time.monotonic()))
        self._split()
        out, self.queue = self.queue, []
        return out

    def quiet(self, wait=0.3):
        """True when nothing is pending and nothing arrives within `wait`
        seconds (a close counts as nothing)."""
        if self.buf or self.queue:
            return False
        try:
            return not self._read(wait)
        except Closed:
            return True

    def closed_by_server(self, timeout=15.0):
        """True when the server closes (or resets) the connection."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(100) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()
