// What the console's charts and unit tree cost, as ratios to baselines run
// in the same process:
//
// - A month of one-minute data moments (16 inputs each, written with the
//   system's log writer into the rotating pairs, as the simulator does):
//   the reply of "doReadDataLog" for one input over that month against
//   reading the same bytes of the files raw. Measured with the command's
//   handler in this process up to the reply text (a new reader each time:
//   the first request after a start; one reader kept: every later request,
//   which loads only what is new) and through the real apiserver on
//   loopback.
// - The first full unit tree of 31 nodes after login: the requests the
//   console sends (doReadNodes, then doReadInputs and doReadIPAlarms for
//   each of the 32 units with 11 inputs and 4 IP alarms each), one after
//   the other and pipelined (every request sent, then every reply read and
//   matched by its "sequence", as the console does), against one of the
//   smallest request ("doAuth" with the session token).
//
// Run it inside private network namespaces (tools/isolate.sh) when port
// 8888 is taken.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/api_sandbox.h"
#include "bench/loopback_client.h"
#include "common/files.h"
#include "common/log_writer.h"
#include "common/logfiles.h"
#include "common/sandbox.h"
#include "libapicore/core/reply_text.h"
#include "libapicore/services/data_log_reader.h"

namespace {

using benchnet::masked_text_frame;
using benchnet::WsClient;
using nlohmann::json;

constexpr int kMoments = 31 * 24 * 60;  // a month of one-minute moments
constexpr int kInputsPerMoment = 16;
constexpr uint32_t kFirst = 1790000000;
constexpr int kUnits = 32;
constexpr int kIpAlarms = 4;

struct Fixture : benchnet::ApiSandbox {
  std::string token;
  uint32_t last = 0;
  std::vector<std::string> log_files;  // every header and data file written

  static void write_month(uint32_t* last) {
    logs::DataLogWriter writer(nullptr, logs::RotationLimits{15000, 5});
    std::vector<logs::Sample> samples(kInputsPerMoment);
    for (int m = 0; m < kMoments; ++m) {
      for (int i = 0; i < kInputsPerMoment; ++i) {
        const int unit = i / 11, channel = i % 11;
        samples[i] = {logs::make_input_info(i == 2 ? 5 : 0, unit, channel),
                      static_cast<float>(std::round((70.0 + 20.0 * std::sin(m / 300.0 + i)) * 10.0) / 10.0)};
      }
      *last = kFirst + 60u * static_cast<uint32_t>(m);
      if (!writer.append(*last, samples)) std::fprintf(stderr, "bench: %s\n", writer.error().c_str());
    }
  }

  bool start() {
    auto prepare = [this](const std::string& dir) {
      std::filesystem::create_directories(dir + "/datalog");
      std::filesystem::create_directories(dir + "/nolt");
      std::filesystem::copy_file("/bin/true", dir + "/nolt/shmem_save");
      std::filesystem::copy_file(SCHEMA_PATH, dir + "/schema.json");
      setenv("APPLIANCE_ROOT", dir.c_str(), 1);
      common::reload_sandbox_root();
      write_month(&last);
      for (char s : {'A', 'B', 'C', 'D'}) {
        for (const std::string& name : {logs::header_file_name(s), logs::data_file_name(s)}) {
          if (std::filesystem::exists(common::host_path(name))) log_files.push_back(common::host_path(name));
        }
      }
    };
    auto adjust = [](dimg::molvo_def* image) {
      for (int u = 0; u < kUnits; ++u) {
        dimg::unit_def& unit = image->units[u];
        std::snprintf(unit.name, sizeof unit.name, "%s %d", u == 0 ? "Host" : "Node", u);
        unit.in_use = 1;
        for (int c = 0; c < 11; ++c) {
          dimg::channel_def& ch = unit.channel[c];
          ch.type = static_cast<uint8_t>(c % 3 == 2 ? 5 : 0);
          ch.in_use = 1;
          ch.user_in_use = 1;
          ch.datalog = 1;
          ch.enabled = 1;
          ch.alarm_low = 50;
          ch.alarm_high = 90;
          ch.real_value = 72.5f;
          std::snprintf(ch.name, sizeof ch.name, "Input %d.%d", u, c);
        }
        for (int a = 0; a < kIpAlarms; ++a) {
          dimg::ip_alarm_def& ip = unit.ip_alarm[a];
          ip.in_use = 1;
          ip.valid = 1;
          ip.enabled = 1;
          ip.datalog = 1;
          std::snprintf(ip.name, sizeof ip.name, "Server %d.%d", u, a);
          std::snprintf(ip.address, sizeof ip.address, "10.0.%d.%d", u, a);
        }
      }
    };
    if (!ApiSandbox::start("bench-charts", APISERVER_PATH, prepare, adjust)) return false;
    try {
      WsClient client;
      json login = {{"Request", {{"command", "doAuth"}, {"mode", "read"}}},
                    {"Auth", {{"username", "bench"}, {"password", password}}}};
      client.send_frame(masked_text_frame(login.dump()));
      json reply = json::parse(client.read_reply(), nullptr, false);
      if (!reply.is_object() || reply["Result"]["error_code"] != 0) return false;
      token = reply["Auth"]["auth"].get<std::string>();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench: %s\n", e.what());
      return false;
    }
    return true;
  }

