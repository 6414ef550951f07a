#include "metricsd/watchdog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/logfiles.h"
#include "tests/unit/sandbox_root.h"

namespace {

std::string record(int32_t time, uint8_t code, uint8_t type, uint8_t method) {
  logs::EventRecord r;
  r.time_stamp = time;
  r.event_code = code;
  r.type = type;
  r.method = method;
  uint8_t out[logs::kEventRecordSize];
  logs::encode_event(r, out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

void append(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "ab");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

TEST(Watchdog, ProcessNames) {
  EXPECT_STREQ(logs::watchdog_process_name(8), "pcprog");
  EXPECT_STREQ(logs::watchdog_process_name(13), "nodelink");
  EXPECT_STREQ(logs::watchdog_process_name(14), "pcstatus");
  EXPECT_STREQ(logs::watchdog_process_name(16), "pubsite");
  EXPECT_STREQ(logs::watchdog_process_name(1), "inputscan");
  EXPECT_STREQ(logs::watchdog_process_name(0), "");
  EXPECT_STREQ(logs::watchdog_process_name(17), "");
}

TEST(Watchdog, CountsOnlyWatchdogRecords) {
  metrics::WatchdogLog log;
  const std::string bytes = record(100, 8, 1, 13) +  // nodelink
                            record(300, 8, 1, 13) + record(200, 8, 1, 13) +
                            record(150, 8, 1, 16) +  // pubsite
                            record(160, 8, 1, 17) +  // modem diagnostics, no process
                            record(170, 8, 1, 0) + record(180, 8, 2, 8) +  // other methods and types
                            record(190, 7, 1, 8) +                         // a node event
                            record(999, 8, 1, 8).substr(0, 20);            // a partial record
  log.take_records(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  const auto& f = log.update(0);  // no files: nothing more
  EXPECT_EQ(f.count[13], 3u);
  EXPECT_EQ(f.last_time[13], 300);
  EXPECT_EQ(f.count[16], 1u);
  EXPECT_EQ(f.last_time[16], 150);
  EXPECT_EQ(f.count[8], 0u);
  EXPECT_EQ(f.last_time[8], 0);
}

TEST(Watchdog, FollowsTheEventFiles) {
  testenv::SandboxRoot box({"/datalog"});
  const std::string a = box.path("/datalog/al_dat_event_A.dat");
  const std::string b = box.path("/datalog/al_dat_event_B.dat");
  metrics::WatchdogLog log;
  testenv::write_file(a, record(10, 8, 1, 8) + record(11, 3, 0, 0));
  testenv::write_file(b, record(20, 8, 1, 14));
  auto f = log.update(0);
  EXPECT_EQ(f.count[8], 1u);
  EXPECT_EQ(f.count[14], 1u);
  // Read once only.
  f = log.update(0);
  EXPECT_EQ(f.count[8], 1u);
  // Appended records, the last one still partial.
  const std::string next = record(12, 8, 1, 8);
  append(a, record(13, 8, 1, 8) + next.substr(0, 10));
  f = log.update(0);
  EXPECT_EQ(f.count[8], 2u);
  EXPECT_EQ(f.last_time[8], 13);
  append(a, next.substr(10));
  f = log.update(0);
  EXPECT_EQ(f.count[8], 3u);
  EXPECT_EQ(f.last_time[8], 13);
  // The file the writer holds waits for a later update.
  append(b, record(21, 8, 1, 14));
  f = log.update(2);
  EXPECT_EQ(f.count[14], 1u);
  f = log.update(0);
  EXPECT_EQ(f.count[14], 2u);
  EXPECT_EQ(f.last_time[14], 21);
  // The writer wraps round and rewrites A from its start, in place and
  // beyond the old length: all of it is new.
  testenv::write_file(a, record(40, 8, 1, 16) + record(41, 8, 1, 16) + record(42, 8, 1, 16) +
                             record(43, 8, 1, 16));
  f = log.update(0);
  EXPECT_EQ(f.count[16], 4u);
  EXPECT_EQ(f.count[8], 3u);
  EXPECT_EQ(f.last_time[16], 43);
  // A replaced file (new inode) is read from its start too.
  ASSERT_EQ(std::rename(a.c_str(), (a + ".old").c_str()), 0);
  testenv::write_file(a, record(50, 8, 1, 16));
  f = log.update(0);
  EXPECT_EQ(f.count[16], 5u);
  EXPECT_EQ(f.last_time[16], 50);
}

}  // namespace
