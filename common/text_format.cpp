/*
 * Builds strings with printf formatting, sizing the output first, and formats IPv4 addresses as
 * dotted text.
 */
#include "common/text_format.h"

#include <cstdio>

namespace common {

std::string vformat(const char* fmt, va_list ap) {
  va_list ap2;
  // The first vsnprintf consumes ap, so the second call needs its own copy.
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string out;
  if (n > 0) {
    // The extra byte holds the terminator vsnprintf writes; a result of zero or below leaves the
    // string empty.
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(&out[0], out.size(), fmt, ap2);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(ap2);
  return out;
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = vformat(fmt, ap);
  va_end(ap);
  return out;
}

std::string dotted_ipv4(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (a >> 24) & 0xFFu, (a >> 16) & 0xFFu, (a >> 8) & 0xFFu, a & 0xFFu);
  return buf;
}

}  // namespace common
