// pubsite: publishes the appliance's status pages and camera pictures to an
// FTP server at the configured interval, and answers the controller's
// watchdog on its pipe pair.
//
//   pubsite <segment id in hexadecimal>
#include <poll.h>
#include <signal.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/clock.h"
#include "common/device_image/molvo_def.h"
#include "common/sandbox.h"
#include "runtime/daemon.h"
#include "runtime/event_loop.h"
#include "runtime/log.h"
#include "runtime/signals.h"
#include "runtime/supervisor_pipes.h"
#include "pubsite/publish.h"

namespace {

volatile sig_atomic_t g_caught[32];

void on_noted(int sig) noexcept {
  if (sig > 0 && sig < 32) g_caught[sig] = 1;
}

long long mono_ms() { return common::clock().monotonic_ms(); }

bool stopping() { return runtime::shutdown_requested(); }

// What pubsite's log, signals, image and pipes are.
runtime::DaemonPlan daemon_plan() {
  runtime::DaemonPlan plan;
  plan.name = "pubsite";
  plan.facility = LOG_USER;
  plan.min_args = 2;
  plan.usage = "usage: pubsite <shared memory id in hexadecimal>";
  plan.usage_exit = 2;
  // The screen and file switches start off; USR1 and USR2 flip them and
  // print "FTP - debug_screen on" and the like. The numbered messages are
  // the lines of opening the pipes: levels 0 and 1 under file debug, to the
  // system log.
  plan.log.level = -1;
  plan.log.file_level = 1;
  plan.log.screen_replaces_system = false;
  plan.log.prefix = "FTP - ";
  plan.log.toggle_prefix = "FTP - ";
  // INT and TERM stop (and end a blocking open of the pipes), every other
  // signal is noted and logged from the loop.
  plan.signals = runtime::own_toggle_signals(runtime::log_toggle_screen, runtime::log_toggle_file, on_noted);
  plan.attach_exit = 1;
  plan.on_attach_failure = [](const std::string&, const std::string& why) {
    std::fprintf(stderr, "FTP - sharedmem shmat failed: %s\n", why.c_str());
    pubsite::log_system("FTP - sharedmem shmat failed");
  };
  // The read pipe, then the write pipe; each open waits for the controller.
  plan.pipes.name = "pubsite";
  plan.pipes.problem_prefix = "FTP - ";
  plan.pipes.answer = pubsite::watchdog_answer;
  plan.pipes_required = true;
  plan.pipe_exit = -1;
  plan.on_pipe_failure = [] {
    if (stopping()) return;  // not a failure: main leaves as asked
    const int err = errno;
    std::printf("FTP - pipeopen error\n");
    std::fflush(stdout);
    errno = err;
    std::perror("pipeopen() output");
  };
  return plan;
}

// The main loop: the read pipe (each watchdog poll answered as it comes)
// and the idle tick. A tick is due once a tick length has passed since the
// last one ended, whether or not packets arrived meanwhile (a watchdog
// polling every second would otherwise starve publishing). While a child
// (wget, ftp) runs the pipe is served by the runner's wait.
class app {
 public:
  app(runtime::SupervisorPipes& pipes, pubsite::publisher& pub) : pipes_(pipes), pub_(pub) {}

  void run() {
    pub_.last_publication_ms = mono_ms();
    pub_.child_wait = pipes_.wait_options([this] {
      note_signals();
      note_closed();
      return !stopping();
    });
    loop_.watch(pipes_.read_fd(), POLLIN, [this](short) {
      pipes_.serve(0);
      note_closed();
    });
    tick_ = loop_.after(pub_.cfg.tick_ms, [this] {
      if (stopping()) return;
      pubsite::idle_tick(pub_, mono_ms());
      loop_.rearm(tick_, pub_.cfg.tick_ms);
    });
    for (;;) {
      // A signal ends the wait: what it asked for is done before the next.
      note_signals();
      if (stopping()) return;
      if (loop_.run_once() < 0) pubsite::log_screen("FTP - select returned due to error, is not ok");
    }
  }

 private:
  // Logs the signals the handler noted.
  void note_signals() {
    for (int sig = 1; sig < 32; ++sig) {
      if (!g_caught[sig]) continue;
      g_caught[sig] = 0;
      pubsite::log_file("FTP - caught signal " + std::to_string(sig) + ".  Ignoring it.");
    }
  }

  // The controller's end of the read pipe is gone: said once, and the pipe
  // is watched no more (not by the loop, not during a child's run).
  void note_closed() {
    if (closed_ || !pipes_.read_closed()) return;
    closed_ = true;
    pubsite::log_screen("FTP - pipe closed from molvo");
    loop_.unwatch(pipes_.read_fd());
    pub_.child_wait.watch_fd = -1;
  }

  runtime::SupervisorPipes& pipes_;
  pubsite::publisher& pub_;
  runtime::EventLoop loop_;
  runtime::EventLoop::TimerId tick_ = runtime::EventLoop::kNoTimer;
  bool closed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  runtime::Daemon daemon(daemon_plan(), argc, argv);
  daemon.open_log();
  if (!daemon.check_usage()) return daemon.failure_code();
  if (!daemon.attach()) return daemon.finish_failed(daemon.failure_code());
  daemon.install_signals();
  ::setenv("HOME", common::host_path("/root").c_str(), 1);
  pubsite::log_system("FTP - version 0.2.38");

  pubsite::publisher pub;
  pub.img = static_cast<dimg::molvo_def*>(daemon.image());
  pub.cfg = pubsite::settings_from_env();

  // The lines of the open are pubsite's; what serving says of each packet
  // is not (a closed pipe is reported by the loop in its own words).
  bool serving = false;
  daemon.plan().pipes.log = [&serving](int level, const std::string& text) {
    if (!serving) runtime::log_text(level, text);
  };
  if (daemon.open_pipes()) {
    serving = true;
    app(daemon.pipes(), pub).run();
  } else if (!stopping()) {
    return daemon.failure_code();
  }
  pubsite::log_screen("FTP - application exiting");
  return daemon.finish(0);
}
