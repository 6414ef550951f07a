/*
 * Builds a record command's argument vector, runs it through run_command under the fixed time
 * limit, and turns any failure into one log line.
 */
#include "common/record_command.h"

namespace common {

bool run_record_command(const std::string& program, const std::vector<std::string>& args, RunOptions options,
                        const std::function<void(const std::string& line)>& log_failure) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  // The command line of the controller's tools has always left them out.
  for (const std::string& a : args) {
    if (!a.empty()) argv.push_back(a);
  }
  // options is a copy, so any timeout the caller set is replaced here without touching the
  // caller's RunOptions.
  options.timeout_ms = kRecordCommandTimeoutMs;
  const RunResult r = run_command(argv, options);
  if (r.ok()) return true;
  if (log_failure) log_failure(record_command_failure(argv, r));
  return false;
}

std::string record_command_failure(const std::vector<std::string>& argv, const RunResult& result) {
  std::string line = "record command failed:";
  for (const std::string& a : argv) line += " " + a;
  // Order matters: a run killed for its time limit also carries a signal, yet reports "timed out".
  if (!result.started) {
    line += " (not started)";
  } else if (result.timed_out) {
    line += " (timed out)";
  } else if (result.term_signal != 0) {
    line += " (signal " + std::to_string(result.term_signal) + ")";
  } else {
    line += " (exit status " + std::to_string(result.status) + ")";
  }
  return line;
}

}  // namespace common
