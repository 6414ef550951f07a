// The one way a reply or push notice leaves the library as text.
//
// Texts of the device image (unit and input names, ...) come from nodes,
// PC programs and other programs that do not check them, so they need not be
// valid UTF-8, and a name cut to its field's width may end mid-character.
// The image keeps its bytes as they are (other programs show them as they
// came); JSON text must be UTF-8, so every invalid byte becomes U+FFFD here
// instead of the serialisation failing the whole reply.
//
// A handler whose reply is large and plain (the data log of a month) may
// write the JSON text of a member itself instead of building it as values:
// it puts the text in as json_text(...), and reply_text writes that text
// where the member's value goes, byte for byte as it came. Such a member
// may only sit directly in a reply element (the element itself or an element
// of a reply array), which is where the handlers' "Data" sits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel {

// The subtype that marks a binary value as JSON text written beforehand.
constexpr std::uint8_t kJsonTextSubtype = 0x4A;

// A member value holding `text`, which must be one whole JSON value as the
// serialiser would write it (compact, UTF-8).
inline nlohmann::json json_text(std::vector<std::uint8_t> text) {
  return nlohmann::json::binary(std::move(text), kJsonTextSubtype);
}

inline bool is_json_text(const nlohmann::json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kJsonTextSubtype;
}

std::string reply_text(const nlohmann::json& reply);

}  // namespace qel
