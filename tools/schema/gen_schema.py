#!/usr/bin/python3
"""Generates libapicore/schema/schema.json, the command schema of the API.

The schema is the API's public contract: every command with its modes, its
primary key and its data members (type, range, value list, dependencies,
where the member lives in the device image, label and description). Clients
build their forms from the "info" and "edit" replies, so every member carries
a human label and description.

Run:  /usr/bin/python3 tools/schema/gen_schema.py [--layout-dump PROGRAM] [output]
The committed schema.json is the artefact; this script only keeps it
consistent. The kinds and widths of the image fields and which of them are
secret come from the device image's field table, printed by a built
tools/layout_dump (build/tools/layout_dump/layout_dump unless named). tests/unit/libapicore/core/schema_file_test.cpp checks the result against
the device image's field table and the command table.

Rules the generated schema follows:
- Commands that change nothing list the modes "read" (and "edit" when their
  handler is the generic read, which then returns the member descriptions).
  Those modes run at access level 0, so every command that changes the image,
  a file or the device lists "write" instead; commands that hand out a
  private key or the whole programming file list "download". Every command
  lists "auth" and "info".
- Update commands take the whole record: every written member is required
  (the "edit" reply gives a client the current values to send back).
- Passwords and communities are write-only: no read or edit reply carries
  them. In update commands each secret member is required only when its
  "change_<name>" flag is true, and left out otherwise, so the stored secret
  stays as it is.
- Every record id is bounded by the image's index bounds.
"""

import argparse
import json
import os
import subprocess
from collections import OrderedDict

# ---------------------------------------------------------------------------
# Device image fields, read from the field table (common/device_image/layout.cpp)
# as tools/layout_dump prints it: location -> API key -> (kind, width), and
# the secret fields. kind: t text, u unsigned integer, f float, b byte string,
# None for a field the API maps but the table gives no value kind.
# ---------------------------------------------------------------------------
SYSTEM, DATALOG, CHANNELS, IP_ALARMS, PROFILES, CONTACTS, UNITS, CLASSES, \
    HOLIDAYS, SECURITY, OUTLETS, TEMPLATES, CAMERAS, NETWORK = range(14)

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
KINDS = {"text": "t", "float": "f", "uint8": "u", "uint16": "u", "uint32": "u", "bytes": "b"}


