/*
 * Turns binary event log records into JSON events that carry readable descriptions, reading up to
 * four rotating log files. read and read_range walk the files from the current suffix backwards.
 * read_file takes a read lock only while it loads one file, then decodes and filters the records,
 * last-written first. read_event gives each record a label from get_event_code and a description
 * from read_event_description. That call dispatches on event_code to a handle_event function,
 * which builds text from names in the device image through bounds-checked lookups. The
 * log_commands functions take parameters from a request, preferring its validation data, and wrap
 * the result as Data plus Result.
 */
#include "libapicore/services/event_log_reader.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>

#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "common/files.h"
#include "common/sandbox.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/logger.h"

namespace qel {

using json = nlohmann::json;

namespace {

// Names from the device image. Every index comes from a log file, so each is
// checked against the capacities before it addresses the image; an index out
// of range (or no image) gives an empty name.
std::string unit_name(const dimg::molvo_def* image, int unit) {
  if (image == nullptr || unit < 0 || unit >= dimg::kNumUnits) return {};
  return dimg::read_text(image->units[unit].name);
}

std::string channel_name(const dimg::molvo_def* image, int unit, int channel) {
  if (image == nullptr || unit < 0 || unit >= dimg::kNumUnits || channel < 0 || channel >= dimg::kChannelsPerUnit)
    return {};
  return dimg::read_text(image->units[unit].channel[channel].name);
}

std::string ip_alarm_name(const dimg::molvo_def* image, int unit, int alarm) {
  if (image == nullptr || unit < 0 || unit >= dimg::kNumUnits || alarm < 0 || alarm >= dimg::kIpAlarmsPerUnit)
    return {};
  return dimg::read_text(image->units[unit].ip_alarm[alarm].name);
}

std::string user_name(const dimg::molvo_def* image, int user) {
  if (image == nullptr || user < 0 || user >= dimg::kNumProfiles) return {};
  return dimg::read_text(image->profiles[user].name);
}

std::string contact_destination(const dimg::molvo_def* image, int user, int contact) {
  if (image == nullptr || user < 0 || user >= dimg::kNumProfiles || contact < 0 ||
      contact >= dimg::kContactsPerProfile)
    return {};
  return dimg::read_text(image->profiles[user].contact[contact].destination);
}

std::string pgate_name(const dimg::molvo_def* image, int unit) {
  if (image == nullptr || unit < 0 || unit >= dimg::kNumUnits) return {};
  return dimg::read_text(image->units[unit].pgate_name);
}

std::string outlet_name(const dimg::molvo_def* image, int unit, int outlet) {
  if (image == nullptr || unit < 0 || unit >= dimg::kNumUnits || outlet < 0 || outlet >= dimg::kOutletsPerUnit)
    return {};
  return dimg::read_text(image->units[unit].pgate_outlet[outlet].name);
}

// A value fixed with one decimal, rounded as printf rounds.
std::string one_decimal(float v) {
  char buf[64];
  // For example, 3 gives "3.0" and -0.04 gives "-0.0".
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(v));
  return buf;
}

// The value followed by the unit text of the input type.
std::string value_with_unit(float v, int input_type) {
  // For example, 65.2 with input_type 2 gives "65.2 %RH"; an input type without unit text gives
  // the bare number.
  return one_decimal(v) + EventLogReader::get_unit_string(input_type);
}

// Formats the address in host byte order; node events (handle_event_7) use network order.
std::string host_address(const logs::EventRecord& r) { return logs::dotted_host_order(r.address); }

std::string handle_event_0(const dimg::molvo_def*, const logs::EventRecord&) {
  return "zero event code --- event has no data";
}

std::string handle_event_1(const dimg::molvo_def* image, const logs::EventRecord& r) {
  return "System boot occurred on Host: " + unit_name(image, r.unit_id);
}

std::string handle_event_2(const dimg::molvo_def* image, const logs::EventRecord& r) {
  // Only method 1 reads as the website; every other method value reads as Deskara.
  const std::string via = r.method == 1 ? "website" : "Deskara";
  const std::string from = " from " + host_address(r);
  // An unlisted status yields an empty description, which read_event logs as invalid.
  switch (r.status) {
    case 0: return user_name(image, r.user) + " logged-in via " + via + from + ".";
    case 1:
    case 2: return "Attempted log-in via " + via + from + " failed.";
    case 3: return user_name(image, r.user) + " logged-off from " + via + from + ".";
    default: return {};
  }
}

std::string handle_event_3_ip_alarm(const dimg::molvo_def* image, const logs::EventRecord& r) {
  const std::string item =
      unit_name(image, r.unit_id) + ": " + ip_alarm_name(image, r.unit_id, r.sub_id) + " @ " + host_address(r);
  // alarm_type 7 and 12 have fixed texts; any other value reads as "not responding".
  if (r.alarm_type == 7) return "Return to normal - " + item + " is now responding.";
  if (r.alarm_type == 12) return "Alarm Detected - Diagnostic dialtone test failed.";
  std::string d = "Alarm Detected - " + item + " is not responding.";
  if (r.type == 1) d += " (Redundant)";
  // Any alarm_type other than 6 is appended as a number, e.g. alarm_type 9 ends the text with "
  // 9".
  if (r.alarm_type != 6) d += " " + std::to_string(r.alarm_type);
  return d;
}

std::string channel_item(const dimg::molvo_def* image, const logs::EventRecord& r) {
  return unit_name(image, r.unit_id) + ": " + channel_name(image, r.unit_id, r.sub_id);
}

std::string handle_event_3_channel_alarm_detected(const dimg::molvo_def* image, const logs::EventRecord& r) {
  std::string d = "Alarm Detected - " + channel_item(image, r);
  // An input type not listed adds nothing, so the text ends with the channel name and no full
  // stop.
  switch (r.input_type) {
    case 3: d += " has detected water."; break;
    case 5:
    case 6:
    case 17: d += " is in alarm."; break;
    case 7: d += " has detected smoke."; break;
    case 8: d += " has detected motion."; break;
    default: break;
  }
  return d;
}

std::string handle_event_3_channel_outside_limits(const dimg::molvo_def* image, const logs::EventRecord& r) {
  // input_type 19 reports "too high" without values. Otherwise alarm_type 4 reads Low and any
  // other value High. For example, limit 60, reading 65.2 and input_type 2 give "... limit of 60.0
  // %RH, reading is 65.2 %RH".
  if (r.input_type == 19) return "Alarm Detected - " + channel_item(image, r) + " is too high.";
  return std::string(r.alarm_type == 4 ? "Low " : "High ") + "Alarm Detected - " + channel_item(image, r) +
         " - Level crossed limit of " + value_with_unit(r.limit, r.input_type) + ", reading is " +
         value_with_unit(r.reading, r.input_type);
}

std::string handle_event_3_channel_return_to_normal(const dimg::molvo_def* image, const logs::EventRecord& r) {
  std::string d = "Return to normal - " + channel_item(image, r);
  // The listed input types report a state word; all others report the reading with its unit.
  switch (r.input_type) {
    case 3:
    case 5:
    case 6:
    case 7:
    case 8:
    case 19: return d + " is now Normal";
    case 17: return d + " is now ON";
    default: return d + " is now " + value_with_unit(r.reading, r.input_type) + ".";
  }
}

std::string handle_event_3(const dimg::molvo_def* image, const logs::EventRecord& r) {
  // IP alarms are handled first, whatever their alarm_type.
  if (r.input_type == logs::kInputTypeIpAlarm) return handle_event_3_ip_alarm(image, r);
  const std::string n = unit_name(image, r.unit_id);
  const std::string c = channel_name(image, r.unit_id, r.sub_id);
  // Channels are shown counting from one: sub_id 0 prints as "Ch 1".
  const std::string ch = std::to_string(r.sub_id + 1);
  switch (r.alarm_type) {
    case 2:
    case 3: return handle_event_3_channel_alarm_detected(image, r);
    case 4:
    case 5: return handle_event_3_channel_outside_limits(image, r);
    case 7: return handle_event_3_channel_return_to_normal(image, r);
    case 8: return "Sensor Trouble Alarm - " + n + ": Ch " + ch + " " + c;
    // The node number printed is the raw unit_id.
    case 10: return "Alarm Detected - Node " + std::to_string(r.unit_id) + " " + n + " is not responding.";
    case 11: return "Alarm Detected - Zezeredud: " + pgate_name(image, r.unit_id) + " is not responding.";
    case 12: return "Alarm Detected - Diagnostic dialtone test failed.";
    case 13: return "Wireless Sensor Battery Low - " + n + ": Ch " + ch + " " + c;
    default: return "Alarm type undefined: " + std::to_string(r.alarm_type);
  }
}

std::string handle_event_4(const dimg::molvo_def* image, const logs::EventRecord& r) {
  static const char* const kMethods[] = {
      "on outgoing voice call - ", "on incoming voice call - ", "no Until Ack. contacts, ",
      "from Deskara software - ",  "after maximum number of calls attempted.", "from Web page - ",
      "from SNMP software - ",
  };
  std::string d = "Alarm acknowledged  - ";
  // method values 0 to 6 add a phrase from the table; other values add none.
  if (r.method < sizeof kMethods / sizeof kMethods[0]) d += kMethods[r.method];
  // method 4 (maximum calls reached) names no item.
  if (r.method != 4) {
    if (r.input_type == logs::kInputTypeIpAlarm) {
      // The unit prefix appears only when sub_id names an alarm. An out-of-range sub_id still
      // gives an empty alarm name through the bounds check.
      if (r.sub_id != logs::kSubIdNone) d += unit_name(image, r.unit_id) + ": ";
      d += ip_alarm_name(image, r.unit_id, r.sub_id) + " @ " + host_address(r);
    } else if (r.sub_id != logs::kSubIdNone) {
      d += channel_item(image, r);
    }
  }
  // method 6 names no acknowledger, and method 2 credits the host instead of a user.
  if (r.method != 6) d += " was acknowledged by " + (r.method == 2 ? std::string("QEL host.") : user_name(image, r.user) + ".");
  return d;
}

std::string handle_event_5(const dimg::molvo_def* image, const logs::EventRecord& r) {
  const std::string u = user_name(image, r.user);
  // The method field serves as the contact index into the user's profile.
  const std::string dest = contact_destination(image, r.user, r.method);
  const std::string who = u + ", " + dest;
  switch (r.status) {
    case 0: {
      static const char* const kVia[] = {"telephone to ", "numeric pager to ", "alpha pager to ",
                                         "fax to ",       "email to ",         "snmp to "};
      std::string d = "Alarm message delivered successfully via ";
      // type indexes the delivery channel table. Types 4 and 5 (email and snmp in the table) get
      // their own texts below for statuses 1 and 3.
      if (r.type < sizeof kVia / sizeof kVia[0]) d += kVia[r.type];
      return d + who + ".";
    }
    case 1:
      if (r.type == 4) return "Email message to " + dest + " - SMTP Server not responding";
      if (r.type == 5) return "SNMP Server not responding";
      return "Call to " + who + " was not answered.";
    case 2: return "Call to " + who + " was busy.";
    case 3:
      if (r.type == 4) return u + " : Email message to " + dest + " - Invalid SMTP configuration.";
      if (r.type == 5) return "Invalid SNMP configuration.";
      return "Call attempts to " + who + " reached maximum.";
    case 4: return "Call to " + who + " no response.";
    case 5: return "Call to " + who + " no dialtone.";
    default: return {};
  }
}

std::string handle_event_6(const dimg::molvo_def* image, const logs::EventRecord& r) {
  switch (r.status) {
    case 0: return "Inbound voice call received from " + user_name(image, r.user) + " - Caller-id match.";
    case 1: return "Inbound voice call received from " + user_name(image, r.user) + " - User code match.";
    case 2: return "Inbound voice call received. Failed user code.";
    case 3: return "Inbound voice call received from " + user_name(image, r.user) + ".";
    case 4: return "Inbound voice call received. Failed user log-in.";
    default: return {};
  }
}

std::string handle_event_7(const dimg::molvo_def* image, const logs::EventRecord& r) {
  const std::string node = "Node: " + unit_name(image, r.unit_id) + " at " + logs::dotted_network_order(r.address);
  if (r.type == 1) {
    static const char* const kDots[] = {"", ".", "..", "...", "...."};
    // input_type 0 to 4 appends that many dots, so 3 gives "disconnected..."; larger values append
    // none.
    return node + " disconnected" + (r.input_type <= 4 ? kDots[r.input_type] : "");
  }
  if (r.type == 2) return node + " connected";
  return {};
}

std::string handle_event_8(const dimg::molvo_def*, const logs::EventRecord& r) {
  static const char* const kProcesses[] = {
      "Inputscan",      "Dispatcher",   "Que",         "Phone",          "Snmp",      "Inbound Email",
      "Datalogger",     "PC Programing Socket",        "Outbound Email", "Local IP",  "Local Config",
      "Enabler",        "NodeLink",     "PC Status Socket",              "Eventlogger", "PubSite",
  };
  if (r.type != 1) return {};
  // method 1 to 16 picks entry method−1, so method 5 names the Snmp process.
  if (r.method >= 1 && r.method <= 16)
    return std::string(kProcesses[r.method - 1]) + " process watchdog failed to respond.";
  if (r.method == 17) return "Modem diagnostics completed.";
  return {};
}

std::string handle_event_9(const dimg::molvo_def* image, const logs::EventRecord& r) {
  switch (r.method) {
    case 0: {
      // status 0 is off, 1 on and 2 cycled; any other status leaves no connecting words between
      // the two names.
      const char* how = r.status == 1 ? " switched on at " : r.status == 0 ? " switched off at "
                        : r.status == 2 ? " cycled at " : "";
      return outlet_name(image, r.unit_id, r.sub_id) + how + pgate_name(image, r.unit_id);
    }
    case 1: return pgate_name(image, r.unit_id) + " connected on Host (or Node): " + unit_name(image, r.unit_id);
    case 2: return pgate_name(image, r.unit_id) + " disconnected on Host (or Node): " + unit_name(image, r.unit_id);
    default: return {};
  }
}

// Time stamp of the last whole record of a file; 0 when there is none.
int64_t last_time_stamp(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  int64_t ts = 0;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    // Integer division drops a trailing partial record: a file of three whole records plus some
    // extra bytes seeks to the start of the third record.
    const long records = size > 0 ? size / static_cast<long>(logs::kEventRecordSize) : 0;
    uint8_t rec[logs::kEventRecordSize];
    if (records > 0 && std::fseek(f, (records - 1) * static_cast<long>(logs::kEventRecordSize), SEEK_SET) == 0 &&
        std::fread(rec, 1, sizeof rec, f) == sizeof rec)
      ts = logs::decode_event(rec).time_stamp;
  }
  std::fclose(f);
  return ts;
}

}  // namespace

