// The system log of the node link and its standard output lines.
#include "nodelink/log.h"

#include <cstdarg>
#include <cstdio>

#include "runtime/system_log.h"

namespace nl {

void nlk_log(const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  runtime::system_log(buf);
}

void nlk_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

}  // namespace nl
