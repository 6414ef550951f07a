// Starting outside programs.
//
// Programs are always started with an argument vector; nothing is ever
// passed through a shell. A program waited for is started with posix_spawn
// (vfork semantics, so the cost does not grow with the caller's memory); a
// background program through an intermediate child with fork/exec. argv[0]
// beginning with '/' is a fixed path of the system and is mapped through
// common::host_path(); a bare name is looked up in PATH (tests put their fakes
// first); any other name is used as given.
//
// run_command() may be called from several threads at once. The child leads
// its own process group and starts with default signal dispositions, an
// empty signal mask and only descriptors 0, 1 and 2. A process that sets
// SIGCHLD to SIG_IGN gets no exit status back (status stays -1).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace common {

struct RunOptions {
  // Send the child's standard output and standard error to /dev/null.
  // When false (and capture_output is false) the child inherits ours.
  bool discard_output = true;
  // Collect the child's standard output and standard error into
  // RunResult::output (overrides discard_output). Ignored with background.
  bool capture_output = false;
  // Time limit in milliseconds; -1 waits as long as it takes. On expiry the
  // child's process group (the child leads its own group) is killed with
  // SIGKILL, the child is reaped and timed_out is set. Ignored with background.
  int timeout_ms = -1;
  // Start the program and return at once; the process is reaped without
  // anybody waiting for it (no zombies are left behind). The result tells
  // only whether it started (status 0 when it did).
  bool background = false;
  // Written to the child's standard input, which is then closed. Empty: the
  // child's standard input is /dev/null. Ignored with background.
  std::string input;
  // Hook for a single-threaded caller that must keep serving something (a
  // supervisor's watchdog pipe) while a foreground child runs: `watch_fd`
  // (when >= 0) is polled beside the child, and `on_wait` is called with
  // true when it is readable, and with false after a signal interrupted the
  // wait or at least once a second. When on_wait returns false the child is
  // ended as on expiry of the time limit and `abandoned` is set. Ignored
  // with background.
  int watch_fd = -1;
  std::function<bool(bool watch_ready)> on_wait;
};

struct RunResult {
  bool started = false;   // false when the program could not be executed
  int status = -1;        // exit status when it exited normally
  int term_signal = 0;    // signal that ended it, 0 when none
  bool timed_out = false; // killed because timeout_ms expired
  bool abandoned = false; // killed because on_wait asked for it
  std::string output;     // captured stdout+stderr (capture_output)
  int error = 0;          // errno of the failed start when started is false
  int pid = -1;           // process id of the child (foreground runs)
  bool ok() const { return started && !timed_out && !abandoned && term_signal == 0 && status == 0; }
};

RunResult run_command(const std::vector<std::string>& argv, const RunOptions& opt = {});

// The path that would be executed for argv0: host_path() for absolute names,
// the first executable regular file found in PATH for bare names, the name
// itself otherwise. Empty when a bare name is not found.
std::string resolve_program(const std::string& argv0);

}  // namespace common
