#include "runtime/debuglog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/library_log.h"
#include "common/secrets.h"
#include "runtime/system_log.h"

namespace runtime {
namespace {

constexpr const char* kReportIndent = "  ";
constexpr const char* kDefaultFile = "debug.log";

struct DebugState {
  int level = kDefaultDebugLevel;
  std::FILE* file = nullptr;
  std::string file_name;
  char buf[kDebugBufSize] = {};
};

DebugState g_state;
volatile sig_atomic_t g_console = 0;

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

// The debug file: created or truncated, private to the owner (also when it
// existed with a wider mode), never through a symlink, closed on exec.
std::FILE* open_debug_file(const std::string& name) {
  int fd;
  do {
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) ::close(fd);
  return f;
}

void emit(const std::string& formatted, bool line_end) {
  const std::string text = debug_truncate(common::mask_secret_values(formatted));
  std::memcpy(g_state.buf, text.c_str(), text.size() + 1);
  if (g_state.file != nullptr) {
    std::fputs(g_state.buf, g_state.file);
    if (line_end) std::fputc('\n', g_state.file);
    std::fflush(g_state.file);
  }
  if (g_console) {
    std::fputs(g_state.buf, stdout);
    if (line_end) std::fputc('\n', stdout);
    std::fflush(stdout);
  } else {
    system_log(text);
  }
}

void vlog(int level, bool line_end, const char* fmt, va_list ap) {
  if (level > g_state.level) return;
  std::string formatted;
  char tmp[kDebugBufSize];
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(tmp, sizeof tmp, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof tmp) {
    formatted.assign(tmp, static_cast<std::size_t>(n));
  } else {
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    formatted.assign(big.data(), static_cast<std::size_t>(n));
  }
  emit(formatted, line_end);
}

}  // namespace

std::string debug_truncate(std::string full) {
  if (full.size() < kDebugBufSize) return full;
  char marker[32];
  int m = std::snprintf(marker, sizeof marker, "[.%zu.]", full.size() - kDebugBufSize);
  full.resize(kDebugBufSize - 1);
  full.replace(full.size() - static_cast<std::size_t>(m), static_cast<std::size_t>(m), marker);
  return full;
}

void debug_setup(int argc, const char* const* argv, const char* ident) {
  g_state.level = kDefaultDebugLevel;
  set_system_log(ident != nullptr ? ident : "pcserver", LOG_LOCAL4);
  g_console = 0;
  std::string report = "Setting up debug lib:\n";
  appendf(report, "%sDebugbuf initialized to %d bytes at %p.\n", kReportIndent, static_cast<int>(kDebugBufSize),
          static_cast<void*>(g_state.buf));
  appendf(report, "%sargc=%d\n", kReportIndent, argc);

  std::string file_name;
  bool want_file = false;
  if (argc <= 1) {
    appendf(report, "%sDebug level set to %d.\n", kReportIndent, g_state.level);
    appendf(report, "%sDebug logging disabled.\n", kReportIndent);
  } else {
    for (int i = 1; i < argc; ++i) {
      const char* a = argv[i] != nullptr ? argv[i] : "";
      appendf(report, "%sarg %d='%s'\n", kReportIndent, i, a);
      if (std::strncmp(a, "-d", 2) == 0) {
        // The level is the next argument ("-d 7").
        if (i + 1 < argc && argv[i + 1] != nullptr) g_state.level = std::atoi(argv[i + 1]);
      } else if (std::strncmp(a, "-s", 2) == 0) {
        g_console = 1;
      } else if (std::strncmp(a, "-l", 2) == 0) {
        want_file = true;
        if (i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '-' && argv[i + 1][0] != '\0') {
          file_name = argv[i + 1];
        } else {
          file_name = kDefaultFile;
        }
      }
    }
    appendf(report, "%sDebug level set to %d.\n", kReportIndent, g_state.level);
    if (want_file) {
      appendf(report, "%sDebug logging to '%s'.\n", kReportIndent, file_name.c_str());
      if (g_state.file != nullptr) std::fclose(g_state.file);
      g_state.file = open_debug_file(file_name);
      if (g_state.file == nullptr) {
        report = "Debug logging disabled!";
        g_state.file_name.clear();
      } else {
        g_state.file_name = file_name;
      }
    } else {
      appendf(report, "%sDebug logging disabled.\n", kReportIndent);
    }
  }
  dbg(1, "%s", report.c_str());
}

void dbg(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(level, false, fmt, ap);
  va_end(ap);
}

void dbgln(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(level, true, fmt, ap);
  va_end(ap);
}

void debug_close() {
  if (g_state.file != nullptr) std::fclose(g_state.file);
  g_state.file = nullptr;
  g_state.file_name.clear();
  close_system_log();
  g_state.level = -1;
}

int debug_level() { return g_state.level; }
void set_debug_level(int level) { g_state.level = level; }
bool debug_to_console() { return g_console != 0; }
void set_debug_to_console(bool on) { g_console = on ? 1 : 0; }
void debug_toggle_console() noexcept { g_console = g_console ? 0 : 1; }
bool debug_to_file() { return g_state.file != nullptr; }
const std::string& debug_file_name() { return g_state.file_name; }

namespace {
void library_log_sink(int level, const std::string& message) { dbg(level, "%s", message.c_str()); }
}  // namespace

void library_log_to_debug_log() { common::set_log_sink(library_log_sink, 0, debug_level); }

}  // namespace runtime
