// The exporter's cost on a full image (host and 31 nodes in use, every
// channel and IP alarm in use, power controllers on every unit):
//   BM_Scrape               one scrape as served: copy, metric families, text
//   BM_Collect              the same without the text (copy and families only)
//   BM_CopyImage            one memcpy of the whole 694,536-byte image
//   BM_ScrapeToCopyRatio    both per iteration, timed apart; "ratio" = scrape / copy
//   BM_ExporterMemory       the real metricsd on that image after 20 scrapes over
//                           HTTP with the credential: "rss_kib" and "peak_kib"
//                           (VmRSS, VmHWM), and the size of one scrape's text
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <prometheus/text_serializer.h>

#include "bench/loopback_client.h"
#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "common/sandbox.h"
#include "common/shm.h"
#include "metricsd/credentials.h"
#include "metricsd/image_metrics.h"

namespace {

// Fills every unit, channel, IP alarm and outlet with names and values, with statuses varied by
// index so the collector sees both zero and non-zero states.
void fill_full(dimg::molvo_def* image) {
  for (int k = 0; k < dimg::kNumClasses; ++k) dimg::write_text(image->classes[k].name, "Class " + std::to_string(k));
  for (int u = 0; u < dimg::kNumUnits; ++u) {
    dimg::unit_def& unit = image->units[u];
    unit.in_use = 1;
    // Every third unit, counting from 0 (0, 3, 6 …), gets status 1; the others get 0.
    unit.status = static_cast<uint8_t>(u % 3 == 0 ? 1 : 0);
    dimg::write_text(unit.name, "Node " + std::to_string(u));
    unit.pgate_in_use = 1;
    for (int o = 0; o < dimg::kOutletsPerUnit; ++o) {
      dimg::write_text(unit.pgate_outlet[o].name, "Outlet " + std::to_string(o));
      unit.pgate_outlet[o].state = static_cast<uint8_t>(o & 1);
    }
    for (int c = 0; c < dimg::kChannelsPerUnit; ++c) {
      dimg::channel_def& ch = unit.channel[c];
      ch.in_use = 1;
      ch.type = static_cast<uint8_t>(c);
      // Classes rotate with unit and channel, so every class index appears across the image.
      ch.io_class = static_cast<uint8_t>((u + c) % dimg::kNumClasses);
      ch.status = static_cast<uint8_t>(c % 4 == 0 ? 2 : 0);
      dimg::write_text(ch.name, "Temperature " + std::to_string(u) + "/" + std::to_string(c));
      ch.real_value = 20.5f + static_cast<float>(c);
      ch.min = 10.25f;
      ch.max = 30.75f;
      // Gives each channel its own last_alarm time, base plus u*100+c; unit 2, channel 5 gets
      // base+205.
      ch.last_alarm = 1700000000u + static_cast<uint32_t>(u * 100 + c);
    }
    for (int a = 0; a < dimg::kIpAlarmsPerUnit; ++a) {
      dimg::ip_alarm_def& ip = unit.ip_alarm[a];
      ip.in_use = 1;
      ip.ip_class = static_cast<uint8_t>(a % dimg::kNumClasses);
      ip.status = static_cast<uint8_t>(a % 5 == 0 ? 9 : 0);
      dimg::write_text(ip.name, "Device " + std::to_string(u) + "/" + std::to_string(a));
      ip.last_alarm = 1700000000u + static_cast<uint32_t>(a);
    }
  }
}

// Built once and shared by every benchmark. APPLIANCE_ROOT is set and the sandbox root reloaded
// before anything reads a path, so sandbox paths point into the private temp directory. image is
// the filled source and copy is the target of the memcpy benchmarks.
struct Fixture {
  Fixture() {
    std::string tmpl = "/tmp/bench-metricsd-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) std::abort();
    root = tmpl;
    setenv("APPLIANCE_ROOT", root.c_str(), 1);
    common::reload_sandbox_root();
    image = static_cast<dimg::molvo_def*>(std::calloc(1, sizeof(dimg::molvo_def)));
    copy = static_cast<dimg::molvo_def*>(std::calloc(1, sizeof(dimg::molvo_def)));
    fill_full(image);
    // The collector reads the calloc'd image directly, not a shared segment, and gets a path under
    // the temp root.
    collector = std::make_unique<metrics::ImageCollector>(image, root + "/var/log/webserver-request-time");
  }
  ~Fixture() {
    std::free(image);
    std::free(copy);
    std::filesystem::remove_all(root);
  }
  // One scrape as served: Collect builds the metric families, and TextSerializer turns them into
  // the exposition text.
  std::string scrape() const { return prometheus::TextSerializer().Serialize(collector->Collect()); }

  std::string root;
  dimg::molvo_def* image;
  dimg::molvo_def* copy;
  std::unique_ptr<metrics::ImageCollector> collector;
};

// The function-local static is created on the first benchmark's call; its destructor frees both
// images and removes the temp root when the program exits.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Scrape(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = f.scrape();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // Reports the size of the last iteration's text; every iteration works on the same unchanged
  // image.
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape)->Unit(benchmark::kMicrosecond);