EventLogReader::~EventLogReader() = default;

// Several input types share one unit; unlisted types return an empty string.
std::string EventLogReader::get_unit_string(int input_type) {
  switch (input_type) {
    case 0:
    case 10:
    case 22:
    case 27: return "\xC2\xB0" "F";
    case 1:
    case 11:
    case 21:
    case 26: return "\xC2\xB0" "C";
    case 2:
    case 9: return " %RH";
    case 4:
    case 16: return " V";
    case 12:
    case 18: return " %";
    case 23: return " Amps";
    case 24: return " FPM";
    default: return {};
  }
}

std::string EventLogReader::get_event_code(const logs::EventRecord& r) {
  switch (r.event_code) {
    case logs::kEventNoData: return "NO DATA";
    case logs::kEventBoot:
    case logs::kEventNode: return "SYS";
    case logs::kEventLogin:
    case logs::kEventInboundCall: return "LOGIN";
    case logs::kEventAlarm: return "ALARM";
    case logs::kEventAck: return "ACK";
    case logs::kEventNotify: return "NOTIFY";
    case logs::kEventDiagnostic: return "DIAG";
    case logs::kEventPowergate: return "ZEZEREDUD";
    case logs::kEventSample: return "SAMPLE";
    default:
      // Codes in the user-defined range are labelled "UD" followed by the number.
      if (r.event_code >= logs::kEventUserFirst && r.event_code <= logs::kEventUserLast)
        return "UD" + std::to_string(r.event_code);
      return "Event Code " + std::to_string(r.event_code);
  }
}

