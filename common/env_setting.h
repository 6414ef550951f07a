// Settings read from the environment: the waits, limits and counts that
// tests shorten. Every program reads them the same way.
#pragma once

#include <climits>

namespace common {

// The variable's value as a whole decimal number from `min` to `max`;
// `fallback` when it is unset, empty, not such a number or out of range.
long long env_number(const char* name, long long fallback, long long min, long long max = LLONG_MAX);

inline int env_int(const char* name, int fallback, int min, int max) {
  return static_cast<int>(env_number(name, fallback, min, max));
}

// Which way a defence limit gets stricter.
enum class Tighter {
  kLower,   // caps and waits after which a peer is dropped
  kHigher,  // delays imposed on a peer (after failed logins, ...)
};

// A setting that defends the appliance against its peers: a cap on
// connections, the time an unauthenticated peer may hold one, a delay after
// failed logins. Inside a sandbox root (tests) any value from `min` to `max`
// is honoured, as env_number() reads it. Outside one only a value that
// tightens the default is: with Tighter::kLower no more than `fallback`,
// with Tighter::kHigher no less; a looser one is ignored (and logged), so an
// environment left over from a test or set by someone else cannot open the
// appliance up.
long long env_defence_limit(const char* name, long long fallback, Tighter tighter, long long min,
                            long long max = LLONG_MAX);

inline int env_defence_int(const char* name, int fallback, Tighter tighter, int min, int max) {
  return static_cast<int>(env_defence_limit(name, fallback, tighter, min, max));
}

}  // namespace common
