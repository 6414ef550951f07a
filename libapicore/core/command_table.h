// The commands of the API: the shape of the one command table and the
// lookups the request pipeline makes in it.
//
// The table itself, every command with every fact the pipeline and the
// server need of it (handler, access level, lock, upload, info choices,
// push change group, prepare hook, effects), is commands/command_table.cpp.
// Its handlers take the SystemAPI object, the request element (for a
// command with a prepare hook: what the hook took out of it) and the
// validation result of the schema checks, and return the reply element.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "libapicore/core/system_api.h"

namespace qel {

using CommandHandlerFunction = nlohmann::json(SystemAPI& api, nlohmann::json& request, nlohmann::json& validation);
using CommandHandlerFn = CommandHandlerFunction*;

// Runs before the schema checks, outside the modes "info" and "auth": takes
// out of the request element what the handler is given in its place
// (`prepared` becomes the handler's request argument).
using CommandPrepareFn = void (*)(nlohmann::json& request, nlohmann::json& prepared);

// What a successful run of a command means beyond its reply (Command::effects).
enum CommandEffect : unsigned {
  kNoEffect = 0,
  // Ends the session the request ran under: the server stops sending
  // notices to the connections of that session.
  kEndsSession = 1u << 0,
  // Restarts the appliance (mode "write"): the server answers nothing more.
  kRestarts = 1u << 1,
  // Its success is no news for the other connections (no notice).
  kNoNotice = 1u << 2,
};

// Command::push_code of a command that no change group names.
constexpr int kNoPushCode = -1;

struct Command {
  const char* name;
  CommandHandlerFn handler;
  // Required outside the modes "read", "edit", "info" and "auth".
  SystemAPI::AccessLevel level;
  // The handler may wait long on outside state (the log readers wait up to
  // five seconds per file for the log interlock). The pipeline runs it
  // outside its shared guard, one at a time per command (a mutex of its own,
  // one per such row, held by the SystemAPI object), so that its waits hold
  // up nobody else. Such a handler touches only its own reader, its files
  // and the interlock bytes.
  bool own_lock;
  // The command carries a file (certificate, firmware, node flash, voice
  // or programming file): its message may be large. The server accepts
  // large messages only on a connection that has authenticated as a
  // profile whose level reaches one of these commands.
  bool upload = false;
  // The member of the info reply ("Data" and "Parameters") that lists the
  // class choices of the image ("io_class" or "class"); null for none.
  const char* info_choices = nullptr;
  // The change group (section number of the image) whose change hint names
  // this command (SystemAPI::codeToCommand); kNoPushCode for none.
  int push_code = kNoPushCode;
  // See CommandPrepareFn; null for none.
  CommandPrepareFn prepare = nullptr;
  // CommandEffect bits.
  unsigned effects = kNoEffect;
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

// The name under which the command list answers (mode "info"). It is no
// row of the table: the list is what any unknown command gets.
const char* command_list_name();

// All command names of the API in ascending order (100 names).
const std::vector<std::string>& command_names();

// The lowest level that any upload command (Command::upload) needs.
SystemAPI::AccessLevel lowest_upload_level();

// True when a message may hold such a command (a cheap look at the raw text:
// the names of the own-lock rows, or any \u escape that could spell them).
// The server answers such messages off its I/O thread.
bool may_run_outside_request_lock(std::string_view message);

// True when the command has the effect (CommandEffect); false for a name
// that is not a command.
bool command_has_effect(std::string_view name, CommandEffect effect);

// The command whose change hints carry change group `code`; null for none.
const Command* command_for_push_code(int code);

}  // namespace qel
