/*
 * Answers the request pipeline's lookups in the command table by name, access level, upload flag,
 * own-lock flag, effects and push code. The level map and the name vector are each built once from
 * the table and only read afterwards. Name lookup binary-searches the table, so it depends on the
 * table staying in ascending name order.
 */
#include "libapicore/core/command_table.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace qel {

namespace {

std::map<std::string, SystemAPI::AccessLevel> build_levels() {
  std::map<std::string, SystemAPI::AccessLevel> levels;
  // emplace keeps the first row of a repeated name.
  for (const Command& c : command_table()) levels.emplace(c.name, c.level);
  return levels;
}

}  // namespace

// The table is constant-initialised, so it is complete before this map is
// built.
const std::map<std::string, SystemAPI::AccessLevel> SystemAPI::command_access_levels = build_levels();

SystemAPI::AccessLevel lowest_upload_level() {
  // Starts at MasterAdmin, which is also the result when no row is an upload command.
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
  // lower_bound may stop on a larger name, so an exact match is checked.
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

bool may_run_outside_request_lock(std::string_view message) {
  if (message.find("\\u") != std::string_view::npos) return true;
  for (const Command& c : command_table()) {
    if (c.own_lock && message.find(c.name) != std::string_view::npos) return true;
  }
  return false;
}

bool command_has_effect(std::string_view name, CommandEffect effect) {
  const Command* c = command_entry(name);
  return c != nullptr && (c->effects & effect) != 0;
}

const Command* command_for_push_code(int code) {
  // Rows without a change group hold kNoPushCode and would otherwise match it.
  if (code == kNoPushCode) return nullptr;
  for (const Command& c : command_table()) {
    if (c.push_code == code) return &c;
  }
  return nullptr;
}

}  // namespace qel
