#include "common/device_image/text.h"

#include <cstring>

namespace dimg {

std::string read_text(const char* field, std::size_t width) {
  const void* nul = std::memchr(field, '\0', width);
  const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field)
                            : width;
  return std::string(field, n);
}

std::string read_text(const uint8_t* field, std::size_t width) {
  return read_text(reinterpret_cast<const char*>(field), width);
}

void write_text(char* field, std::size_t width, std::string_view value) {
  const std::size_t n = value.size() < width ? value.size() : width;
  if (n > 0) std::memcpy(field, value.data(), n);
  if (n < width) std::memset(field + n, 0, width - n);
}

void write_text(uint8_t* field, std::size_t width, std::string_view value) {
  write_text(reinterpret_cast<char*>(field), width, value);
}

std::string bytes_to_hex(const uint8_t* data, std::size_t width) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out(width * 2, '0');
  for (std::size_t i = 0; i < width; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

bool hex_to_bytes(std::string_view hex, uint8_t* out, std::size_t width) {
  bool ok = hex.size() % 2 == 0 && hex.size() <= 2 * width;
  for (std::size_t i = 0; i < width; ++i) {
    int hi = 0, lo = 0;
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
  for (std::size_t j = 2 * width; j < hex.size(); ++j)
    if (hex_value(hex[j]) < 0) ok = false;
  return ok;
}

}  // namespace dimg
