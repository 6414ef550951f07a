// Debug log of the PC servers: numbered levels, written to a file and to
// standard output or the system log (facility LOCAL4, priority INFO). It is
// the PC servers' spelling of the runtime log (runtime/log.h): the screen
// switch is the console mode, the file switch the debug file.
//
// One debug state per process. Set it up first thing in main() with the
// command line ("-d <level>", "-s", "-l [file]"), log with dbg()/dbgln()
// and close it at the very end of the shutdown. The debug file is created
// or truncated with mode 0600 (an existing file is made 0600), is never
// opened through a symlink (file logging then stays off) and is closed on
// exec.
//
// Every message is formatted into a 400-character buffer; a message that
// would need 400 characters or more is cut to 399 characters whose last
// characters are the marker "[.<n>.]" (n = full length - 400).
//
// Values of secret fields never reach the log: every message is masked by
// common::mask_secret_values (common/secrets.h).
//
// The system log is runtime/system_log.h (in a sandbox root the file
// <root>/var/log/syslog).
#pragma once

#include <cstddef>
#include <string>

#include "runtime/log.h"

namespace runtime {

constexpr std::size_t kDebugBufSize = 400;
constexpr int kDefaultDebugLevel = 2;

// The plan of the PC servers before the command line: level 2, messages cut
// at 400 characters, console mode off, no file.
LogPlan pc_server_log_plan();

// Reads the options anywhere on the command line (by their first two
// characters; other arguments are ignored), opens the log file if asked and
// writes the set-up report as a level 1 message. `ident` names the process
// in the system log.
void debug_setup(int argc, const char* const* argv, const char* ident = "pcserver");

// Writes one message when `level` is at most the current level; dbgln adds a
// line feed on the file and console.
void dbg(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dbgln(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Closes the file and sets the level to -1 (nothing is written afterwards).
void debug_close();

int debug_level();
void set_debug_level(int level);
bool debug_to_console();
void set_debug_to_console(bool on);
bool debug_to_file();
// The debug file name in use ("" when no file is open).
const std::string& debug_file_name();

// Flips console mode; async-signal-safe (only a flag changes), so the
// SIGUSR1 handler calls it.
void debug_toggle_console() noexcept;

// The text a message of `full` characters becomes in the 400-character
// buffer (truncation with the marker).
std::string debug_truncate(std::string full);

// Sends the library log (common/library_log.h: settings files, variable
// registry and files) to this debug log at its current level.
void library_log_to_debug_log();

}  // namespace runtime
