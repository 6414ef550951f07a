// IP alarm commands: network checks of a unit that raise alarms.
//
// The port of an IP alarm travels as a key-value pair whose keys are the
// listed ports; the key 65536 ("Custom port") stands for any other port,
// whose number then travels in the member "custom_port".
#include <cstdint>
#include <string>
#include <utility>

#include "common/device_image/molvo_def.h"
#include "libapicore/commands/input_commands.h"
#include "libapicore/core/api_processing.h"
#include "libapicore/commands/handlers.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/record_commands.h"
#include "libapicore/core/system_api.h"
#include "libapicore/core/values.h"
#include "libapicore/device/element_access.h"

namespace qel {

namespace {

using namespace input_commands;

constexpr int kCustomPort = 65536;

struct AlarmIds {
  int unit;
  int alarm;
  json refusal;
};

AlarmIds alarm_ids(json& validation) {
  AlarmIds ids{data_int(validation, "unit_id"), data_int(validation, "alarm_id"), nullptr};
  ids.refusal = check_id("Unit", ids.unit, kUnits);
  if (ids.refusal.is_null()) ids.refusal = check_id("IP alarm", ids.alarm, kIpAlarms);
  return ids;
}

// True when a value list of the schema ("range" entries whose "value" is a
// pair or a list of pairs) offers the key `key`.
bool range_lists_key(const json& range, const std::string& key) {
  if (!range.is_array()) return false;
  for (const json& entry : range) {
    if (!entry.is_object()) continue;
    auto value = entry.find("value");
    if (value == entry.end()) continue;
    if (value->is_object() && value->contains(key)) return true;
    if (value->is_array()) {
      for (const json& pair : *value) {
        if (pair.is_object() && pair.contains(key)) return true;
      }
    }
  }
  return false;
}

// Replaces a "Custom port" pair in "Data"."port" by the pair of the port
// given in "custom_port".
void apply_custom_port(json& validation) {
  json& port = validation["Data"]["port"]["value"];
  const json key = kvp::get_kvp_key(port);
  if (!key.is_number() || key.get<int64_t>() != kCustomPort) return;
  json pair = json::object();
  pair[std::to_string(data_int(validation, "custom_port"))] = "";
  port = std::move(pair);
}

}  // namespace

namespace alarm_commands {

json do_read_ip_alarm(SystemAPI& api, json& request, json& validation) {
  AlarmIds ids = alarm_ids(validation);
  if (!ids.refusal.is_null()) return ids.refusal;
  json answer = generic_read(api, request, validation);
  if (answer["Result"]["error_code"] != 0) return answer;

  const unsigned stored = api.getSharedMem()->units[ids.unit].ip_alarm[ids.alarm].port;
  json& data = answer["Data"];
  bool listed = false;
  if (data.contains("port") && data["port"].is_object()) {
    auto range = data["port"].find("range");
    listed = range != data["port"].end() && range_lists_key(*range, std::to_string(stored));
  }
  if (!listed) {
    data["custom_port"]["value"] = stored;
    data["port"]["value"] = kCustomPort;
  }
  return answer;
}

json do_read_ip_alarms(SystemAPI& api, json& request, json& validation) {
  const int unit = data_int(validation, "unit_id");
  json refusal = check_id("Unit", unit, kUnits);
  if (!refusal.is_null()) return refusal;

  json sub = json::object();
  sub["Auth"] = request["Auth"];
  sub["Request"] = {{"command", "doReadIPAlarm"}, {"mode", "read"}};
  sub["Data"] = {{"unit_id", unit}};

  json alarms = json::array();
  const dimg::unit_def& u = api.getSharedMem()->units[unit];
  for (int alarm = 0; alarm < kIpAlarms; ++alarm) {
    if (u.ip_alarm[alarm].valid == 0) continue;
    sub["Data"]["alarm_id"] = alarm;
    json validated = APIProcessing::validateCommand("doReadIPAlarm", sub, SystemAPI::NoAccess);
    json answer = validated["Result"]["error_code"] == 0 ? do_read_ip_alarm(api, request, validated)
                                                         : json{{"Result", validated["Result"]}};
    if (answer["Result"]["error_code"] != 0) {
      return result_only(kError, "Failed to read IP alarm for \"" + std::to_string(unit) +
                                          "\" with alarm ID \"" + std::to_string(alarm));
    }
    alarms.push_back(answer["Data"]);
  }
  json reply = json::object();
  reply["Data"]["unit_id"]["value"] = unit;
  reply["Data"]["alarms"]["value"] = std::move(alarms);
  reply["Result"] = create_result(kOk, "");
  return reply;
}

json do_read_ip_alarm_values(SystemAPI& api, json&, json&) {
  const dimg::molvo_def* image = api.getSharedMem();
  json alarms = json::array();
  for (int unit = 0; unit < kUnits; ++unit) {
    const dimg::unit_def& u = image->units[unit];
    if (u.in_use == 0) continue;
    for (int alarm = 0; alarm < kIpAlarms; ++alarm) {
      const dimg::ip_alarm_def& a = u.ip_alarm[alarm];
      if (a.valid == 0) continue;
      json entry = json::object();
      entry["unit_id"] = unit;
      entry["alarm_id"] = alarm;
      entry["status"] = a.status;
      entry["last_alarm"] = a.last_alarm;
      entry["last_ack"] = a.last_ack;
      alarms.push_back(std::move(entry));
    }
  }
  json reply = json::object();
  reply["Data"]["alarms"]["value"] = std::move(alarms);
  reply["Result"] = create_result(kOk, "");
  return reply;
}

json do_update_ip_alarm(SystemAPI& api, json&, json& validation) {
  AlarmIds ids = alarm_ids(validation);
  if (!ids.refusal.is_null()) return ids.refusal;
  apply_custom_port(validation);
  json answer = generic_update(api, validation);
  raise_schedule_change(api);
  return answer;
}

json do_add_ip_alarm(SystemAPI& api, json&, json& validation) {
  const int unit = data_int(validation, "unit_id");
  json refusal = check_id("Unit", unit, kUnits);
  if (!refusal.is_null()) return refusal;

  dimg::unit_def& u = api.getSharedMem()->units[unit];
  int slot = -1;
  for (int alarm = 0; alarm < kIpAlarms; ++alarm) {
    if (u.ip_alarm[alarm].in_use == 0) {
      slot = alarm;
      break;
    }
  }
  if (slot < 0) {
    return result_only(kError,
                       "Unable to add new IP alarm. Maximum number of IP alarms have been added for unit with ID \"" +
                           std::to_string(unit) + "\"");
  }

  apply_custom_port(validation);
  json& fields = validation["Data"];
  // The new alarm always claims its slot.
  if (fields.contains("in_use") && fields["in_use"].is_object()) fields["in_use"]["value"] = true;
  data_access::apply_new_id(fields, static_cast<unsigned>(slot), "alarm_id");

  // The alarm is listed before its record is saved, so that the saved record
  // lists it too; the callback runs only once the write reached the image.
  // A write that reached the image claims the slot (in_use is one of its
  // members) even when saving fails: the reply then says the change was
  // made. A refused write leaves nothing behind.
  dimg::ip_alarm_def& a = u.ip_alarm[slot];
  RecordCommands records(api);
  json answer = data_access::write_data(api.getSharedMem(), fields, [&](const data_access::TouchedRecord& r) {
    if (r.location == 3 && r.id0 == static_cast<unsigned>(unit) && r.id1 == static_cast<unsigned>(slot)) a.valid = 1;
    return records.save(r.location, static_cast<int>(r.id0), static_cast<int>(r.id1));
  });
  if (answer["Result"]["error_code"] == 0) a.valid = 1;
  return records.report(std::move(answer));
}

json do_delete_ip_alarm(SystemAPI& api, json&, json& validation) {
  AlarmIds ids = alarm_ids(validation);
  if (!ids.refusal.is_null()) return ids.refusal;
  dimg::ip_alarm_def& a = api.getSharedMem()->units[ids.unit].ip_alarm[ids.alarm];
  a.valid = 0;
  a.in_use = 0;
  RecordCommands records(api);
  records.save(3, ids.unit, ids.alarm);
  return records.report(result_only(kOk, ""));
}

}  // namespace alarm_commands

}  // namespace qel
