/*
 * Parses decimal environment settings with range checks, and for defence limits lets a value set
 * outside a sandbox only tighten the default.
 */
#include "common/env_setting.h"

#include <cerrno>
#include <cstdlib>

#include "common/library_log.h"
#include "common/sandbox.h"

namespace common {

long long env_number(const char* name, long long fallback, long long min, long long max) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  // Trailing characters, overflow or an out-of-range value fall back, so "12abc" returns fallback.
  if (end == text || *end != '\0' || errno == ERANGE || value < min || value > max) return fallback;
  return value;
}

long long env_defence_limit(const char* name, long long fallback, Tighter tighter, long long min, long long max) {
  const long long value = env_number(name, fallback, min, max);
  // A rejected value equals fallback and returns here. Inside a sandbox any in-range value stands.
  if (value == fallback || sandboxed()) return value;
  // With kLower and fallback 60, a value of 30 is kept, while 90 is logged and replaced by 60.
  const bool tighter_value = tighter == Tighter::kLower ? value < fallback : value > fallback;
  if (tighter_value) return value;
  vlog(1, "%s=%lld ignored: outside a sandbox root it may only tighten the default %lld\n", name, value, fallback);
  return fallback;
}

}  // namespace common
