// Settings read from the environment: the waits, limits and counts that
// tests shorten. Every program reads them the same way.
#pragma once

#include <climits>

namespace rt {

// The variable's value as a whole decimal number from `min` to `max`;
// `fallback` when it is unset, empty, not such a number or out of range.
long long env_number(const char* name, long long fallback, long long min, long long max = LLONG_MAX);

inline int env_int(const char* name, int fallback, int min, int max) {
  return static_cast<int>(env_number(name, fallback, min, max));
}

}  // namespace rt
