// Saving image fields through the record command.
#include "nodelink/record_command.h"

#include <string>
#include <vector>

#include "common/runner.h"
#include "nodelink/log.h"
#include "nodelink/process.h"
#include "nodelink/state.h"

namespace nl {

int save_args(const char* const* args, int n) {
  if (g.record_hook) return g.record_hook(args, n);
  std::vector<std::string> argv;
  argv.emplace_back("/nolt/shmem_save");
  for (int i = 0; i < n; ++i) argv.emplace_back(args[i]);
  common::RunOptions opt;
  opt.timeout_ms = 30000;
  // The supervisor's watchdog is answered while the command runs: a sign-on
  // runs several in a row, each of which may take its time.
  opt.watch_fd = watchdog_pipe_fd();
  if (opt.watch_fd >= 0) {
    opt.on_wait = [](bool ready) {
      if (ready) serve_watchdog_pipe();
      return true;
    };
  }
  const common::RunResult r = common::run_command(argv, opt);
  if (r.ok()) return 0;
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  if (!r.started) {
    nlk_log("NLK - record command failed: %s (not started)", line.c_str());
  } else if (r.timed_out) {
    nlk_log("NLK - record command failed: %s (timed out)", line.c_str());
  } else if (r.term_signal) {
    nlk_log("NLK - record command failed: %s (signal %d)", line.c_str(), r.term_signal);
  } else {
    nlk_log("NLK - record command failed: %s (exit status %d)", line.c_str(), r.status);
  }
  return -1;
}

int save_field(int section, int unit, int index, const char* field) {
  const std::string s = std::to_string(section), u = std::to_string(unit), i = std::to_string(index);
  const char* args[4] = {s.c_str(), u.c_str(), i.c_str(), field};
  return save_args(args, field && *field ? 4 : 3);
}

}  // namespace nl
