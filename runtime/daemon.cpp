/*
 * Takes a daemon through its start-up and shut-down steps; each step reads its details from the
 * DaemonPlan and, when it fails, stores the plan's exit code in failure_code_. The steps share the
 * owned pipe pairs, the attached image address and the detach function. finish() and
 * finish_failed() undo what attach() and open_pipes() set up: the second pipe pair first, then the
 * first pair, then the image, then the log.
 */
#include "runtime/daemon.h"

#include <fcntl.h>

#include <cstdio>

#include "common/image_id.h"
#include "common/shm.h"
#include "runtime/debuglog.h"

namespace runtime {

Daemon::Daemon(DaemonPlan plan, int argc, char** argv) : plan_(std::move(plan)), argc_(argc), argv_(argv) {}

// Only the pipe pairs are reset here, the second pair before the first, as in finish_failed(); the
// image and log are left alone.
Daemon::~Daemon() {
  second_.reset();
  pipes_.reset();
}

std::string Daemon::id_argument() const { return argc_ > 1 && argv_[1] != nullptr ? argv_[1] : ""; }

std::optional<int> Daemon::image_id() const {
  if (argc_ < 2 || argv_[1] == nullptr) return std::nullopt;
  return common::parse_image_id(argv_[1]);
}

bool Daemon::check_usage() {
  // With min_args 2 and max_args 3, argc 4 fails: the usage line is written and failure_code_
  // becomes usage_exit (2 by default), while argc 2 or 3 passes.
  if (argc_ >= plan_.min_args && (plan_.max_args < 0 || argc_ <= plan_.max_args)) return true;
  std::fprintf(stderr, "%s\n", plan_.usage.c_str());
  failure_code_ = plan_.usage_exit;
  return false;
}

void Daemon::open_log() {
  if (plan_.pc_command_line) {
    debug_setup(argc_, argv_, plan_.name.c_str());
  } else {
    log_init(plan_.name.c_str(), plan_.facility, plan_.log);
  }
  if (plan_.library_log) log_library();
  if (!plan_.start_line.empty()) log_line(0, "%s", plan_.start_line.c_str());
}

DaemonPlan pc_server_daemon(const std::string& name, const std::string& pipe_name) {
  DaemonPlan plan;
  plan.name = name;
  plan.pc_command_line = true;
  plan.library_log = true;
  plan.start_line = "Starting up";
  plan.stop_line = "Shutting Down";
  plan.signals = pc_server_signals();
  plan.pipes.name = pipe_name;
  return plan;
}

bool Daemon::install_signals() { return runtime::install_signals(plan_.signals); }

bool Daemon::attach(AttachFn attach, std::function<void()> detach) {
  const std::optional<int> id = image_id();
  // Preset so that the default path, which never calls attach_image without a valid id, still
  // reports a reason; a custom attach is called even with nullopt.
  std::string why = "bad identifier";
  if (attach) {
    image_ = attach(id, &why);
  } else {
    image_ = id ? common::attach_image(*id, &why) : nullptr;
  }
  // Stored even when attaching fails, so finish_failed() still runs it.
  detach_ = std::move(detach);
  if (image_ != nullptr) return true;
  if (plan_.on_attach_failure) {
    plan_.on_attach_failure(id_argument(), why);
  } else {
    log_line(0, "Could not attach shared memory id %s, shutting down", argc_ > 1 ? argv_[1] : "(none)");
  }
  failure_code_ = plan_.attach_exit;
  return false;
}

bool Daemon::open_pipes() {
  pipes_ = std::make_unique<SupervisorPipes>(plan_.pipes);
  // Only a result of 1 counts as open, and the second pair is tried only after the first opened.
  bool open = pipes_->open() == 1;
  if (open && plan_.second_pipes) {
    second_ = std::make_unique<SupervisorPipes>(*plan_.second_pipes);
    open = second_->open() == 1;
  }
  // Without pipes_required, a failed open still returns true and the daemon runs unsupervised,
  // with pipes_ left set.
  if (!open && plan_.pipes_required) {
    if (plan_.on_pipe_failure) plan_.on_pipe_failure();
    failure_code_ = plan_.pipe_exit;
    return false;
  }
  if (open && plan_.nonblocking_after_open) {
    for (SupervisorPipes* p : {pipes_.get(), second_.get()}) {
      if (p == nullptr) continue;
      // Adds O_NONBLOCK to each descriptor's existing status flags.
      for (int fd : {p->read_fd(), p->write_fd()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
  return true;
}

int Daemon::finish(int rc) {
  if (!plan_.stop_line.empty()) log_line(0, "%s", plan_.stop_line.c_str());
  return finish_failed(rc);
}

int Daemon::finish_failed(int rc) {
  if (second_) second_->close();
  if (pipes_) pipes_->close();
  if (detach_) detach_();
  // Cleared after it runs, so a later finish call does not detach again.
  detach_ = nullptr;
  image_ = nullptr;
  log_close();
  return rc;
}

}  // namespace runtime
