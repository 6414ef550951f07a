// EventLogReader: reads the four rotating event log files newest first,
// filters them and turns each record into a readable text.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/logfiles.h"

namespace dimg {
struct molvo_def;
}

namespace qel {

class EventLogReader {
 public:
  using json = nlohmann::json;

  EventLogReader() = default;
  virtual ~EventLogReader();

  // {"events": [...]} newest first (current file first), or {"error": text}.
  // unit/input -1 mean all; end -1 means the time stamp of the last record
  // of the current file; duration 0 means no lower bound.
  virtual json read(dimg::molvo_def* image, int unit, int input, bool is_input, bool is_ip_alarm, int64_t end,
                    int64_t duration);
  // The same walk over the events with start < time_stamp <= end.
  json read_range(dimg::molvo_def* image, int unit, int input, bool is_input, bool is_ip_alarm, int64_t start,
                  int64_t end);

  // One file: events with start < time_stamp <= end that pass the filter,
  // newest first; or {"error": text}.
  virtual json read_log(dimg::molvo_def* image, char suffix, int unit, int input, bool is_input, bool is_ip_alarm,
                        int64_t start, int64_t end);

  // {"description", "event_code", "sub_id", "time_stamp", "unit_id"}.
  static json read_event(const dimg::molvo_def* image, const logs::EventRecord& record);
  static std::string get_event_code(const logs::EventRecord& record);
  static std::string read_event_description(const dimg::molvo_def* image, const logs::EventRecord& record);
  // Unit text printed after a value of this input type ("°F", " %RH", ...).
  static std::string get_unit_string(int input_type);

 private:
  enum class FileOutcome { kOk, kMissing, kError };
  json read_file(dimg::molvo_def* image, char suffix, int unit, int input, bool is_input, bool is_ip_alarm,
                 int64_t start, int64_t end, FileOutcome* outcome);
};

// The bodies of the commands "doReadEventLog" and "doReadDataLog" come from
// log_commands (data_log_reader.h holds the second).
namespace log_commands {

// Request members (each {"value": x}, taken from the validated "Data" when
// present, else from the request's "Data"): "time_range_end" (missing or
// below 1: no upper bound; a "duration" then counts back from 0x7FFFFFFF,
// while stamps past it still show), "duration" (default 0), "unit_id" (default -1),
// "input_id" (default -1), "is_input", "is_ip_alarm".
// {"Data": {"events": [...]}, "Result": code 0} or {"Result": code 2, detail = the error text}.
nlohmann::json read_event_log(EventLogReader& reader, dimg::molvo_def* image, const nlohmann::json& request,
                              const nlohmann::json& validation);

// The request member `name` as given: validation["Data"][name]["value"]
// when the validation holds it, else request["Data"][name]["value"] (or the
// member itself when it is not an object). Null when absent.
nlohmann::json member_value(const nlohmann::json& request, const nlohmann::json& validation, const char* name);
// A number member as an integer (fractions truncated, clamped to the 64-bit
// range); `fallback` when absent, null or not a number.
int64_t member_int(const nlohmann::json& request, const nlohmann::json& validation, const char* name,
                   int64_t fallback);
// A boolean member; numbers count as true when not 0; false otherwise.
bool member_bool(const nlohmann::json& request, const nlohmann::json& validation, const char* name);

// The reply for a reader's answer: {"Data": data, "Result": code 0}, or
// {"Result": code 2 with the text} when the answer holds an "error" member.
nlohmann::json reader_reply(nlohmann::json data);

}  // namespace log_commands

}  // namespace qel
