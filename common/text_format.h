// printf-style formatting into a std::string for the PC servers' replies and
// log lines.
#pragma once

#include <cstdarg>
#include <string>

namespace rt {

std::string vformat(const char* fmt, va_list ap);
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace rt
