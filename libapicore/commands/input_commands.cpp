// Input channel, input template and wireless input commands, and the
// acknowledgement of alarms.
#include "libapicore/commands/input_commands.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/device_image/molvo_def.h"
#include "libapicore/core/api_processing.h"
#include "libapicore/commands/handlers.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/record_commands.h"
#include "libapicore/core/system_api.h"

namespace qel {

namespace input_commands {

int data_int(json& validation, const char* name) { return validation["Data"][name]["value"].get<int32_t>(); }

const json& member_value(json& validation, const char* name) {
  static const json kNull;
  json& data = validation["Data"];
  if (!data.is_object()) return kNull;
  auto it = data.find(name);
  if (it == data.end() || !it->is_object()) return kNull;
  auto v = it->find("value");
  return v == it->end() ? kNull : *v;
}

json result_only(int code, const std::string& detail) {
  json reply = json::object();
  reply["Result"] = create_result(code, detail);
  return reply;
}

json check_id(const char* what, int id, int bound) {
  if (id >= 0 && id < bound) return nullptr;
  return result_only(kError, std::string(what) + " ID \"" + std::to_string(id) + "\" is out of range (0 to " +
                                      std::to_string(bound - 1) + ")");
}

json generic_read(SystemAPI& api, const json& request, json& validation) {
  bool edit = false;
  auto header = request.find("Request");
  if (header != request.end() && header->is_object()) {
    auto mode = header->find("mode");
    edit = mode != header->end() && mode->is_string() && mode->get_ref<const std::string&>() == "edit";
  }
  return api.read_data(validation["Data"], edit);
}

json generic_update(SystemAPI& api, json& validation) { return api.write_data(validation["Data"]); }

void raise_schedule_change(SystemAPI& api) { api.getSharedMem()->system.schedule_change = 1; }

}  // namespace input_commands

namespace {

using namespace input_commands;

// A channel is configured when the unit reports a sensor type on it or a
// wireless sensor is paired with it.
bool configured(const dimg::channel_def& channel) { return channel.type != 15 || channel.wireless_sn != 0; }

// The ids of a unit's channel from "Data", checked; `refusal` is null when
// both are in range.
struct ChannelIds {
  int unit;
  int channel;
  json refusal;
};

ChannelIds channel_ids(json& validation) {
  ChannelIds ids{data_int(validation, "unit_id"), data_int(validation, "channel_id"), nullptr};
  ids.refusal = check_id("Unit", ids.unit, kUnits);
  if (ids.refusal.is_null()) ids.refusal = check_id("Channel", ids.channel, kChannels);
  return ids;
}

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
  ChannelIds ids = channel_ids(validation);
  if (!ids.refusal.is_null()) return ids.refusal;
  return generic_read(api, request, validation);
}

json do_update_input(SystemAPI& api, json&, json& validation) {
  ChannelIds ids = channel_ids(validation);
  if (ids.refusal.is_null()) ids.refusal = limits_refusal(validation);
  if (!ids.refusal.is_null()) return ids.refusal;
  json answer = generic_update(api, validation);
  raise_schedule_change(api);
  return answer;
}

json do_update_wireless_input(SystemAPI& api, json&, json& validation) {
  ChannelIds ids = channel_ids(validation);
  if (!ids.refusal.is_null()) return ids.refusal;
  return generic_update(api, validation);
}

json do_read_input_template(SystemAPI& api, json& request, json& validation) {
  json refusal = check_id("Template", data_int(validation, "template_id"), kTemplates);
  if (!refusal.is_null()) return refusal;
  return generic_read(api, request, validation);
}

json do_update_input_template(SystemAPI& api, json&, json& validation) {
  json refusal = check_id("Template", data_int(validation, "template_id"), kTemplates);
  if (refusal.is_null()) refusal = limits_refusal(validation);
  if (!refusal.is_null()) return refusal;
  return generic_update(api, validation);
}

json do_read_input_templates(SystemAPI&, json&, json&) {
  return result_only(kError, "This command is not currently supported");
}

json do_read_inputs(SystemAPI& api, json& request, json& validation) {
  const int unit = data_int(validation, "unit_id");
  json refusal = check_id("Unit", unit, kUnits);
  if (!refusal.is_null()) return refusal;

  json sub = json::object();
  sub["Auth"] = request["Auth"];
  sub["Request"] = {{"command", "doReadInput"}, {"mode", "read"}};
  sub["Data"] = {{"unit_id", unit}};

  json inputs = json::array();
  const dimg::unit_def& u = api.getSharedMem()->units[unit];
  for (int channel = 0; channel < kChannels; ++channel) {
    const dimg::channel_def& c = u.channel[channel];
    if (!configured(c) || c.needs_update == 2) continue;
    sub["Data"]["channel_id"] = channel;
    json validated = APIProcessing::validateCommand("doReadInput", sub, SystemAPI::NoAccess);
    // A sub-request the schema refuses has no descriptors to read; its
    // result is reported like a failed read.
    json answer = validated["Result"]["error_code"] == 0 ? do_read_input(api, request, validated)
                                                         : json{{"Result", validated["Result"]}};
    const json& result = answer["Result"];
    if (result["error_code"] != 0) {
      const int code = result["error_code"].get<int>();
      const std::string detail = result["detail"].is_string() ? result["detail"].get<std::string>() : "";
      return result_only(code, "Failed to read input with unit ID \"" + std::to_string(unit) +
                                   "\" and channel ID \"" + std::to_string(channel) + "\": " + detail);
    }
    inputs.push_back(answer["Data"]);
  }
  json reply = json::object();
  reply["Data"]["unit_id"]["value"] = unit;
  reply["Data"]["inputs"]["value"] = std::move(inputs);
  reply["Result"] = create_result(kOk, "");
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
  json reply = json::object();
  reply["Data"]["inputs"]["value"] = std::move(inputs);
  reply["Result"] = create_result(kOk, "");
  return reply;
}

json do_reset_min_max_for_input(SystemAPI& api, json&, json& validation) {
  ChannelIds ids = channel_ids(validation);
  if (!ids.refusal.is_null()) return ids.refusal;
  api.getSharedMem()->units[ids.unit].channel[ids.channel].minmax_reset = 1;
  return result_only(kOk, "Min/Max reset for input on unit \"" + std::to_string(ids.unit) + "\" with ID \"" +
                                   std::to_string(ids.channel) + "\"");
}

json do_delete_input(SystemAPI& api, json&, json& validation) {
  ChannelIds ids = channel_ids(validation);
  if (!ids.refusal.is_null()) return ids.refusal;
  dimg::channel_def& c = api.getSharedMem()->units[ids.unit].channel[ids.channel];
  if (c.wireless_sn != 0 || c.status == 8) {
    c.needs_update = 2;
    RecordCommands records(api);
    records.set_default(2, ids.unit, ids.channel);
    return records.report(result_only(kOk, ""));
  }
  return result_only(kError, "Channel " + std::to_string(ids.channel) + " has status \"" +
                                      std::to_string(c.status) + "\" which is not the expected trouble value 8");
}

json do_add_wireless_input(SystemAPI& api, json&, json& validation) {
  ChannelIds ids = channel_ids(validation);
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
  json answer = generic_update(api, validation);
  // Pairing is asked for only once the sensor's settings are in place.
  if (answer["Result"]["error_code"] == 0) {
    image->units[ids.unit].channel[ids.channel].wireless_adding = 1;
    RecordCommands records(api);
    records.save(2, ids.unit, ids.channel);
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
  uint32_t last_ack;
  if (ip) {
    dimg::ip_alarm_def& a = u.ip_alarm[id];
    a.alarm_ack = mark;
    a.phone_ack = mark;
    a.needs_update = 1;
    records.save(3, unit, id);
    last_ack = a.last_ack;
  } else {
    dimg::channel_def& c = u.channel[id];
    c.alarm_ack = mark;
    c.phone_ack = mark;
    c.needs_update = 1;
    records.save(2, unit, id);
    last_ack = c.last_ack;
  }
  json reply = result_only(kOk, "Alarm(s) Acknowledged");
  reply["Data"]["last_ack"] = last_ack;
  return records.report(std::move(reply));
}

}  // namespace input_commands

}  // namespace qel
