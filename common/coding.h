// The byte codec of every stored and wire format: fixed-width integers in
// little-endian and big-endian order, IEEE-754 floats by their bit pattern,
// and the bytes of a value as they lie in this machine's memory.
//
// Every function reads or writes byte by byte (or through memcpy), so any
// address will do: a record inside a file's bytes, a field of the device
// image at an odd offset, a frame in a socket buffer. Nothing here depends on
// the host's byte order except the `host` functions, which say so.
//
// Which order a format uses is the format's business: the log files, the
// dispatcher's messages and the fields of the device image are little-endian
// (the appliance's own order), the node link's integers and the WebSocket
// lengths big-endian (network order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace coding {

// ---------------------------------------------------------------------------
// Little-endian: the least significant byte first.

constexpr uint16_t load_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

constexpr uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

constexpr uint64_t load_le64(const uint8_t* p) {
  return static_cast<uint64_t>(load_le32(p)) | (static_cast<uint64_t>(load_le32(p + 4)) << 32);
}

// An unsigned number of `size` bytes (0 to 8).
constexpr uint64_t load_le(const uint8_t* p, unsigned size) {
  uint64_t v = 0;
  for (unsigned i = size; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

constexpr void store_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

constexpr void store_le64(uint8_t* p, uint64_t v) {
  store_le32(p, static_cast<uint32_t>(v));
  store_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The low `size` bytes (0 to 8) of v.
constexpr void store_le(uint8_t* p, unsigned size, uint64_t v) {
  for (unsigned i = 0; i < size; ++i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// ---------------------------------------------------------------------------
// Big-endian (network order): the most significant byte first.

constexpr uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

constexpr uint32_t load_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

constexpr uint64_t load_be64(const uint8_t* p) {
  return (static_cast<uint64_t>(load_be32(p)) << 32) | static_cast<uint64_t>(load_be32(p + 4));
}

constexpr void store_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

constexpr void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

constexpr void store_be64(uint8_t* p, uint64_t v) {
  store_be32(p, static_cast<uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<uint32_t>(v));
}

// ---------------------------------------------------------------------------
// Appending to a byte string (a packet or frame being built).

// The bytes that `store` writes for v, appended.
template <typename T, std::size_t N = sizeof(T)>
inline void append_stored(std::string* out, T v, void (*store)(uint8_t*, T)) {
  uint8_t b[N];
  store(b, v);
  out->append(reinterpret_cast<const char*>(b), N);
}

inline void append_le16(std::string* out, uint16_t v) { append_stored(out, v, store_le16); }
inline void append_le32(std::string* out, uint32_t v) { append_stored(out, v, store_le32); }
inline void append_be16(std::string* out, uint16_t v) { append_stored(out, v, store_be16); }
inline void append_be64(std::string* out, uint64_t v) { append_stored(out, v, store_be64); }

// Reading from a byte string's characters.
inline uint16_t load_be16(const char* p) { return load_be16(reinterpret_cast<const uint8_t*>(p)); }

// ---------------------------------------------------------------------------
// IEEE-754 floats by their bit pattern (a copy of the bits, never a
// conversion, so NaNs and infinities pass unchanged).

inline uint32_t float_bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

inline float float_from_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

inline uint64_t double_bits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

inline double double_from_bits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

inline float load_le_f32(const uint8_t* p) { return float_from_bits(load_le32(p)); }
inline void store_le_f32(uint8_t* p, float f) { store_le32(p, float_bits(f)); }
inline double load_le_f64(const uint8_t* p) { return double_from_bits(load_le64(p)); }
inline void store_le_f64(uint8_t* p, double d) { store_le64(p, double_bits(d)); }

// ---------------------------------------------------------------------------
// Host order: a value's bytes as they lie in this machine's memory, for bytes
// that are kept as they came (an address already in network order, a raw
// field a node sends unconverted) and for the shared-memory id file, which
// the controller writes on the same machine. On the appliance (x86) this is
// little-endian.

inline uint32_t load_host32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store_host32(void* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

inline int32_t load_host_i32(const void* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store_host_i32(void* p, int32_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace coding
