// The one log of the daemons: numbered messages with a level, the screen
// switch (standard output) and the file switch, plain lines for the system
// log and the screen, and the system log (runtime/system_log.h) beneath it.
// Every program's own spelling is a thin layer over this:
//
//   PC servers   runtime/debuglog.h: dbg()/dbgln() are log_message() and
//                log_line(); -d/-s/-l fill the plan; the file switch is the
//                debug file; the screen switch (SIGUSR1) sends messages to
//                standard output instead of the system log.
//   node link    nlk_log() is log_system_linef(), nlk_print()
//                log_screen_textf(); NLK_SCREEN / NLK_FILE test
//                log_screen_on() / log_file_on() (g.debug_screen and
//                g.debug_file); SIGUSR1 / SIGUSR2 are log_toggle_screen() /
//                log_toggle_file() with toggle_prefix "NLK - "; the pipe lines
//                are numbered messages with level 0, screen_level 4,
//                file_level kAllLevels, screen_replaces_system off and
//                prefix "nodelink: ".
//   pubsite      log_screen() is log_screen_on() + log_screen_line(),
//                log_file() log_file_on() + log_system_line(), log_system()
//                log_system_line(); toggles with toggle_prefix "FTP - "; the
//                pipe lines are numbered messages with level -1, file_level 1,
//                screen_replaces_system off and prefix "FTP - ".
//   library log  log_library() sends common/library_log.h to the numbered
//                messages.
//
// One log per process: log_init() sets it up first thing in main() (before
// that, numbered messages up to level 2 go to the system log under the
// program's own name), log_close() ends it at the very end.
//
// Numbered messages: a message of level n is written while n is at most
// the threshold: the plan's level, raised to screen_level while the screen
// switch is on and to file_level while the file switch is on. Its text is
// the prefix and the formatted message, masked (common/secrets.h) and cut
// to line_limit; it goes to the debug file when one is open, and then to
// standard output when the screen switch is on and screen_replaces_system
// is set, else to the system log.
//
// The switches are flags a signal handler may flip: log_toggle_screen() and
// log_toggle_file() are async-signal-safe (a flag and one write(2) of a
// fixed text), so a signal plan (runtime/signals.h) can call them directly.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace runtime {

// A level above every message level (file_level of the node link: every
// pipe line while file debug is on).
constexpr int kAllLevels = 1000;

struct LogPlan {
  // The threshold of numbered messages; -1 writes none (unless a switch
  // raises it).
  int level = 2;
  // While the screen switch is on the threshold is at least screen_level;
  // while the file switch is on, at least file_level (-1: no change).
  int screen_level = -1;
  int file_level = -1;
  // The switches at start.
  bool screen = false;
  bool file = false;
  // Screen switch on: numbered messages go to standard output instead of
  // the system log (the PC servers' console mode). Off: the screen switch
  // only raises the threshold.
  bool screen_replaces_system = true;
  // When set, the debug file: created or truncated with mode 0600 (an
  // existing file is made 0600), never opened through a symlink, closed on
  // exec. Numbered messages are written to it too. The file switch is on
  // while it is open.
  std::string file_name;
  // Put before every numbered message ("nodelink: ", "FTP - ").
  std::string prefix;
  // Numbered messages of line_limit characters or more are cut to
  // line_limit - 1 characters ending in "[.<n>.]" (n = length - line_limit);
  // 0: no limit.
  std::size_t line_limit = 0;
  // Values of secret fields are masked in numbered messages.
  bool mask_secrets = true;
  // When set, the toggles write "<prefix>debug_screen on|off\n" and
  // "<prefix>debug_file on|off\n" to standard output (at most 40 characters
  // of prefix).
  const char* toggle_prefix = nullptr;
};

// Sets up the log: the system log's name and facility (LOG_LOCAL4,
// LOG_USER, ...), the plan's levels and switches, the debug file. False
// when the plan names a debug file that could not be opened (the file
// switch is then off).
bool log_init(const char* name, int facility, const LogPlan& plan);
// Closes the debug file and the system log; numbered messages are off
// afterwards (level -1, switches off).
void log_close();

// Numbered messages, printf-style; log_line adds a line feed on the debug
// file and the screen (the system log takes the text as a line anyway).
void log_message(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_line(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vlog_message(int level, bool line_end, const char* fmt, va_list ap);
// The same for a text that is already formatted.
void log_text(int level, const std::string& text, bool line_end = false);
// True when a message of `level` would be written now.
bool log_enabled(int level);

// The threshold (the plan's level) and the switches.
int log_level();
void set_log_level(int level);
bool log_screen_on();
void set_log_screen(bool on);
bool log_file_on();
void set_log_file(bool on);
// Flip a switch; async-signal-safe (see toggle_prefix).
void log_toggle_screen() noexcept;
void log_toggle_file() noexcept;

// The debug file in use ("" when none is open).
bool log_file_open();
const std::string& log_file_name();

// Plain lines, whatever the level and switches (callers test the switches):
// the system log, and standard output (flushed). The printf forms cut the
// text at 4095 characters; log_screen_line adds a line feed when the text
// does not end in one, log_screen_text adds nothing.
void log_system_line(const std::string& text);
void log_system_linef(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_screen_line(const std::string& text);
void log_screen_text(const std::string& text);
void log_screen_textf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Sends the library log (common/library_log.h: settings files, variable
// registry and files) to the numbered messages at the current threshold.
void log_library();

// The text a message becomes under a line limit (see LogPlan::line_limit).
std::string log_truncate(std::string text, std::size_t limit);

}  // namespace runtime
