// Frame helpers: payload lengths, filler bytes, building a frame and
// the hex dump of the debug lines.
#include "nodelink/frame.h"

#include <cstring>
#include <string>

namespace nl {

// Maps a received command to the smallest payload it must carry. Record-based codes multiply a
// record size, so 0x10 needs 11 records of 16 bytes (176). Acknowledgement-only codes give 0, and
// any code not listed gives -1.
int payload_min_length(uint8_t c) {
  switch (c) {
    case 0x10:
    case 0x20:
      return 11 * kChanDataRec;  // 176
    case 0x11:
    case 0x21:
      return 64 * kIpStateRec;   // 512
    case 0x18:
    case 0x24:
      return 15;
    case 0x1A:
      return 40;
    case 0x1D:
    case 0x26:
      return 98;
    case 0x1E:
      return 27;
    case 0x22:
      return 16;
    case 0x23:
      return 48;
    case 0x25:
      return 12;
    case 0x52:
      return 4 + 8 * kWirelessEntry;  // 308
    case 0x53:
      return 8;
    case 0x12: case 0x13: case 0x14: case 0x15: case 0x16: case 0x17: case 0x19:
    case 0x1B: case 0x1C: case 0x1F: case 0x50: case 0x51:
      return 0;
    default:
      return -1;
  }
}

// Command groups share filler patterns: 0x30..0x36 get 01 02 03, and every other code not listed
// gets three zero bytes.
void host_filler(uint8_t c, uint8_t f[3]) {
  switch (c) {
    case 0x00: case 0x01: case 0x08: case 0x0C: case 0x0D: case 0x0E:
      f[0] = 0xAA; f[1] = 0xBB; f[2] = 0xCC;
      return;
    case 0x03: case 0x04: case 0x05: case 0x06: case 0x09: case 0x0A: case 0x0B: case 0x0F:
      f[0] = 0x55; f[1] = 0xAA; f[2] = 0xBB;
      return;
    default:
      break;
  }
  if (c >= 0x30 && c <= 0x36) {
    f[0] = 0x01; f[1] = 0x02; f[2] = 0x03;
  } else {
    f[0] = f[1] = f[2] = 0x00;
  }
}

int build_frame(uint8_t* out, uint16_t mes_id, uint8_t command, const uint8_t* payload, int n) {
  // With 9 bytes of overhead, n = 1991 makes a 2000-byte frame and is accepted, while 1992 is
  // refused.
  if (n < 0 || n + kFrameOverhead > kMaxFrame) return -1;
  const int len = n + kFrameOverhead;
  coding::store_be16(out + kOffLength, static_cast<uint16_t>(len));
  coding::store_be16(out + kOffId, mes_id);
  out[kOffCommand] = command;
  host_filler(command, out + kOffFiller);
  // memmove is used because the payload may already sit at out + 8 and overlap the destination. A
  // null payload leaves those bytes in place.
  if (payload && n > 0) std::memmove(out + kOffData, payload, static_cast<std::size_t>(n));
  out[len - 1] = kTrailer;
  return len;
}

std::string hex_dump(const uint8_t* p, int n) {
  static const char kHex[] = "0123456789ABCDEF";
  // 890 bytes give 1780 hex digits, 178 dashes, 35 line feeds and "..." (1996 characters).
  constexpr int kMaxBytes = 890;  // keeps one dump line below ~2000 characters
  std::string s;
  const int shown = n < kMaxBytes ? n : kMaxBytes;
  s.reserve(static_cast<std::size_t>(shown) * 3 + 8);
  for (int i = 0; i < shown; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 0xF];
    if ((i + 1) % 5 == 0) s += '-';
    if ((i + 1) % 25 == 0) s += '\n';
  }
  if (shown < n) s += "...";
  return s;
}

}  // namespace nl
