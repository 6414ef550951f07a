// Bounded text and hexadecimal helpers for fixed-width fields of the image.
//
// Text fields are character arrays padded with NUL bytes; a text that fills
// the whole width has no NUL after it, so readers never look past the width.
// Byte-string fields are exchanged as two upper-case hexadecimal digits per
// byte in memory order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dimg {

// The field's characters up to the first NUL, at most `width` of them.
std::string read_text(const char* field, std::size_t width);
std::string read_text(const uint8_t* field, std::size_t width);

// Copies at most `width` characters of `value` and fills the rest of the
// field with NUL bytes (a value of exactly `width` characters leaves no NUL).
void write_text(char* field, std::size_t width, std::string_view value);
void write_text(uint8_t* field, std::size_t width, std::string_view value);

// Convenience forms for arrays of the structures: read_text(rec.name).
template <std::size_t N>
std::string read_text(const char (&field)[N]) {
  return read_text(field, N);
}
template <std::size_t N>
void write_text(char (&field)[N], std::string_view value) {
  write_text(field, N, value);
}

// The text with every byte that does not belong to a well-formed UTF-8
// sequence replaced by U+FFFD (the API's rule for image texts: names from
// nodes and PC programs are not checked and may be cut mid-character).
std::string utf8_or_replacement(std::string_view text);

// Two upper-case hexadecimal digits per byte, in memory order, no separators.
std::string bytes_to_hex(const uint8_t* data, std::size_t width);

// Writes exactly `width` bytes from hexadecimal text, digit pairs in order
// (the first pair is the lowest-addressed byte). Bytes the text does not
// reach are set to 0; a character that is not a hexadecimal digit counts as
// 0. Returns true when the text was well formed: hexadecimal digits only
// (either case), an even number of them and at most 2 * width.
bool hex_to_bytes(std::string_view hex, uint8_t* out, std::size_t width);

}  // namespace dimg
