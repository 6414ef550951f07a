// Throughput of the real apiserver as connections are added, measured with
// the same client against a Boost.Beast WebSocket echo server (one I/O
// thread) in the same run, plus the server's memory after load and under
// change traffic, and the rate of changing commands against spawning the
// record command in a bare loop.
//
// The program makes its own sandbox (temporary APPLIANCE_ROOT, private image
// segment, one login profile, a record-command stand-in) and starts apiserver
// on 127.0.0.1:8888 (BENCH_APISERVER names another apiserver binary to measure,
// e.g. an earlier build); run it in private network namespaces (tools/isolate.sh,
// as `make bench` does) when that port is taken.
//
// The client is one thread driving every connection over epoll in a closed
// loop: each connection sends its request and sends the next one when the
// reply (for the API: the frame holding "Result"; for the echo: any frame)
// has come back.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/api_sandbox.h"
#include "bench/loopback_client.h"
#include "bench/proc_stats.h"
#include "common/device_image/molvo_def.h"
#include "common/runner.h"

namespace {

using benchnet::take_frame;
using benchnet::ws_connect;
using benchproc::rss_kib;
using benchnet::masked_text_frame;
using benchnet::read_exact;
using benchnet::write_all;

namespace beast = boost::beast;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

using benchnet::kApiPort;

struct LoadResult {
  std::uint64_t requests = 0;
  double seconds = 0;
  double mean_rtt_us = 0;
  double per_second() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
};

enum class ReplyRule {
  kAnyFrame,     // the echo peer: every frame answers
  kResultFrame,  // the API: the frame holding "Result"; notices are read and skipped
};

// Closed-loop load over `connections` WebSocket connections from one thread.
// Stops after `duration` or once every connection has had `per_connection`
// answers (0: no such limit).
LoadResult run_load(int port, std::size_t connections, const std::string& frame, ReplyRule rule,
                    std::chrono::milliseconds duration, std::uint64_t per_connection = 0) {
  struct Conn {
    int fd = -1;
    std::string in;
    std::size_t consumed = 0;
    Clock::time_point sent;
    std::uint64_t answers = 0;
    bool done = false;
  };
  std::vector<Conn> conns(connections);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < connections; ++i) {
    conns[i].fd = ws_connect(port);
    if (conns[i].fd < 0) throw std::runtime_error("cannot open connection " + std::to_string(i));
    fcntl(conns[i].fd, F_SETFL, fcntl(conns[i].fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
  }
  LoadResult result;
  double rtt_sum_us = 0;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + duration;
  for (auto& c : conns) {
    c.sent = Clock::now();
    write_all(c.fd, frame.data(), frame.size());
  }
  std::size_t finished = 0;
  std::vector<epoll_event> events(connections);
  char chunk[65536];
  while (Clock::now() < end && finished < connections) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    for (int e = 0; e < n; ++e) {
      Conn& c = conns[events[static_cast<std::size_t>(e)].data.u64];
      for (;;) {
        const ssize_t r = ::read(c.fd, chunk, sizeof chunk);
        if (r <= 0) break;
        c.in.append(chunk, static_cast<std::size_t>(r));
      }
      std::string_view payload;
      while (take_frame(c.in, c.consumed, payload)) {
        if (c.done) continue;
        const bool answer = rule != ReplyRule::kResultFrame || payload.find("\"Result\"") != std::string_view::npos;
        if (!answer) continue;
        const Clock::time_point now = Clock::now();
        rtt_sum_us += std::chrono::duration<double, std::micro>(now - c.sent).count();
        ++result.requests;
        ++c.answers;
        if (per_connection != 0 && c.answers >= per_connection) {
          c.done = true;
          ++finished;
          continue;
        }
        c.sent = now;
        write_all(c.fd, frame.data(), frame.size());
      }
      if (c.consumed > 0) {
        c.in.erase(0, c.consumed);
        c.consumed = 0;
      }
    }
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.mean_rtt_us = result.requests > 0 ? rtt_sum_us / static_cast<double>(result.requests) : 0;
  for (auto& c : conns) close(c.fd);
  close(ep);
  return result;
}

// Reads exactly one frame, as a simple blocking client does.
bool read_one_frame(int fd) {
  unsigned char h[10];
  if (!read_exact(fd, reinterpret_cast<char*>(h), 2)) return false;
  std::uint64_t n = h[1] & 0x7f;
  if (n == 126) {
    if (!read_exact(fd, reinterpret_cast<char*>(h + 2), 2)) return false;
    n = (std::uint64_t{h[2]} << 8) | h[3];
  } else if (n == 127) {
    if (!read_exact(fd, reinterpret_cast<char*>(h + 2), 8)) return false;
    n = 0;
    for (int i = 2; i < 10; ++i) n = (n << 8) | h[i];
  }
  std::string payload(static_cast<std::size_t>(n), '\0');
  return read_exact(fd, payload.data(), payload.size());
}

// Simple clients, one thread each: send the request, take the next frame
// (whatever it is) as the answer, repeat. The notices of the others pile up
// behind the answers.
LoadResult run_simple_writers(int port, std::size_t connections, const std::string& frame,
                              std::chrono::milliseconds duration) {
  std::vector<int> fds;
  for (std::size_t i = 0; i < connections; ++i) {
    const int fd = ws_connect(port);
    if (fd < 0) throw std::runtime_error("cannot open connection " + std::to_string(i));
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    fds.push_back(fd);
  }
  std::atomic<std::uint64_t> total{0};
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + duration;
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([&, fd] {
      while (Clock::now() < end) {
        if (!write_all(fd, frame.data(), frame.size()) || !read_one_frame(fd)) break;
        ++total;
      }
    });
  }
  for (auto& t : threads) t.join();
  LoadResult result;
  result.requests = total.load();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : fds) close(fd);
  return result;
}

