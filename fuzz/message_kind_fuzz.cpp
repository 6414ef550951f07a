// libFuzzer target: arbitrary text as an API message, through the looks at
// its raw text that decide how the server answers it (SystemAPI::may_change,
// SystemAPI::may_wait_long).
//
// Nothing may crash, and a message taken as one that only reads must be one:
// when the text parses as JSON, every "mode" member of every object in it is
// "read", "edit", "info" or "auth".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "libapicore/core/system_api.h"

namespace {

bool only_reads(const nlohmann::json& value) {
  if (value.is_array()) {
    for (const auto& item : value) {
      if (!only_reads(item)) return false;
    }
    return true;
  }
  if (!value.is_object()) return true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "mode") {
      if (!it.value().is_string()) return false;
      const std::string& mode = it.value().get_ref<const std::string&>();
      if (mode != "read" && mode != "edit" && mode != "info" && mode != "auth") return false;
    }
    if (!only_reads(it.value())) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qel::SystemAPI::may_wait_long(text);
  if (qel::SystemAPI::may_change(text)) return 0;
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return 0;
  if (!only_reads(parsed)) std::abort();  // a change taken for a read
  return 0;
}
