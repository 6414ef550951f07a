// The steps of the request pipeline that other areas of the library supply.
//
// SystemAPI::doRequest runs, for each request element: authentication,
// authorisation, the schema checks and the command's handler. The first three
// are provided by the authentication handler, the authorisation step and the
// schema layer; each installs its functions here once, normally from a static
// initialiser of its own source file:
//
//   namespace {
//   const bool installed = [] {
//     auto& c = pipeline_components();
//     c.authenticate = [](SystemAPI& api, const nlohmann::json& request) {
//       return api.component<AuthenticationHandler>().doAuthentication(request, api.getSharedMem());
//     };
//     return true;
//   }();
//   }
//
// A step that nobody has installed never lets a request through:
//   - authenticate missing: every element is answered with code 4
//     ("Authentication is not available");
//   - authorize missing: the caller gets no access levels, so every access
//     check refuses;
//   - any schema function missing: it throws SchemaException, exactly as a
//     missing schema file does (code 2 for the whole message).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace qel {

class SystemAPI;

struct PipelineComponents {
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
  // Fills the firmware data of "doUpdateFirmware" from the request.
  std::function<void(SystemAPI&, nlohmann::json& request, nlohmann::json& firmware_data)> extract_firmware_data;
};

// The process-wide set of installed steps.
PipelineComponents& pipeline_components();

}  // namespace qel