// ------------------------------------------------------------ Beast echo peer

class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  explicit EchoSession(asio::ip::tcp::socket socket) : ws_(std::move(socket)) {}
  void start() {
    ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->read();
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->ws_.text(self->ws_.got_text());
      self->ws_.async_write(self->buffer_.data(), [self](beast::error_code wec, std::size_t) {
        if (wec) return;
        self->buffer_.consume(self->buffer_.size());
        self->read();
      });
    });
  }
  beast::websocket::stream<asio::ip::tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

class EchoPeer {
 public:
  EchoPeer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoPeer() {
    io_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, asio::ip::tcp::socket socket) {
      if (!ec) std::make_shared<EchoSession>(std::move(socket))->start();
      accept();
    });
  }
  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
};

// ---------------------------------------------------------------- the server

// What the resident memory is made of: "anon A, file F, shmem S MiB" from
// /proc/<pid>/status.
std::string rss_parts(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  double anon = 0, file = 0, shmem = 0;
  while (std::getline(in, line)) {
    const double mib = std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10) / 1024.0;
    if (line.rfind("RssAnon:", 0) == 0) anon = mib;
    if (line.rfind("RssFile:", 0) == 0) file = mib;
    if (line.rfind("RssShmem:", 0) == 0) shmem = mib;
  }
  char text[96];
  std::snprintf(text, sizeof text, "anon %.1f, file %.1f, shmem %.1f MiB", anon, file, shmem);
  return text;
}

struct Fixture : benchnet::ApiSandbox {
  std::string token;
  std::string auth_frame;    // "doAuth" with the session token
  std::string update_frame;  // "doUpdateClass" with the session token

  bool start() {
    // The record commands: a program that does nothing.
    auto prepare = [](const std::string& dir) {
      std::filesystem::create_directories(dir + "/nolt");
      std::filesystem::copy_file("/bin/true", dir + "/nolt/shmem_save");
      std::filesystem::copy_file(SCHEMA_PATH, dir + "/schema.json");
    };
    auto adjust = [](dimg::molvo_def* image) {
      image->security.web_prog = 1;  // levels above User
      std::snprintf(image->classes[5].name, sizeof image->classes[5].name, "%s", "Bench");
    };
    const char* other = std::getenv("BENCH_APISERVER");  // another build, to compare with
    if (!ApiSandbox::start("bench-scale", other != nullptr && *other != '\0' ? other : APISERVER_PATH, prepare,
                           adjust)) {
      return false;
    }
    int fd = ws_connect(kApiPort);
    if (fd < 0) return false;
    nlohmann::json login = {{"Request", {{"command", "doAuth"}, {"mode", "read"}}},
                            {"Auth", {{"username", "bench"}, {"password", password}}}};
    const std::string frame = masked_text_frame(login.dump());
    write_all(fd, frame.data(), frame.size());
    std::string in;
    std::size_t consumed = 0;
    std::string_view payload;
    char chunk[4096];
    while (!take_frame(in, consumed, payload)) {
      const ssize_t r = ::read(fd, chunk, sizeof chunk);
      if (r <= 0) break;
      in.append(chunk, static_cast<std::size_t>(r));
    }
    close(fd);
    auto reply = nlohmann::json::parse(payload, nullptr, false);
    if (!reply.is_object() || !(reply["Result"]["error_code"] == 0)) {
      std::fprintf(stderr, "bench: login failed: %s\n", std::string(payload).c_str());
      return false;
    }
    token = reply["Auth"]["auth"].get<std::string>();
    nlohmann::json auth = {{"Request", {{"command", "doAuth"}, {"mode", "read"}, {"sequence", 1}}},
                           {"Auth", {{"auth", token}}}};
    auth_frame = masked_text_frame(auth.dump());
    nlohmann::json update = {{"Request", {{"command", "doUpdateClass"}, {"mode", "write"}, {"sequence", 2}}},
                             {"Auth", {{"auth", token}}},
                             {"Data", {{"class_id", 5}, {"name", "Bench"}}}};
    update_frame = masked_text_frame(update.dump());
    // The change request must succeed (and so start the record command).
    fd = ws_connect(kApiPort);
    write_all(fd, update_frame.data(), update_frame.size());
    in.clear();
    consumed = 0;
    while (!take_frame(in, consumed, payload)) {
      const ssize_t r = ::read(fd, chunk, sizeof chunk);
      if (r <= 0) break;
      in.append(chunk, static_cast<std::size_t>(r));
    }
    close(fd);
    auto updated = nlohmann::json::parse(payload, nullptr, false);
    if (!updated.is_object() || !(updated["Result"]["error_code"] == 0)) {
      std::fprintf(stderr, "bench: doUpdateClass failed: %s\n", std::string(payload).c_str());
      return false;
    }
    return true;
  }

};

