// The one policy for record commands (/nolt/shmem_save, /nolt/shmem_default,
// /nolt/shmem_init) run by command handlers, and the runner that runs them.
//
// A record command makes a change durable that is already in the image, so
// a failed one does not undo anything and does not stop the handler: the
// handler runs every command through a RecordCommands object, finishes its
// work, and passes its reply through report(). When any command failed, the
// reply's "Result" becomes code 2 "The change was made but could not be
// saved (record <location> <id0> <id1>)" naming the first failure; the rest
// of the reply stays. The generic write (data_access::write_data) answers
// with the same text, naming every touched record it could not save.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libapicore/core/error_codes.h"

namespace qel {

class SystemAPI;

// A record of the image as the record commands name it.
struct RecordRef {
  int location;
  int id0;
  int id1;
  bool operator==(const RecordRef& o) const { return location == o.location && id0 == o.id0 && id1 == o.id1; }
};

// "4 2 0, 4 3 0": the records as the failure texts name them.
inline std::string record_list(const std::vector<RecordRef>& records) {
  std::string text;
  for (const RecordRef& r : records) {
    if (!text.empty()) text += ", ";
    text += std::to_string(r.location) + " " + std::to_string(r.id0) + " " + std::to_string(r.id1);
  }
  return text;
}

// create_result(2, "The change was made but could not be saved (record 4 2 0, 4 3 0)").
inline nlohmann::json unsaved_change_result(const std::vector<RecordRef>& records) {
  return create_result(kError, "The change was made but could not be saved (record " + record_list(records) + ")");
}

// Runs the record commands of one SystemAPI object's handlers. The object
// holds the programs themselves (program_record_runner) unless a test put a
// stand-in in (SystemAPI::set_record_runner).
class RecordRunner {
 public:
  virtual ~RecordRunner() = default;
  // /nolt/shmem_save, /nolt/shmem_default and /nolt/shmem_init for one
  // record: location, first and second id, optionally a field name and a
  // value text. True when the command ran and exited with status 0; a
  // failure is logged.
  virtual bool save(int location, int id0, int id1, const std::string& field, const std::string& value) = 0;
  virtual bool set_default(int location, int id0, int id1, const std::string& field) = 0;
  virtual bool init(int location, int id0, int id1) = 0;
};

// The programs themselves (empty texts are left out of their arguments); a
// failure is the line "record command failed: <command line> (<how it
// ended>)" on the library's error stream.
std::unique_ptr<RecordRunner> program_record_runner();

class RecordCommands {
 public:
  explicit RecordCommands(SystemAPI& api) : api_(api) {}

  // The record commands through the SystemAPI object's runner; false (and
  // noted) when the command failed.
  bool save(int location, int id0, int id1, const std::string& field = "", const std::string& value = "");
  bool set_default(int location, int id0, int id1, const std::string& field = "");
  bool init(int location, int id0, int id1);

  SystemAPI& api() const { return api_; }
  bool failed() const { return !unsaved_.empty(); }

  // The failed records, each once, in the order of their first failure.
  const std::vector<RecordRef>& unsaved() const { return unsaved_; }

  // The reply, its "Result" replaced by the unsaved-change result of the
  // first failure when a command failed; unchanged otherwise.
  nlohmann::json report(nlohmann::json reply) const;

 private:
  bool note(bool ok, int location, int id0, int id1);

  SystemAPI& api_;
  std::vector<RecordRef> unsaved_;
};

}  // namespace qel