def read_field_table(layout_dump):
    """(fields, secrets) from the field lines of layout_dump's output."""
    try:
        text = subprocess.run([layout_dump], check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        raise SystemExit("cannot read the field table from %s (build it, or name it with --layout-dump): %s"
                         % (layout_dump, e))
    fields, secrets = {loc: {} for loc in range(NETWORK + 1)}, set()
    for line in text.splitlines():
        if not line.startswith("field "):
            continue
        row = dict(item.split("=", 1) for item in line.split()[1:])
        loc, key = int(row["section"]), row["api"]
        if loc not in fields or key == "-":
            continue
        kind = KINDS.get(row["type"]) or ("t" if row["text"] == "1" else None)
        fields[loc][key] = (kind, int(row["size"]))
        if row["secret"] == "1":
            secrets.add((loc, key))
    return fields, secrets


def arguments():
    ap = argparse.ArgumentParser(description="Writes the command schema of the API.")
    ap.add_argument("output", nargs="?", default="libapicore/schema/schema.json")
    ap.add_argument("--layout-dump", default=os.path.join(SOURCE, "build", "tools", "layout_dump", "layout_dump"),
                    help="the layout_dump program of a build (default: the one in build/)")
    return ap.parse_args()


ARGS = arguments()
FIELDS, SECRETS = read_field_table(ARGS.layout_dump)

# Record ids: member name -> (label, description, exclusive bound).
IDS = {
    "unit_id": ("Unit", "Unit number: 0 is the host, 1 to 31 are remote nodes", 32),
    "channel_id": ("Input", "Input channel of the unit (0 to 10)", 11),
    "alarm_id": ("IP Alarm", "IP alarm of the unit (0 to 63)", 64),
    "profile_id": ("Profile", "User profile (0 to 63)", 64),
    "contact_id": ("Contact", "Contact of the profile (0 to 7)", 8),
    "class_id": ("Class", "Alarm class (0 to 63)", 64),
    "holiday_id": ("Holiday", "Holiday (0 to 23)", 24),
    "camera_id": ("Camera", "Camera (0 to 127)", 128),
    "template_id": ("Input Template", "Input template (0 to 14)", 15),
    "outlet_id": ("Outlet", "Outlet of the unit's power controller (0 to 7)", 8),
}

# The ids that select a record of each location, in order.
LOCATION_KEYS = {
    SYSTEM: [], DATALOG: [], CHANNELS: ["unit_id", "channel_id"], IP_ALARMS: ["unit_id", "alarm_id"],
    PROFILES: ["profile_id"], CONTACTS: ["profile_id", "contact_id"], UNITS: ["unit_id"],
    CLASSES: ["class_id"], HOLIDAYS: ["holiday_id"], SECURITY: [], OUTLETS: ["unit_id", "outlet_id"],
    TEMPLATES: ["template_id"], CAMERAS: ["camera_id"], NETWORK: ["unit_id"],
}

# ---------------------------------------------------------------------------
# Value lists
# ---------------------------------------------------------------------------
def kvp(*pairs):
    return [{str(k): v} for k, v in pairs]


ACCESS_LEVELS = kvp((0, "No Access"), (1, "User"), (2, "Site Admin"), (3, "Master Admin"))
CHANNEL_STATUS = kvp((0, "Normal"), (1, "Pending"), (2, "Alarm"), (3, "Alarm"), (4, "Low"), (5, "High"),
                     (6, "Timed Out"), (7, "Normal"), (8, "Trouble"), (9, "IP Down"))
SUB_TYPES = kvp((0, "None"), (1, "Temperature, low range (\u00b0C)"), (2, "Temperature, low range (\u00b0F)"),
                (3, "Scaled"), (4, "As measured"), (5, "User range (table low to table high)"),
                (6, "Temperature, high range (\u00b0C)"), (7, "Temperature, high range (\u00b0F)"))
COMM_TYPES = kvp((0, "Voice Call"), (1, "Email"), (2, "Text Message"), (3, "Numeric Pager"),
                 (4, "Alphanumeric Pager"), (5, "Email Notification (no acknowledgement)"))
SNMP_LEVELS = kvp((0, "None"), (1, "Informational"), (2, "Warning"), (3, "Critical"))
SNMP_VERSIONS = kvp((1, "SNMP v1"), (3, "SNMP v3"))
# The agent's version also lets 2 through the schema: doUpdateSNMP refuses it
# with its own answer ("Invalid SNMP version 2") rather than a range error.
SNMP_AGENT_VERSIONS = kvp((1, "SNMP v1"), (2, "SNMP v2"), (3, "SNMP v3"))
ON_OFF = kvp((0, "Disabled"), (1, "Enabled"))
PORTS = kvp((0, "Ping (ICMP)"), (21, "FTP (21)"), (22, "SSH (22)"), (23, "Telnet (23)"), (25, "SMTP (25)"),
            (53, "DNS (53)"), (80, "HTTP (80)"), (110, "POP3 (110)"), (143, "IMAP (143)"),
            (161, "SNMP (161)"), (443, "HTTPS (443)"), (3389, "Remote Desktop (3389)"),
            (65536, "Custom port"))
TCP_UDP = kvp((0, "TCP"), (1, "UDP"))
CAMERA_TYPES = kvp((0, "None"), (1, "Single picture"), (2, "Four pictures"), (18, "Four pictures, second model"))
OUTLET_STATES = kvp((0, "Off"), (1, "On"), (2, "Cycle"))
PGATE_IN_USE = kvp((0, "None"), (1, "Present"), (2, "Removed"))
DISPATCH_MODES = kvp((0, "Sequential"), (1, "Simultaneous"))
TIME_ZONES = kvp(
    (0, "UTC-12:00"), (1, "UTC-11:00 Samoa"), (2, "UTC-10:00 Hawaii"), (3, "UTC-09:00 Alaska"),
    (4, "UTC-08:00 Pacific"), (5, "UTC-07:00 Mountain"), (6, "UTC-07:00 Arizona"), (7, "UTC-06:00 Central"),
    (8, "UTC-05:00 Eastern"), (9, "UTC-04:00 Atlantic"), (10, "UTC-03:30 Newfoundland"),
    (11, "UTC-03:00"), (12, "UTC-02:00"), (13, "UTC-01:00"), (14, "UTC"), (15, "UTC+01:00"),
    (16, "UTC+02:00"), (17, "UTC+03:00"), (18, "UTC+04:00"), (19, "UTC+05:00"), (20, "UTC+05:30"),
    (21, "UTC+06:00"), (22, "UTC+07:00"), (23, "UTC+08:00"), (24, "UTC+09:00"), (25, "UTC+09:30"),
    (26, "UTC+10:00"), (27, "UTC+11:00"), (28, "UTC+12:00"))
CLASS_NUMBER_RANGE = [{"min": 0, "max": 63}, {"value": [255]}]

# ---------------------------------------------------------------------------
# Member builders
# ---------------------------------------------------------------------------
SCALAR = [{"min": 1, "max": 1}]


def base(name, label, description, type_):
    m = OrderedDict()
    m["name"] = name
    m["label"] = label
    m["description"] = description
    m["type"] = type_
    return m


def flags(m, required, parameter, data, read, set_):
    m["is_required"] = required
    m["is_parameter"] = parameter
    m["is_data"] = data
    m["is_read"] = read
    m["is_set"] = set_
    return m


def id_member(name, new=False, data=True, label=None, description=None):
    """A record id taken from the request (or, with new=True, chosen by the
    handler and reported back)."""
    lab, desc, bound = IDS[name]
    m = base(name, label or lab, description or desc, "integer")
    if new:
        m["description"] = (description or desc) + "; chosen by the server and reported back"
        flags(m, False, False, True, False, False)
    else:
        flags(m, True, True, data, False, False)
        m["selection"] = SCALAR
    m["range"] = [{"min": 0, "max": bound - 1}]
    return m


def value_member(name, label, description, type_, required=True, data=False, range_=None,
                 selection=None, value=None, dependency=None, parameter=True):
    """A member that does not live in the image (handled by the handler)."""
    m = base(name, label, description, type_)
    flags(m, required, parameter, data, False, False)
    if parameter and selection is None and type_ not in ("array", "object", "bitmap"):
        selection = SCALAR
    if selection is not None:
        m["selection"] = selection
    if range_ is not None:
        m["range"] = range_
    if value is not None:
        m["value"] = value
    if dependency is not None:
        m["dependency"] = dependency
    return m


def output_member(name, label, description, type_="array"):
    """A member of the reply that the handler fills in."""
    m = base(name, label, description, type_)
    flags(m, False, False, True, False, False)
    return m


class F:
    """An image field as a command member."""

    def __init__(self, loc, key, name=None, label="", description="", type_=None, values=None,
                 range_=None, writable=True, keys=None, min_len=0, default=None):
        self.loc, self.key = loc, key
        self.name = name or key
        self.label, self.description = label, description
        self.type_, self.values, self.range_ = type_, values, range_
        self.writable, self.keys, self.min_len, self.default = writable, keys, min_len, default
        if key not in FIELDS[loc]:
            raise SystemExit("unknown field %d %s" % (loc, key))
        if FIELDS[loc][key][0] is None:
            raise SystemExit("field %d %s has no value kind in the field table" % (loc, key))

    @property
    def secret(self):
        return (self.loc, self.key) in SECRETS

    def member(self, mode, id_keys=None):
        """mode: "read" (a value the command reads back) or "write" (a
        setting the command stores)."""
        kind, width = FIELDS[self.loc][self.key]
        type_ = self.type_ or {"t": "string", "f": "float", "b": "bitmap", "u": "integer"}[kind]
        if self.values is not None:
            type_ = "kvp"
        m = base(self.name, self.label, self.description, type_)
        writing = mode == "write" and self.writable
        if self.secret:
            if not writing:
                raise SystemExit("secret %s offered for reading" % self.key)
            flags(m, True, True, False, False, True)
        elif writing:
            flags(m, True, True, True, True, True)
        else:
            flags(m, False, False, True, True, False)
        m["struct_location"] = self.loc
        m["struct_key"] = self.key
        keys = self.keys if self.keys is not None else (id_keys if id_keys is not None else LOCATION_KEYS[self.loc])
        if keys:
            m["primary_key"] = list(keys)
        if type_ == "string":
            m["range"] = [{"min": self.min_len if writing else 0, "max": width}]
        elif type_ == "integer":
            m["range"] = self.range_ or [{"min": 0, "max": (1 << (8 * width)) - 1}]
        elif type_ == "float" and self.range_:
            m["range"] = self.range_
        elif type_ == "kvp":
            m["range"] = [{"value": self.values}]
        elif type_ == "bitmap":
            m["selection"] = [{"min": width, "max": width}]
        if type_ not in ("bitmap",) and writing:
            m["selection"] = SCALAR
        if self.default is not None and writing:
            m["value"] = self.default
        return m


def secret_flag(member_name, label):
    return value_member("change_" + member_name, "Change " + label,
                        "Set to true to store a new " + label.lower() + " with this request; "
                        "otherwise the stored one is kept", "bool", required=False)


def members_for(fields, mode, id_keys=None):
    out = []
    for f in fields:
        if mode == "write" and not f.writable:
            continue
        if mode == "read" and f.secret:
            continue  # write-only
        m = f.member(mode, id_keys)
        if f.secret:
            out.append(secret_flag(f.name, f.label))
            m["dependency"] = [{"change_" + f.name: True}]
        out.append(m)
    return out


# ---------------------------------------------------------------------------
# Field catalogues of the records
# ---------------------------------------------------------------------------
B = "bool"
SCHED = [255] * 48


def input_fields():
    C = CHANNELS
    return [
        F(C, "name", label="Name", description="Name of the input", min_len=1),
        F(C, "io_type", label="Input Type", description="Type of sensor on the input, reported by the unit",
          writable=False),
        F(C, "sub_type", label="Sub-type", description="Engineering unit and conversion of the input",
          values=SUB_TYPES),
        F(C, "status", label="Status", description="Alarm status of the input", values=CHANNEL_STATUS,
          writable=False),
        F(C, "enable", name="enabled", label="Enabled", description="The input is enabled", type_=B,
          writable=False),
        F(C, "in_use", label="Present", description="The unit reports this input", type_=B, writable=False),
        F(C, "user_in_use", label="In Use", description="The input is used", type_=B),
        F(C, "alarm_on_clear", label="Alarm On Clear", description="Also alarm when the condition clears",
          type_=B),
        F(C, "datalog", label="Data Logging", description="Record this input in the data log", type_=B),
        F(C, "io_class", label="Class", description="Alarm class of the input (255: none)",
          range_=CLASS_NUMBER_RANGE),
        F(C, "custom_voice", label="Custom Voice", description="Name of a custom voice message"),
        F(C, "response", label="Response", description="Alarm response settings (32 bytes)"),
        F(C, "schedule", label="Schedule", description="Weekly schedule (48 bytes)"),
        F(C, "table_low", label="Table Low", description="Low end of the user scaling range"),
        F(C, "table_high", label="Table High", description="High end of the user scaling range"),
        F(C, "real_value", name="value", label="Value", description="Current reading", writable=False),
        F(C, "calibration", label="Calibration", description="Calibration offset added to the reading"),
        F(C, "alarm_low", label="Low Limit", description="Low alarm limit"),
        F(C, "alarm_high", label="High Limit", description="High alarm limit"),
        F(C, "rec_time", label="Recognition Time", description="Time the condition must last before it alarms"),
        F(C, "reset_time", label="Reset Time", description="Time before the alarm can trigger again"),
        F(C, "min", label="Minimum", description="Lowest reading since the last reset", writable=False),
        F(C, "max", label="Maximum", description="Highest reading since the last reset", writable=False),
        F(C, "last_alarm", label="Last Alarm", description="Time of the last alarm (seconds since 1970)",
          writable=False),
        F(C, "last_ack", label="Last Acknowledgement",
          description="Time of the last acknowledgement (seconds since 1970)", writable=False),
        F(C, "priority", label="Priority", description="Priority of the input's alarms"),
        F(C, "snmp_level", label="SNMP Level", description="SNMP trap level of the input's alarms",
          values=SNMP_LEVELS),
        F(C, "wireless_sn", label="Wireless Serial Number", description="Serial number of the paired wireless sensor",
          writable=False),
        F(C, "wireless_type", label="Wireless Type", description="Type of the paired wireless sensor",
          writable=False),
        F(C, "wireless_rate", label="Wireless Rate", description="Reporting rate of the wireless sensor",
          writable=False),
        F(C, "wireless_battery", label="Wireless Battery", description="Battery level of the wireless sensor",
          writable=False),
        F(C, "wireless_power", label="Wireless Signal", description="Signal power of the wireless sensor",
          writable=False),
    ]


def wireless_fields():
    C = CHANNELS
    return [
        F(C, "wireless_sn", label="Wireless Serial Number", description="Serial number of the wireless sensor",
          range_=[{"min": 1, "max": 4294967295}]),
        F(C, "wireless_type", label="Wireless Type", description="Type of the wireless sensor"),
        F(C, "wireless_rate", label="Wireless Rate", description="Reporting rate of the wireless sensor"),
    ]


def template_fields():
    T = TEMPLATES
    return [
        F(T, "name", label="Name", description="Name of the template", min_len=1),
        F(T, "calibration", label="Calibration", description="Calibration offset"),
        F(T, "alarm_low", label="Low Limit", description="Low alarm limit"),
        F(T, "alarm_high", label="High Limit", description="High alarm limit"),
        F(T, "rec_time", label="Recognition Time", description="Time the condition must last before it alarms"),
        F(T, "reset_time", label="Reset Time", description="Time before the alarm can trigger again"),
        F(T, "schedule", label="Schedule", description="Weekly schedule (48 bytes)"),
        F(T, "custom_voice", label="Custom Voice", description="Name of a custom voice message"),
        F(T, "response", label="Response", description="Alarm response settings (32 bytes)"),
        F(T, "alarm_on_clear", label="Alarm On Clear", description="Also alarm when the condition clears", type_=B),
        F(T, "io_class", label="Class", description="Alarm class (255: none)", range_=CLASS_NUMBER_RANGE),
        F(T, "datalog", label="Data Logging", description="Record inputs of this template in the data log",
          type_=B),
        F(T, "priority", label="Priority", description="Priority of the alarms"),
    ]


def ip_alarm_fields(adding=False):
    I = IP_ALARMS
    fields = [
        F(I, "name", label="Name", description="Name of the IP alarm", min_len=1),
        F(I, "address", label="Host Name", description="Host name of the watched device"),
        F(I, "ip_address", label="IP Address", description="IPv4 address of the watched device (32-bit number)"),
        F(I, "port", label="Port", description="Port to check; \"Custom port\" takes the port from 'custom_port'",
          values=PORTS),
        F(I, "tcp_udp", label="Protocol", description="Protocol of the check", values=TCP_UDP),
        F(I, "timeout", label="Timeout", description="Response timeout"),
        F(I, "retries", label="Retries", description="Retries before the alarm"),
        F(I, "alarm_on_clear", label="Alarm On Clear", description="Also alarm when the condition clears", type_=B),
        F(I, "reset_time", label="Reset Time", description="Time before the alarm can trigger again"),
        F(I, "dependency", label="Dependency", description="IP alarm this one depends on"),
        F(I, "schedule", label="Schedule", description="Weekly schedule (48 bytes)"),
        F(I, "custom_voice", label="Custom Voice", description="Name of a custom voice message"),
        F(I, "response", label="Response", description="Alarm response settings (32 bytes)"),
        F(I, "priority", label="Priority", description="Priority of the alarms"),
        F(I, "datalog", label="Data Logging", description="Record this IP alarm in the data log", type_=B),
        F(I, "ip_class", name="class", label="Class", description="Alarm class (255: none)",
          range_=CLASS_NUMBER_RANGE),
        F(I, "snmp_level", label="SNMP Level", description="SNMP trap level of the alarms", values=SNMP_LEVELS),
        F(I, "status", label="Status", description="Current status of the IP alarm", values=CHANNEL_STATUS,
          writable=False),
        F(I, "enable", name="enabled", label="Enabled", description="The IP alarm is enabled", type_=B,
          writable=False),
        F(I, "valid", label="Listed", description="The IP alarm is listed", type_=B, writable=False),
        F(I, "last_response", label="Last Response", description="Time of the last response", writable=False),
        F(I, "last_alarm", label="Last Alarm", description="Time of the last alarm", writable=False),
        F(I, "last_ack", label="Last Acknowledgement", description="Time of the last acknowledgement",
          writable=False),
    ]
    if adding:
        fields.append(F(I, "in_use", label="In Use", description="Claims the slot for the new IP alarm; always true",
                        type_=B, default=True))
    return fields


def camera_fields(updating):
    CA = CAMERAS
    fields = [
        F(CA, "name", label="Name", description="Name of the camera (unique)", min_len=1),
        F(CA, "ip", label="IP Address", description="IPv4 address of the camera (32-bit number)"),
        F(CA, "port", label="Port", description="Port of the camera's web server"),
        F(CA, "security", label="Login Required", description="The camera needs a login", type_=B),
        F(CA, "username", label="User Name", description="User name for the camera"),
    ]
    if updating is not None:
        fields.insert(1, F(CA, "type", label="Camera Type", description="Kind of picture the camera delivers",
                           values=CAMERA_TYPES, writable=updating))
    return fields


CAMERA_PASSWORD = F(CAMERAS, "password", label="Password", description="Password for the camera")


def profile_fields():
    P = PROFILES
    return [
        F(P, "name", label="Name", description="Name of the user", min_len=1),
        F(P, "company", label="Company", description="Company of the user"),
        F(P, "department", label="Department", description="Department of the user"),
        F(P, "title", label="Title", description="Title of the user"),
        F(P, "username", label="User Name", description="Login name of the user", min_len=1),
        F(P, "access_level", name="access", label="Access Levels",
          description="Access level on each unit (32 values: 0 No Access, 1 User, 2 Site Admin, 3 Master Admin)"),
        F(P, "ack_code", label="Acknowledgement Code", description="Code the user gives to acknowledge alarms"),
        F(P, "allow_ppp", label="Allow PPP", description="The user may dial in over PPP", type_=B),
        F(P, "allow_ras", label="Allow Remote Access", description="The user may use remote access", type_=B),
        F(P, "time_zone", label="Time Zone", description="Time zone of the user", values=TIME_ZONES),
        F(P, "class_list", name="class", label="Classes",
          description="Alarm classes the user receives (64 values; 255 marks an empty entry)"),
        F(P, "sequence", label="Priority", description="Position of the profile in the call order",
          writable=False),
        F(P, "in_use", name="enabled", label="Enabled", description="The profile is in use", type_=B,
          writable=False),
    ]


PROFILE_PASSWORD = F(PROFILES, "data_password", name="password", label="Password",
                     description="Login password of the user", min_len=1)


def contact_fields():
    C = CONTACTS
    return [
        F(C, "name", label="Name", description="Name of the contact", min_len=1),
        F(C, "destination_string", name="destination", label="Destination",
          description="Telephone number or address of the contact"),
        F(C, "comm_type", label="Contact Method", description="How the contact is reached", values=COMM_TYPES),
        F(C, "schedule", label="Schedule", description="Weekly schedule (48 bytes)", default=SCHED),
        F(C, "enable", name="enabled", label="Enabled", description="The contact is used", type_=B, default=True),
        F(C, "ack_enable", label="Acknowledge", description="The contact can acknowledge alarms", type_=B,
          default=True),
        F(C, "inform_enable", label="Informational Messages", description="The contact receives informational messages",
          type_=B, default=False),
        F(C, "report_enable", label="Reports", description="The contact receives reports", type_=B, default=False),
        F(C, "sequence", label="Order", description="Position of the contact in the call order", default=0),
    ]


def holiday_fields():
    H = HOLIDAYS
    return [
        F(H, "name", label="Name", description="Name of the holiday", min_len=1),
        F(H, "month", label="Month", description="Month (1 to 12)", range_=[{"min": 1, "max": 12}]),
        F(H, "day", label="Day", description="Day of the month (1 to 31)", range_=[{"min": 1, "max": 31}]),
        F(H, "year", label="Year", description="Year"),
        F(H, "reoccur", label="Every Year", description="The holiday repeats every year", type_=B),
    ]


HOST0 = [0]  # the host is unit 0


def host_fields():
    S, U, N = SYSTEM, UNITS, NETWORK
    return [
        F(U, "name", keys=HOST0, label="Host Name", description="Name of the host"),
        F(U, "description", keys=HOST0, label="Description", description="Description of the host"),
        F(U, "location", keys=HOST0, label="Location", description="Location of the host"),
        F(S, "numeric_id", label="Numeric ID", description="Numeric identifier of the host"),
        F(N, "ip", keys=HOST0, label="IP Address", description="IPv4 address of the host (32-bit number)"),
        F(N, "netmask", keys=HOST0, label="Netmask", description="IPv4 netmask (32-bit number)"),
        F(N, "gateway", keys=HOST0, label="Gateway", description="IPv4 gateway (32-bit number)"),
        F(N, "dns", keys=HOST0, label="DNS Server", description="IPv4 DNS server (32-bit number)"),
        F(S, "enable_dhcp", label="DHCP", description="Obtain the network settings by DHCP", type_=B),
        F(S, "enable_locator", label="Locator", description="Answer the network locator service", type_=B),
        F(S, "time_server", label="Time Server", description="Host name of the time server"),
        F(S, "http_port", label="HTTP Port", description="Port of the web server"),
        F(S, "web_refresh", label="Web Refresh", description="Refresh interval of the status pages"),
        F(S, "pop", label="POP Server", description="Incoming mail server"),
        F(S, "smtp", label="SMTP Server", description="Outgoing mail server"),
        F(S, "smtp_username", name="outbound_username", label="SMTP User Name",
          description="User name on the outgoing mail server"),
        F(S, "smtp_password", name="outbound_password", label="SMTP Password",
          description="Password on the outgoing mail server"),
        F(S, "smtp_auto", label="SMTP Automatic", description="Detect the mail server settings automatically",
          type_=B),
        F(S, "smtp_port", label="SMTP Port", description="Port of the outgoing mail server"),
        F(S, "smtp_starttls", label="STARTTLS", description="Use STARTTLS with the mail server", type_=B),
        F(S, "smtp_tls", label="TLS", description="Use TLS with the mail server", type_=B),
        F(S, "mail_name", label="Mail Account", description="Sender mail account name"),
        F(S, "mail_password", label="Mail Password", description="Password of the mail account"),
        F(S, "mail_return", label="Return Address", description="Return address of the mails"),
        F(S, "mail_check", label="Check Mail", description="Check for incoming mail", type_=B),
        F(S, "dispatch_mode", label="Dispatch Mode", description="How contacts are notified", values=DISPATCH_MODES),
        F(S, "dispatch_wait", label="Dispatch Wait", description="Wait between notifications"),
        F(S, "web_ftp_enable", label="FTP Publishing", description="Publish the status pages by FTP", type_=B),
        F(S, "web_ftp_time", label="FTP Interval", description="Minutes between publications"),
        F(S, "web_ftp_host", label="FTP Server", description="FTP server for the status pages"),
        F(S, "web_ftp_username", label="FTP User Name", description="User name on the FTP server"),
        F(S, "web_ftp_password", label="FTP Password", description="Password on the FTP server"),
        F(S, "web_ftp_folder", label="FTP Folder", description="Folder on the FTP server"),
        F(S, "web_ftp_html", label="HTML Page", description="File name of the HTML status page (empty: none)"),
        F(S, "web_ftp_wml", label="WML Page", description="File name of the WML entry card (empty: none)"),
        F(S, "web_ftp_cgi", label="Script Page", description="File name of the script page"),
        F(S, "twitter", label="Twitter", description="Send notifications to Twitter", type_=B),
        F(S, "twitter_un", label="Twitter User Name", description="Twitter user name"),
        F(S, "twitter_pw", label="Twitter Password", description="Twitter password"),
        F(S, "facebook", label="Facebook", description="Send notifications to Facebook", type_=B),
        F(S, "fb_un", label="Facebook User Name", description="Facebook user name"),
        F(S, "fb_pw", label="Facebook Password", description="Facebook password"),
        F(S, "fb_page", label="Facebook Page", description="Facebook page"),
    ]


def phone_fields():
    S = SYSTEM
    return [
        F(S, "modem_setup", label="Modem Setup", description="Modem set-up string"),
        F(S, "blind_dial", label="Blind Dial", description="Dial without waiting for the dial tone", type_=B),
        F(S, "rings", label="Rings", description="Rings before answering", range_=[{"min": 0, "max": 20}]),
        F(S, "intercall_delay", label="Delay Between Calls", description="Delay between calls"),
        F(S, "phone_attempts", label="Call Attempts", description="Call attempts per contact"),
        F(S, "test_dialtone", name="dthours", label="Dial Tone Test Interval",
          description="Hours between dial tone tests (0: no test)"),
        F(S, "modem_type", label="Modem Type", description="Type of the installed modem", writable=False),
    ]


def clock_fields():
    S, U = SYSTEM, UNITS
    return [
        F(S, "time", label="Host Time", description="Current time of the host (seconds since 1970)",
          writable=False),
        F(S, "in_dst", label="Daylight Saving Time", description="Local time is daylight saving time", type_=B,
          writable=False),
        F(S, "time_server", label="Time Server", description="Host name of the time server"),
        F(U, "time_zone", keys=HOST0, label="Time Zone", description="Time zone of the host", values=TIME_ZONES),
    ]


def history_fields():
    D = DATALOG
    return [
        F(D, "enable", label="Data Logging", description="Data logging on or off", type_=B),
        F(D, "alarm_on_full", label="Alarm When Full", description="Raise an alarm when the log is full", type_=B),
        F(D, "interval", label="Interval", description="Seconds between data log samples",
          range_=[{"min": 1, "max": 4294967295}]),
        F(D, "records_used", label="Records Used", description="Records in use", writable=False),
        F(D, "nextlog", label="Next Sample", description="Time of the next sample", writable=False),
        F(D, "current_record", label="Current Record", description="Index of the current record", writable=False),
    ]


def node_setup_fields():
    U, N = UNITS, NETWORK
    return [
        F(U, "name", label="Name", description="Name of the unit"),
        F(U, "description", label="Description", description="Description of the unit"),
        F(U, "location", label="Location", description="Location of the unit"),
        F(U, "custom_voice", label="Custom Voice", description="Name of a custom voice message"),
        F(U, "slave_interval", label="Status Interval", description="Interval of the automatic status reports"),
        F(U, "slave_percent_change", label="Percent Change", description="Change of a reading that triggers a report"),
        F(U, "slave_auto_status_enable", label="Automatic Status", description="Automatic status reports", type_=B),
        F(U, "slave_on_change_enable", label="Report On Change", description="Report readings that change", type_=B),
        F(U, "time_zone", label="Time Zone", description="Time zone of the unit", values=TIME_ZONES),
        F(U, "wireless_channel", label="Wireless Channel", description="Radio channel of the wireless sensors"),
        F(U, "cameras", label="Cameras", description="Cameras shown with the unit, one bit per camera (16 bytes)"),
        F(N, "ip", name="network_ip", label="IP Address", description="IPv4 address of the unit (32-bit number)"),
        F(N, "netmask", label="Netmask", description="IPv4 netmask (32-bit number)"),
        F(N, "gateway", label="Gateway", description="IPv4 gateway (32-bit number)"),
        F(N, "dns", label="DNS Server", description="IPv4 DNS server (32-bit number)"),
        F(N, "hostparent", label="Parent Host", description="IPv4 address of the parent host (32-bit number)"),
        F(U, "in_use", label="Present", description="The unit is in use", type_=B, writable=False),
        F(U, "status", label="Status", description="0 connected, 1 not connected, 10 declared dead",
          writable=False),
        F(U, "ip", label="Reported Address", description="Address the unit reported (network byte order)",
          writable=False),
        F(U, "serial", label="Serial Number", description="Hardware address of the unit (6 bytes)",
          writable=False),
        F(U, "node_support_level", label="Support Level", description="Support level of the node", writable=False),
        F(N, "allow_remote_config", label="Remote Configuration", description="Remote configuration allowed",
          type_=B, writable=False),
    ]


def diagnostics_fields():
    U = UNITS
    names = [
        ("diag_linux_ver", "Operating System Version"), ("diag_firmware_ver", "Firmware Version"),
        ("diag_diskfree", "Free Disk"), ("diag_uptime", "Uptime"), ("diag_ramused", "RAM Used"),
        ("diag_ack_timeouts", "Acknowledgement Timeouts"), ("diag_pack_recv", "Packets Received"),
        ("diag_pack_trans", "Packets Sent"), ("diag_pack_errors", "Packet Errors"),
        ("diag_error_mask", "Error Bits"), ("diag_clock_timeouts", "Clock Timeouts"),
    ]
    out = [F(U, k, label=l, description="Diagnostics: " + l.lower(), writable=False) for k, l in names]
    out.append(F(U, "status", label="Status", description="0 connected, 1 not connected, 10 declared dead",
                 writable=False))
    out.append(F(U, "node_support_level", label="Support Level", description="Support level of the node",
                 writable=False))
    return out


def pgate_fields():
    U, O = UNITS, OUTLETS
    fields = [
        F(U, "pgate_name", name="name", label="Name", description="Name of the power controller"),
        F(U, "pgate_custom_voice", name="custom_voice", label="Custom Voice",
          description="Name of a custom voice message"),
        F(U, "pgate_in_use", name="in_use", label="Present", description="Power controller state",
          values=PGATE_IN_USE, writable=False),
        F(U, "pgate_status", name="status", label="Status", description="Status as the node reports it (11: not responding)",
          writable=False),
        F(U, "pgate_version", name="version", label="Version", description="Power controller version", writable=False),
        F(U, "pgate_volts", name="volts", label="Volts", description="Voltage", writable=False),
        F(U, "pgate_amps", name="amps", label="Amps", description="Current", writable=False),
        F(U, "pgate_watts", name="watts", label="Watts", description="Power", writable=False),
    ]
    for o in range(8):
        keys = ["unit_id", o]
        fields.append(F(O, "name", name="outlet_%d_name" % o, keys=keys, label="Outlet %d Name" % (o + 1),
                        description="Name of outlet %d" % (o + 1)))
        fields.append(F(O, "custom_voice", name="outlet_%d_custom_voice" % o, keys=keys,
                        label="Outlet %d Custom Voice" % (o + 1),
                        description="Custom voice message of outlet %d" % (o + 1)))
        fields.append(F(O, "state", name="outlet_%d_state" % o, keys=keys, label="Outlet %d State" % (o + 1),
                        description="State of outlet %d" % (o + 1), values=OUTLET_STATES, writable=False))
    return fields


def outlet_fields():
    O = OUTLETS
    return [
        F(O, "state", label="State", description="Switch the outlet off, on, or cycle it", values=OUTLET_STATES),
        F(O, "name", label="Name", description="Name of the outlet", writable=False),
        F(O, "volts", label="Volts", description="Voltage", writable=False),
        F(O, "amps", label="Amps", description="Current", writable=False),
        F(O, "watts", label="Watts", description="Power", writable=False),
    ]


def snmp_fields():
    S = SYSTEM
    return [
        F(S, "snmp_version", name="version", label="SNMP Version", description="Version of the SNMP agent",
          values=SNMP_AGENT_VERSIONS),
        F(SECURITY, "enable_snmp", name="enabled", label="SNMP Agent", description="SNMP agent on or off",
          values=ON_OFF),
        F(S, "snmp_privacy", name="privacy", label="Privacy", description="Version 3 users also use a privacy password",
          type_=B),
        F(S, "snmp_rouser", name="rouser", label="Read-only User", description="SNMPv3 read-only user"),
        F(S, "snmp_rwuser", name="rwuser", label="Read-write User", description="SNMPv3 read-write user"),
        F(S, "snmp_rocommunity", name="rocommunity", label="Read-only Community",
          description="SNMPv1 read-only community"),
        F(S, "snmp_rwcommunity", name="rwcommunity", label="Read-write Community",
          description="SNMPv1 read-write community"),
        F(S, "snmp_ropass", name="ropass", label="Read-only Password",
          description="Authentication password of the read-only user"),
        F(S, "snmp_rwpass", name="rwpass", label="Read-write Password",
          description="Authentication password of the read-write user"),
        F(S, "snmp_roprivpass", name="roprivpass", label="Read-only Privacy Password",
          description="Privacy password of the read-only user"),
        F(S, "snmp_rwprivpass", name="rwprivpass", label="Read-write Privacy Password",
          description="Privacy password of the read-write user"),
        F(S, "snmp_trapversion", name="trapversion", label="Trap Version", description="Version of the SNMP traps",
          values=SNMP_VERSIONS),
        F(S, "snmp_trapprivacy", name="trapprivacy", label="Trap Privacy", description="Traps use a privacy password",
          type_=B),
        F(S, "snmp_trapuser", name="trapuser", label="Trap User", description="SNMPv3 trap user"),
        F(S, "snmp_trappass", name="trappass", label="Trap Password", description="Authentication password of the trap user"),
        F(S, "snmp_trapprivpass", name="trapprivpass", label="Trap Privacy Password",
          description="Privacy password of the trap user"),
    ]


# ---------------------------------------------------------------------------
# Non-image members
# ---------------------------------------------------------------------------
def name_member(what, max_len=255):
    return value_member("name", "File Name", "Name of the " + what + " (no slashes)", "string",
                        range_=[{"min": 1, "max": max_len}])


def base64_member(name, label, what):
    return value_member(name, label, what + ", Base64-encoded", "string")


DN = [
    ("country", "Country", "Two-letter country code", 2, 2),
    ("state", "State", "State or province", 1, 64),
    ("locality", "Locality", "City or locality", 1, 64),
    ("organization", "Organization", "Organization", 1, 64),
    ("organizational_unit", "Organizational Unit", "Organizational unit", 1, 64),
    ("common_name", "Common Name", "Common name (host name of the device or name of the CA)", 1, 64),
    ("email", "Email", "Contact email address", 1, 128),
]


def dn_members():
    return [value_member(n, l, d, "string", range_=[{"min": lo, "max": hi}]) for n, l, d, lo, hi in DN]


def key_members():
    return [
        value_member("key_size", "Key Size", "Size of the new RSA key in bits", "integer",
                     range_=[{"value": [2048, 3072, 4096]}], value=2048),
        value_member("days", "Days", "Days the certificate is valid", "integer",
                     range_=[{"min": 1, "max": 7300}], value=3650),
    ]


# The latest time the appliance keeps: its stored times (device image, log
# records, node clock) are unsigned 32-bit seconds, 2106-02-07 06:28:15 UTC.
# A signed 32-bit limit would end at 2038-01-19.
TIME_MAX = 4294967295


def log_filter_members(event_log):
    unit_range = [{"min": 0, "max": 31}]
    input_range = [
        {"min": 0, "max": 10, "dependency": [{"is_ip_alarm": False}]},
        {"min": 0, "max": 63, "dependency": [{"is_ip_alarm": True}]},
    ]
    if event_log:
        unit_range = unit_range + [{"value": [-1]}]
        input_range = input_range + [{"value": [-1]}]
    out = [
        value_member("time_range_end", "End Time",
                     "Newest time stamp to return (seconds since 1970); left out: the newest entry",
                     "integer", required=False, range_=[{"min": 0, "max": TIME_MAX}]),
        value_member("duration", "Duration", "Seconds before the end time to return; left out or 0: everything",
                     "integer", required=False, range_=[{"min": 0, "max": 2147483647}], value=0),
        value_member("unit_id", "Unit",
                     "Unit of the input" + ("; left out or -1: all units" if event_log else ""),
                     "integer", required=not event_log, range_=unit_range),
        value_member("input_id", "Input",
                     "Input channel (0 to 10) or IP alarm (0 to 63)" + ("; left out or -1: all" if event_log else ""),
                     "integer", required=not event_log, range_=input_range),
    ]
    if event_log:
        out.append(value_member("is_input", "Inputs", "Return the events of input channels", "bool"))
    out.append(value_member("is_ip_alarm", "IP Alarms",
                            "The input is an IP alarm" if not event_log else "Return the events of IP alarms", "bool"))
    return out


# ---------------------------------------------------------------------------
# Commands
# ---------------------------------------------------------------------------
READ = ["auth", "info", "read"]
READ_EDIT = ["auth", "edit", "info", "read"]
WRITE = ["auth", "info", "write"]
DOWNLOAD = ["auth", "download", "info"]

COMMANDS = []


def command(name, description, modes, data, primary_key=None):
    if primary_key is None:
        primary_key = [m["name"] for m in data
                       if m["name"] in IDS and m.get("is_parameter") and m.get("type") == "integer"]
    entry = OrderedDict()
    entry["command"] = name
    entry["description"] = description
    entry["modes"] = modes
    entry["primary_key"] = primary_key
    entry["data"] = data
    COMMANDS.append(entry)


def ids(*names, **kw):
    return [id_member(n, **kw) for n in names]


def reader(name, description, id_names, fields, modes=READ_EDIT, extra=()):
    command(name, description, modes, ids(*id_names) + members_for(fields, "read") + list(extra))


def updater(name, description, id_names, fields, extra=(), new_id=None):
    data = ids(*id_names)
    if new_id:
        data.append(id_member(new_id, new=True))
    data += members_for(fields, "write") + list(extra)
    pk = list(id_names) + ([new_id] if new_id else [])
    command(name, description, WRITE, data, primary_key=pk)


def simple(name, description, modes, data=(), primary_key=None):
    command(name, description, modes, list(data), primary_key)


# Programming file
simple("doReadProgramming", "Download the device's programming file", DOWNLOAD,
       [output_member("programming", "Programming File", "The programming file, Base64-encoded", "string")])
simple("doUpdateProgramming", "Upload a new programming file to the device", WRITE,
       [base64_member("programming", "Programming File", "The programming file")])

# Sessions
simple("doLogout", "End the session of the token in \"Auth\"", WRITE)

# Users, contacts and classes
simple("doReadProfiles", "List all user profiles", READ,
       [output_member("profiles", "Profiles",
                      "One object per profile: profile_id, name, sequence, enabled, access, class")])
reader("doReadProfile", "Read a user profile", ["profile_id"], profile_fields())
updater("doAddProfile", "Create a user profile", [], profile_fields() + [PROFILE_PASSWORD], new_id="profile_id")
# The new password of an added profile is required outright.
for m in COMMANDS[-1]["data"]:
    if m["name"] == "password":
        m.pop("dependency", None)
COMMANDS[-1]["data"] = [m for m in COMMANDS[-1]["data"] if m["name"] != "change_password"]
updater("doUpdateProfile", "Change a user profile", ["profile_id"], profile_fields() + [PROFILE_PASSWORD])
simple("doDeleteProfile", "Delete a user profile", WRITE, ids("profile_id"))
updater("doUpdateProfileClass", "Change the alarm classes of a user profile", ["profile_id"],
        [f for f in profile_fields() if f.name == "class"])
simple("doUpdateProfilePriorities", "Set the call order of user profiles", WRITE,
       [value_member("priorities", "Priorities",
                     "Object whose keys are profile numbers and whose values are positions (0 to 255)", "object",
                     selection=[{"min": 1, "max": 1}])])
simple("doUpdateProfileOwnPassword", "Change the caller's own password", WRITE, [
    value_member("current_password", "Current Password", "The caller's current password", "string",
                 range_=[{"min": 0, "max": 32}]),
    value_member("new_password", "New Password", "The new password", "string", range_=[{"min": 1, "max": 32}]),
])
reader("doReadContact", "Read a contact of a user profile", ["profile_id", "contact_id"], contact_fields())
updater("doAddContact", "Add a contact to a user profile", ["profile_id"], contact_fields(), new_id="contact_id")
updater("doUpdateContact", "Change a contact of a user profile", ["profile_id", "contact_id"], contact_fields())
simple("doDeleteContact", "Delete a contact of a user profile", WRITE, ids("profile_id", "contact_id"))
CLASS_NAME = [F(CLASSES, "name", label="Name", description="Name of the alarm class", min_len=1)]
updater("doAddClass", "Add an alarm class", [], CLASS_NAME, new_id="class_id")
reader("doReadClass", "Read an alarm class", ["class_id"], CLASS_NAME)
updater("doUpdateClass", "Rename an alarm class", ["class_id"], CLASS_NAME)
# Class 0 is never deleted.
DELETED_CLASS = id_member("class_id", description="Alarm class (1 to 63)")
DELETED_CLASS["range"] = [{"min": 1, "max": 63}]
simple("doDeleteClass", "Delete an alarm class (1 to 63)", WRITE, [DELETED_CLASS])

# Inputs, alarms and devices
simple("doAlarmAcknowledge", "Acknowledge the alarm of an input or IP alarm", WRITE, ids("unit_id") + [
    value_member("id", "Input or IP Alarm", "Input channel (0 to 10) or IP alarm (0 to 63)", "integer",
                 range_=[{"min": 0, "max": 10, "dependency": [{"is_ip_alarm": False}]},
                         {"min": 0, "max": 63, "dependency": [{"is_ip_alarm": True}]}]),
    value_member("is_ip_alarm", "IP Alarm", "The alarm is an IP alarm", "bool"),
], primary_key=["unit_id", "id"])
simple("doDeleteInput", "Delete a wireless or faulty input", WRITE, ids("unit_id", "channel_id"))
simple("doReadInputs", "Read every configured input of a unit", READ_EDIT,
       ids("unit_id") + [output_member("inputs", "Inputs", "The inputs as \"doReadInput\" returns them")])
reader("doReadInput", "Read an input", ["unit_id", "channel_id"], input_fields())
simple("doReadInputValues", "Live values of every configured input", READ,
       [output_member("inputs", "Inputs",
                      "One object per input: unit_id, channel_id, value, min, max, status, last_alarm, last_ack")])
updater("doUpdateInput", "Change the settings of an input", ["unit_id", "channel_id"], input_fields())
simple("doResetMinMaxForInput", "Restart the minimum and maximum of an input", WRITE, ids("unit_id", "channel_id"))
updater("doAddWirelessInput", "Pair a wireless sensor with an input", ["unit_id", "channel_id"], wireless_fields())
updater("doUpdateWirelessInput", "Change the wireless sensor of an input", ["unit_id", "channel_id"],
        wireless_fields())
reader("doReadInputTemplate", "Read an input template", ["template_id"], template_fields())
simple("doReadInputTemplates", "List the input templates", READ,
       [output_member("templates", "Templates", "The input templates")])
updater("doUpdateInputTemplate", "Change an input template", ["template_id"], template_fields())
updater("doAddCamera", "Add a camera", [], camera_fields(None) + [CAMERA_PASSWORD], new_id="camera_id")
for m in COMMANDS[-1]["data"]:
    if m["name"] == "password":
        m.pop("dependency", None)
        m["description"] = "Password for the camera (may be empty)"
COMMANDS[-1]["data"] = [m for m in COMMANDS[-1]["data"] if m["name"] != "change_password"]
simple("doDeleteCamera", "Delete a camera", WRITE, ids("camera_id"))
reader("doReadCamera", "Read a camera", ["camera_id"], camera_fields(False))
updater("doUpdateCamera", "Change a camera", ["camera_id"], camera_fields(True) + [CAMERA_PASSWORD])
reader("doReadZezerEdudOutput", "Read an outlet of a unit's power controller", ["unit_id", "outlet_id"],
       outlet_fields())
updater("doUpdateZezerEdudOutput", "Switch an outlet of a unit's power controller", ["unit_id", "outlet_id"],
        outlet_fields())
reader("doReadZezerEdud", "Read the power controller of a unit", ["unit_id"], pgate_fields())
updater("doUpdateZezerEdud", "Change the names of a unit's power controller and its outlets", ["unit_id"],
        pgate_fields())
simple("doDeleteZezerEdud", "Remove the power controller of a unit", WRITE, ids("unit_id"))
CUSTOM_PORT_DEPENDENCY = [{"port": {"65536": "Custom port"}}]
updater("doAddIPAlarm", "Add an IP alarm to a unit", ["unit_id"], ip_alarm_fields(adding=True), new_id="alarm_id",
        extra=[value_member("custom_port", "Custom Port", "Port to check when 'port' is \"Custom port\"", "integer",
                            range_=[{"min": 1, "max": 65535}], dependency=CUSTOM_PORT_DEPENDENCY)])
simple("doDeleteIPAlarm", "Delete an IP alarm", WRITE, ids("unit_id", "alarm_id"))
simple("doReadIPAlarms", "Read every listed IP alarm of a unit", READ_EDIT,
       ids("unit_id") + [output_member("alarms", "IP Alarms", "The IP alarms as \"doReadIPAlarm\" returns them")])
reader("doReadIPAlarm", "Read an IP alarm", ["unit_id", "alarm_id"], ip_alarm_fields(),
       extra=[output_member("custom_port", "Custom Port", "The stored port when it is not one of the listed ports",
                            "integer")])
simple("doReadIPAlarmValues", "Live state of every listed IP alarm", READ,
       [output_member("alarms", "IP Alarms", "One object per IP alarm: unit_id, alarm_id, status, last_alarm, last_ack")])
updater("doUpdateIPAlarm", "Change an IP alarm", ["unit_id", "alarm_id"], ip_alarm_fields(),
        extra=[value_member("custom_port", "Custom Port", "Port to check when 'port' is \"Custom port\"", "integer",
                            range_=[{"min": 1, "max": 65535}], dependency=CUSTOM_PORT_DEPENDENCY)])

# Host, nodes, holidays, history
reader("doReadHistory", "Read the data log settings", [], history_fields())
updater("doUpdateHistory", "Change the data log settings", [], history_fields())
reader("doReadHost", "Read the host settings", [], host_fields())
updater("doUpdateHost", "Change the host settings", [], host_fields())
simple("doUpdateHostTime", "Set the host clock", WRITE, [
    value_member("time", "Time", "New time of the host (seconds since 1970, UTC)", "integer",
                 range_=[{"min": 0, "max": TIME_MAX}])])
reader("doReadHostPhone", "Read the telephone settings", [], phone_fields(),
       extra=[output_member("check", "Dial Tone Test", "Dial tone tests are on", "bool")])
updater("doUpdateHostPhone", "Change the telephone settings", [], phone_fields(),
        extra=[value_member("check", "Dial Tone Test", "Dial tone tests on; when false the interval is stored as 0",
                            "bool", data=True)])
reader("doReadHostClock", "Read the clock settings", [], clock_fields())
updater("doUpdateHostClock", "Change the clock settings", [], clock_fields())
simple("doReadNodes", "List the units in use", READ,
       [output_member("nodes", "Nodes", "One object per unit in use: unit_id, name")])
reader("doReadNodeSetup", "Read the settings of a unit", ["unit_id"], node_setup_fields())
updater("doUpdateNodeSetup", "Change the settings of a unit", ["unit_id"], node_setup_fields())
reader("doReadNodeDiagnostics", "Read the diagnostics of a unit", ["unit_id"], diagnostics_fields())
simple("doDeleteNode", "Remove a remote unit and everything configured on it", WRITE, [
    id_member("unit_id", description="Remote unit to remove (1 to 31; the host cannot be removed)")])
COMMANDS[-1]["data"][0]["range"] = [{"min": 1, "max": 31}]
updater("doAddHoliday", "Add a holiday", [], holiday_fields(), new_id="holiday_id")
simple("doDeleteHoliday", "Delete a holiday", WRITE, ids("holiday_id"))
reader("doReadHoliday", "Read a holiday", ["holiday_id"], holiday_fields())
updater("doUpdateHoliday", "Change a holiday", ["holiday_id"], holiday_fields())
simple("doResetToDefaults", "Reset the appliance to its factory settings", WRITE, [
    value_member("password", "Password", "The caller's own password, to confirm", "string",
                 range_=[{"min": 0, "max": 32}])])
simple("reboot", "Restart the appliance", WRITE)

# Logs
simple("doReadEventLog", "Read the event log, newest first", READ,
       log_filter_members(True) + [output_member("events", "Events", "The events")])
simple("doReadDataLog", "Read the data log of one input or IP alarm", READ,
       log_filter_members(False) + [output_member("data", "Data", "The samples by time")])

# Certificates and keys
NAMES = ["ca_cert_name", "ca_key_name", "ca_cert_name_pending", "ca_key_name_pending", "cert_name", "key_name",
         "cert_name_pending", "key_name_pending", "ca_cert_enddate", "ca_cert_issuer", "ca_cert_cn",
         "device_cert_enddate", "device_cert_issuer", "device_cert_cn"]
simple("doReadCertificateNames", "Names and facts of the live and pending certificates and keys", READ,
       [output_member(n, n.replace("_", " ").title().replace("Ca ", "CA ").replace("Cn", "Common Name"),
                      "File name or certificate fact", "string") for n in NAMES])
for cmd, what, member_name, modes in [
        ("doReadCACert", "the CA certificate", "cert", READ), ("doReadCAKey", "the CA key", "key", DOWNLOAD),
        ("doReadCert", "the device certificate", "cert", READ), ("doReadKey", "the device key", "key", DOWNLOAD)]:
    simple(cmd, "Download " + what, modes,
           [output_member(member_name, what[4:].title().replace("Ca ", "CA "), what[0].upper() + what[1:] +
                          ", Base64-encoded", "string")])
for cmd, what in [("doUpdateCACert", "CA certificate"), ("doUpdateCAKey", "CA key"),
                  ("doUpdateCert", "device certificate"), ("doUpdateKey", "device key")]:
    simple(cmd, "Upload a pending " + what, WRITE,
           [name_member(what + " file"), base64_member("file", "File", "The " + what + " file")])
for cmd, what in [("doDeletePendingCACert", "CA certificate"), ("doDeletePendingCAKey", "CA key"),
                  ("doDeletePendingCert", "device certificate"), ("doDeletePendingKey", "device key")]:
    simple(cmd, "Discard the pending " + what, WRITE)
simple("doGenerateCACertificates", "Generate and apply a new certificate authority", WRITE,
       key_members() + dn_members())
simple("doApplyPendingCACertificates", "Apply the pending CA certificate and key", WRITE)
simple("doGenerateDeviceCertificates", "Generate and apply a new device key and certificate signed by the CA", WRITE,
       key_members() + [value_member("addresses", "Addresses", "IP addresses and host names of the device", "string",
                                     selection=[{"min": 1, "max": 32}], range_=None)] + dn_members())
simple("doGenerateCSR", "Create a certificate signing request for the device key", WRITE,
       dn_members() + [output_member("csr", "CSR", "The certificate signing request", "string")])
simple("doApplyPendingDeviceCertificates", "Apply the pending device certificate and key", WRITE)

# Firmware, node flash, voice files
simple("doReadVoiceFileNames", "List the custom voice files", READ,
       [output_member("names", "Names", "Names of the voice files")])
simple("doReadVoiceFile", "Download a custom voice file", READ,
       [name_member("voice file"), output_member("file", "File", "The voice file, Base64-encoded", "string")])
simple("doAddVoiceFile", "Upload a custom voice file", WRITE,
       [name_member("voice file"), base64_member("file", "File", "The voice file")])
simple("doDeleteVoiceFile", "Delete a custom voice file", WRITE, [name_member("voice file")])
simple("doUpdateNodeFlash", "Send a firmware image to a remote unit", WRITE,
       ids("unit_id") + [base64_member("flash", "Firmware Image", "The node's firmware image")])
simple("doReadFirmware", "List the active firmware", READ,
       [output_member("names", "Names", "Active firmware files, then the API build version")])
simple("doReadFirmwarePending", "List the pending firmware files", READ,
       [output_member("names", "Names", "Pending firmware files (.qel)")])
simple("doUpdateFirmware", "Upload a pending firmware file", WRITE,
       [name_member("firmware file"),
        value_member("firmware", "Firmware", "The firmware file, Base64-encoded (taken out of the request before "
                                             "validation)", "string")])
simple("doDeleteFirmwarePending", "Delete a pending firmware file", WRITE, [name_member("firmware file")])
simple("doApplyFirmwarePending", "Install the pending firmware at the next restart", WRITE)

# Network services
reader("doReadSNMP", "Read the SNMP settings", [], snmp_fields())
updater("doUpdateSNMP", "Change the SNMP settings", [], snmp_fields())
simple("doReadDhcpWarning", "Read the DHCP warning switch", READ,
       [output_member("warningEnabled", "DHCP Warning", "The DHCP warning is on", "bool")])
simple("doUpdateDhcpWarning", "Switch the DHCP warning", WRITE,
       [value_member("warningEnabled", "DHCP Warning", "Switch the DHCP warning on or off", "bool")])


def main():
    out = ARGS.output
    names = [c["command"] for c in COMMANDS]
    if len(names) != len(set(names)):
        raise SystemExit("duplicate command")
    for c in COMMANDS:
        seen = set()
        for m in c["data"]:
            if m["name"] in seen:
                raise SystemExit("duplicate member %s in %s" % (m["name"], c["command"]))
            seen.add(m["name"])
    COMMANDS.sort(key=lambda c: c["command"])
    with open(out, "w", encoding="utf-8") as f:
        json.dump(COMMANDS, f, indent=1, ensure_ascii=False)
        f.write("\n")
    print("%d commands written to %s" % (len(COMMANDS), out))


if __name__ == "__main__":
    main()
