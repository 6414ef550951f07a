// Saving every record of the device image into the variable files (one
// "save" per record, as the record commands do it) and the start-up load of
// all variable files, each beside one write() of the same bytes into one
// file. The "ratio" counter is the operation's time / the write()'s time.
// Files go to a private directory under $BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/device_image/layout.h"
#include "common/device_image/molvo_def.h"
#include "common/sandbox.h"
#include "common/settings_file.h"
#include "varstore/registry.h"
#include "varstore/variables.h"

namespace {

using steady = std::chrono::steady_clock;

// Fixture shared by both benchmarks: a private directory, a zeroed image buffer of
// dimg::kImageSize bytes, the Image that wraps it and the Variables built on that Image.
struct Bench {
  Bench() {
    const char* base = std::getenv("BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/bench-variables-XXXXXX";
    // mkdtemp fills in the XXXXXX in tmpl, and root keeps the resulting directory path.
    root = ::mkdtemp(&tmpl[0]);
    ::setenv("APPLIANCE_ROOT", root.c_str(), 1);
    // Runs after setenv so that it reads the APPLIANCE_ROOT just set to root.
    common::reload_sandbox_root();
    mem.assign(dimg::kImageSize, 0);
    // Image holds mem.data(), so mem must never be resized after this point.
    image = std::make_unique<varstore::Image>(mem.data());
    vars = std::make_unique<varstore::Variables>(*image);
    vars->make_dirs();
    // Every byte of every record gets a value; text fields printable, no
    // special host fields (their side effects are not what is measured).
    for (std::size_t i = 0; i < mem.size(); ++i) mem[i] = static_cast<uint8_t>('A' + i % 26);
    // Overwrites the typed fields of every record. For example, a float at a=2, b=1 becomes 1.5*3
    // = 4.5. Each of a u16 or u32 field's width bytes becomes 0x11. All other bytes keep the
    // repeating letters.
    for (int s = 0; s < dimg::kNumSections; ++s) {
      for (const varstore::Field& f : varstore::group(s)->fields) {
        const dimg::SectionInfo* info = dimg::section_info(s);
        for (int a = 0; a < info->bound1; ++a) {
          for (int b = 0; b < info->bound2; ++b) {
            auto* p = static_cast<uint8_t*>(image->record(s, a, b)) + f.offset;
            if (f.type == dimg::kTypeFloat) {
              const float v = 1.5f * static_cast<float>(a + b);
              std::memcpy(p, &v, sizeof v);
            } else if (f.type == dimg::kTypeU16 || f.type == dimg::kTypeU32) {
              std::memset(p, 0x11, static_cast<std::size_t>(f.width));
            }
          }
        }
      }
    }
  }
  // Removes the whole private directory and aborts if the rm command fails.
  ~Bench() {
    const std::string cmd = "rm -rf '" + root + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }

  // Deletes the files in nolt/conf so that a save run starts from an empty directory.
  void clear_conf() {
    const std::string cmd = "rm -f '" + root + "/nolt/conf/'*";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }

  // Makes one save call per record, in section, bound1, bound2 order, so there are bound1*bound2
  // calls per section.
  void save_everything() {
    for (int s = 0; s < dimg::kNumSections; ++s) {
      const dimg::SectionInfo* info = dimg::section_info(s);
      for (int a = 0; a < info->bound1; ++a) {
        for (int b = 0; b < info->bound2; ++b) vars->save(s, a, b, "");
      }
    }
  }

  // The bytes of every file of the configuration directory.
  std::string conf_bytes() {
    std::string all;
    // Gathers the eight named files, then slave.i for the first kNumUnits indexes and profile.i
    // for every profile. The result is the byte string that one_write writes as a single file.
    for (const char* n : {"sys_main", "classes", "powergates", "templates", "cameras", "network_settings",
                          "reports", "enterprise"}) {
      std::string b;
      common::read_whole_file(root + "/nolt/conf/" + n, &b);
      all += b;
    }
    for (int i = 0; i < dimg::kNumProfiles; ++i) {
      std::string b;
      if (i < dimg::kNumUnits) {
        common::read_whole_file(root + "/nolt/conf/slave." + std::to_string(i), &b);
        all += b;
      }
      common::read_whole_file(root + "/nolt/conf/profile." + std::to_string(i), &b);
      all += b;
    }
    return all;
  }

  // Times open, write and close together. The length check comes after t1, so it stays out of the
  // measured time.
  steady::duration one_write(const std::string& bytes) {
    const std::string p = root + "/one-write";
    const auto t0 = steady::now();
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    const auto t1 = steady::now();
    if (n != static_cast<ssize_t>(bytes.size())) std::abort();
    return t1 - t0;
  }

  std::string root;
  std::vector<uint8_t> mem;
  std::unique_ptr<varstore::Image> image;
  std::unique_ptr<varstore::Variables> vars;
  common::FakeClock clock;
};

// Function-local static: the fixture is built on first use and shared by both benchmarks. Its
// destructor removes the directory at exit.
Bench& bench() {
  static Bench b;
  return b;
}

void BM_SaveEveryRecord(benchmark::State& state) {
  Bench& b = bench();
  // op and plain are steady-clock totals kept beside the library's own timing and used only for
  // the ratio.
  steady::duration op{}, plain{};
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Clearing the files happens with timing paused, so only save_everything counts.
    b.clear_conf();
    state.ResumeTiming();
    const auto t0 = steady::now();
    b.save_everything();
    op += steady::now() - t0;
    state.PauseTiming();
    const std::string all = b.conf_bytes();
    bytes = all.size();
    plain += b.one_write(all);
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // The ratio is total op time over total plain time, or 0 when no write time was recorded.
  state.counters["ratio"] = plain.count() > 0 ? static_cast<double>(op.count()) / plain.count() : 0.0;
}
BENCHMARK(BM_SaveEveryRecord)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LoadAll(benchmark::State& state) {
  Bench& b = bench();
  // The files are written once before the loop, and each iteration loads them all again.
  b.clear_conf();
  b.save_everything();
  const std::string all = b.conf_bytes();
  steady::duration op{}, plain{};
  for (auto _ : state) {
    const auto t0 = steady::now();
    b.vars->load_all();
    op += steady::now() - t0;
    state.PauseTiming();
    plain += b.one_write(all);
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(all.size());
  state.counters["ratio"] = plain.count() > 0 ? static_cast<double>(op.count()) / plain.count() : 0.0;
}
// Five load passes; op and plain add up over all of them, so the ratio compares totals.
BENCHMARK(BM_LoadAll)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
