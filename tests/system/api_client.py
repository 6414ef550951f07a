"""A small raw WebSocket client for tests of the API endpoint.

Unlike a library client it can send unmasked frames, arbitrary length
fields, fragments and garbage, and it shows the server's frames byte for
byte. Written for Debian's /usr/bin/python3.
"""

import base64
import hashlib
import os
import socket
import struct

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_key(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def handshake_request(path="/api", key=None, headers=()):
    lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:8888", "Upgrade: websocket", "Connection: Upgrade"]
    if key is not False:
        lines.append("Sec-WebSocket-Key: " + (key or base64.b64encode(os.urandom(16)).decode()))
    lines.append("Sec-WebSocket-Version: 13")
    lines.extend(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def frame(opcode, payload=b"", fin=True, masked=True, mask=None, length=None):
    """A client frame. `length` overrides the length field."""
    if isinstance(payload, str):
        payload = payload.encode()
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | opcode])
    m = 0x80 if masked else 0
    if n < 126:
        head += bytes([m | n])
    elif n < 65536:
        head += bytes([m | 126]) + struct.pack(">H", n)
    else:
        head += bytes([m | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    mask = mask or os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_server_frame(read_exact):
    """(header byte, payload) of the next server frame, its bytes taken
    from read_exact(n)."""
    b0, b1 = read_exact(2)
    if b1 & 0x80:
        raise AssertionError("server frame is masked")
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", read_exact(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", read_exact(8))[0]
    return b0, read_exact(n)


class RawClient:
    def __init__(self, port=8888, host="127.0.0.1", timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, data):
        self.sock.sendall(data)

    def recv_some(self):
        data = self.sock.recv(65536)
        return data

    def read_exact(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(max(65536, n - len(self.buf)))
            if not data:
                raise EOFError("connection closed after %d of %d bytes" % (len(self.buf), n))
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_until_closed(self):
        """Everything the server sends until it closes the connection."""
        out = self.buf
        self.buf = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except ConnectionResetError:
                break
            if not data:
                break
            out += data
        return out

    def handshake(self, path="/api", headers=()):
        key = base64.b64encode(os.urandom(16)).decode()
        self.send(handshake_request(path, key, headers))
        head = b""
        while b"\r\n\r\n" not in head:
            data = self.sock.recv(1)
            if not data:
                raise EOFError("closed during the handshake")
            head += data
        return head.decode(), key

    def read_frame(self):
        """(header byte, payload) of the next server frame."""
        return read_server_frame(self.read_exact)

    def read_raw_frame(self):
        """The next server frame exactly as sent (header and payload)."""
        b0, b1 = self.read_exact(2)
        n = b1 & 0x7F
        ext = b""
        if n == 126:
            ext = self.read_exact(2)
            n = struct.unpack(">H", ext)[0]
        elif n == 127:
            ext = self.read_exact(8)
            n = struct.unpack(">Q", ext)[0]
        return bytes([b0, b1]) + ext + self.read_exact(n)

    def request(self, text):
        self.send(frame(1, text))
        header, payload = self.read_frame()
        assert header == 0x81, header
        return payload.decode()