std::string EventLogReader::read_event_description(const dimg::molvo_def* image, const logs::EventRecord& r) {
  using Handler = std::string (*)(const dimg::molvo_def*, const logs::EventRecord&);
  static const Handler kHandlers[] = {handle_event_0, handle_event_1, handle_event_2, handle_event_3, handle_event_4,
                                      handle_event_5, handle_event_6, handle_event_7, handle_event_8, handle_event_9};
  // The table is indexed by event_code. The assert keeps it one-for-one with kLastDescribedEvent,
  // and the check below keeps the index in range.
  static_assert(sizeof kHandlers / sizeof kHandlers[0] == logs::kLastDescribedEvent + 1, "one handler per code");
  if (r.event_code > logs::kLastDescribedEvent) return {};
  return kHandlers[r.event_code](image, r);
}

json EventLogReader::read_event(const dimg::molvo_def* image, const logs::EventRecord& r) {
  std::string description = read_event_description(image, r);
  // An empty description is only logged; the event is still returned with that empty text.
  if (description.empty()) {
    // The int casts make narrow fields print as numbers rather than characters.
    Logger(std::cerr) << "Invalid event log description: event_code " << int(r.event_code) << ", method "
                           << int(r.method) << ", status " << int(r.status) << ", type " << int(r.type)
                           << ", input_type " << int(r.input_type) << ", alarm_type " << int(r.alarm_type);
  }
  json e = json::object();
  e["time_stamp"] = r.time_stamp;
  e["event_code"] = get_event_code(r);
  e["unit_id"] = r.unit_id;
  e["sub_id"] = r.sub_id;
  e["description"] = std::move(description);
  return e;
}

