// Round trip and throughput of the real apiserver on loopback.
//
// The program makes its own sandbox: a private device image segment with one
// login profile, the id file under a temporary APPLIANCE_ROOT, and an
// apiserver child listening on 127.0.0.1:8888 (run it inside private network
// namespaces, e.g. tools/isolate.sh, when that port is taken). A raw TCP echo
// on loopback with the same request bytes is measured in the same run; the
// API benchmarks report their time as a ratio to it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/api_sandbox.h"
#include "bench/loopback_client.h"

namespace {

using benchnet::connect_loopback;
using benchnet::masked_text_frame;
using benchnet::read_exact;
using benchnet::write_all;

using benchnet::kApiPort;

using benchnet::WsClient;

// The sandbox, the segment and the apiserver child for the whole run.
struct Fixture : benchnet::ApiSandbox {
  std::string request_frame;  // the small request measured
  std::string request_kind;

  bool start() {
    if (!ApiSandbox::start("bench-api", APISERVER_PATH)) return false;
    try {
      WsClient client;
      nlohmann::json login = {{"Request", {{"command", "doAuth"}, {"mode", "read"}}},
                              {"Auth", {{"username", "bench"}, {"password", password}}}};
      client.send_frame(masked_text_frame(login.dump()));
      auto reply = nlohmann::json::parse(client.read_reply(), nullptr, false);
      if (reply.is_object() && reply["Result"]["error_code"] == 0) {
        nlohmann::json request = {{"Request", {{"command", "doAuth"}, {"mode", "read"}, {"sequence", 1}}},
                                  {"Auth", {{"auth", reply["Auth"]["auth"]}}}};
        request_frame = masked_text_frame(request.dump());
        request_kind = "doAuth with a session token";
      } else {
        request_frame = masked_text_frame(R"({"Request":{"command":"doReadHost","mode":"read","sequence":1}})");
        request_kind = "request refused (no authentication available)";
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench: %s\n", e.what());
      return false;
    }
    std::fprintf(stderr, "bench: measured request: %s (%zu bytes on the wire)\n", request_kind.c_str(),
                 request_frame.size());
    return true;
  }
};

Fixture fixture;

// Raw TCP echo on loopback: a thread that writes back what it reads.
void BM_TcpEchoRoundTrip(benchmark::State& state) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  listen(listener, 1);
  std::thread echo([listener] {
    int fd = accept(listener, nullptr, nullptr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      if (!write_all(fd, std::string(buf, static_cast<std::size_t>(n)))) break;
    }
    close(fd);
  });
  int fd = connect_loopback(ntohs(a.sin_port));
  const std::string& message = fixture.request_frame;
  std::string back(message.size(), '\0');
  for (auto _ : state) {
    write_all(fd, message);
    read_exact(fd, back.data(), back.size());
  }
  close(fd);
  echo.join();
  close(listener);
}

void BM_ApiRoundTrip(benchmark::State& state) {
  WsClient client;
  for (auto _ : state) {
    client.send_frame(fixture.request_frame);
    benchmark::DoNotOptimize(client.read_reply());
  }
  state.SetItemsProcessed(state.iterations());
}

// Requests per second with one connection per thread (1 or 50 threads).
void BM_ApiThroughput(benchmark::State& state) {
  WsClient client;
  for (auto _ : state) {
    client.send_frame(fixture.request_frame);
    benchmark::DoNotOptimize(client.read_reply());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_TcpEchoRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ApiRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ApiThroughput)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(50);

// Prints the ratio of the API round trip to the TCP echo round trip.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const double per_iteration = run.GetAdjustedRealTime();
      const std::string name = run.benchmark_name();
      if (name.rfind("BM_TcpEchoRoundTrip", 0) == 0) echo_ = per_iteration;
      if (name.rfind("BM_ApiRoundTrip", 0) == 0 && echo_ > 0) {
        GetOutputStream() << "ratio API round trip / TCP echo round trip: " << per_iteration / echo_ << "\n";
      }
    }
  }

 private:
  double echo_ = 0;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!fixture.start()) {
    fixture.stop();
    std::fprintf(stderr, "bench: could not start the API server on 127.0.0.1:%d\n", kApiPort);
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fixture.stop();
  return 0;
}
