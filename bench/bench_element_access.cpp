// Element access on the request path: a typical read of a command's data
// (a camera record) and the matching write, against a private image.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/device_image/molvo_def.h"
#include "libapicore/device/element_access.h"

using json = nlohmann::json;

namespace {

// Builds the command data for one camera record: six fields, each with its type, the same
// struct_location 12 and primary key 17, and the field name as both struct_key and name. For a
// write, each field also gets is_set, is_parameter and its value, such as 8080 for port.
json camera_data(bool write) {
  json data = json::object();
  const struct {
    const char* key;
    const char* type;
    json value;
  } fields[] = {{"type", "integer", 1},      {"port", "integer", 8080}, {"ip", "integer", 3232235777u},
                {"name", "string", "Gate"},  {"security", "bool", true}, {"username", "string", "viewer"}};
  for (const auto& f : fields) {
    json d{{"type", f.type}, {"struct_location", 12}, {"struct_key", f.key},
           {"primary_key_extracted", {17}}, {"name", f.key}, {"is_data", true}, {"is_read", true}};
    if (write) {
      d["is_set"] = true;
      d["is_parameter"] = true;
      d["value"] = f.value;
    }
    data[f.key] = d;
  }
  return data;
}

void BM_ReadCamera(benchmark::State& state) {
  // The image is all zeros and the data is built once before the loop, so each iteration times
  // only element_access::read.
  std::vector<uint8_t> image(dimg::kImageSize, 0);
  const json data = camera_data(false);
  for (auto _ : state) benchmark::DoNotOptimize(qel::element_access::read(image.data(), data));
}
BENCHMARK(BM_ReadCamera);

void BM_WriteCamera(benchmark::State& state) {
  std::vector<uint8_t> image(dimg::kImageSize, 0);
  // The same zeroed image is written on every iteration with the same six values.
  const json data = camera_data(true);
  for (auto _ : state) benchmark::DoNotOptimize(qel::element_access::write(image.data(), data));
}
BENCHMARK(BM_WriteCamera);

}  // namespace

BENCHMARK_MAIN();
