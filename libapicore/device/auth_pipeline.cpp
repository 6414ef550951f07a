// Plugs authentication and authorisation into the request pipeline of
// SystemAPI. The handler's session state is a component of the
// SystemAPI object and lives as long as it.
#include <nlohmann/json.hpp>

#include "libapicore/core/pipeline_components.h"
#include "libapicore/core/system_api.h"
#include "libapicore/device/authentication_handler.h"
#include "libapicore/device/authorization.h"

namespace qel {

namespace {

using nlohmann::json;

[[maybe_unused]] const bool installed = [] {
  PipelineComponents& steps = pipeline_components();
  steps.authenticate = [](SystemAPI& api, const json& request) {
    return api.component<AuthenticationHandler>().doAuthentication(request, api.getSharedMem());
  };
  steps.authorize = [](SystemAPI& api, json& request) {
    AuthorizationHandler::addAuthToRequest(request, api.getSharedMem());
  };
  return true;
}();

}  // namespace

}  // namespace qel
