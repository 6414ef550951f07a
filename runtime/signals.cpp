#include "runtime/signals.h"

#include <signal.h>

#include "runtime/debuglog.h"

namespace runtime {
namespace {

volatile sig_atomic_t g_shutdown = 0;
SignalToggle g_on_usr1 = nullptr;

extern "C" void on_signal(int sig) {
  switch (sig) {
    case SIGINT:
      g_shutdown = 1;
      break;
    case SIGUSR1:
      if (g_on_usr1 != nullptr) g_on_usr1();
      break;
    default:  // SIGHUP, SIGUSR2, SIGPIPE: caught and ignored
      break;
  }
}

}  // namespace

bool install_signals(SignalToggle on_usr1) {
  g_on_usr1 = on_usr1 != nullptr ? on_usr1 : &debug_toggle_console;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  bool ok = true;
  for (int sig : {SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) {
    if (::sigaction(sig, &sa, nullptr) != 0) ok = false;
  }
  return ok;
}

bool shutdown_requested() noexcept { return g_shutdown != 0; }
void request_shutdown() noexcept { g_shutdown = 1; }
void clear_shutdown() noexcept { g_shutdown = 0; }

}  // namespace runtime
