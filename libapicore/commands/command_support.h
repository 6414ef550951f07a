// What the command handlers share: the record counts they check ids
// against, reply and refusal builders, the member values of a request, id
// checks, and the generic read and update that most commands are made of.
// Everything else of a handler is its own file's (handlers.h lists them).
//
// A handler gets the request element and the validation result of the
// schema checks; validation["Data"] holds the element descriptors built from
// the request's "Data", each with its "value". Every handler that addresses
// a record with ids taken from the request checks them first and refuses an
// id outside the record counts with code 2, before anything in the image is
// read or changed.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/device_image/molvo_def.h"
#include "libapicore/device/element_access.h"

namespace qel {

class Enable;
class RecordCommands;
class SystemAPI;

namespace command_support {

using json = nlohmann::json;

// Record counts of the image layout.
constexpr int kUnits = dimg::kNumUnits;
constexpr int kChannels = dimg::kChannelsPerUnit;
constexpr int kIpAlarms = dimg::kIpAlarmsPerUnit;
constexpr int kCameras = dimg::kNumCameras;
constexpr int kTemplates = dimg::kNumInputTemplates;
constexpr int kOutlets = dimg::kOutletsPerUnit;
constexpr int kProfiles = dimg::kNumProfiles;
constexpr int kContacts = dimg::kContactsPerProfile;
constexpr int kClasses = dimg::kNumClasses;

// -- replies ------------------------------------------------------------------

// {"Result": result}.
json result_reply(json result);
// {"Result": create_result(code, detail)}: a refusal, or an answer that is
// only its result.
json result_only(int code, const std::string& detail);
// The "error_code" of a reply's "Result"; code 2 when it has none.
int result_code(const json& reply);
// True when the reply's "Result" has code 0.
bool succeeded(const json& reply);
// Code 2 "The setting could not be stored (<path>)" of a switch file that
// could not be written.
json setting_not_stored(const Enable& setting);

// -- member values ------------------------------------------------------------

// validation["Data"], the element descriptors; made an object when it is
// none.
json& validated_data(json& validation);
// The "value" of descriptor `name` of validation["Data"]; null when the
// descriptor is absent (the schema checks also fill absent optional members
// with null).
const json& member_value(const json& validation, const char* name);
// The same as a signed 32-bit number. A missing descriptor or a value of
// another JSON kind raises the JSON library's type error.
int data_int(json& validation, const char* name);
// A member as text: the validated value or else the request's own
// (log_commands::member_value); empty when it is not a text.
std::string text_member(const json& request, const json& validation, const char* name);
// A member as a number in int range; `fallback` when it is not a whole
// number in that range.
int int_member(const json& request, const json& validation, const char* name, int fallback);
// True when the request element's "Request"."mode" is "edit".
bool edit_mode(const json& request);

// -- ids ----------------------------------------------------------------------

// Null when 0 <= id < bound; otherwise the refusal (code 2) naming the id,
// e.g. "Unit ID \"40\" is out of range (0 to 31)".
json check_id(const char* what, int id, int bound);

// "unit_id" and a second id (`member`) of "Data", both read and then checked
// in that order; `refusal` is null when both are in range.
struct UnitRecordIds {
  int unit;
  int id;
  json refusal;
};
UnitRecordIds unit_record_ids(json& validation, const char* member, const char* what, int bound);

// A record number given as a JSON value: an integral number from 0 to
// bound - 1, stored in `out`. False for anything else.
bool id_in_bounds(const json& v, int bound, int& out);
// The refusal (code 2) of such a number: "Invalid profile ID \"70\"".
json invalid_id(const char* what, const json& v);

// -- the generic read and update -----------------------------------------------

// The saver of data_access::write_data that runs each touched record's
// save through `records`.
std::function<bool(const data_access::TouchedRecord&)> saver(RecordCommands& records);
// The read of the element descriptors `fields`: edit descriptions when
// `edit`.
json read_data(SystemAPI& api, json& fields, bool edit);
// The write of the element descriptors `fields` with its read-back, each
// touched record saved.
json write_data(SystemAPI& api, json& fields);
// The same for a new record once its slot is chosen: `id` becomes the value
// of the member `member` and the id of every member keyed by it.
json write_new_record(SystemAPI& api, json& fields, unsigned id, const std::string& member);

// The whole body of the commands that only read or only update their
// record: the read of the validated "Data" (edit descriptions in mode
// "edit"), and its write with the read-back.
json generic_read(SystemAPI& api, json& request, json& validation);
json generic_update(SystemAPI& api, json& request, json& validation);

// Sets system `schedule_change` so that the controller rebuilds its
// schedules.
void raise_schedule_change(SystemAPI& api);

}  // namespace command_support

}  // namespace qel