void BM_Collect(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t series = 0;
  for (auto _ : state) {
    auto families = f.collector->Collect();
    // Reset on each pass so the counter shows the series count of one collection, not a running
    // total.
    series = 0;
    for (const auto& family : families) series += family.metric.size();
    benchmark::DoNotOptimize(families);
  }
  state.counters["series"] = static_cast<double>(series);
}
BENCHMARK(BM_Collect)->Unit(benchmark::kMicrosecond);

void BM_CopyImage(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::memcpy(static_cast<void*>(f.copy), static_cast<const void*>(f.image), sizeof(dimg::molvo_def));
    // ClobberMemory keeps the compiler from dropping the copy, since nothing reads f.copy.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyImage)->Unit(benchmark::kMicrosecond);

void BM_ScrapeToCopyRatio(benchmark::State& state) {
  Fixture& f = fixture();
  using clock = std::chrono::steady_clock;
  clock::duration scrape{}, copy{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    benchmark::DoNotOptimize(f.scrape());
    const auto t1 = clock::now();
    std::memcpy(static_cast<void*>(f.copy), static_cast<const void*>(f.image), sizeof(dimg::molvo_def));
    benchmark::ClobberMemory();
    const auto t2 = clock::now();
    scrape += t1 - t0;
    copy += t2 - t1;
  }
  // Sums of both spans over all iterations; with 300 µs of scraping against 30 µs of copying,
  // ratio is 10. A zero copy total reports 0.
  state.counters["ratio"] = copy.count() > 0 ? static_cast<double>(scrape.count()) / copy.count() : 0.0;
}
BENCHMARK(BM_ScrapeToCopyRatio)->Unit(benchmark::kMicrosecond);

// Returns the number after key in /proc/<pid>/status, in kB for VmRSS and VmHWM, or -1 when no
// line starts with key. key must include the colon so that strtol starts right after it.
long status_kib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

// One GET /metrics with basic auth; the HTTP status, the body in *body.
int http_get(int port, const std::string& auth_b64, std::string* body) {
  const int fd = benchnet::connect_loopback(port);
  if (fd < 0) return -1;
  const std::string req = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + auth_b64 + "\r\n\r\n";
  if (!benchnet::write_all(fd, req)) {
    close(fd);
    return -1;
  }
  std::string all;
  char buf[65536];
  // Reads until the server closes or an error occurs, so the whole response ends up in all.
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    all.append(buf, static_cast<std::size_t>(r));
  }
  close(fd);
  // The status is the number after the first space: "HTTP/1.0 200 OK" gives 200. A response
  // without a blank line after the headers counts as a failure.
  const std::size_t sp = all.find(' ');
  const std::size_t head_end = all.find("\r\n\r\n");
  if (sp == std::string::npos || head_end == std::string::npos) return -1;
  *body = all.substr(head_end + 4);
  return std::atoi(all.c_str() + sp + 1);
}

void BM_ExporterMemory(benchmark::State& state) {
  Fixture& f = fixture();
  constexpr int kPort = 19120;
  std::string error;
  // Creates a real image segment and writes its id file under the sandbox root, which the forked
  // metricsd inherits through APPLIANCE_ROOT.
  const int shmid = common::create_image_segment(&error);
  if (shmid < 0 || !common::write_shm_id_file(shmid)) {
    state.SkipWithError(("image segment: " + error).c_str());
    return;
  }
  void* seg = common::attach_image(shmid, &error);
  // The segment receives the fully filled image, so metricsd exports the same content that
  // BM_Scrape measures.
  std::memcpy(seg, f.image, sizeof(dimg::molvo_def));
  common::detach_image(seg);
  auto credential = metrics::make_credential("bench", "bench-password");
  std::filesystem::create_directories(f.root + "/nolt/etc");
  metrics::store_credential_file(common::host_path(metrics::kCredentialFile), *credential);

  const pid_t pid = fork();
  if (pid == 0) {
    const std::string port = std::to_string(kPort);
    // The child's stdout goes to /dev/null so its output does not mix with the benchmark table;
    // exit status 127 marks a failed exec.
    freopen("/dev/null", "w", stdout);
    execl(METRICSD_PATH, "metricsd", "--port", port.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  bool up = false;
  // Waits at most 400 × 25 ms = 10 s for the port to accept a connection; up stays false
  // otherwise, and no request is sent.
  for (int i = 0; i < 400 && !up; ++i) {
    const int fd = benchnet::connect_loopback(kPort);
    if (fd >= 0) {
      close(fd);
      up = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  const std::string auth = "YmJkX2e7HhInN6yzxYYxb6hiwsM=";  // bench:bench-password
  std::string body;
  int status = 0;
  for (auto _ : state) {
    // Registered with Iterations(1), so this runs 20 scrapes once; status and body hold the last
    // reply.
    for (int i = 0; i < 20 && up; ++i) status = http_get(kPort, auth, &body);
  }
  // The memory counters are read only after a successful last scrape, while the process is still
  // alive.
  if (!up || status != 200) {
    state.SkipWithError("metricsd did not serve the scrape");
  } else {
    state.counters["rss_kib"] = static_cast<double>(status_kib(pid, "VmRSS:"));
    state.counters["peak_kib"] = static_cast<double>(status_kib(pid, "VmHWM:"));
    state.counters["scrape_bytes"] = static_cast<double>(body.size());
  }
  // The child is stopped and reaped before its segment is removed.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  common::remove_segment(shmid);
}
BENCHMARK(BM_ExporterMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
