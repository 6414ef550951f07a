// The assembly of the API library: the one file that includes every layer.
//
// A request travels, top to bottom:
//   apiserver/request_dispatch   a WebSocket message of one connection
//   core/system_api              SystemAPI::serve and doRequest: the request
//                                locks, the envelope, one element at a time
//   the steps below              authenticate, authorise (device/), the
//                                schema checks (core/api_processing)
//   commands/command_table       the command's row: level, lock, prepare
//                                hook, handler
//   commands/*_commands          the handler, over element access
//                                (device/) and the services (services/)
// and the reply goes back up the same way. This file fills in the steps
// that core cannot name itself, once per SystemAPI object, when it is made.
#include "libapicore/core/api_processing.h"
#include "libapicore/core/pipeline_steps.h"
#include "libapicore/core/system_api.h"
#include "libapicore/device/authentication_handler.h"
#include "libapicore/device/authorization.h"
#include "libapicore/services/local_push_handler.h"
#include "libapicore/services/push_notices.h"
#include "libapicore/services/value_change_monitor.h"

namespace qel {

using nlohmann::json;

PipelineSteps assemble_pipeline() {
  PipelineSteps steps;

  // Who asks: the session state is a component of the SystemAPI object and
  // lives as long as it.
  steps.authenticate = [](SystemAPI& api, const json& request) {
    return api.component<AuthenticationHandler>().doAuthentication(request, api.getSharedMem());
  };
  steps.authorize = [](SystemAPI& api, json& request) {
    AuthorizationHandler::addAuthToRequest(request, api.getSharedMem());
  };

  // What may be asked: the schema file, loaded once per process.
  steps.validate_command = [](const std::string& command, const json& request, int level) {
    return APIProcessing::validateCommand(command, request, level);
  };
  steps.access_level_validation = [](const json& request, int level) {
    return APIProcessing::instance().access_level_validation(request, level);
  };
  steps.build_info_response = [](long version, long sequence, const std::string& command) {
    return APIProcessing::buildInfoResponse(version, sequence, command);
  };
  steps.list_commands = [](long version, long sequence, const json& request) {
    return APIProcessing::doListCommands(version, sequence, request);
  };
  steps.primary_keys_for_command = [](const std::string& command) {
    return APIProcessing::get_primary_keys_for_command(command);
  };

  // What the server asks of sessions and rights.
  steps.session_count = [](SystemAPI& api) { return api.component<AuthenticationHandler>().session_count(); };
  steps.may_upload = [](SystemAPI& api, int profile) {
    return AuthorizationHandler::may_upload(api.getSharedMem(), profile);
  };

  // Push: the notices of a reply, and the two sources of change hints.
  steps.reply_notices = [](json replies, const std::vector<json>* profile_ids) {
    return formRequestForPushNotification(std::move(replies), profile_ids);
  };
  steps.run_value_monitor = [](SystemAPI& api, const PipelineSteps::ChangeCallback& on_change, int scan_ms) {
    run_value_monitor(api.getSharedMem(), on_change, scan_ms);
  };
  steps.follow_programming_server = [](SystemAPI&, const PipelineSteps::ChangeCallback& on_change, int quiet_ms,
                                       int retry_ms, int attempts) {
    follow_programming_server(on_change, quiet_ms, retry_ms, attempts);
  };

  return steps;
}

}  // namespace qel
