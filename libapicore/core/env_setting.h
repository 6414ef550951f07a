// Times of the library that tests shorten through the environment.
#pragma once

#include <cstdlib>

namespace qel {

// The variable's value in milliseconds: a decimal number from 1 to 3600000;
// `fallback` when it is unset, empty or anything else.
inline int env_ms(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*end != '\0' || v <= 0 || v > 3600000) return fallback;
  return static_cast<int>(v);
}

}  // namespace qel
