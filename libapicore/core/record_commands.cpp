/*
 * Binds the record commands to the programs that carry them out, and keeps track of which records
 * one handler could not save. ProgramRecordRunner turns each call into a program run whose
 * arguments are the numbers as decimal text, plus any field and value. RecordCommands sends each
 * call to the SystemAPI object's runner through wait_outside_request_locks and notes each failed
 * record once. report() then turns the first failure into the reply's Result.
 */
#include "libapicore/core/record_commands.h"

#include <algorithm>
#include <iostream>

#include "common/record_command.h"
#include "libapicore/core/logger.h"
#include "libapicore/core/system_api.h"

namespace qel {

namespace {

// Runs one record command; a failure is a line of the library's log.
bool run_record_command(const char* program, const std::vector<std::string>& args) {
  // Uses the default run options; each line the helper reports goes to the library's error log.
  return common::run_record_command(program, args, common::RunOptions(),
                                    [](const std::string& line) { Logger(std::cerr) << line; });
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

// The linear search keeps records in the order of their first failure: failures on 4 2 0, then 4 3
// 0, then 4 2 0 again leave [4 2 0, 4 3 0]. A later success for a failed record does not remove
// it.
bool RecordCommands::note(bool ok, int location, int id0, int id1) {
  const RecordRef record{location, id0, id1};
  if (!ok && std::find(unsaved_.begin(), unsaved_.end(), record) == unsaved_.end()) unsaved_.push_back(record);
  return ok;
}

bool RecordCommands::save(int location, int id0, int id1, const std::string& field, const std::string& value) {
  const bool ok = api_.wait_outside_request_locks([&] { return api_.record_runner().save(location, id0, id1, field, value); });
  return note(ok, location, id0, id1);
}

bool RecordCommands::set_default(int location, int id0, int id1, const std::string& field) {
  const bool ok = api_.wait_outside_request_locks([&] { return api_.record_runner().set_default(location, id0, id1, field); });
  return note(ok, location, id0, id1);
}

bool RecordCommands::init(int location, int id0, int id1) {
  const bool ok = api_.wait_outside_request_locks([&] { return api_.record_runner().init(location, id0, id1); });
  return note(ok, location, id0, id1);
}

nlohmann::json RecordCommands::report(nlohmann::json reply) const {
  if (failed()) reply["Result"] = unsaved_change_result({unsaved_.front()});
  return reply;
}

}  // namespace qel
