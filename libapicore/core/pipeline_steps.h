// The steps of the request pipeline that the layers above core supply.
//
// SystemAPI::doRequest runs, for each request element: authentication,
// authorisation, the schema checks and the command's handler. Core cannot
// see the layers that authenticate (device/) nor, for the facade's other
// questions, the session and push state (device/, services/); each SystemAPI
// object therefore holds a set of steps, built by assemble_pipeline() when
// the object is made. libapicore/api.cpp defines it: the one file that
// includes every layer, and so the one place to read how a request is put
// together.
//
// A step that is missing never lets a request through:
//   - authenticate missing: every element is answered with code 4
//     ("Authentication is not available");
//   - authorize missing: the caller gets no access levels, so every access
//     check refuses;
//   - any schema function missing: it throws SchemaException, exactly as a
//     missing schema file does (code 2 for the whole message).
// Tests replace steps of one object through SystemAPI::pipeline_steps().
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel {

class SystemAPI;

struct PipelineSteps {
  // {"Auth": {...}, "Result": result object} for one request element. The
  // element's "Auth"."ip_address" and "Auth"."port" are already set.
  std::function<nlohmann::json(SystemAPI&, const nlohmann::json& request)> authenticate;
  // Adds "Auth"."access_level" (per unit) and "Auth"."access_levels".
  std::function<void(SystemAPI&, nlohmann::json& request)> authorize;
  // The validation result for (command, request, required level).
  std::function<nlohmann::json(const std::string& command, const nlohmann::json& request, int level)>
      validate_command;
  // The result object of the access check for (request, required level).
  std::function<nlohmann::json(const nlohmann::json& request, int level)> access_level_validation;
  // The syntax reply of mode "info" for (version, sequence, command).
  std::function<nlohmann::json(long version, long sequence, const std::string& command)> build_info_response;
  // The command list reply for (version, sequence, request).
  std::function<nlohmann::json(long version, long sequence, const nlohmann::json& request)> list_commands;
  // The "primary_key" array of a command's schema entry.
  std::function<nlohmann::json(const std::string& command)> primary_keys_for_command;

  // The server's questions about sessions and rights (device/); missing:
  // no session, no upload.
  std::function<std::size_t(SystemAPI&)> session_count;
  std::function<bool(SystemAPI&, int profile)> may_upload;

  // Push (services/); missing: no notice, no change hint.
  using ChangeCallback = std::function<void(int code, int key1, int key2)>;
  // The notices of a message's reply elements (profile_ids as for
  // formRequestForPushNotification).
  std::function<std::vector<std::string>(nlohmann::json replies, const std::vector<nlohmann::json>* profile_ids)>
      reply_notices;
  // The two sources of change hints; each runs on a thread of the server.
  std::function<void(SystemAPI&, const ChangeCallback&, int scan_interval_ms)> run_value_monitor;
  std::function<void(SystemAPI&, const ChangeCallback&, int quiet_period_ms, int retry_pause_ms, int attempts)>
      follow_programming_server;
};

// The steps of one SystemAPI object (libapicore/api.cpp).
PipelineSteps assemble_pipeline();

}  // namespace qel
