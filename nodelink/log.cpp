// The system log of the node link and its standard output lines.
#include "nodelink/log.h"

#include <cstdarg>
#include <cstdio>

namespace nl {

void nlk_log(const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  runtime::log_system_line(buf);
}

void nlk_print(const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  runtime::log_screen_text(buf);
}

runtime::LogPlan log_plan() {
  runtime::LogPlan p;
  p.level = 0;
  p.screen_level = 4;
  p.file_level = runtime::kAllLevels;
  p.screen_replaces_system = false;
  p.prefix = "nodelink: ";
  p.mask_secrets = false;
  p.toggle_prefix = "NLK - ";
  return p;
}

}  // namespace nl
