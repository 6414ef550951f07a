// The commands of the API: the shape of the one command table and the
// lookups the request pipeline makes in it.
//
// The table itself, every command with its handler and required access
// level, is commands/command_table.cpp. Its handlers take the SystemAPI
// object, the request element (for "doUpdateFirmware": the firmware data
// taken out of it) and the validation result of the schema checks, and
// return the reply element.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "libapicore/core/system_api.h"

namespace qel {

using CommandHandlerFunction = nlohmann::json(SystemAPI& api, nlohmann::json& request, nlohmann::json& validation);
using CommandHandlerFn = CommandHandlerFunction*;

struct Command {
  const char* name;
  CommandHandlerFn handler;
  // Required outside the modes "read", "edit", "info" and "auth".
  SystemAPI::AccessLevel level;
  // The handler may wait long on outside state (the log readers wait up to
  // five seconds per file for the log interlock). The pipeline runs it
  // outside its shared guard, one at a time per command (the command's own
  // mutex), so that its waits hold up nobody else. Such a handler touches
  // only its own reader, its files and the interlock bytes.
  bool own_lock;
  // The command carries a file (certificate, firmware, node flash, voice
  // or programming file): its message may be large. The server accepts
  // large messages only on a connection that has authenticated as a
  // profile whose level reaches one of these commands.
  bool upload = false;
};

// The whole table, in ascending order of name.
struct CommandTable {
  const Command* first;
  std::size_t size;
  const Command* begin() const { return first; }
  const Command* end() const { return first + size; }
};
CommandTable command_table();

// The entry of a command; null for a name that is not a command of the API
// ("doAuth" is none).
const Command* command_entry(std::string_view name);

// All command names of the API in ascending order (100 names).
const std::vector<std::string>& command_names();

// The lowest level that any upload command (Command::upload) needs.
SystemAPI::AccessLevel lowest_upload_level();

// See Command::own_lock.
bool runs_outside_request_lock(const std::string& command);
std::mutex& own_command_mutex(const std::string& command);
// True when a message may hold such a command (a cheap look at the raw text:
// the names, or any \u escape that could spell them). The server answers
// such messages off its I/O thread.
bool may_run_outside_request_lock(std::string_view message);

}  // namespace qel