json EventLogReader::read_log(dimg::molvo_def* image, char suffix, int unit, int input, bool is_input,
                              bool is_ip_alarm, int64_t start, int64_t end) {
  FileOutcome outcome;
  // A single-file read; the outcome is discarded, and callers see only the JSON.
  return read_file(image, suffix, unit, input, is_input, is_ip_alarm, start, end, &outcome);
}

json EventLogReader::read_file(dimg::molvo_def* image, char suffix, int unit, int input, bool is_input,
                               bool is_ip_alarm, int64_t start, int64_t end, FileOutcome* outcome) {
  *outcome = FileOutcome::kError;
  const int index = loglock::convert_file_suffix_to_lock_index(suffix);
  std::string bytes;
  const std::string name = logs::event_file_name(suffix);
  {
    loglock::ReadLock lock(loglock::event_log_lock(image), index);
    switch (lock.acquire(loglock::kLockWaitSeconds, {}, [](int i) {
      Logger(std::cerr) << "waiting for event log write lock " << i << " to be released";
    })) {
      case loglock::ReadLock::kReaderTimeout:
        return {{"error", "ERROR: timed out while waiting to read event log."}};
      case loglock::ReadLock::kInvalidIndex: {
        std::string text = "ERROR: invalid event log suffix";
        // A NUL suffix is left out of the message.
        if (suffix != '\0') text += suffix;
        return {{"error", text}};
      }
      case loglock::ReadLock::kWriterTimeout:
        return {{"error", "ERROR: timed out while waiting to read event log while write was occurring."}};
      case loglock::ReadLock::kHeld: break;
    }
    // The file is read whole while the lock is held. Failure is reported as kMissing, which
    // read_range treats differently from other errors.
    if (!common::read_whole_file(common::host_path(name), &bytes)) {
      *outcome = FileOutcome::kMissing;
      return {{"error", "Failed to open event log file " + name}};
    }
  }  // the read lock is given back here; the records are in memory

  json events = json::array();
  const std::vector<logs::EventRecord> records = logs::decode_event_file(bytes);
  // Walks from the end of the file backwards, so the last-written records come first.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    logs::EventRecord r = *it;
    if (r.time_stamp == 0) {
      Logger(std::cerr) << "Invalid event log time stamp " << r.time_stamp;
      continue;
    }
    // The window is (start, end]: with start 100 and end 200, stamps 101 to 200 pass and 100 does
    // not.
    if (r.time_stamp <= start || r.time_stamp > end) continue;
    if (r.event_code > logs::kLastDescribedEvent) continue;
    if (unit >= 0 && r.unit_id != unit) continue;
    // An input filter keeps only records on that sub_id that are either channel alarm, ack or
    // notify events with a real input type (when is_input) or IP-alarm events (when is_ip_alarm).
    // If both flags are false, every record is dropped.
    if (input >= 0) {
      if (r.sub_id != input) continue;
      const bool channel_event = is_input && r.input_type != logs::kInputTypeNone &&
                                 r.input_type != logs::kInputTypeIpAlarm &&
                                 (r.event_code == logs::kEventAlarm || r.event_code == logs::kEventAck ||
                                  r.event_code == logs::kEventNotify);
      const bool ip_alarm_event = is_ip_alarm && r.input_type == logs::kInputTypeIpAlarm;
      if (!channel_event && !ip_alarm_event) continue;
    }
    // The top bit is masked off before description, so 0x87 becomes 7 and reads as return to
    // normal.
    r.alarm_type &= 0x7F;
    events.push_back(read_event(image, r));
  }
  *outcome = FileOutcome::kOk;
  return {{"events", std::move(events)}};
}

