// Signal handling, checked on a forked child that installs the handlers and
// reports after every interruption.
#include "runtime/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "runtime/debuglog.h"

namespace {

int g_report_fd = -1;
void report_usr2() noexcept {
  char c = 'T';
  if (::write(g_report_fd, &c, 1) != 1) _exit(4);
}
void report_noted(int sig) noexcept {
  char c = static_cast<char>('a' + sig);
  if (::write(g_report_fd, &c, 1) != 1) _exit(4);
}

// The plan of a daemon with its own toggles: INT and TERM stop, USR2 has
// its own toggle (USR1 the console one), every other signal is noted.
runtime::SignalPlan noting_plan() {
  return runtime::own_toggle_signals(runtime::debug_toggle_console, report_usr2, report_noted);
}

class SignalChild {
 public:
  // The child installs the handlers of `plan`, says 'R', and then after
  // each interrupted wait writes 'C' or 'S' (console mode on or off); once
  // the shutdown flag is set it exits with status 7.
  explicit SignalChild(const runtime::SignalPlan& plan = runtime::pc_server_signals()) {
    int p[2];
    if (::pipe(p) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      struct rlimit no_core {0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      runtime::set_debug_to_console(false);
      g_report_fd = p[1];
      if (!runtime::install_signals(plan)) _exit(3);
      // The signals stay blocked except inside sigsuspend(), so none can
      // slip in between the report and the wait.
      sigset_t handled;
      sigset_t none;
      sigemptyset(&handled);
      sigemptyset(&none);
      for (int sig = 1; sig <= 30; ++sig) {
        if (!runtime::keeps_default_action(sig)) sigaddset(&handled, sig);
      }
      ::sigprocmask(SIG_BLOCK, &handled, nullptr);
      char r = 'R';
      if (::write(p[1], &r, 1) != 1) _exit(4);
      while (!runtime::shutdown_requested()) {
        int rc = ::sigsuspend(&none);
        if (rc != -1 || errno != EINTR) _exit(5);
        char c = runtime::debug_to_console() ? 'C' : 'S';
        if (::write(p[1], &c, 1) != 1) _exit(4);
      }
      _exit(7);
    }
    ::close(p[1]);
    fd_ = p[0];
  }
  ~SignalChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  pid_t pid() const { return pid_; }

  // The next byte from the child ('\0' when none within 5 s).
  char next() {
    struct pollfd p {};
    p.fd = fd_;
    p.events = POLLIN;
    if (::poll(&p, 1, 5000) != 1) return '\0';
    char c = '\0';
    if (::read(fd_, &c, 1) != 1) return '\0';
    return c;
  }
  char send(int sig) {
    ::kill(pid_, sig);
    return next();
  }
  int wait_status() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

TEST(Signals, IgnoredTogglingAndShutdown) {
  SignalChild child;
  ASSERT_GT(child.pid(), 0);
  ASSERT_EQ(child.next(), 'R');
  struct Step {
    int sig;
    char after;
  };
  const Step steps[] = {
      {SIGHUP, 'S'}, {SIGUSR2, 'S'}, {SIGPIPE, 'S'},   // caught, ignored, the call returns EINTR
      {SIGUSR1, 'C'}, {SIGUSR1, 'S'}, {SIGUSR1, 'C'},  // each one toggles console mode
  };
  for (const Step& s : steps) EXPECT_EQ(child.send(s.sig), s.after) << strsignal(s.sig);
  ::kill(child.pid(), SIGINT);
  int st = child.wait_status();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 7);
}

TEST(Signals, OtherSignalsKeepTheirDefaultAction) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer catches SEGV, BUS and FPE itself.
  const int signals[] = {SIGTERM, SIGILL, SIGABRT, SIGQUIT};
#else
  const int signals[] = {SIGTERM, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT};
#endif
  for (int sig : signals) {
    SignalChild child;
    ASSERT_GT(child.pid(), 0);
    ASSERT_EQ(child.next(), 'R');
    ::kill(child.pid(), sig);
    int st = child.wait_status();
    ASSERT_TRUE(WIFSIGNALED(st)) << strsignal(sig);
    EXPECT_EQ(WTERMSIG(st), sig);
  }
}

TEST(Signals, APlanWithItsOwnTogglesAndNotedSignals) {
  SignalChild child(noting_plan());
  ASSERT_GT(child.pid(), 0);
  ASSERT_EQ(child.next(), 'R');
  // USR2 runs the plan's toggle, USR1 the console toggle; HUP, PIPE, QUIT
  // and CHLD are noted, and each interrupted wait is reported after them.
  EXPECT_EQ(child.send(SIGUSR2), 'T');
  EXPECT_EQ(child.next(), 'S');
  EXPECT_EQ(child.send(SIGUSR1), 'C');
  for (int sig : {SIGHUP, SIGPIPE, SIGQUIT, SIGCHLD}) {
    EXPECT_EQ(child.send(sig), static_cast<char>('a' + sig)) << strsignal(sig);
    EXPECT_EQ(child.next(), 'C') << strsignal(sig);
  }
  ::kill(child.pid(), SIGTERM);
  int st = child.wait_status();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 7);
  // Faults keep their default action under this plan too.
  SignalChild faulting(noting_plan());
  ASSERT_EQ(faulting.next(), 'R');
  ::kill(faulting.pid(), SIGABRT);
  st = faulting.wait_status();
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGABRT);
}

}  // namespace

TEST(Signals, TheStopSignalThatEndedTheLoopIsKnown) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!runtime::install_signals(runtime::own_toggle_signals(runtime::debug_toggle_console, nullptr, nullptr))) {
      _exit(1);
    }
    if (runtime::shutdown_signal() != 0) _exit(2);
    ::raise(SIGTERM);
    if (!runtime::shutdown_requested() || runtime::shutdown_signal() != SIGTERM) _exit(3);
    ::raise(SIGINT);
    if (runtime::shutdown_signal() != SIGINT) _exit(4);
    runtime::request_shutdown();  // asked for, not signalled
    if (runtime::shutdown_signal() != 0) _exit(5);
    runtime::clear_shutdown();
    ::raise(SIGTERM);
    runtime::clear_shutdown();
    if (runtime::shutdown_requested() || runtime::shutdown_signal() != 0) _exit(6);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}
