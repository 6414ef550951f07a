// Log output of library code that has no process log of its own (settings
// files, the variable registry and files). Messages carry the numbered debug
// levels of the PC servers; a daemon points the sink at its debug log
// (runtime::library_log_to_debug_log()). Without a sink nothing is
// written, except that the environment variable PCREG_DEBUG=<level> sends
// messages up to that level to standard error (record commands, tests).
//
// Values of secret fields never reach the sink: from the first secret field
// name in a message (common/secrets) to its end, the text is masked.
#pragma once

#include <string>

namespace common {

using LogSink = void (*)(int level, const std::string& message);

// Installs the sink and the highest level passed to it; nullptr restores
// the default. With `current_level`, that function gives the highest level
// at each message instead of `max_level`.
void set_log_sink(LogSink sink, int max_level, int (*current_level)() = nullptr);


// True when a message of `level` would be written (callers skip building
// expensive messages otherwise).
bool log_enabled(int level);

// printf-style message; no line feed is added.
void vlog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));


}  // namespace common
