/*
 * Turns a SignalPlan into a per-signal role table read by a single handler, on_signal, which
 * dispatches by role: stop signals set the shutdown flags and write a byte to the wake pipe, USR1
 * and USR2 call the toggles, and noted signals go to the note callback. install_signals() makes
 * sure the pipe exists, builds the roles in a local table, publishes the callbacks and roles, and
 * only then installs the handler for each signal that has a role. Signals left without a role are
 * not passed to sigaction here.
 */
#include "runtime/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/log.h"

namespace runtime {
namespace {

enum Role : unsigned char { kDefault, kStop, kUsr1, kUsr2, kIgnore, kNote };

constexpr int kLastNoted = 30;
constexpr int kMaxSignal = 64;

volatile sig_atomic_t g_shutdown = 0;
volatile sig_atomic_t g_stop_signal = 0;
// The shutdown wake pipe (read end, write end) and the process that made it.
int g_wake[2] = {-1, -1};
pid_t g_wake_pid = 0;
Role g_role[kMaxSignal + 1] = {};
SignalToggle g_on_usr1 = nullptr;
SignalToggle g_on_usr2 = nullptr;
SignalNote g_note = nullptr;

// Async-signal-safe: one write of a non-blocking pipe (a full pipe already
// holds a wake-up), errno kept.
void wake() noexcept {
  if (g_wake[1] < 0) return;
  const int saved = errno;
  const char c = 'S';
  ssize_t r = ::write(g_wake[1], &c, 1);
  (void)r;
  errno = saved;
}

extern "C" void on_signal(int sig) {
  // Guards the table index; a number outside 1 to 64 does nothing.
  if (sig <= 0 || sig > kMaxSignal) return;
  switch (g_role[sig]) {
    case kStop:
      g_stop_signal = sig;
      g_shutdown = 1;
      wake();
      break;
    case kUsr1:
      if (g_on_usr1 != nullptr) g_on_usr1();
      break;
    case kUsr2:
      if (g_on_usr2 != nullptr) g_on_usr2();
      break;
    case kNote:
      if (g_note != nullptr) g_note(sig);
      break;
    default:  // caught and ignored
      break;
  }
}

}  // namespace

bool keeps_default_action(int sig) noexcept {
  switch (sig) {
    case SIGKILL: case SIGSTOP: case SIGSEGV: case SIGBUS: case SIGFPE: case SIGILL: case SIGABRT:
    case SIGTRAP: case SIGSYS:
      return true;
    default:
      return false;
  }
}

SignalPlan own_toggle_signals(SignalToggle on_usr1, SignalToggle on_usr2, SignalNote note) {
  SignalPlan plan;
  plan.stop = {SIGINT, SIGTERM};
  plan.on_usr1 = on_usr1;
  plan.on_usr2 = on_usr2;
  plan.ignored = {};
  plan.note_other = note;
  return plan;
}

bool install_signals(const SignalPlan& plan) {
  // A forked child gets a wake pipe of its own: its stop signals must not
  // wake the parent's loop.
  if (g_wake[0] >= 0 && g_wake_pid != ::getpid()) {
    ::close(g_wake[0]);
    ::close(g_wake[1]);
    g_wake[0] = g_wake[1] = -1;
  }
  // Creates the pipe, if needed, before any handler is installed, so a stop signal arriving
  // afterwards finds a write end unless pipe2 failed.
  shutdown_wake_fd();
  Role role[kMaxSignal + 1] = {};
  auto set = [&role](int sig, Role r) {
    if (sig > 0 && sig <= kMaxSignal && !keeps_default_action(sig)) role[sig] = r;
  };
  // Roles are set from weakest to strongest and a later set wins: with the default ignored list
  // and on_usr2 given, SIGUSR2 is first kIgnore, then kUsr2; a stop signal overrides every earlier
  // role.
  if (plan.note_other != nullptr) {
    for (int sig = 1; sig <= kLastNoted; ++sig) set(sig, kNote);
  }
  for (int sig : plan.ignored) set(sig, kIgnore);
  set(SIGUSR1, kUsr1);
  if (plan.on_usr2 != nullptr) set(SIGUSR2, kUsr2);
  for (int sig : plan.stop) set(sig, kStop);

  // SIGUSR1 always gets a role, so a plan without a toggle falls back to the log's screen switch.
  g_on_usr1 = plan.on_usr1 != nullptr ? plan.on_usr1 : &log_toggle_screen;
  g_on_usr2 = plan.on_usr2;
  g_note = plan.note_other;
  for (int sig = 1; sig <= kMaxSignal; ++sig) g_role[sig] = role[sig];

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  bool ok = true;
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (role[sig] != kDefault && ::sigaction(sig, &sa, nullptr) != 0) ok = false;
  }
  return ok;
}

bool shutdown_requested() noexcept { return g_shutdown != 0; }
void request_shutdown() noexcept {
  g_stop_signal = 0;
  g_shutdown = 1;
  wake();
}
void clear_shutdown() noexcept {
  g_shutdown = 0;
  g_stop_signal = 0;
  // Drains the pipe as well, so a byte left by the old request does not wake the next loop at
  // once.
  drain_shutdown_wake();
}
int shutdown_signal() noexcept { return g_stop_signal; }

int shutdown_wake_fd() noexcept {
  if (g_wake[0] < 0) {
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
    g_wake[1] = p[1];
    g_wake[0] = p[0];
    g_wake_pid = ::getpid();
    // A shutdown requested before the pipe existed still leaves a byte, so a loop that starts
    // watching now wakes at once.
    if (g_shutdown) wake();
  }
  return g_wake[0];
}

void drain_shutdown_wake() noexcept {
  if (g_wake[0] < 0) return;
  char buf[64];
  // The pipe is non-blocking, so the loop ends once it is empty instead of sleeping in read().
  while (::read(g_wake[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace runtime
