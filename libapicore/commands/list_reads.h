// The list reads: one reply holding the reads of several records through a
// one-record read command (doReadInputs: doReadInput of every configured
// input of a unit; doReadIPAlarms: doReadIPAlarm of every listed IP alarm).
//
// Each record is answered as a request of the one-record command in mode
// "read" with the record's ids would be: checked as that command at level
// "No Access", then read by its handler's steps (RecordReader). A console's
// first view reads every record of every unit this way, so a record is not
// checked against a copy of the command's whole schema entry each time: what
// the read of one record takes from the image is worked out once per command
// and schema (a read plan), and only the given ids go through the schema
// checks for each record. Anything the plan does not cover (mode "edit", a
// refused check, an id or a member that the image does not hold, a failed
// read) takes the whole path, so the answer is the same either way.
#pragma once

#include <nlohmann/json.hpp>

namespace qel {

class SystemAPI;

namespace command_support {

using json = nlohmann::json;

// A one-record read command as its handler and the list reads use it. Its
// steps look at nothing of the validation but the "value"s of the ids in its
// "Data" (a list read by plan gives them nothing else).
struct RecordReader {
  const char* command;
  // The handler's check of the ids: a refusal, or null.
  json (*check_ids)(json& validation);
  // What the handler makes of a successful generic read; null: the read
  // itself is the answer.
  json (*finish)(SystemAPI& api, json& validation, json answer);
};

// The whole handler of such a command: the id check, the generic read of
// the validated "Data" (edit descriptions in mode "edit") and `finish`.
json read_record(SystemAPI& api, json& request, json& validation, const RecordReader& reader);

// One record of a list read: the answer of `reader.command` for the ids
// `ids` ({member: plain value}) in the mode of `request` ("edit" descriptions
// in mode "edit", else a read), with the "Auth" of `request`. A request the
// checks refuse answers with their "Result" alone.
json read_listed(SystemAPI& api, json& request, const RecordReader& reader, const json& ids);

}  // namespace command_support

}  // namespace qel
