/*
 * Keeps one log state per process: the plan, the open debug file and its name, plus two switch
 * flags and four fixed toggle texts that a signal handler may touch. log_init() fills the state
 * and opens the file. Each numbered message is checked against threshold(), which reads the plan
 * and both switches at call time, then formatted and passed to emit() for prefix, masking and
 * cutting, and sent to the file, the screen or the system log. The plain-line functions skip the
 * threshold and the switches altogether.
 */
#include "runtime/log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/library_log.h"
#include "common/secrets.h"
#include "runtime/system_log.h"

namespace runtime {
namespace {

// Stack buffer for formatting; vformat() moves longer output to the heap, vformat_cut() cuts it at
// 4095 characters.
constexpr std::size_t kLineBuf = 4096;
constexpr std::size_t kMaxTogglePrefix = 40;

struct LogState {
  LogPlan plan;
  std::FILE* file = nullptr;
  std::string file_name;
};

LogState& state() {
  static LogState s;
  return s;
}

// What a signal handler touches: flags and fixed texts, all of them
// constant-initialised.
volatile sig_atomic_t g_screen = 0;
volatile sig_atomic_t g_file = 0;
// "<prefix>debug_screen off\n", "... on\n", "<prefix>debug_file off\n",
// "... on\n"; empty: nothing is written.
char g_toggle_text[4][kMaxTogglePrefix + 24] = {};

// Slots are indexed by switch and new value (0 screen off, 1 screen on, 2 file off, 3 file on), as
// the toggles pick them. The zero-filled copy keeps at most 40 prefix characters; 40 plus
// "debug_screen off\n" (17) fits the 64-byte slot.
void set_toggle_texts(const char* prefix) {
  for (auto& t : g_toggle_text) t[0] = '\0';
  if (prefix == nullptr) return;
  char p[kMaxTogglePrefix + 1] = {};
  std::strncpy(p, prefix, kMaxTogglePrefix);
  const char* texts[4][2] = {{"debug_screen", "off"}, {"debug_screen", "on"}, {"debug_file", "off"}, {"debug_file", "on"}};
  for (int i = 0; i < 4; ++i) {
    std::snprintf(g_toggle_text[i], sizeof g_toggle_text[i], "%s%s %s\n", p, texts[i][0], texts[i][1]);
  }
}

// Counts the length by hand and makes one write(2) to descriptor 1, restoring errno so the
// interrupted code sees its own value; a short or failed write is dropped.
void write_text(const char* text) noexcept {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  if (n == 0) return;
  const int saved = errno;
  ssize_t r = ::write(1, text, n);
  (void)r;
  errno = saved;
}

// The debug file: created or truncated, private to the owner (also when it
// existed with a wider mode), never through a symlink, closed on exec.
std::FILE* open_debug_file(const std::string& name) {
  int fd;
  do {
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  // The creation mode applies only to a new file and is reduced by the umask, so an existing file
  // with a wider mode is narrowed here.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) ::close(fd);
  return f;
}

void close_file(LogState& s) {
  if (s.file != nullptr) std::fclose(s.file);
  s.file = nullptr;
  s.file_name.clear();
}

// Example: level 2, screen_level 4, file_level 1000; with only the screen switch on the threshold
// is 4, with the file switch on as well it is 1000.
int threshold() {
  const LogPlan& p = state().plan;
  int t = p.level;
  if (g_screen && p.screen_level > t) t = p.screen_level;
  if (g_file && p.file_level > t) t = p.file_level;
  return t;
}

void emit(const std::string& formatted, bool line_end) {
  LogState& s = state();
  std::string text = s.plan.prefix + formatted;
  if (s.plan.mask_secrets) text = common::mask_secret_values(text);
  text = log_truncate(std::move(text), s.plan.line_limit);
  if (s.file != nullptr && g_file) {
    std::fputs(text.c_str(), s.file);
    if (line_end) std::fputc('\n', s.file);
    std::fflush(s.file);
  }
  // With the screen switch on but screen_replaces_system off the text still goes to the system
  // log. The file above is written independently of this choice.
  if (g_screen && s.plan.screen_replaces_system) {
    std::fputs(text.c_str(), stdout);
    if (line_end) std::fputc('\n', stdout);
    std::fflush(stdout);
  } else {
    system_log(text);
  }
}

std::string vformat(const char* fmt, va_list ap) {
  char tmp[kLineBuf];
  va_list copy;
  // The first try uses a copy, so ap is still unspent for a second one: a 5000-character result
  // gives n = 5000, too big for tmp, and a 5001-byte buffer is formatted again from ap.
  va_copy(copy, ap);
  const int n = std::vsnprintf(tmp, sizeof tmp, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<std::size_t>(n) < sizeof tmp) return std::string(tmp, static_cast<std::size_t>(n));
  std::vector<char> big(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  return std::string(big.data(), static_cast<std::size_t>(n));
}

// Formats into the fixed line buffer (cut at kLineBuf - 1 characters).
std::string vformat_cut(const char* fmt, va_list ap) {
  char buf[kLineBuf];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  return buf;
}

void library_log_sink(int level, const std::string& message) { log_text(level, message); }

}  // namespace

std::string log_truncate(std::string text, std::size_t limit) {
  // Example: 100 characters with limit 50 give the marker "[.50.]"; the text is cut to 49
  // characters and its last six become the marker. With limit 1 a nonempty text becomes empty.
  if (limit == 0 || text.size() < limit) return text;
  char marker[32];
  const int m = std::snprintf(marker, sizeof marker, "[.%zu.]", text.size() - limit);
  text.resize(limit - 1);
  const std::size_t mlen = static_cast<std::size_t>(m) < text.size() ? static_cast<std::size_t>(m) : text.size();
  text.replace(text.size() - mlen, mlen, marker, mlen);
  return text;
}

bool log_init(const char* name, int facility, const LogPlan& plan) {
  LogState& s = state();
  set_system_log(name, facility);
  close_file(s);
  s.plan = plan;
  g_screen = plan.screen ? 1 : 0;
  g_file = plan.file ? 1 : 0;
  set_toggle_texts(plan.toggle_prefix);
  // Without a file name the file switch stays as plan.file; with one, it follows whether the file
  // opened.
  if (plan.file_name.empty()) return true;
  s.file = open_debug_file(plan.file_name);
  if (s.file == nullptr) {
    g_file = 0;
    return false;
  }
  s.file_name = plan.file_name;
  g_file = 1;
  return true;
}

void log_close() {
  LogState& s = state();
  close_file(s);
  close_system_log();
  // Both switches off and every level at -1 leave a threshold of -1, so messages of level 0 and
  // above are dropped.
  s.plan.level = -1;
  s.plan.screen_level = -1;
  s.plan.file_level = -1;
  g_screen = 0;
  g_file = 0;
}

void vlog_message(int level, bool line_end, const char* fmt, va_list ap) {
  if (level > threshold()) return;
  emit(vformat(fmt, ap), line_end);
}

void log_message(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_message(level, false, fmt, ap);
  va_end(ap);
}

void log_line(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_message(level, true, fmt, ap);
  va_end(ap);
}

void log_text(int level, const std::string& text, bool line_end) {
  if (level > threshold()) return;
  emit(text, line_end);
}

bool log_enabled(int level) { return level <= threshold(); }

int log_level() { return state().plan.level; }
void set_log_level(int level) { state().plan.level = level; }
bool log_screen_on() { return g_screen != 0; }
void set_log_screen(bool on) { g_screen = on ? 1 : 0; }
bool log_file_on() { return g_file != 0; }
void set_log_file(bool on) { g_file = on ? 1 : 0; }

void log_toggle_screen() noexcept {
  g_screen = g_screen ? 0 : 1;
  write_text(g_toggle_text[g_screen ? 1 : 0]);
}

void log_toggle_file() noexcept {
  g_file = g_file ? 0 : 1;
  write_text(g_toggle_text[g_file ? 3 : 2]);
}

bool log_file_open() { return state().file != nullptr; }
const std::string& log_file_name() { return state().file_name; }

void log_system_line(const std::string& text) { system_log(text); }

void log_system_linef(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vformat_cut(fmt, ap);
  va_end(ap);
  system_log(text);
}

void log_screen_text(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void log_screen_line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

void log_screen_textf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

// threshold is passed as a function, so the library tests the threshold current at each message,
// not the one of this call.
void log_library() { common::set_log_sink(library_log_sink, 0, threshold); }

}  // namespace runtime
