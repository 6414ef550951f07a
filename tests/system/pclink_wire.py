"""Bytes of the PC link as the PC programs send and read them: packets are
STX text ETX."""

STX = b"\x02"
ETX = b"\x07"


def frame(text):
    return STX + text.encode() + ETX


def recv_exactly(sock, n, timeout=15.0):
    """Up to n bytes from sock (fewer when the peer closes first)."""
    sock.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data
