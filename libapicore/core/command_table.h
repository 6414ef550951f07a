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
#include <memory>
#include <mutex>
#include <string_view>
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

// The same without copying the handler; null when none is registered.
std::shared_ptr<const CommandHandlerFn> registered_command_handler_ref(const std::string& command);

// Commands that may wait long on outside state (the log readers wait up to
// five seconds per file for the log interlock). The pipeline runs their
// handlers outside its shared guard, one at a time per command (the
// command's own mutex), so that their waits hold up nobody else. Such a
// handler touches only its own reader, its files and the interlock bytes.
bool runs_outside_request_lock(const std::string& command);
std::mutex& own_command_mutex(const std::string& command);
// True when a message may hold such a command (a cheap look at the raw text:
// the names, or any \u escape that could spell them). The server answers
// such messages off its I/O thread.
bool may_run_outside_request_lock(std::string_view message);

// All command names of the API in ascending order (100 names; "doAuth" is
// not one of them).
const std::vector<std::string>& command_names();

}  // namespace qel
