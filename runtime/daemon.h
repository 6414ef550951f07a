// The start-up and shut-down steps every daemon takes, as one object whose
// plan holds each program's specifics (names, failure messages, exit codes).
// main() calls the steps in its own order and keeps only its own part:
//
//   runtime::Daemon d(plan, argc, argv);
//   if (!d.check_usage()) return d.failure_code();      // usage line, 2
//   d.open_log();                                        // system log (+ -d/-s/-l)
//   d.install_signals();
//   ... the program's settings ...
//   if (!d.attach()) return d.finish_failed(d.failure_code());  // failure lines, 1
//   if (!d.open_pipes()) return d.failure_code();        // supervisor (+ second pair)
//   ... the program's loop ...
//   return d.finish(0);                                  // stop line, pipes, image, log
//
// The image id is the first argument in hexadecimal (common/image_id.h).
#pragma once

#include <syslog.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/log.h"
#include "runtime/signals.h"
#include "runtime/supervisor_pipes.h"

namespace runtime {

class Daemon;

struct DaemonPlan {
  // The system log's name and facility.
  std::string name;
  int facility = LOG_LOCAL4;

  // Usage: argc outside [min_args, max_args] (max -1: no limit) writes
  // `usage` (a line) on standard error; the exit code is usage_exit.
  int min_args = 0;
  int max_args = -1;
  std::string usage;
  int usage_exit = 2;

  // The log: with pc_command_line the plan is read from the command line
  // (-d level, -s, -l [file]: runtime/debuglog.h debug_setup, with its
  // set-up report), else `log` is used as it is. `library_log` sends the
  // library log to it. `start_line` (when set) is written at level 0 once
  // the log is open, `stop_line` by finish().
  bool pc_command_line = false;
  LogPlan log;
  bool library_log = false;
  std::string start_line;
  std::string stop_line;

  SignalPlan signals;

  // Attaching the image. The exit code of a failure is attach_exit;
  // on_attach_failure writes its lines (argument: the id argument as given,
  // "" when there is none, and the reason). Unset: the PC servers' line
  // "Could not attach shared memory id <arg>, shutting down" at level 0.
  int attach_exit = 1;
  std::function<void(const std::string& arg, const std::string& why)> on_attach_failure;

  // The supervisor pipes and, when second_pipes is set, a second pair
  // opened after them (the node link's dispatcher pipes). With
  // pipes_required a pair that does not open is a failure: on_pipe_failure
  // writes its lines and the exit code is pipe_exit; otherwise the process
  // runs unsupervised. With nonblocking_after_open every pipe descriptor is
  // made non-blocking once all are open.
  SupervisorPipes::Options pipes;
  std::optional<SupervisorPipes::Options> second_pipes;
  bool pipes_required = false;
  int pipe_exit = 1;
  std::function<void()> on_pipe_failure;
  bool nonblocking_after_open = false;
};

class Daemon {
 public:
  // Attaches the image with identifier `id` (nullopt: no valid id
  // argument). Returns the address or nullptr with *why set.
  using AttachFn = std::function<void*(std::optional<int> id, std::string* why)>;

  Daemon(DaemonPlan plan, int argc, char** argv);
  // Closes the pipes if finish() has not; the image and the log stay (the
  // detach function may name objects that are gone by now).
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The argument count check; false (usage written) when it fails.
  bool check_usage();
  // Opens the log (see DaemonPlan) and writes the start line.
  void open_log();
  // Installs the plan's signal handlers; false when sigaction failed.
  bool install_signals();
  // Parses the id argument and attaches the image: with `attach` (the PC
  // servers attach their varstore::Image; it is called with nullopt too),
  // by default common::attach_image (no valid id: "bad identifier").
  // `detach` is run by finish(). False after the failure lines.
  bool attach(AttachFn attach = {}, std::function<void()> detach = {});
  // Opens the supervisor pipes (then the second pair). False when
  // pipes_required and a pair did not open (failure lines written).
  bool open_pipes();

  // Writes the stop line, closes the pipes, detaches the image and closes
  // the log. Returns rc.
  int finish(int rc);
  // The same without the stop line (a start that failed).
  int finish_failed(int rc);
  // The exit code of the step that failed last.
  int failure_code() const { return failure_code_; }

  DaemonPlan& plan() { return plan_; }
  // The pipes (after open_pipes()); the second pair is nullptr without one.
  SupervisorPipes& pipes() { return *pipes_; }
  SupervisorPipes* second_pipes() { return second_.get(); }
  // The attached image (nullptr before attach() or after a failure).
  void* image() const { return image_; }
  // The id argument: as given ("" when missing), and parsed.
  std::string id_argument() const;
  std::optional<int> image_id() const;

 private:
  DaemonPlan plan_;
  int argc_;
  char** argv_;
  void* image_ = nullptr;
  std::function<void()> detach_;
  std::unique_ptr<SupervisorPipes> pipes_;
  std::unique_ptr<SupervisorPipes> second_;
  int failure_code_ = 0;
};

// The plan of the PC servers: the log from the command line (LOCAL4) with
// the library log, "Starting up" and "Shutting Down", their signal plan,
// the supervisor pipes `pipe_name` (unsupervised when they do not open),
// and attach failures as "Could not attach shared memory id <arg>, shutting
// down" (exit code 1).
DaemonPlan pc_server_daemon(const std::string& name, const std::string& pipe_name);

}  // namespace runtime
