// libFuzzer target: the parsers of uploaded content.
//
// Byte 0 picks the parser, the rest is its input:
//   even  the rest as a JSON request element: the firmware content is taken
//         out of "Data" (object or array form) the way the request pipeline
//         does before the schema checks; afterwards the member holds
//         "replaced" and the request still serialises;
//   odd   the rest as upload Base64 text: a text that decodes re-encodes to
//         the same bytes, and whitespace never changes the outcome; the
//         lenient decoder of stored Base64 takes the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "libapicore/services/file_functions.h"
#include "libapicore/services/firmware_handler.h"
#include "libapicore/services/upload_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
    if (request.is_discarded()) return 0;
    nlohmann::json out;
    qel::extract_firmware_data(request, out);
    if (request.is_object() && request.contains("Data") && request["Data"].is_object() &&
        request["Data"].contains("firmware") && request["Data"]["firmware"] != "replaced") {
      std::abort();
    }
    (void)request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    (void)out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
  }
  (void)qel::FileFunctions::base64_decode(text);
  std::string bytes;
  if (qel::uploads::decode(text, bytes)) {
    std::string again;
    if (!qel::FileFunctions::base64_decode_strict(qel::FileFunctions::base64_encode(bytes), again) || again != bytes) {
      std::abort();
    }
    std::string spaced;
    for (char c : text) {
      spaced.push_back(c);
      spaced.push_back('\n');
    }
    std::string other;
    if (!qel::uploads::decode(spaced, other) || other != bytes) std::abort();
  }
  return 0;
}
