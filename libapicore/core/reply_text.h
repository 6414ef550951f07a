// The one way a reply or push notice leaves the library as text.
//
// Texts of the device image (unit and input names, ...) come from nodes,
// PC programs and other programs that do not check them, so they need not be
// valid UTF-8, and a name cut to its field's width may end mid-character.
// The image keeps its bytes as they are (other programs show them as they
// came); JSON text must be UTF-8, so every invalid byte becomes U+FFFD here
// instead of the serialisation failing the whole reply.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qel {

inline std::string reply_text(const nlohmann::json& reply) {
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qel
