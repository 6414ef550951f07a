// The programming file commands.
#include <nlohmann/json.hpp>

#include "libapicore/commands/handlers.h"
#include "libapicore/core/system_api.h"
#include "libapicore/services/programming_handler.h"

namespace qel {

using json = nlohmann::json;

namespace data_commands {

json do_read_programming(SystemAPI& api, json& request, json&) {
  return programming_commands::read(api.component<ProgrammingHandler>(), api.getSharedMem(), request);
}

// The validated "Data" (element descriptors, each with its "value") takes the
// place of what the client sent, which may be a plain value or {"value": v}.
json do_update_programming(SystemAPI& api, json& request, json& validation) {
  json validated = request;
  if (validation.is_object() && validation.contains("Data")) validated["Data"] = validation["Data"];
  return programming_commands::update(api.component<ProgrammingHandler>(), api.getSharedMem(), validated);
}

}  // namespace data_commands

}  // namespace qel
