// printf-style formatting into a std::string for replies and log lines,
// and the dotted text of an IPv4 address.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace common {

std::string vformat(const char* fmt, va_list ap);
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// An IPv4 address in host byte order as dotted decimal text ("10.1.2.3").
std::string dotted_ipv4(uint32_t host_order);

}  // namespace common