  std::string frame(const std::string& command, const json& data, int sequence = 1) const {
    json request = {{"Request", {{"command", command}, {"mode", "read"}, {"sequence", sequence}}},
                    {"Auth", {{"auth", token}}}};
    if (!data.is_null()) {
      json d = json::object();
      for (const auto& [k, v] : data.items()) d[k] = {{"value", v}};
      request["Data"] = d;
    }
    return masked_text_frame(request.dump());
  }

  json month_request() const {
    return {{"unit_id", 0}, {"input_id", 0}, {"is_ip_alarm", false}, {"time_range_end", last + 1},
            {"duration", 60 * kMoments + 1}};
  }
};

Fixture fixture;

void BM_RawReadOfTheLogFiles(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const std::string& path : fixture.log_files) {
      std::string content;
      common::read_whole_file(path, &content);
      bytes += content.size();
      benchmark::DoNotOptimize(content.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["file_bytes"] = static_cast<double>(bytes);
}

// The reply text of the command's handler, as the library sends it.
std::size_t month_reply(qel::DataLogReader& reader) {
  const json request = {{"Data", {{"unit_id", {{"value", 0}}}, {"input_id", {{"value", 0}}},
                                  {"is_ip_alarm", {{"value", false}}}, {"time_range_end", {{"value", fixture.last + 1}}},
                                  {"duration", {{"value", 60 * kMoments + 1}}}}}};
  const std::string text = qel::reply_text(qel::log_commands::read_data_log(reader, request, json::object()));
  benchmark::DoNotOptimize(text.data());
  return text.size();
}

void BM_DataLogMonthFirstRequest(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) {
    qel::DataLogReader reader(nullptr);
    size = month_reply(reader);
  }
  state.counters["reply_bytes"] = static_cast<double>(size);
}

void BM_DataLogMonthLaterRequest(benchmark::State& state) {
  qel::DataLogReader reader(nullptr);
  month_reply(reader);  // fills the cache
  std::size_t size = 0;
  for (auto _ : state) size = month_reply(reader);
  state.counters["reply_bytes"] = static_cast<double>(size);
}

void BM_ApiDataLogMonth(benchmark::State& state) {
  WsClient client;
  const std::string frame = fixture.frame("doReadDataLog", fixture.month_request());
  std::size_t size = 0;
  for (auto _ : state) {
    client.send_frame(frame);
    size = client.read_reply().size();
  }
  state.counters["reply_bytes"] = static_cast<double>(size);
}

void BM_ApiSmallRequest(benchmark::State& state) {
  WsClient client;
  const std::string frame = fixture.frame("doAuth", nullptr);
  for (auto _ : state) {
    client.send_frame(frame);
    benchmark::DoNotOptimize(client.read_reply());
  }
}

// What the console asks for before the whole tree is on screen, each
// request numbered by its "sequence" (from 1).
std::vector<std::string> unit_tree_frames() {
  std::vector<std::string> frames = {fixture.frame("doReadNodes", nullptr, 1)};
  for (int u = 0; u < kUnits; ++u) {
    frames.push_back(fixture.frame("doReadInputs", {{"unit_id", u}}, static_cast<int>(frames.size()) + 1));
    frames.push_back(fixture.frame("doReadIPAlarms", {{"unit_id", u}}, static_cast<int>(frames.size()) + 1));
  }
  return frames;
}

void BM_ApiUnitTree31Nodes(benchmark::State& state) {
  WsClient client;
  const std::vector<std::string> frames = unit_tree_frames();
  std::size_t inputs = 0;
  for (auto _ : state) {
    inputs = 0;
    for (const std::string& f : frames) {
      client.send_frame(f);
      const std::string reply = client.read_reply();
      inputs += reply.size() > 0 ? 1 : 0;
    }
  }
  state.counters["requests"] = static_cast<double>(frames.size());
  if (inputs != frames.size()) state.SkipWithError("a request got no reply");
}

// The "sequence" of a successful reply, found in the text as a client that
// matches replies must find it (the reply's members in key order: "Request"
// after "Data"); 0 for a failed reply or none.
std::size_t reply_sequence(const std::string& reply) {
  const std::size_t request = reply.rfind("\"Request\":{");
  if (request == std::string::npos || reply.find("\"error_code\":0", request) == std::string::npos) return 0;
  const std::size_t at = reply.find("\"sequence\":", request);
  return at == std::string::npos ? 0 : std::strtoul(reply.c_str() + at + 11, nullptr, 10);
}

// The same requests sent at once, their replies matched by "sequence".
void BM_ApiUnitTree31NodesPipelined(benchmark::State& state) {
  WsClient client;
  const std::vector<std::string> frames = unit_tree_frames();
  std::string all;
  for (const std::string& f : frames) all += f;
  bool matched = true;
  for (auto _ : state) {
    client.send_frame(all);
    std::vector<bool> answered(frames.size() + 1, false);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const std::size_t sequence = reply_sequence(client.read_reply());
      if (sequence < 1 || sequence > frames.size() || answered[sequence]) {
        matched = false;
        continue;
      }
      answered[sequence] = true;
    }
  }
  state.counters["requests"] = static_cast<double>(frames.size());
  if (!matched) state.SkipWithError("a reply was missing, repeated or failed");
}

}  // namespace

