#include "libapicore/core/record_commands.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "common/runner.h"
#include "libapicore/core/logger.h"
#include "libapicore/core/system_api.h"

namespace qel {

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

class ProgramRecordRunner : public RecordRunner {
 public:
  bool save(int location, int id0, int id1, const std::string& field, const std::string& value) override {
    return run_record_command("/nolt/shmem_save", {std::to_string(location), std::to_string(id0),
                                                   std::to_string(id1), field, value});
  }
  bool set_default(int location, int id0, int id1, const std::string& field) override {
    return run_record_command("/nolt/shmem_default",
                              {std::to_string(location), std::to_string(id0), std::to_string(id1), field});
  }
  bool init(int location, int id0, int id1) override {
    return run_record_command("/nolt/shmem_init",
                              {std::to_string(location), std::to_string(id0), std::to_string(id1)});
  }
};

}  // namespace

std::unique_ptr<RecordRunner> program_record_runner() { return std::make_unique<ProgramRecordRunner>(); }

bool RecordCommands::note(bool ok, int location, int id0, int id1) {
  const RecordRef record{location, id0, id1};
  if (!ok && std::find(unsaved_.begin(), unsaved_.end(), record) == unsaved_.end()) unsaved_.push_back(record);
  return ok;
}

bool RecordCommands::save(int location, int id0, int id1, const std::string& field, const std::string& value) {
  return note(api_.record_runner().save(location, id0, id1, field, value), location, id0, id1);
}

bool RecordCommands::set_default(int location, int id0, int id1, const std::string& field) {
  return note(api_.record_runner().set_default(location, id0, id1, field), location, id0, id1);
}

bool RecordCommands::init(int location, int id0, int id1) {
  return note(api_.record_runner().init(location, id0, id1), location, id0, id1);
}

nlohmann::json RecordCommands::report(nlohmann::json reply) const {
  if (failed()) reply["Result"] = unsaved_change_result({unsaved_.front()});
  return reply;
}

}  // namespace qel
