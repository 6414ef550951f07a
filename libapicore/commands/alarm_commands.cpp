// IP alarm commands: network checks of a unit that raise alarms.
//
// The port of an IP alarm travels as a key-value pair whose keys are the
// listed ports; the key 65536 ("Custom port") stands for any other port,
// whose number then travels in the member "custom_port".
#include <cstdint>
#include <string>
#include <utility>

#include "common/device_image/molvo_def.h"
#include "libapicore/commands/command_support.h"
#include "libapicore/commands/handlers.h"
#include "libapicore/commands/list_reads.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/record_commands.h"
#include "libapicore/core/system_api.h"
#include "libapicore/core/values.h"
#include "libapicore/device/element_access.h"

namespace qel {

namespace {

using namespace command_support;

constexpr int kCustomPort = 65536;

// The ids of a unit's IP alarm from "Data", checked.
UnitRecordIds alarm_ids(json& validation) { return unit_record_ids(validation, "alarm_id", "IP alarm", kIpAlarms); }

json alarm_ids_refusal(json& validation) { return alarm_ids(validation).refusal; }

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

// The port of a read IP alarm: a port the member's list does not offer is
// shown as the "Custom port" pair with its number in "custom_port".
json show_custom_port(SystemAPI& api, json& validation, json answer) {
  const UnitRecordIds ids = alarm_ids(validation);
  const unsigned stored = api.getSharedMem()->units[ids.unit].ip_alarm[ids.id].port;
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

// The read of one IP alarm, alone and in the list of a unit's IP alarms.
const RecordReader kIpAlarmReader{"doReadIPAlarm", alarm_ids_refusal, show_custom_port};

}  // namespace

namespace alarm_commands {

json do_read_ip_alarm(SystemAPI& api, json& request, json& validation) {
  return read_record(api, request, validation, kIpAlarmReader);
}

json do_read_ip_alarms(SystemAPI& api, json& request, json& validation) {
  const int unit = data_int(validation, "unit_id");
  json refusal = check_id("Unit", unit, kUnits);
  if (!refusal.is_null()) return refusal;

  json alarms = json::array();
  const dimg::unit_def& u = api.getSharedMem()->units[unit];
  for (int alarm = 0; alarm < kIpAlarms; ++alarm) {
    if (u.ip_alarm[alarm].valid == 0) continue;
    json answer = read_listed(api, request, kIpAlarmReader, {{"unit_id", unit}, {"alarm_id", alarm}});
    if (!succeeded(answer)) {
      return result_only(kError, "Failed to read IP alarm for \"" + std::to_string(unit) +
                                          "\" with alarm ID \"" + std::to_string(alarm));
    }
    alarms.push_back(std::move(answer["Data"]));
  }
  json reply = result_only(kOk, "");
  reply["Data"]["unit_id"]["value"] = unit;
  reply["Data"]["alarms"]["value"] = std::move(alarms);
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
  json reply = result_only(kOk, "");
  reply["Data"]["alarms"]["value"] = std::move(alarms);
  return reply;
}

json do_update_ip_alarm(SystemAPI& api, json& request, json& validation) {
  UnitRecordIds ids = alarm_ids(validation);
  if (!ids.refusal.is_null()) return ids.refusal;
  apply_custom_port(validation);
  json answer = generic_update(api, request, validation);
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
  const auto save = saver(records);
  json answer = data_access::write_data(api.getSharedMem(), fields, [&](const data_access::TouchedRecord& r) {
    if (r.location == 3 && r.id0 == static_cast<unsigned>(unit) && r.id1 == static_cast<unsigned>(slot)) a.valid = 1;
    return save(r);
  });
  if (succeeded(answer)) a.valid = 1;
  return records.report(std::move(answer));
}

json do_delete_ip_alarm(SystemAPI& api, json&, json& validation) {
  UnitRecordIds ids = alarm_ids(validation);
  if (!ids.refusal.is_null()) return ids.refusal;
  dimg::ip_alarm_def& a = api.getSharedMem()->units[ids.unit].ip_alarm[ids.id];
  a.valid = 0;
  a.in_use = 0;
  RecordCommands records(api);
  records.save(3, ids.unit, ids.id);
  return records.report(result_only(kOk, ""));
}

}  // namespace alarm_commands

}  // namespace qel
