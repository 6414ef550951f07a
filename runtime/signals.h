// Signal handling of the long-running processes.
//
// SIGINT sets the shutdown flag (the main loop leaves after its current
// wait); SIGUSR1 calls the toggle (by default: console mode of the debug
// log); SIGHUP, SIGUSR2 and SIGPIPE are caught and ignored. Handlers are
// installed with an empty mask and no flags, so a blocking call interrupted
// by one of them returns with EINTR. Every other signal, the fault signals
// (SEGV, BUS, FPE, ILL, ABRT) and SIGTERM included, keeps its default action.
#pragma once

#include <csignal>

namespace runtime {

using SignalToggle = void (*)() noexcept;

// Installs the handlers. `on_usr1` must be async-signal-safe (flip a flag);
// nullptr means runtime::debug_toggle_console. Returns false when sigaction
// failed for one of them.
bool install_signals(SignalToggle on_usr1 = nullptr);

// True once SIGINT arrived (or request_shutdown() was called).
bool shutdown_requested() noexcept;
void request_shutdown() noexcept;
// Clears the flag (tests and processes that restart their loop).
void clear_shutdown() noexcept;

}  // namespace runtime
