/*
 * Holds one process-wide sink and level. The first log_enabled call falls back to PCREG_DEBUG and
 * stderr unless set_log_sink ran before, and vlog formats the message, masks secret values and
 * passes the text on.
 */
#include "common/library_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/secrets.h"
#include "common/text_format.h"

namespace common {
namespace {

LogSink g_sink = nullptr;
int g_level = -1;
int (*g_current_level)() = nullptr;
bool g_env_read = false;

void stderr_sink(int, const std::string& message) {
  std::fputs(message.c_str(), stderr);
  if (message.empty() || message.back() != '\n') std::fputc('\n', stderr);
}

void read_env() {
  if (g_env_read) return;
  g_env_read = true;
  if (g_sink != nullptr) return;
  if (const char* v = std::getenv("PCREG_DEBUG")) {
    g_sink = stderr_sink;
    // atoi gives 0 for a non-numeric value, so only level 0 messages are shown then.
    g_level = std::atoi(v);
  }
}


}  // namespace

void set_log_sink(LogSink sink, int max_level, int (*current_level)()) {
  // An explicit call, even with nullptr, keeps PCREG_DEBUG from being read later.
  g_env_read = true;
  g_sink = sink;
  g_level = sink != nullptr ? max_level : -1;
  g_current_level = sink != nullptr ? current_level : nullptr;
}

bool log_enabled(int level) {
  read_env();
  if (g_sink == nullptr) return false;
  return level <= (g_current_level != nullptr ? g_current_level() : g_level);
}


void vlog(int level, const char* fmt, ...) {
  if (!log_enabled(level)) return;
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vformat(fmt, ap);
  va_end(ap);
  g_sink(level, mask_secret_values(text));
}

}  // namespace common
