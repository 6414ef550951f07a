/*
 * Parses the image identifier, given in hexadecimal, into an int, refusing signs, trailing text
 * and values above 0x7FFFFFFF.
 */
#include "common/image_id.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace common {

std::optional<int> parse_image_id(std::string_view text) {
  // strtoull would accept and negate a leading minus, so signs are refused first.
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  const std::string s(text);
  char* end = nullptr;
  errno = 0;
  const unsigned long long id = std::strtoull(s.c_str(), &end, 16);
  if (errno != 0 || end == s.c_str() || *end != '\0' || id > 0x7FFFFFFFull) return std::nullopt;
  return static_cast<int>(id);
}

}  // namespace common