Fixture fixture;
std::unique_ptr<EchoPeer> echo_peer;
long start_rss_kib = 0;
std::string start_rss_parts;

constexpr int kSlices = 15;
constexpr auto kSliceTime = std::chrono::milliseconds(300);

// Figures for the table: (peer, connections) -> result.
std::map<std::pair<std::string, int>, LoadResult> table;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Per connection count: the median over slice pairs of API / echo requests/s
// and of API / echo round trip.
std::map<int, std::pair<double, double>> ratios;

// The slice with the median rate.
LoadResult median_slice(std::vector<LoadResult> slices) {
  std::sort(slices.begin(), slices.end(),
            [](const LoadResult& a, const LoadResult& b) { return a.per_second() < b.per_second(); });
  return slices[(slices.size() - 1) / 2];
}

// The echo peer and the API in alternating short slices (each starting
// with its own connections), so that both see the same machine: a shared
// 2-core machine drifts by tens of per cent over seconds. The median slice
// of each is reported, and the ratios are the medians of the ratios of
// neighbouring slices.
void BM_EchoAndApi(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<LoadResult> echo, api;
    double seconds = 0;
    for (int i = 0; i < kSlices; ++i) {
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == (i % 2 == 0)) {
          echo.push_back(run_load(echo_peer->port(), static_cast<std::size_t>(n), fixture.auth_frame,
                                  ReplyRule::kAnyFrame, kSliceTime));
          seconds += echo.back().seconds;
        } else {
          api.push_back(run_load(kApiPort, static_cast<std::size_t>(n), fixture.auth_frame, ReplyRule::kResultFrame,
                                 kSliceTime));
          seconds += api.back().seconds;
        }
      }
    }
    const LoadResult e = median_slice(echo);
    const LoadResult a = median_slice(api);
    table[{"echo", n}] = e;
    table[{"api", n}] = a;
    // The ratios of neighbouring slices, so that slow drift cancels.
    std::vector<double> rate_ratios, rtt_ratios;
    for (std::size_t i = 0; i < api.size() && i < echo.size(); ++i) {
      if (echo[i].per_second() > 0) rate_ratios.push_back(api[i].per_second() / echo[i].per_second());
      if (echo[i].mean_rtt_us > 0) rtt_ratios.push_back(api[i].mean_rtt_us / echo[i].mean_rtt_us);
    }
    ratios[n] = {median(rate_ratios), median(rtt_ratios)};
    state.SetIterationTime(seconds);
    state.counters["api_req_per_s"] = a.per_second();
    state.counters["api_rtt_us"] = a.mean_rtt_us;
    state.counters["echo_req_per_s"] = e.per_second();
    state.counters["echo_rtt_us"] = e.mean_rtt_us;
  }
}

