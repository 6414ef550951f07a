// The generic data read/write of SystemAPI, the record commands that make
// image changes durable, and the programming file commands.
#include <iostream>
#include <string>
#include <vector>

#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "common/runner.h"
#include "libapicore/commands/handlers.h"
#include "libapicore/core/logger.h"
#include "libapicore/core/system_api.h"
#include "libapicore/device/authentication_handler.h"
#include "libapicore/device/element_access.h"
#include "libapicore/services/programming_handler.h"

namespace qel {

using json = nlohmann::json;

namespace {

// Runs one record command with its arguments; empty text arguments are left
// out, as the command line of the controller's tools has always had them.
bool run_record_command(const char* program, std::vector<std::string> args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back(program);
  for (auto& a : args) {
    if (!a.empty()) argv.push_back(std::move(a));
  }
  common::RunOptions options;
  options.discard_output = true;
  options.timeout_ms = 30000;
  const common::RunResult r = common::run_command(argv, options);
  if (r.ok()) return true;

  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  Logger log(std::cerr);
  log << "record command failed: " << line;
  if (!r.started) {
    log << " (not started)";
  } else if (r.timed_out) {
    log << " (timed out)";
  } else if (r.term_signal != 0) {
    log << " (signal " << r.term_signal << ")";
  } else {
    log << " (exit status " << r.status << ")";
  }
  return false;
}

}  // namespace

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

bool SystemAPI::save_mem(int location, int id0, int id1, const std::string& field, const std::string& value) {
  return run_record_command("/nolt/shmem_save", {std::to_string(location), std::to_string(id0),
                                                 std::to_string(id1), field, value});
}

bool SystemAPI::default_mem(int location, int id0, int id1, const std::string& field) {
  return run_record_command("/nolt/shmem_default",
                            {std::to_string(location), std::to_string(id0), std::to_string(id1), field});
}

bool SystemAPI::init_mem(int location, int id0, int id1) {
  return run_record_command("/nolt/shmem_init",
                            {std::to_string(location), std::to_string(id0), std::to_string(id1)});
}

json SystemAPI::read_data(json& fields, bool edit) { return data_access::read_data(image_, fields, edit); }

json SystemAPI::write_data(json& fields) {
  return data_access::write_data(image_, fields, [this](const data_access::TouchedRecord& r) {
    return save_mem(r.location, static_cast<int>(r.id0), static_cast<int>(r.id1), "", "");
  });
}

json SystemAPI::write_data(json& fields, std::pair<unsigned, std::string> new_id) {
  data_access::apply_new_id(fields, new_id.first, new_id.second);
  return write_data(fields);
}

// Both work on the element descriptors of the validation result.
json SystemAPI::genericRead(json& request, json& validation) {
  const json& mode = request["Request"]["mode"];
  const bool edit = mode.is_string() && mode.get_ref<const std::string&>() == "edit";
  return read_data(validation["Data"], edit);
}

json SystemAPI::genericUpdate(json&, json& validation) { return write_data(validation["Data"]); }

bool SystemAPI::is_user(int profile, const std::string& name) const {
  return profile_has_user_name(image_, profile, name);
}

}  // namespace qel
