"""The appliance's byte formats for the Python tools and tests, one place each.

  event log       the controller's 28-byte event records (al_dat_event_<L>.dat)
                  and the info files naming the current letter
  data log        moment headers (tm_hder_log_<L>.dat), samples
                  (tm_dat_log_<L>.dat), the input info word, and the status
                  server's data-log update block
  event queue     the 36-byte bodies on the dispatcher's queue (key 1234)
  pipe packets    length byte N, N - 1 body bytes, trailer 0xA5
  node frames     the remote nodes' binary frames and the node store file

Written for Debian's /usr/bin/python3, standard library only. Importers put
this folder on sys.path (tests/system/harness.py does so for the system
tests).
"""

import collections
import socket
import struct

# ---------------------------------------------------------------------------
# Event log.

EVENT_RECORD = struct.Struct("<IffI9B3x")
EVENT_RECORD_SIZE = EVENT_RECORD.size  # 28
INFO_RECORD_SIZE = 124


def event_record(ts, code, unit=0, sub_id=255, input_type=15, alarm_type=0, limit=0.0, reading=0.0,
                 address=0, status=0, user=0, type_=0, method=0):
    """One event record: 28 bytes, little-endian: time stamp (unsigned
    32-bit seconds), limit, reading, address, nine single bytes and three
    bytes of padding."""
    return EVENT_RECORD.pack(ts, limit, reading, address, code, status, user, unit, sub_id,
                             input_type, alarm_type, type_, method)


def info_record(letter):
    """The info file of the event or data log: the letter of the current
    file, then zeros (124 bytes)."""
    return letter.encode() + b"\0" * (INFO_RECORD_SIZE - 1)


# ---------------------------------------------------------------------------
# Data log.

DATA_HEADER = struct.Struct("<IIH")   # time, offset of the samples in the data file, sample count
DATA_SAMPLE = struct.Struct("<Hf")    # input info word, value


def input_info(type_, unit, index):
    """The data log's input info word: type bits 4..2 in bits 15..13, unit in
    bits 12..8, type bits 1..0 in bits 7..6, channel or IP alarm index."""
    return ((type_ & 0x1C) << 11) | (unit << 8) | ((type_ & 3) << 6) | index


def data_log(moments):
    """The header and data files of a data log holding `moments`, a list of
    (time, [(input info word, value), ...]). Returns (header, data)."""
    header, data = b"", b""
    for ts, samples in moments:
        header += DATA_HEADER.pack(ts, len(data), len(samples))
        for info, value in samples:
            data += DATA_SAMPLE.pack(info, value)
    return header, data


def data_log_update(ts, samples):
    """The status server's data-log update block ("DLU" packet, before hex):
    time, sample count, then per sample unit, channel, input type and the
    value. `samples` is [(unit, channel, input type, value), ...]."""
    out = struct.pack("<IH", ts, len(samples))
    for unit, channel, type_, value in samples:
        out += bytes([unit, channel, type_]) + struct.pack("<f", value)
    return out


# ---------------------------------------------------------------------------
# Event queue (key 1234): message type 1, then a 36-byte little-endian body.

EVENT_QUEUE_KEY = 1234
EVENT_BODY_SIZE = 36
EVENT_LOGIN, EVENT_NODE_STATE, EVENT_POWERGATE = 2, 7, 9


def node_state_event(time, ip, unit, state, cause):
    """A node state event body (kind 7): `ip` the address's four bytes in
    network order, state 2 connected or 1 removed."""
    body = bytearray(EVENT_BODY_SIZE)
    struct.pack_into("<II", body, 0, EVENT_NODE_STATE, time)
    body[16:20] = bytes(ip)
    body[20] = EVENT_NODE_STATE
    body[23] = unit
    body[25] = cause
    body[27] = state
    body[29:32] = b"\xb1\xb2\xb3"
    return bytes(body)


LoginEvent = collections.namedtuple("LoginEvent", "kind time address kind_again event_type profile origin")


def login_event(body):
    """The fields of a login event body (kind 2): kind, time, the client's
    address (first octet most significant), the kind again, the event type
    (0 logged in, 1 failed, 2 refused for want of room, 3 logged out), the
    profile (99 for a failed login) and the origin byte (1 the API library)."""
    kind, time = struct.unpack_from("<II", body, 0)
    (address,) = struct.unpack_from("<I", body, 16)
    return LoginEvent(kind, time, address, body[20], body[21], body[22], body[28])


# ---------------------------------------------------------------------------
# Pipe packets (supervisor and dispatcher pipes).

PIPE_TRAILER = 0xA5


def pipe_packet(body):
    """Frames a body as a pipe packet: length byte N, body, trailer 0xA5."""
    body = bytes(body)
    return bytes([len(body) + 1]) + body + bytes([PIPE_TRAILER])


# ---------------------------------------------------------------------------
# Node frames.

NODE_TRAILER = 0xA5
NODE_HEADER_SIZE = 9  # length, id, command, three filler bytes and the trailer


def node_frame(mes_id, command, payload=b"", filler=b"\x00\x00\x00"):
    """A node frame: length, id, command, three filler bytes, payload, 0xA5."""
    payload = bytes(payload)
    length = len(payload) + NODE_HEADER_SIZE
    return struct.pack(">HHB", length, mes_id & 0xFFFF, command) + bytes(filler[:3]) + payload + \
        bytes([NODE_TRAILER])


def parse_node_frames(buf):
    """Splits complete node frames off the front of a bytearray.
    Returns a list of (id, command, filler, payload)."""
    out = []
    while len(buf) >= 2:
        length = struct.unpack(">H", bytes(buf[:2]))[0]
        if length < NODE_HEADER_SIZE:
            del buf[:2]
            continue
        if len(buf) < length:
            break
        f = bytes(buf[:length])
        del buf[:length]
        mes_id, command = struct.unpack(">HB", f[2:5])
        out.append((mes_id, command, f[5:8], f[8:length - 1]))
    return out


def ip_number(text):
    """A dotted quad as the 32-bit number the image holds (first octet most
    significant)."""
    return struct.unpack(">I", socket.inet_aton(text))[0]


NODE_STORE_ENTRY = struct.Struct("<IIiIB3x")
NODE_STORE_ENTRIES = 32


def node_store_file(units):
    """The node store file (640 bytes) for [(address text, unit)]: a head
    entry with the count, then an entry per node, then free entries."""
    entries = [NODE_STORE_ENTRY.pack(0, 0, 0, len(units), 255)]
    for addr, unit in units:
        entries.append(NODE_STORE_ENTRY.pack(0, ip_number(addr), 0, 0, unit))
    while len(entries) < NODE_STORE_ENTRIES:
        entries.append(NODE_STORE_ENTRY.pack(0, 0, 0, 0, 255))
    return b"".join(entries)
