// "doLogout": ends the session of the request's token. The session state is
// the authentication handler, a component of the SystemAPI object.
#include <nlohmann/json.hpp>

#include "libapicore/commands/handlers.h"
#include "libapicore/core/system_api.h"
#include "libapicore/device/authentication_handler.h"

namespace qel {

using nlohmann::json;

namespace session_commands {

json do_logout(SystemAPI& api, json& request, json&) {
  return api.component<AuthenticationHandler>().doLogout(request);
}

}  // namespace session_commands

}  // namespace qel
