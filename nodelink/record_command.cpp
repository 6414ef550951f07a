// Saving image fields through the record command.
#include "nodelink/record_command.h"

#include <string>
#include <vector>

#include "common/record_command.h"
#include "nodelink/log.h"
#include "nodelink/process.h"
#include "nodelink/state.h"

namespace nl {

int save_args(const char* const* args, int n) {
  if (g.record_hook) return g.record_hook(args, n);
  // The supervisor's watchdog is answered while the command runs: a sign-on
  // runs several in a row, each of which may take its time.
  const common::RunOptions opt = watchdog_wait_options();
  const bool ok = common::run_record_command("/nolt/shmem_save", std::vector<std::string>(args, args + n), opt,
                                             [](const std::string& line) { nlk_log("NLK - %s", line.c_str()); });
  return ok ? 0 : -1;
}

int save_field(int section, int unit, int index, const char* field) {
  const std::string s = std::to_string(section), u = std::to_string(unit), i = std::to_string(index);
  const char* args[4] = {s.c_str(), u.c_str(), i.c_str(), field};
  return save_args(args, field && *field ? 4 : 3);
}

}  // namespace nl
