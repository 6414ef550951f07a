// Logging of the node link: the system log (runtime/system_log.h: LOCAL4;
// in a sandbox root the file <root>/var/log/syslog), standard output, and the two debug
// switches that SIGUSR1 (screen) and SIGUSR2 (file) toggle.
#pragma once

#include "nodelink/state.h"

namespace nl {

void nlk_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void nlk_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));  // standard output

}  // namespace nl

#define NLK_SCREEN(...) \
  do {                  \
    if (::nl::g.debug_screen) ::nl::nlk_log(__VA_ARGS__); \
  } while (0)
#define NLK_FILE(...) \
  do {                \
    if (::nl::g.debug_file) ::nl::nlk_log(__VA_ARGS__); \
  } while (0)