// 200 connections x 1000 requests, three times; RSS after each.
std::vector<long> rss_after_runs;
void BM_ApiRssAfterLoad(benchmark::State& state) {
  for (auto _ : state) {
    const LoadResult r = run_load(kApiPort, 200, fixture.auth_frame, ReplyRule::kResultFrame,
                                  std::chrono::milliseconds(120000), 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rss_after_runs.push_back(rss_kib(fixture.server));
    state.SetIterationTime(r.seconds);
    state.counters["rss_kib"] = static_cast<double>(rss_after_runs.back());
  }
}

// 20 simple writers of "doUpdateClass": each takes the next frame as its
// answer, so the others' notices pile up unread. Peak RSS while it runs.
LoadResult change_run;
long change_peak_rss = 0;
void BM_ApiChangeWriters(benchmark::State& state) {
  for (auto _ : state) {
    long peak = 0;
    bool running = true;
    std::thread sampler([&] {
      while (running) {
        peak = std::max(peak, rss_kib(fixture.server));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    change_run = run_simple_writers(kApiPort, 20, fixture.update_frame, std::chrono::milliseconds(8000));
    running = false;
    sampler.join();
    change_peak_rss = std::max(peak, rss_kib(fixture.server));
    state.SetIterationTime(change_run.seconds);
    state.counters["updates_per_s"] = change_run.per_second();
    state.counters["peak_rss_kib"] = static_cast<double>(change_peak_rss);
  }
}

// The record command started and waited for in a bare loop, with the same
// runner, from this (small) process.
double bare_spawn_per_second = 0;
void BM_BareSpawnLoop(benchmark::State& state) {
  std::uint64_t count = 0;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    common::RunResult r = common::run_command({"/nolt/shmem_save", "12", "5", "0"});
    benchmark::DoNotOptimize(r.status);
    ++count;
  }
  bare_spawn_per_second = static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["spawns_per_s"] = bare_spawn_per_second;
}

}  // namespace

BENCHMARK(BM_EchoAndApi)->Arg(1)->Arg(50)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiRssAfterLoad)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiChangeWriters)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSpawnLoop)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  signal(SIGPIPE, SIG_IGN);
  if (!fixture.start()) {
    fixture.stop();
    std::fprintf(stderr, "bench: could not start the API server on 127.0.0.1:%d\n", kApiPort);
    return 1;
  }
  echo_peer = std::make_unique<EchoPeer>();
  start_rss_kib = rss_kib(fixture.server);
  start_rss_parts = rss_parts(fixture.server);
  benchmark::RunSpecifiedBenchmarks();

  std::printf("\n| connections | apiserver req/s | mean round trip | Beast echo req/s | mean round trip | "
              "req/s vs echo | round trip vs echo | req/s vs 1 connection |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  const double single = table.count({"api", 1}) != 0 ? table[{"api", 1}].per_second() : 0;
  for (int n : {1, 50, 200}) {
    if (table.count({"api", n}) == 0 || table.count({"echo", n}) == 0) continue;
    const LoadResult& a = table[{"api", n}];
    const LoadResult& e = table[{"echo", n}];
    std::printf("| %d | %.0f | %.0f us | %.0f | %.0f us | %.1f%% | %.2fx | %.2fx |\n", n, a.per_second(),
                a.mean_rtt_us, e.per_second(), e.mean_rtt_us, 100.0 * ratios[n].first, ratios[n].second,
                single > 0 ? a.per_second() / single : 0);
  }
  std::printf("\napiserver RSS after start and login: %.1f MiB (%s)\n", static_cast<double>(start_rss_kib) / 1024.0,
              start_rss_parts.c_str());
  if (!rss_after_runs.empty()) {
    std::printf("apiserver RSS after each run of 200 connections x 1000 requests:");
    for (long k : rss_after_runs) std::printf(" %.1f MiB", static_cast<double>(k) / 1024.0);
    std::printf(" (%s)\n", rss_parts(fixture.server).c_str());
  }
  if (change_run.requests > 0) {
    std::printf("20 writers of doUpdateClass (notices unread): %.0f updates/s, peak RSS %.1f MiB\n",
                change_run.per_second(), static_cast<double>(change_peak_rss) / 1024.0);
    if (bare_spawn_per_second > 0) {
      std::printf("bare spawn loop of the record command: %.0f /s; updates/s vs bare spawns: %.2f\n",
                  bare_spawn_per_second, change_run.per_second() / bare_spawn_per_second);
    }
  }
  if (const char* keep = std::getenv("BENCH_SMAPS")) {  // the server's mappings, for a closer look
    std::ifstream in("/proc/" + std::to_string(fixture.server) + "/smaps");
    std::ofstream(keep) << in.rdbuf();
  }
  fixture.stop();
  echo_peer.reset();
  return 0;
}
