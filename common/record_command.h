// The record commands of the controller's tools (/nolt/shmem_save,
// /nolt/shmem_default, /nolt/shmem_init), run as every program runs them:
// an argument vector without its empty texts, at most 30 seconds, and on
// failure one line that the caller writes in its own log.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/runner.h"

namespace common {

// Time limit of one record command.
constexpr int kRecordCommandTimeoutMs = 30000;

// Runs `program` with `args` (empty texts left out) through run_command with
// `options` (a watchdog wait hook, ...) and the time limit. True when it ran
// and exited with status 0. Otherwise `log_failure`, when set, is handed the
// failure line (record_command_failure).
bool run_record_command(const std::string& program, const std::vector<std::string>& args, RunOptions options = {},
                        const std::function<void(const std::string& line)>& log_failure = {});

// "record command failed: <argv joined by blanks> (<how it ended>)", how it
// ended being "not started", "timed out", "signal <n>" or "exit status <n>".
std::string record_command_failure(const std::vector<std::string>& argv, const RunResult& result);

}  // namespace common
