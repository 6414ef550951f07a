#include "libapicore/core/values.h"

#include <string>

namespace qel {

namespace kvp {

nlohmann::json get_kvp_key(const nlohmann::json& v) {
  if (v.is_object()) {
    // An empty key text is a pair whose code is not known yet (a label
    // given without a code); it has no code rather than a bad one.
    if (v.empty() || v.begin().key().empty()) return nullptr;
    return std::stoi(v.begin().key());
  }
  if (v.is_number()) return v;
  return nullptr;
}

nlohmann::json get_kvp_value(const nlohmann::json& v) {
  if (v.is_object() && !v.empty()) return v.begin().value();
  return v;
}

}  // namespace kvp

}  // namespace qel
