#include "common/env_setting.h"

#include <cerrno>
#include <cstdlib>

namespace rt {

long long env_number(const char* name, long long fallback, long long min, long long max) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || value < min || value > max) return fallback;
  return value;
}

}  // namespace rt
