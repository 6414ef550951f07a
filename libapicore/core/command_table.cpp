#include "libapicore/core/command_table.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace qel {

namespace {

std::map<std::string, SystemAPI::AccessLevel> build_levels() {
  std::map<std::string, SystemAPI::AccessLevel> levels;
  for (const Command& c : command_table()) levels.emplace(c.name, c.level);
  return levels;
}

}  // namespace

// The table is constant-initialised, so it is complete before this map is
// built.
const std::map<std::string, SystemAPI::AccessLevel> SystemAPI::command_access_levels = build_levels();

SystemAPI::AccessLevel lowest_upload_level() {
  SystemAPI::AccessLevel lowest = SystemAPI::MasterAdmin;
  for (const Command& c : command_table()) {
    if (c.upload && c.level < lowest) lowest = c.level;
  }
  return lowest;
}

const Command* command_entry(std::string_view name) {
  const CommandTable table = command_table();
  const Command* it = std::lower_bound(table.begin(), table.end(), name,
                                       [](const Command& c, std::string_view n) { return n.compare(c.name) > 0; });
  if (it == table.end() || name != it->name) return nullptr;
  return it;
}

const std::vector<std::string>& command_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const Command& c : command_table()) v.emplace_back(c.name);
    return v;
  }();
  return names;
}

bool runs_outside_request_lock(const std::string& command) {
  const Command* c = command_entry(command);
  return c != nullptr && c->own_lock;
}

bool may_run_outside_request_lock(std::string_view message) {
  return message.find("doReadEventLog") != std::string_view::npos ||
         message.find("doReadDataLog") != std::string_view::npos ||
         message.find("\\u") != std::string_view::npos;
}

std::mutex& own_command_mutex(const std::string& command) {
  static std::mutex event_log;
  static std::mutex data_log;
  static std::mutex other;
  if (command == "doReadEventLog") return event_log;
  if (command == "doReadDataLog") return data_log;
  return other;
}

}  // namespace qel
