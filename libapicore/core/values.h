// Values of the API's JSON requests that need more than the JSON library:
// key-value pairs, the form the schema gives enumerated fields
// ({"<code>": "<label>"} or a bare code).
#pragma once

#include <nlohmann/json.hpp>

namespace qel {

namespace kvp {

// The stored code of a key-value pair: for an object, the key of its first
// member as a signed number (std::invalid_argument "stoi" when it is not a
// number; null when the key text is empty); for a number, the number; null
// otherwise.
nlohmann::json get_kvp_key(const nlohmann::json& v);

// The label of a key-value pair: for an object with members, the value of
// its first member; any other value unchanged.
nlohmann::json get_kvp_value(const nlohmann::json& v);

}  // namespace kvp

}  // namespace qel
