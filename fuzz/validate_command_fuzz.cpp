// libFuzzer target: arbitrary JSON requests through the command schema checks
// with the real schema file. The input is a request text; when its
// "Request"."command" is not a string, the first byte picks a command of the
// schema. The access level comes from the first byte as well.
//
// Nothing may crash, and nothing but the exceptions that the request pipeline
// turns into replies (the JSON library's errors, the schema exception and
// other standard exceptions) may leave the checks. A request that passes
// them is then read and written on a scratch image.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/device_image/molvo_def.h"
#include "libapicore/core/api_processing.h"
#include "libapicore/device/element_access.h"

using nlohmann::json;

namespace {

const qel::APIProcessing& processing() {
  static const qel::APIProcessing api(qel::APIProcessing::load_schema_file(APPLIANCE_SCHEMA_FILE));
  return api;
}

const std::vector<std::string>& command_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& entry : processing().schema().items()) v.push_back(entry.key());
    return v;
  }();
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const qel::APIProcessing& api = processing();
  const int level = data[0] % 4;
  json request = json::parse(reinterpret_cast<const char*>(data + 1), reinterpret_cast<const char*>(data + size),
                             nullptr, false);
  if (request.is_discarded()) return 0;

  std::string command = command_names()[data[0] % command_names().size()];
  if (request.is_object() && request.contains("Request") && request["Request"].is_object() &&
      request["Request"].contains("command") && request["Request"]["command"].is_string()) {
    command = request["Request"]["command"].get<std::string>();
  }
  try {
    json v = api.validate_command(command, request, level);
    // The reply must be printable as the pipeline prints it.
    (void)v.dump();
    if (v["Result"]["error_code"] == 0 && !v.contains("Data")) __builtin_trap();
    if (v["Result"]["error_code"] == 0) {
      // What passed the checks goes through element access on a scratch
      // image: every id it uses must land inside the image (the sanitizer
      // sees any store or load outside it).
      static std::vector<std::uint8_t> image(dimg::kImageSize);
      json fields = v["Data"];
      qel::data_access::prepare_ids(fields);
      (void)qel::element_access::write(image.data(), fields).dump();
      (void)qel::element_access::read(image.data(), fields).dump();
    }
    (void)api.access_level_validation(request, level).dump();
    (void)api.build_info_response(1, 0, command).dump();
  } catch (const json::exception&) {
  } catch (const qel::APIProcessing::SchemaException&) {
  } catch (const std::exception&) {
  }
  return 0;
}
