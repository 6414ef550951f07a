// Input channel, input template and wireless input commands, and the
// acknowledgement of alarms.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/device_image/molvo_def.h"
#include "libapicore/commands/command_support.h"
#include "libapicore/commands/handlers.h"
#include "libapicore/commands/list_reads.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/record_commands.h"
#include "libapicore/core/system_api.h"

namespace qel {

namespace {

using namespace command_support;

// Acknowledgement mark of a profile: 'A' for profile 0, 'B' for 1, ...
unsigned char ack_mark(int profile) { return static_cast<unsigned char>(65 + profile); }

// Marks the alarm of a channel or an IP alarm (record `location` unit id of
// the image) as acknowledged by the profile of `mark`, for the controller to
// take over, and saves the record; its last acknowledgement time.
template <typename Record>
uint32_t acknowledge(RecordCommands& records, Record& record, int location, int unit, int id, unsigned char mark) {
  record.alarm_ack = mark;
  record.phone_ack = mark;
  record.needs_update = 1;
  records.save(location, unit, id);
  return record.last_ack;
}

// A channel is configured when the unit reports a sensor type on it or a
// wireless sensor is paired with it.
bool configured(const dimg::channel_def& channel) { return channel.type != 15 || channel.wireless_sn != 0; }

// The ids of a unit's channel from "Data", checked.
UnitRecordIds channel_ids(json& validation) { return unit_record_ids(validation, "channel_id", "Channel", kChannels); }

json channel_ids_refusal(json& validation) { return channel_ids(validation).refusal; }

// The read of one input, alone and in the list of a unit's inputs.
const RecordReader kInputReader{"doReadInput", channel_ids_refusal, nullptr};

// A low alarm limit above the high one can never be met by any value:
// refused for every caller. Equal limits are taken (inputs that do not use
// them keep both at 0). Null when the limits are in order.
json limits_refusal(json& validation) {
  const json& low = member_value(validation, "alarm_low");
  const json& high = member_value(validation, "alarm_high");
  if (!low.is_number() || !high.is_number()) return nullptr;
  const double lo = low.get<double>();
  const double hi = high.get<double>();
  if (!(lo > hi)) return nullptr;
  return result_only(kValueDependencyFailure, "The low alarm limit (" + low.dump() +
                                                  ") is above the high alarm limit (" + high.dump() +
                                                  "): the low limit must not be above the high limit.");
}

}  // namespace

namespace input_commands {

json do_read_input(SystemAPI& api, json& request, json& validation) {
  return read_record(api, request, validation, kInputReader);
}

json do_update_input(SystemAPI& api, json& request, json& validation) {
  UnitRecordIds ids = channel_ids(validation);
  if (ids.refusal.is_null()) ids.refusal = limits_refusal(validation);
  if (!ids.refusal.is_null()) return ids.refusal;
  json answer = generic_update(api, request, validation);
  raise_schedule_change(api);
  return answer;
}

json do_update_wireless_input(SystemAPI& api, json& request, json& validation) {
  UnitRecordIds ids = channel_ids(validation);
  if (!ids.refusal.is_null()) return ids.refusal;
  return generic_update(api, request, validation);
}

json do_read_input_template(SystemAPI& api, json& request, json& validation) {
  json refusal = check_id("Template", data_int(validation, "template_id"), kTemplates);
  if (!refusal.is_null()) return refusal;
  return generic_read(api, request, validation);
}

json do_update_input_template(SystemAPI& api, json& request, json& validation) {
  json refusal = check_id("Template", data_int(validation, "template_id"), kTemplates);
  if (refusal.is_null()) refusal = limits_refusal(validation);
  if (!refusal.is_null()) return refusal;
  return generic_update(api, request, validation);
}

json do_read_input_templates(SystemAPI&, json&, json&) {
  return result_only(kError, "This command is not currently supported");
}

json do_read_inputs(SystemAPI& api, json& request, json& validation) {
  const int unit = data_int(validation, "unit_id");
  json refusal = check_id("Unit", unit, kUnits);
  if (!refusal.is_null()) return refusal;

  json inputs = json::array();
  const dimg::unit_def& u = api.getSharedMem()->units[unit];
  for (int channel = 0; channel < kChannels; ++channel) {
    const dimg::channel_def& c = u.channel[channel];
    if (!configured(c) || c.needs_update == 2) continue;
    // A sub-request the schema refuses is reported like a failed read.
    json answer = read_listed(api, request, kInputReader, {{"unit_id", unit}, {"channel_id", channel}});
    const json& result = answer["Result"];
    if (result["error_code"] != 0) {
      const int code = result["error_code"].get<int>();
      const std::string detail = result["detail"].is_string() ? result["detail"].get<std::string>() : "";
      return result_only(code, "Failed to read input with unit ID \"" + std::to_string(unit) +
                                   "\" and channel ID \"" + std::to_string(channel) + "\": " + detail);
    }
    inputs.push_back(std::move(answer["Data"]));
  }
  json reply = result_only(kOk, "");
  reply["Data"]["unit_id"]["value"] = unit;
  reply["Data"]["inputs"]["value"] = std::move(inputs);
  return reply;
}

json do_read_input_values(SystemAPI& api, json&, json&) {
  const dimg::molvo_def* image = api.getSharedMem();
  json inputs = json::array();
  for (int unit = 0; unit < kUnits; ++unit) {
    const dimg::unit_def& u = image->units[unit];
    if (u.in_use == 0) continue;
    for (int channel = 0; channel < kChannels; ++channel) {
      const dimg::channel_def& c = u.channel[channel];
      if (!configured(c)) continue;
      json entry = json::object();
      entry["unit_id"] = unit;
      entry["channel_id"] = channel;
      entry["value"] = static_cast<double>(c.real_value);
      entry["min"] = static_cast<double>(c.min);
      entry["max"] = static_cast<double>(c.max);
      entry["status"] = c.status;
      entry["last_alarm"] = c.last_alarm;
      entry["last_ack"] = c.last_ack;
      inputs.push_back(std::move(entry));
    }
  }
  json reply = result_only(kOk, "");
  reply["Data"]["inputs"]["value"] = std::move(inputs);
  return reply;
}

json do_reset_min_max_for_input(SystemAPI& api, json&, json& validation) {
  UnitRecordIds ids = channel_ids(validation);
  if (!ids.refusal.is_null()) return ids.refusal;
  api.getSharedMem()->units[ids.unit].channel[ids.id].minmax_reset = 1;
  return result_only(kOk, "Min/Max reset for input on unit \"" + std::to_string(ids.unit) + "\" with ID \"" +
                                   std::to_string(ids.id) + "\"");
}

json do_delete_input(SystemAPI& api, json&, json& validation) {
  UnitRecordIds ids = channel_ids(validation);
  if (!ids.refusal.is_null()) return ids.refusal;
  dimg::channel_def& c = api.getSharedMem()->units[ids.unit].channel[ids.id];
  if (c.wireless_sn != 0 || c.status == 8) {
    c.needs_update = 2;
    RecordCommands records(api);
    records.set_default(2, ids.unit, ids.id);
    return records.report(result_only(kOk, ""));
  }
  return result_only(kError, "Channel " + std::to_string(ids.id) + " has status \"" +
                                      std::to_string(c.status) + "\" which is not the expected trouble value 8");
}

json do_add_wireless_input(SystemAPI& api, json& request, json& validation) {
  UnitRecordIds ids = channel_ids(validation);
  if (!ids.refusal.is_null()) return ids.refusal;
  const uint32_t sn = validation["Data"]["wireless_sn"]["value"].get<uint32_t>();
  dimg::molvo_def* image = api.getSharedMem();
  for (int unit = 0; unit < kUnits; ++unit) {
    for (int channel = 0; channel < kChannels; ++channel) {
      if (image->units[unit].channel[channel].wireless_sn != sn) continue;
      return result_only(kError, "Serial number \"" + std::to_string(sn) + "\" has already been added to unit \"" +
                                          std::to_string(unit) + "\" channel \"" + std::to_string(channel + 1) +
                                          "\"");
    }
  }
  json answer = generic_update(api, request, validation);
  // Pairing is asked for only once the sensor's settings are in place.
  if (succeeded(answer)) {
    image->units[ids.unit].channel[ids.id].wireless_adding = 1;
    RecordCommands records(api);
    records.save(2, ids.unit, ids.id);
    return records.report(std::move(answer));
  }
  return answer;
}

json do_alarm_acknowledge(SystemAPI& api, json& request, json& validation) {
  const int unit = data_int(validation, "unit_id");
  const int id = data_int(validation, "id");
  const int profile = request["Auth"]["profile_id"].get<int32_t>();
  const bool ip = validation["Data"]["is_ip_alarm"]["value"].get<bool>();

  json refusal = check_id("Unit", unit, kUnits);
  if (refusal.is_null()) refusal = ip ? check_id("IP alarm", id, kIpAlarms) : check_id("Channel", id, kChannels);
  if (!refusal.is_null()) return refusal;

  const unsigned char mark = ack_mark(profile);
  dimg::unit_def& u = api.getSharedMem()->units[unit];
  RecordCommands records(api);
  const uint32_t last_ack = ip ? acknowledge(records, u.ip_alarm[id], 3, unit, id, mark)
                               : acknowledge(records, u.channel[id], 2, unit, id, mark);
  json reply = result_only(kOk, "Alarm(s) Acknowledged");
  reply["Data"]["last_ack"] = last_ack;
  return records.report(std::move(reply));
}

}  // namespace input_commands

}  // namespace qel