BENCHMARK(BM_RawReadOfTheLogFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataLogMonthFirstRequest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataLogMonthLaterRequest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiDataLogMonth)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ApiSmallRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ApiUnitTree31Nodes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApiUnitTree31NodesPipelined)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints each measured cost as a ratio to its baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const double t = run.GetAdjustedRealTime() * unit_seconds(run.time_unit);
      if (name.rfind("BM_RawReadOfTheLogFiles", 0) == 0) raw_ = t;
      if (name.rfind("BM_ApiSmallRequest", 0) == 0) small_ = t;
      auto ratio = [&](const char* what, double base) {
        if (base > 0) GetOutputStream() << "ratio " << what << ": " << t / base << "\n";
      };
      if (name.rfind("BM_DataLogMonthFirstRequest", 0) == 0) ratio("first doReadDataLog of a month / raw read", raw_);
      if (name.rfind("BM_DataLogMonthLaterRequest", 0) == 0) ratio("later doReadDataLog of a month / raw read", raw_);
      if (name.rfind("BM_ApiDataLogMonth", 0) == 0) ratio("doReadDataLog of a month through apiserver / raw read", raw_);
      if (name.rfind("BM_ApiUnitTree31NodesPipelined", 0) == 0) {
        ratio("unit tree of 31 nodes, pipelined / one small request", small_);
      } else if (name.rfind("BM_ApiUnitTree31Nodes", 0) == 0) {
        ratio("unit tree of 31 nodes, one after another / one small request", small_);
      }
    }
  }

 private:
  static double unit_seconds(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kNanosecond: return 1e-9;
      case benchmark::kMicrosecond: return 1e-6;
      case benchmark::kMillisecond: return 1e-3;
      default: return 1.0;
    }
  }
  double raw_ = 0;
  double small_ = 0;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!fixture.start()) {
    fixture.stop();
    std::fprintf(stderr, "bench: could not start the API server on 127.0.0.1:%d\n", benchnet::kApiPort);
    return 1;
  }
  // The reader's progress lines (standard output and error) would drown the
  // table: the report goes to a stream of its own and those lines nowhere.
  std::ofstream report("/dev/stdout");
  std::ofstream errors("/dev/stderr");
  RatioReporter reporter;
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&errors);
  std::cout.rdbuf(nullptr);
  std::cerr.rdbuf(nullptr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fixture.stop();
  return 0;
}
