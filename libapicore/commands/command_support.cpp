/*
 * Builds the helpers the command handlers share. Every reply wraps create_result under "Result",
 * and result_code reads it back, treating a malformed reply as a failure. The member readers take
 * values from the descriptors in validation["Data"]; some create missing entries and one never
 * writes. The generic read and write hand those descriptors to data_access over the shared image.
 * A write saves each touched record through a RecordCommands object that lives only for that
 * write.
 */
#include "libapicore/commands/command_support.h"

#include <cstdint>
#include <string>

#include "libapicore/core/api_processing.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/record_commands.h"
#include "libapicore/core/system_api.h"
#include "libapicore/services/event_log_reader.h"
#include "libapicore/services/network_settings.h"

namespace qel {

namespace command_support {

// -- replies ------------------------------------------------------------------

json result_reply(json result) {
  json reply = json::object();
  reply["Result"] = std::move(result);
  return reply;
}

json result_only(int code, const std::string& detail) { return result_reply(create_result(code, detail)); }

int result_code(const json& reply) {
  auto r = reply.find("Result");
  // Any malformed reply counts as a failure. A missing "Result", a non-object "Result", or an
  // "error_code" that is missing or not an integer all give kError, so
  // {"Result":{"error_code":"0"}} does not succeed.
  if (r == reply.end() || !r->is_object()) return kError;
  auto c = r->find("error_code");
  return c != r->end() && c->is_number_integer() ? c->get<int>() : static_cast<int>(kError);
}

bool succeeded(const json& reply) { return result_code(reply) == kOk; }

json setting_not_stored(const Enable& setting) {
  return result_only(kError, "The setting could not be stored (" + setting.path() + ")");
}

// -- member values ------------------------------------------------------------

json& validated_data(json& validation) {
  // operator[] creates "Data" when it is absent. A "Data" of another kind, such as an array, is
  // replaced by an empty object and its content is dropped.
  json& data = validation["Data"];
  if (!data.is_object()) data = json::object();
  return data;
}

const json& member_value(const json& validation, const char* name) {
  // One static null serves every missing case, so the returned reference stays valid. Unlike
  // validated_data and data_int, this lookup never inserts into `validation`.
  static const json kNull;
  auto data = validation.find("Data");
  if (data == validation.end() || !data->is_object()) return kNull;
  auto member = data->find(name);
  if (member == data->end() || !member->is_object()) return kNull;
  auto value = member->find("value");
  return value == member->end() ? kNull : *value;
}

// The non-const operator[] inserts any missing "Data", descriptor or "value" as null before
// get<int32_t> throws. A failed read therefore still leaves those entries in `validation`.
int data_int(json& validation, const char* name) { return validation["Data"][name]["value"].get<int32_t>(); }

std::string text_member(const json& request, const json& validation, const char* name) {
  const json v = log_commands::member_value(request, validation, name);
  return v.is_string() ? v.get<std::string>() : std::string();
}

int int_member(const json& request, const json& validation, const char* name, int fallback) {
  const int64_t v = log_commands::member_int(request, validation, name, fallback);
  // The bounds are ±2147483647, so 3000000000, and also -2147483648, give `fallback`.
  if (v < -2147483647LL || v > 2147483647LL) return fallback;
  return static_cast<int>(v);
}

bool edit_mode(const json& request) {
  auto header = request.find("Request");
  if (header == request.end() || !header->is_object()) return false;
  auto mode = header->find("mode");
  return mode != header->end() && mode->is_string() && mode->get_ref<const std::string&>() == "edit";
}

// -- ids ----------------------------------------------------------------------

json check_id(const char* what, int id, int bound) {
  if (id >= 0 && id < bound) return nullptr;
  return result_only(kError, std::string(what) + " ID \"" + std::to_string(id) + "\" is out of range (0 to " +
                                 std::to_string(bound - 1) + ")");
}

UnitRecordIds unit_record_ids(json& validation, const char* member, const char* what, int bound) {
  // Both ids are read before either is checked, so a missing member throws even when the unit id
  // would be refused. The unit is checked first, so its refusal hides a bad second id.
  UnitRecordIds ids{data_int(validation, "unit_id"), data_int(validation, member), nullptr};
  ids.refusal = check_id("Unit", ids.unit, kUnits);
  if (ids.refusal.is_null()) ids.refusal = check_id(what, ids.id, bound);
  return ids;
}

bool id_in_bounds(const json& v, int bound, int& out) {
  if (!v.is_number_integer()) return false;
  // An unsigned value is compared as unsigned, so a number above the signed range is judged
  // against the bound without first being converted to signed.
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    if (u >= static_cast<unsigned long long>(bound)) return false;
    out = static_cast<int>(u);
    return true;
  }
  const auto s = v.get<long long>();
  if (s < 0 || s >= bound) return false;
  out = static_cast<int>(s);
  return true;
}

json invalid_id(const char* what, const json& v) {
  return result_only(kError,
                     std::string("Invalid ") + what + " ID \"" + (v.is_string() ? v.get<std::string>() : v.dump()) +
                         "\"");
}

// -- the generic read and update -----------------------------------------------

std::function<bool(const data_access::TouchedRecord&)> saver(RecordCommands& records) {
  // The function captures `records` by reference, so it must not run after that object is gone.
  // write_data keeps both in one scope.
  return [&records](const data_access::TouchedRecord& r) {
    return records.save(r.location, static_cast<int>(r.id0), static_cast<int>(r.id1));
  };
}

json read_data(SystemAPI& api, json& fields, bool edit) {
  return data_access::read_data(api.getSharedMem(), fields, edit);
}

json write_data(SystemAPI& api, json& fields) {
  // The write answers for its unsaved records itself.
  RecordCommands records(api);
  return data_access::write_data(api.getSharedMem(), fields, saver(records));
}

json write_new_record(SystemAPI& api, json& fields, unsigned id, const std::string& member) {
  // The new id goes into `fields` before the write, so the write stores and reads back the record
  // under that slot.
  data_access::apply_new_id(fields, id, member);
  return write_data(api, fields);
}

json generic_read(SystemAPI& api, json& request, json& validation) {
  return read_data(api, validated_data(validation), edit_mode(request));
}

json generic_update(SystemAPI& api, json&, json& validation) { return write_data(api, validated_data(validation)); }

void raise_schedule_change(SystemAPI& api) { api.getSharedMem()->system.schedule_change = 1; }

}  // namespace command_support

}  // namespace qel