json EventLogReader::read(dimg::molvo_def* image, int unit, int input, bool is_input, bool is_ip_alarm, int64_t end,
                          int64_t duration) {
  const char current = logs::read_info_suffix(common::host_path(logs::kEventInfoFile));
  // An end of −1 anchors the window at the last record of the current file.
  if (end == -1) end = logs::is_valid_suffix(current) ? last_time_stamp(common::host_path(logs::event_file_name(current))) : 0;
  int64_t start = 0;
  // start is end minus duration, saturating on overflow. With end 1000 and duration 300, start is
  // 700. A duration of 0 keeps start at 0.
  if (duration != 0 && __builtin_sub_overflow(end, duration, &start))
    start = duration > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return read_range(image, unit, input, is_input, is_ip_alarm, start, end);
}

json EventLogReader::read_range(dimg::molvo_def* image, int unit, int input, bool is_input, bool is_ip_alarm,
                                int64_t start, int64_t end) {
  json result = {{"events", json::array()}};
  const char current = logs::read_info_suffix(common::host_path(logs::kEventInfoFile));
  char suffix = current;
  // At most four files: the current one, then each previous suffix in turn.
  for (int i = 0; i < 4; ++i) {
    FileOutcome outcome;
    json part = read_file(image, suffix, unit, input, is_input, is_ip_alarm, start, end, &outcome);
    // Only the current file must exist: a missing older file (a young
    // appliance has not written all four yet) ends the walk.
    if (outcome == FileOutcome::kMissing && i > 0) break;
    // Any other error, including a missing current file, discards the events already gathered.
    if (part.contains("error")) return part;
    // Events from older files are appended after those from newer files.
    for (auto& e : part["events"]) result["events"].push_back(std::move(e));
    suffix = logs::previous_suffix(suffix);
  }
  return result;
}

