// SystemAPI::doRequest in-process, without sockets: what one request costs
// in the library itself, from the smallest request to the reads of the
// console's unit tree (every input and every IP alarm of one unit), with the
// latter as ratios to a "doAuth" with the session token.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/device_image/molvo_def.h"
#include "libapicore/core/system_api.h"

namespace {

// The number of IP alarms filled in on unit 1, also printed in the ratio line.
constexpr int kIpAlarms = 4;

// One SystemAPI shared by every benchmark. `token` stays empty if the login fails.
struct Api {
  qel::SystemAPI api{true};
  std::string token;
  // The profile and the unit must be filled in before the doAuth at the end, because that login
  // uses the profile.
  Api() {
    // The schema is read from the working directory.
    if (chdir(SCHEMA_DIR) != 0) std::perror(SCHEMA_DIR);
    auto& profile = api.getSharedMem()->profiles[0];
    std::snprintf(profile.username, sizeof profile.username, "%s", "bench");
    std::snprintf(profile.data_password, sizeof profile.data_password, "%s", "bench-password");
    // Every byte of access_level is set to 3.
    std::memset(profile.access_level, 3, sizeof profile.access_level);
    profile.in_use = 1;
    profile.valid = 1;
    // Unit 1 as the console sees a busy node: every input configured and
    // named, a few IP alarms.
    for (int u = 0; u < 2; ++u) api.getSharedMem()->units[u].in_use = 1;
    dimg::unit_def& unit = api.getSharedMem()->units[1];
    std::snprintf(unit.name, sizeof unit.name, "%s", "Node 1");
    for (int c = 0; c < dimg::kChannelsPerUnit; ++c) {
      dimg::channel_def& ch = unit.channel[c];
      // Channels 2, 5, 8 and so on (c % 3 == 2) get type 5, and all the others get type 0.
      ch.type = static_cast<uint8_t>(c % 3 == 2 ? 5 : 0);
      ch.in_use = 1;
      ch.user_in_use = 1;
      ch.enabled = 1;
      ch.alarm_low = 50;
      ch.alarm_high = 90;
      ch.real_value = 72.5f;
      std::snprintf(ch.name, sizeof ch.name, "Input 1.%d", c);
    }
    for (int a = 0; a < kIpAlarms; ++a) {
      dimg::ip_alarm_def& ip = unit.ip_alarm[a];
      ip.in_use = 1;
      ip.valid = 1;
      ip.enabled = 1;
      std::snprintf(ip.name, sizeof ip.name, "Server 1.%d", a);
      std::snprintf(ip.address, sizeof ip.address, "10.0.1.%d", a);
    }
    // parse throws if the reply is not JSON. The token is taken only when error_code is 0.
    auto reply = nlohmann::json::parse(api.doRequest(
        R"({"Request":{"command":"doAuth","mode":"read"},"Auth":{"username":"bench","password":"bench-password"}})",
        "127.0.0.1", 1000));
    if (reply["Result"]["error_code"] == 0) token = reply["Auth"]["auth"].get<std::string>();
  }
};

// A function-local static is built once, on the first call, so every benchmark reuses the same
// setup and token.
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
  // Without a token this benchmark is reported as skipped instead of timing a refused request.
  if (a.token.empty()) {
    state.SkipWithError("no authentication in this build");
    return;
  }
  const std::string request =
      R"({"Auth":{"auth":")" + a.token + R"("},"Request":{"command":"doAuth","mode":"read","sequence":1}})";
  for (auto _ : state) benchmark::DoNotOptimize(a.api.doRequest(request, "127.0.0.1", 1000));
}

// Builds a read of unit 1 with the session token; if the token is empty, the auth field is empty
// too.
std::string unit_read(const Api& a, const char* command) {
  return R"({"Auth":{"auth":")" + a.token + R"("},"Request":{"command":")" + command +
         R"(","mode":"read","sequence":7},"Data":{"unit_id":{"value":1}}})";
}

void BM_ReadInputsOfUnit(benchmark::State& state) {
  auto& a = shared_api();
  const std::string request = unit_read(a, "doReadInputs");
  std::size_t size = 0;
  // Only the last reply's size is kept; it becomes the reply_bytes counter.
  for (auto _ : state) size = a.api.doRequest(request, "127.0.0.1", 1000).size();
  state.counters["reply_bytes"] = static_cast<double>(size);
}

void BM_ReadIPAlarmsOfUnit(benchmark::State& state) {
  auto& a = shared_api();
  const std::string request = unit_read(a, "doReadIPAlarms");
  std::size_t size = 0;
  for (auto _ : state) size = a.api.doRequest(request, "127.0.0.1", 1000).size();
  state.counters["reply_bytes"] = static_cast<double>(size);
}

// The node's status that the console reads beside them.
void BM_ReadNodeDiagnostics(benchmark::State& state) {
  auto& a = shared_api();
  const std::string request = unit_read(a, "doReadNodeDiagnostics");
  std::size_t size = 0;
  for (auto _ : state) size = a.api.doRequest(request, "127.0.0.1", 1000).size();
  state.counters["reply_bytes"] = static_cast<double>(size);
}

void BM_CommandMap(benchmark::State& state) {
  auto& a = shared_api();
  for (auto _ : state) benchmark::DoNotOptimize(a.api.create_commands_map());
}

BENCHMARK(BM_InvalidJson);
BENCHMARK(BM_RefusedWithoutCredentials);
BENCHMARK(BM_DoAuthWithToken);
BENCHMARK(BM_ReadInputsOfUnit);
BENCHMARK(BM_ReadIPAlarmsOfUnit);
BENCHMARK(BM_ReadNodeDiagnostics);
BENCHMARK(BM_CommandMap);

// Prints the unit reads as ratios to the "doAuth" with the token.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Prints the usual output first, then the ratios. It relies on BM_DoAuthWithToken being reported
  // before the unit reads, which registration order gives. For example, 2 us for doAuth and 30 us
  // for doReadInputs prints 15.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Aggregate rows such as mean and median from repetitions are skipped; only plain runs
      // count.
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const double t = run.GetAdjustedCPUTime();
      if (name == "BM_DoAuthWithToken") auth_ = t;
      if (auth_ <= 0) continue;
      if (name == "BM_ReadInputsOfUnit") GetOutputStream() << "ratio doReadInputs of 11 inputs / doAuth: " << t / auth_ << "\n";
      if (name == "BM_ReadNodeDiagnostics") GetOutputStream() << "ratio doReadNodeDiagnostics / doAuth: " << t / auth_ << "\n";
      if (name == "BM_ReadIPAlarmsOfUnit") {
        GetOutputStream() << "ratio doReadIPAlarms of " << kIpAlarms << " IP alarms / doAuth: " << t / auth_ << "\n";
      }
    }
  }

 private:
  // Stays 0 if doAuth was skipped, so no ratios are printed then.
  double auth_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the shared API (chdir, setup, login) before any benchmark runs, so that work is kept
  // out of the timings.
  shared_api();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
