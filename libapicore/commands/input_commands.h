// Command handlers for the monitored points of the appliance: input channels,
// input templates, wireless inputs, IP alarms, cameras, the power controller
// of a unit with its outlets, and alarm acknowledgement.
//
// The handlers live in input_commands.cpp (inputs, templates,
// acknowledgement), alarm_commands.cpp (IP alarms) and device_commands.cpp
// (cameras, power controller); command_table.cpp names the command each one
// serves. This header holds the few helpers they share.
//
// Every handler that addresses a record with ids taken from the request
// checks them against the record counts of the image first and refuses an
// id outside them with code 2, before anything in the image is read or
// changed.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/device_image/molvo_def.h"

namespace qel {

class SystemAPI;

namespace input_commands {

using json = nlohmann::json;

// Record counts of the kinds these handlers address (from the image layout).
constexpr int kUnits = dimg::kNumUnits;
constexpr int kChannels = dimg::kChannelsPerUnit;
constexpr int kIpAlarms = dimg::kIpAlarmsPerUnit;
constexpr int kCameras = dimg::kNumCameras;
constexpr int kTemplates = dimg::kNumInputTemplates;
constexpr int kOutlets = dimg::kOutletsPerUnit;

// Acknowledgement mark of a profile: 'A' for profile 0, 'B' for 1, ...
inline unsigned char ack_mark(int profile) { return static_cast<unsigned char>(65 + profile); }

// The "value" of the member `name` of the validated request's "Data", as a
// signed 32-bit number. A missing member or a value of another JSON kind
// raises the JSON library's type error.
int data_int(json& validation, const char* name);

// The "value" of the member `name` of the validated request's "Data"; null
// when the member is absent (the schema layer also fills absent optional
// members with null).
const json& member_value(json& validation, const char* name);

// {"Result": create_result(code, detail)}.
json result_only(int code, const std::string& detail);

// Null when 0 <= id < bound; otherwise the refusal answer (code 2) naming
// the id, e.g. "Unit ID \"40\" is out of range (0 to 31)".
json check_id(const char* what, int id, int bound);

// The generic read of the validated "Data": edit descriptions when the
// incoming request's mode is "edit".
json generic_read(SystemAPI& api, const json& request, json& validation);

// The generic write of the validated "Data" with its read-back.
json generic_update(SystemAPI& api, json& validation);

// Sets system `schedule_change` so that the controller rebuilds its
// schedules.
void raise_schedule_change(SystemAPI& api);

}  // namespace input_commands

}  // namespace qel