namespace log_commands {

// Prefers validation.Data.name.value. Otherwise it takes request.Data.name.value, or
// request.Data.name itself when that is not an object. If neither is found, the result is null.
json member_value(const json& request, const json& validation, const char* name) {
  if (validation.is_object()) {
    auto d = validation.find("Data");
    if (d != validation.end() && d->is_object()) {
      auto m = d->find(name);
      if (m != d->end() && m->is_object()) {
        auto v = m->find("value");
        if (v != m->end()) return *v;
      }
    }
  }
  if (request.is_object()) {
    auto d = request.find("Data");
    if (d != request.end() && d->is_object()) {
      auto m = d->find(name);
      if (m != d->end()) {
        if (m->is_object()) {
          auto v = m->find("value");
          return v != m->end() ? *v : json();
        }
        return *m;
      }
    }
  }
  return json();
}

int64_t member_int(const json& request, const json& validation, const char* name, int64_t fallback) {
  const json v = member_value(request, validation, name);
  // Signed integers pass straight through; the unsigned test is needed because nlohmann counts
  // unsigned values as integers too.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  // Floats are truncated toward zero (3.9 gives 3, −3.9 gives −3). NaN and non-numbers give the
  // fallback.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) return fallback;
    // 9.2e18 lies just inside the int64_t range, so the casts below stay defined.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return fallback;
}

bool member_bool(const json& request, const json& validation, const char* name) {
  const json v = member_value(request, validation, name);
  if (v.is_boolean()) return v.get<bool>();
  // Any non-zero number counts as true; strings, null and other values count as false.
  if (v.is_number()) return v.get<double>() != 0;
  return false;
}

namespace {
int clamp_id(int64_t v) {
  // Anything below −1, such as −7, becomes −1, which means no filter.
  if (v < -1) return -1;
  if (v > 0xFFFF) return 0xFFFF;  // matches nothing a record can hold
  return static_cast<int>(v);
}
}  // namespace

json read_event_log(EventLogReader& reader, dimg::molvo_def* image, const json& request, const json& validation) {
  int64_t end = member_int(request, validation, "time_range_end", 0);
  const int64_t duration = member_int(request, validation, "duration", 0);
  const int unit = clamp_id(member_int(request, validation, "unit_id", -1));
  const int input = clamp_id(member_int(request, validation, "input_id", -1));
  const bool is_input = member_bool(request, validation, "is_input");
  const bool is_ip_alarm = member_bool(request, validation, "is_ip_alarm");

  json data;
  // With no end and a duration of 0, start stays 0, so every positive stamp qualifies.
  if (end < 1) {
    // No end given: a duration counts back from the largest signed 32-bit
    // stamp (a caller asking duration 0x7FFFFFFF means "everything"), and
    // the upper bound stays open so that stamps past 2038 still show.
    constexpr int64_t kWindowAnchor = 0x7FFFFFFF;
    int64_t start = 0;
    if (duration != 0 && __builtin_sub_overflow(kWindowAnchor, duration, &start))
      start = duration > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    data = reader.read_range(image, unit, input, is_input, is_ip_alarm, start, logs::kNoUpperBound);
  } else {
    // Here end is at least 1, so read uses it directly rather than looking up the last record.
    data = reader.read(image, unit, input, is_input, is_ip_alarm, end, duration);
  }
  return reader_reply(std::move(data));
}

json reader_reply(json data) {
  json reply = json::object();
  // An error object carries only a Result with the message and no Data.
  if (data.contains("error")) {
    reply["Result"] = create_result(kError, data["error"].get<std::string>());
    return reply;
  }
  reply["Data"] = std::move(data);
  reply["Result"] = create_result(kOk, "");
  return reply;
}

}  // namespace log_commands

}  // namespace qel
