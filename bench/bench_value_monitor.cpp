// The value monitor's scan (the watched fields of 32 units, 11 channels and
// 64 IP alarms each) beside a memcmp of the whole 694,536-byte image, on an
// image without changes (the usual case: no snapshot copy). The "ratio"
// benchmark reports scan time / memcmp time as a counter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/device_image/molvo_def.h"
#include "libapicore/services/value_change_monitor.h"

namespace {

struct Images {
  Images() {
    live = static_cast<dimg::molvo_def*>(std::calloc(1, sizeof(dimg::molvo_def)));
    copy = static_cast<dimg::molvo_def*>(std::calloc(1, sizeof(dimg::molvo_def)));
    for (int u = 0; u < dimg::kNumUnits; ++u) {
      for (int c = 0; c < dimg::kChannelsPerUnit; ++c) live->units[u].channel[c].real_value = 20.0f + c;
    }
    std::memcpy(static_cast<void*>(copy), static_cast<const void*>(live), sizeof(dimg::molvo_def));
    monitor.init(live);
  }
  ~Images() {
    std::free(live);
    std::free(copy);
  }
  dimg::molvo_def* live;
  dimg::molvo_def* copy;
  qel::ValueChangeMonitor monitor;
};

Images& images() {
  static Images i;
  return i;
}

void BM_Scan(benchmark::State& state) {
  Images& i = images();
  for (auto _ : state) benchmark::DoNotOptimize(i.monitor.getValueDiff());
}
BENCHMARK(BM_Scan);

void BM_MemcmpWholeImage(benchmark::State& state) {
  Images& i = images();
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcmp(i.live, i.copy, sizeof(dimg::molvo_def)));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcmpWholeImage);

// One scan and one whole-image memcmp per iteration, timed apart.
void BM_ScanToMemcmpRatio(benchmark::State& state) {
  Images& i = images();
  using clock = std::chrono::steady_clock;
  clock::duration scan{};
  clock::duration compare{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    benchmark::DoNotOptimize(i.monitor.getValueDiff());
    const auto t1 = clock::now();
    benchmark::DoNotOptimize(std::memcmp(i.live, i.copy, sizeof(dimg::molvo_def)));
    benchmark::ClobberMemory();
    const auto t2 = clock::now();
    scan += t1 - t0;
    compare += t2 - t1;
  }
  state.counters["ratio"] = compare.count() > 0 ? static_cast<double>(scan.count()) / compare.count() : 0.0;
}
BENCHMARK(BM_ScanToMemcmpRatio);

// A scan that finds one change and refreshes the snapshot.
void BM_ScanWithChange(benchmark::State& state) {
  Images& i = images();
  int step = 0;
  for (auto _ : state) {
    i.live->units[5].status = static_cast<uint8_t>(++step & 1);
    benchmark::DoNotOptimize(i.monitor.getValueDiff());
  }
  i.live->units[5].status = 0;
  i.monitor.updateCurrentValues();
}
BENCHMARK(BM_ScanWithChange);

}  // namespace

BENCHMARK_MAIN();
