// Logging of the node link, spelled over the one runtime log (runtime/log.h):
// nlk_log() writes a line to the system log (LOCAL4; in a sandbox root the
// file <root>/var/log/syslog), nlk_print() a text on standard output, and
// NLK_SCREEN / NLK_FILE write a line only while the screen or the file debug
// switch is on. The switches are the runtime's (SIGUSR1 and SIGUSR2 toggle
// them); g.debug_screen and g.debug_file (nodelink/state.h) read and set
// them under their old names.
#pragma once

#include "nodelink/state.h"
#include "runtime/log.h"

namespace nl {

void nlk_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void nlk_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));  // standard output

// The log plan of the node link: the pipe lines of the shared runtime are
// numbered messages "nodelink: ..." written always at level 0, up to level
// 4 with screen debug and all of them with file debug; the toggles print
// "NLK - debug_screen on" and the like.
runtime::LogPlan log_plan();

}  // namespace nl

#define NLK_SCREEN(...) \
  do {                  \
    if (::runtime::log_screen_on()) ::nl::nlk_log(__VA_ARGS__); \
  } while (0)
#define NLK_FILE(...) \
  do {                \
    if (::runtime::log_file_on()) ::nl::nlk_log(__VA_ARGS__); \
  } while (0)
