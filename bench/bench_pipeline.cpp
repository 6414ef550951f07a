// SystemAPI::doRequest in-process, without sockets: what one request costs
// in the library itself.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "common/device_image/molvo_def.h"
#include "libapicore/core/system_api.h"

namespace {

struct Api {
  qel::SystemAPI api{true};
  std::string token;
  Api() {
    auto& profile = api.getSharedMem()->profiles[0];
    std::snprintf(profile.username, sizeof profile.username, "%s", "bench");
    std::snprintf(profile.data_password, sizeof profile.data_password, "%s", "bench-password");
    std::memset(profile.access_level, 3, sizeof profile.access_level);
    profile.in_use = 1;
    profile.valid = 1;
    api.getSharedMem()->units[0].in_use = 1;
    auto reply = nlohmann::json::parse(api.doRequest(
        R"({"Request":{"command":"doAuth","mode":"read"},"Auth":{"username":"bench","password":"bench-password"}})",
        "127.0.0.1", 1000));
    if (reply["Result"]["error_code"] == 0) token = reply["Auth"]["auth"].get<std::string>();
  }
};

Api& shared_api() {
  static Api a;
  return a;
}

void BM_InvalidJson(benchmark::State& state) {
  auto& a = shared_api();
  for (auto _ : state) benchmark::DoNotOptimize(a.api.doRequest("not json", "127.0.0.1", 1000));
}

void BM_RefusedWithoutCredentials(benchmark::State& state) {
  auto& a = shared_api();
  const std::string request = R"({"Request":{"command":"doReadHost","mode":"read","sequence":1}})";
  for (auto _ : state) benchmark::DoNotOptimize(a.api.doRequest(request, "127.0.0.1", 1000));
}

void BM_DoAuthWithToken(benchmark::State& state) {
  auto& a = shared_api();
  if (a.token.empty()) {
    state.SkipWithError("no authentication in this build");
    return;
  }
  const std::string request =
      R"({"Auth":{"auth":")" + a.token + R"("},"Request":{"command":"doAuth","mode":"read","sequence":1}})";
  for (auto _ : state) benchmark::DoNotOptimize(a.api.doRequest(request, "127.0.0.1", 1000));
}

void BM_CommandMap(benchmark::State& state) {
  auto& a = shared_api();
  for (auto _ : state) benchmark::DoNotOptimize(a.api.create_commands_map());
}

}  // namespace

BENCHMARK(BM_InvalidJson);
BENCHMARK(BM_RefusedWithoutCredentials);
BENCHMARK(BM_DoAuthWithToken);
BENCHMARK(BM_CommandMap);
BENCHMARK_MAIN();
