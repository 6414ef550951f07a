// libFuzzer target: the client frame reader. The first byte of the input
// chooses how the rest is split into reads, so that partial headers and
// payloads are exercised as well as whole frames.
#include <cstddef>
#include <cstdint>

#include "apiserver/websocket_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 17;
  // A small limit keeps the oversized-message path reachable.
  ws::FrameReader reader(data[0] & 0x80 ? 64 : ws::kMaxMessageSize);
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t n = size - 1;
  for (std::size_t off = 0; off < n; off += chunk) {
    reader.feed(bytes + off, off + chunk <= n ? chunk : n - off);
    for (auto ev = reader.next(); ev.kind != ws::FrameReader::Kind::kNeedMore; ev = reader.next()) {
      if (ev.kind == ws::FrameReader::Kind::kClose && ev.status > 0xffff) __builtin_trap();
    }
    if (reader.finished()) break;
  }
  return 0;
}
