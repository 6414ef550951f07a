/*
 * Reads and writes NUL-padded fixed-width text fields, converts byte fields to and from upper-case
 * hexadecimal, and replaces malformed UTF-8 with U+FFFD. The uint8_t overloads reinterpret the
 * field and forward to the char versions, so both behave the same. Readers stop at the first NUL
 * or at the width, and writers cut the value to the width and zero-fill the rest.
 */
#include "common/device_image/text.h"

#include <cstring>

namespace dimg {

std::string read_text(const char* field, std::size_t width) {
  // The search is bounded by width, so a field filled completely with text is read whole. For
  // example, width 8 holding "AB" then NUL gives n = 2.
  const void* nul = std::memchr(field, '\0', width);
  const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field)
                            : width;
  return std::string(field, n);
}

std::string read_text(const uint8_t* field, std::size_t width) {
  return read_text(reinterpret_cast<const char*>(field), width);
}

void write_text(char* field, std::size_t width, std::string_view value) {
  // A longer value is cut to width bytes, possibly mid-character. "HELLO" written into width 3
  // stores "HEL" and no NUL.
  const std::size_t n = value.size() < width ? value.size() : width;
  // An empty value skips the copy, because its data() may be null, and only zero-fills.
  if (n > 0) std::memcpy(field, value.data(), n);
  if (n < width) std::memset(field + n, 0, width - n);
}

void write_text(uint8_t* field, std::size_t width, std::string_view value) {
  write_text(reinterpret_cast<char*>(field), width, value);
}

std::string bytes_to_hex(const uint8_t* data, std::size_t width) {
  static const char kDigits[] = "0123456789ABCDEF";
  // Each byte becomes two digits, high nibble first: 0x3C gives "3C". Width 0 gives an empty
  // string.
  std::string out(width * 2, '0');
  for (std::size_t i = 0; i < width; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

namespace {
// Returns -1 for any non-digit so hex_to_bytes can flag it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

bool hex_to_bytes(std::string_view hex, uint8_t* out, std::size_t width) {
  // The shape check comes first, and the loop still writes all width bytes even when it fails.
  bool ok = hex.size() % 2 == 0 && hex.size() <= 2 * width;
  for (std::size_t i = 0; i < width; ++i) {
    int hi = 0, lo = 0;
    // Positions past the text stay 0. For example, "AB" with width 3 gives AB 00 00.
    if (2 * i < hex.size()) {
      hi = hex_value(hex[2 * i]);
      if (hi < 0) { ok = false; hi = 0; }
    }
    if (2 * i + 1 < hex.size()) {
      lo = hex_value(hex[2 * i + 1]);
      if (lo < 0) { ok = false; lo = 0; }
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // Digits past the field are only checked here and never stored.
  for (std::size_t j = 2 * width; j < hex.size(); ++j)
    if (hex_value(hex[j]) < 0) ok = false;
  return ok;
}

std::string utf8_or_replacement(std::string_view text) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte
    // (which excludes overlong forms, surrogates and code points past U+10FFFF).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 would start overlong forms, and F5 to FF are out of range. All of them keep len 0
    // and are replaced.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      // After E0, a second byte below A0 would be overlong. After ED, one above 9F would encode a
      // surrogate.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      // After F0, a second byte below 90 is overlong. After F4, one above 8F passes U+10FFFF.
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    // A sequence cut off by the end of the text fails here.
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    }
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      // Only the lead byte is replaced, then decoding resumes. E2 82 'A' gives two U+FFFD then
      // 'A'.
      ++i;
    }
  }
  return out;
}

}  // namespace dimg
