// The commands of the API: names, required access levels and the handler
// registry through which each area of the library plugs its handlers in.
//
// A handler is registered once, normally from a static initialiser of the
// file that implements it:
//
//   namespace {
//   const bool registered = qel::register_command_handler(
//       "doReadHost", [](SystemAPI& api, nlohmann::json& request, nlohmann::json& validation) {
//         ...
//         return reply;
//       });
//   }
//
// A command without a registered handler answers with code 2 and
// "Command not implemented: <name>".
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class SystemAPI;

namespace qel {

// (request element or extracted firmware data, validation result) -> reply element
using CommandHandlerFn = std::function<nlohmann::json(SystemAPI&, nlohmann::json&, nlohmann::json&)>;

// Registers the handler of one of the API's commands. Returns false (and
// registers nothing) for a name that is not a command of the API. A later
// registration replaces an earlier one.
bool register_command_handler(const std::string& command, CommandHandlerFn handler);

// Removes a registration (tests).
void unregister_command_handler(const std::string& command);

// The registered handler, or an empty function.
CommandHandlerFn registered_command_handler(const std::string& command);

// All command names of the API in ascending order (100 names; "doAuth" is
// not one of them).
const std::vector<std::string>& command_names();

}  // namespace qel
