// Signal handling of the long-running processes.
//
// Each program installs one plan: which signals stop it (set the shutdown
// flag; the main loop leaves after its current wait), the two debug toggles
// (SIGUSR1, SIGUSR2), the signals caught and ignored, and whether every
// other signal is caught and noted. Handlers are installed with an empty
// mask and no flags, so a blocking call interrupted by one of them returns
// with EINTR. The fault signals (SEGV, BUS, FPE, ILL, ABRT, TRAP, SYS) and
// every signal the plan does not name keep their default action: carrying
// on after a fault would run on a broken state.
#pragma once

#include <csignal>
#include <cstdint>
#include <vector>

namespace runtime {

// Called from a signal handler: must be async-signal-safe (flip a flag,
// write(2) a fixed text).
using SignalToggle = void (*)() noexcept;
using SignalNote = void (*)(int sig) noexcept;

struct SignalPlan {
  // Signals that set the shutdown flag.
  std::vector<int> stop = {SIGINT};
  // SIGUSR1; nullptr means runtime::log_toggle_screen (the PC servers'
  // console mode).
  SignalToggle on_usr1 = nullptr;
  // SIGUSR2; nullptr leaves it to `ignored` (or to its default action).
  SignalToggle on_usr2 = nullptr;
  // Caught and ignored.
  std::vector<int> ignored = {SIGHUP, SIGUSR2, SIGPIPE};
  // When set, every other signal from 1 to 30 that can be caught and is not
  // a fault is caught and passed to it (then ignored).
  SignalNote note_other = nullptr;
};

// The plan of the PC servers (the default plan): SIGINT stops, SIGUSR1
// toggles the console mode of the debug log, SIGHUP, SIGUSR2 and SIGPIPE
// are ignored, SIGTERM and the rest keep their default action.
inline SignalPlan pc_server_signals() { return SignalPlan{}; }

// The plan of a daemon with its own debug toggles (nodelink, pubsite): INT
// and TERM stop, USR1 and USR2 run the toggles, every other signal is
// passed to `note` and ignored.
SignalPlan own_toggle_signals(SignalToggle on_usr1, SignalToggle on_usr2, SignalNote note);

// Installs the handlers of `plan`. Returns false when sigaction failed for
// one of them.
bool install_signals(const SignalPlan& plan = SignalPlan{});

// True when `sig` keeps its default action whatever the plan: the faults,
// and KILL and STOP, which cannot be caught.
bool keeps_default_action(int sig) noexcept;

// True once a stop signal arrived (or request_shutdown() was called).
bool shutdown_requested() noexcept;
void request_shutdown() noexcept;
// Clears the flag (tests and processes that restart their loop).
void clear_shutdown() noexcept;
// The stop signal that requested shutdown last; 0 when none did (none
// arrived, or request_shutdown() asked).
int shutdown_signal() noexcept;

// The read end of the shutdown wake pipe: a byte arrives on it whenever
// shutdown is requested (by a stop signal or request_shutdown()), so a loop
// that watches it (runtime::EventLoop does) wakes even when the signal
// came just before it went to sleep in poll(). Made on the first call
// (install_signals() makes it, and a new one in a forked child), non-blocking
// and closed on exec; -1 when
// no pipe could be made. Not for signal handlers.
int shutdown_wake_fd() noexcept;
// Reads whatever the wake pipe holds.
void drain_shutdown_wake() noexcept;

}  // namespace runtime
