// libFuzzer target: the opening handshake parser and the response built from
// the request's key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apiserver/websocket_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  ws::HandshakeRequest request;
  if (ws::parse_handshake_request(head, request)) {
    auto key = request.header.find("Sec-WebSocket-Key");
    if (key != request.header.end()) {
      const std::string response = ws::handshake_response(key->second);
      if (response.size() < 100) __builtin_trap();
    }
  }
  return 0;
}
