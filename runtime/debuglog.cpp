// The PC servers' spelling of the runtime log (runtime/log.h).
#include "runtime/debuglog.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/log.h"

namespace runtime {
namespace {

constexpr const char* kReportIndent = "  ";
constexpr const char* kDefaultFile = "debug.log";

// The message buffer the set-up report names (constant-initialised).
char g_debug_buf[kDebugBufSize] = {};

// Formats into a stack buffer of kDebugBufSize; a result needing n >= 400 characters, e.g. 450, is
// formatted again into a heap buffer of n+1 (451), restarting the argument list because the first
// pass used it up. A result of zero length, or a formatting error, appends nothing.
void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
  char tmp[kDebugBufSize];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  if (n <= 0) return;
  if (static_cast<std::size_t>(n) < sizeof tmp) {
    out.append(tmp, static_cast<std::size_t>(n));
    return;
  }
  std::vector<char> big(static_cast<std::size_t>(n) + 1);
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  out.append(big.data(), static_cast<std::size_t>(n));
}

}  // namespace

LogPlan pc_server_log_plan() {
  LogPlan plan;
  plan.level = kDefaultDebugLevel;
  plan.line_limit = kDebugBufSize;
  return plan;
}

std::string debug_truncate(std::string full) { return log_truncate(std::move(full), kDebugBufSize); }

// The report is built before the log exists and written once log_init has run, so it reaches the
// log it describes.
void debug_setup(int argc, const char* const* argv, const char* ident) {
  LogPlan plan = pc_server_log_plan();
  std::string report = "Setting up debug lib:\n";
  appendf(report, "%sDebugbuf initialized to %d bytes at %p.\n", kReportIndent, static_cast<int>(kDebugBufSize),
          static_cast<void*>(g_debug_buf));
  appendf(report, "%sargc=%d\n", kReportIndent, argc);

  bool want_file = false;
  if (argc <= 1) {
    appendf(report, "%sDebug level set to %d.\n", kReportIndent, plan.level);
    appendf(report, "%sDebug logging disabled.\n", kReportIndent);
  } else {
    for (int i = 1; i < argc; ++i) {
      const char* a = argv[i] != nullptr ? argv[i] : "";
      appendf(report, "%sarg %d='%s'\n", kReportIndent, i, a);
      // Options match by prefix, so "-debug" counts as "-d". The value after "-d" is not skipped
      // and is checked as an option too: "-d -s" sets level 0 (atoi of "-s") and also turns the
      // screen on. "-d" with nothing after it keeps level 2.
      if (std::strncmp(a, "-d", 2) == 0) {
        // The level is the next argument ("-d 7").
        if (i + 1 < argc && argv[i + 1] != nullptr) plan.level = std::atoi(argv[i + 1]);
      } else if (std::strncmp(a, "-s", 2) == 0) {
        plan.screen = true;
      } else if (std::strncmp(a, "-l", 2) == 0) {
        want_file = true;
        // The next argument is the file name only when it is non-empty and does not start with
        // '-'; "-l -s" logs to debug.log and also turns the screen on.
        if (i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '-' && argv[i + 1][0] != '\0') {
          plan.file_name = argv[i + 1];
        } else {
          plan.file_name = kDefaultFile;
        }
      }
    }
    appendf(report, "%sDebug level set to %d.\n", kReportIndent, plan.level);
    if (want_file) {
      appendf(report, "%sDebug logging to '%s'.\n", kReportIndent, plan.file_name.c_str());
    } else {
      appendf(report, "%sDebug logging disabled.\n", kReportIndent);
    }
  }
  // When log_init fails, the whole report is replaced by one line, still written at level 1.
  if (!log_init(ident != nullptr ? ident : "pcserver", LOG_LOCAL4, plan)) report = "Debug logging disabled!";
  log_text(1, report);
}

void dbg(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The only difference from dbgln is the false line-feed flag passed to vlog_message.
  vlog_message(level, false, fmt, ap);
  va_end(ap);
}

void dbgln(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_message(level, true, fmt, ap);
  va_end(ap);
}

void debug_close() { log_close(); }

int debug_level() { return log_level(); }
void set_debug_level(int level) { set_log_level(level); }
bool debug_to_console() { return log_screen_on(); }
void set_debug_to_console(bool on) { set_log_screen(on); }
void debug_toggle_console() noexcept { log_toggle_screen(); }
bool debug_to_file() { return log_file_open(); }
const std::string& debug_file_name() { return log_file_name(); }

void library_log_to_debug_log() { log_library(); }

}  // namespace runtime
