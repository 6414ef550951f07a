// Event and data log updates of the status server: packets, the marks per
// file (equal time stamps, records written after a pass), the interlock
// (held files are skipped without waiting or clearing another's byte).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/device_image/molvo_def.h"
#include "common/logfiles.h"
#include "pcservers/pcstatus/log_updates.h"
#include "tests/unit/log_fixture.h"

namespace {

using pcstatus::LogUpdater;

constexpr uint32_t kStart = 1000;

struct Collected {
  std::vector<std::string> packets;
  LogUpdater::Sender sender() {
    return [this](const std::string& p) { packets.push_back(p); };
  }
};

std::string record_hex(const logs::EventRecord& r) {
  uint8_t b[logs::kEventRecordSize];
  logs::encode_event(r, b);
  char out[2 * logs::kEventRecordSize + 1];
  for (std::size_t i = 0; i < sizeof b; ++i) std::snprintf(out + 2 * i, 3, "%02X", b[i]);
  return out;
}

std::string elu(const logs::EventRecord& r) { return "\x02" "ELU " + record_hex(r) + "\n\x07"; }

class LogUpdatesTest : public ::testing::Test {
 protected:
  LogUpdatesTest() : image(new dimg::molvo_def()) { image->datalog.enable = 1; }
  logtest::LogSandbox box;
  std::unique_ptr<dimg::molvo_def> image;
};

TEST(LogPackets, EventPacketIsUpperCaseHexOfTheRecord) {
  uint8_t rec[28];
  for (int i = 0; i < 28; ++i) rec[i] = static_cast<uint8_t>(0xA0 + i);
  const std::string p = pcstatus::event_packet(rec);
  EXPECT_EQ(p,
            "\x02" "ELU A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABB\n\x07");
}

TEST_F(LogUpdatesTest, EventRecordsAtOrAfterTheMarkAreSentOnceEach) {
  const auto older = logtest::event(kStart - 1, 1);
  const auto at_start = logtest::event(kStart, 2);
  const auto later = logtest::event(kStart + 5, 3);
  box.write_event_file('B', {older, at_start, later});
  LogUpdater u(image.get(), kStart);
  Collected c;
  EXPECT_EQ(u.send_events(c.sender()), 2);
  EXPECT_EQ(c.packets, (std::vector<std::string>{elu(at_start), elu(later)}));
  EXPECT_EQ(u.event_mark(1), kStart + 5);

  // Nothing new: nothing is sent again, not even the record at the mark.
  Collected again;
  EXPECT_EQ(u.send_events(again.sender()), 0);
  EXPECT_TRUE(again.packets.empty());

  // A record written later in the same second as the newest one sent, and
  // one after it, arrive in the next pass.
  const auto same_second = logtest::event(kStart + 5, 4);
  const auto newer = logtest::event(kStart + 6, 5);
  box.write_event_file('B', {older, at_start, later, same_second, newer});
  Collected third;
  EXPECT_EQ(u.send_events(third.sender()), 2);
  EXPECT_EQ(third.packets, (std::vector<std::string>{elu(same_second), elu(newer)}));
}

TEST_F(LogUpdatesTest, IdenticalRecordsInTheSameSecondAreCountedApart) {
  const auto r = logtest::event(kStart + 1, 7);
  box.write_event_file('A', {r});
  LogUpdater u(image.get(), kStart);
  Collected first;
  EXPECT_EQ(u.send_events(first.sender()), 1);
  box.write_event_file('A', {r, r});
  Collected second;
  EXPECT_EQ(u.send_events(second.sender()), 1);
  EXPECT_EQ(second.packets, std::vector<std::string>{elu(r)});
}

TEST_F(LogUpdatesTest, EveryFileKeepsItsOwnMark) {
  box.write_event_file('A', {logtest::event(kStart + 50, 1)});
  box.write_event_file('C', {logtest::event(kStart + 10, 2)});
  LogUpdater u(image.get(), kStart);
  Collected c;
  EXPECT_EQ(u.send_events(c.sender()), 2);
  EXPECT_EQ(u.event_mark(0), kStart + 50);
  EXPECT_EQ(u.event_mark(2), kStart + 10);
  EXPECT_EQ(u.event_mark(1), kStart);
  // A record in C older than A's newest is still sent.
  box.write_event_file('C', {logtest::event(kStart + 10, 2), logtest::event(kStart + 20, 3)});
  Collected more;
  EXPECT_EQ(u.send_events(more.sender()), 1);
}

TEST_F(LogUpdatesTest, SkipToNowDropsWhatWasLoggedWhileNobodyListened) {
  box.write_event_file('A', {logtest::event(kStart + 1, 1)});
  box.write_data_pair('A', {{kStart + 1, {logtest::sample(1, 0, 2, 1.5f)}}});
  LogUpdater u(image.get(), kStart);
  u.skip_to(kStart + 100);
  Collected c;
  EXPECT_EQ(u.send_events(c.sender()), 0);
  EXPECT_EQ(u.send_data(c.sender()), 0);
  EXPECT_TRUE(c.packets.empty());
}

TEST_F(LogUpdatesTest, DataMomentBlock) {
  // type 13 = 0b01101: bits 4-2 (011) in info bits 15-13, bits 1-0 (01) in 7-6.
  box.write_data_pair('A', {{kStart + 2, {logtest::sample(13, 3, 5, 1.0f), logtest::sample(20, 31, 63, -2.5f)}}});
  LogUpdater u(image.get(), kStart);
  Collected c;
  EXPECT_EQ(u.send_data(c.sender()), 2);
  ASSERT_EQ(c.packets.size(), 1u);
  // ts 1002 = 0x3EA LE, n = 2, then unit, index, type, float bytes LE.
  EXPECT_EQ(c.packets[0], "\x02" "DLU EA030000" "0200"
                          "03050D0000803F"
                          "1F3F14000020C0"
                          "\n\x07");
}

TEST_F(LogUpdatesTest, DataMomentsLaterThanTheMarkOnly) {
  const auto s = logtest::sample(1, 0, 1, 20.0f);
  box.write_data_pair('B', {{kStart - 1, {s}}, {kStart, {s}}, {kStart + 1, {s, s}}});
  LogUpdater u(image.get(), kStart);
  Collected c;
  EXPECT_EQ(u.send_data(c.sender()), 2);  // only the moment after the mark
  EXPECT_EQ(c.packets.size(), 1u);
  EXPECT_EQ(u.data_mark(1), kStart + 1);

  // A moment at the mark is not sent; a later one is.
  box.write_data_pair('B', {{kStart + 1, {s, s}}, {kStart + 1, {s}}, {kStart + 3, {s}}});
  Collected next;
  EXPECT_EQ(u.send_data(next.sender()), 1);
  ASSERT_EQ(next.packets.size(), 1u);
  EXPECT_EQ(next.packets[0].substr(0, 9), "\x02" "DLU EB03");
}

TEST_F(LogUpdatesTest, DataMomentWithMissingSamplesIsDroppedAndReadingGoesOn) {
  const auto s = logtest::sample(1, 0, 1, 20.0f);
  box.write_data_pair('A', {{kStart + 1, {s}}, {kStart + 2, {s}}});
  // A third header record pointing past the end of the data file.
  uint8_t h[logs::kHeaderRecordSize];
  logs::encode_header({kStart + 3, 1000, 2}, h);
  box.append_file(logs::header_file_name('A'), std::string(reinterpret_cast<char*>(h), sizeof h));
  logs::encode_header({kStart + 4, 0, 1}, h);
  box.append_file(logs::header_file_name('A'), std::string(reinterpret_cast<char*>(h), sizeof h));
  LogUpdater u(image.get(), kStart);
  Collected c;
  EXPECT_EQ(u.send_data(c.sender()), 3);
  EXPECT_EQ(c.packets.size(), 3u);
}

TEST_F(LogUpdatesTest, DisabledDataLogSendsNothing) {
  box.write_data_pair('A', {{kStart + 1, {logtest::sample(1, 0, 1, 20.0f)}}});
  image->datalog.enable = 0;
  LogUpdater u(image.get(), kStart);
  Collected c;
  EXPECT_EQ(u.send_data(c.sender()), 0);
  image->datalog.enable = 1;
  EXPECT_EQ(u.send_data(c.sender()), 1);
}

TEST_F(LogUpdatesTest, HeldFilesAreSkippedWithoutWaitingAndKeepTheirMark) {
  common::FakeClock clock;
  common::set_clock(&clock);
  const int64_t before = clock.monotonic_ms();
  const auto r = logtest::event(kStart + 1, 1);
  box.write_event_file('B', {r});
  box.write_data_pair('B', {{kStart + 1, {logtest::sample(1, 0, 1, 20.0f)}}});
  LogUpdater u(image.get(), kStart);

  struct Case {
    const char* what;
    uint8_t event_writing, event_reading, data_writing, data_reading;
  };
  const Case held[] = {
      {"writer on file 2", 2, 0, 2, 0},
      {"another reader", 0, 3, 0, 3},
      {"another reader on the same index", 0, 2, 0, 2},
  };
  for (const Case& h : held) {
    image->datalog.event_writing = h.event_writing;
    image->datalog.event_reading = h.event_reading;
    image->datalog.data_writing = h.data_writing;
    image->datalog.data_reading = h.data_reading;
    Collected c;
    u.send_events(c.sender());
    u.send_data(c.sender());
    // File B / pair B was not read; whatever another reader holds stays.
    for (const std::string& p : c.packets) ADD_FAILURE() << h.what << ": sent " << p;
    EXPECT_EQ(image->datalog.event_reading, h.event_reading) << h.what;
    EXPECT_EQ(image->datalog.data_reading, h.data_reading) << h.what;
    EXPECT_EQ(image->datalog.event_writing, h.event_writing) << h.what;
    EXPECT_EQ(u.event_mark(1), kStart) << h.what;
    EXPECT_EQ(u.data_mark(1), kStart) << h.what;
  }
  EXPECT_EQ(clock.monotonic_ms(), before) << "the updater slept";

  // Writer gone to another file: B is read and its reading byte given back.
  image->datalog.event_writing = 3;
  image->datalog.event_reading = 0;
  image->datalog.data_writing = 1;
  image->datalog.data_reading = 0;
  Collected c;
  EXPECT_EQ(u.send_events(c.sender()), 1);
  EXPECT_EQ(u.send_data(c.sender()), 1);
  EXPECT_EQ(image->datalog.event_reading, 0);
  EXPECT_EQ(image->datalog.data_reading, 0);
  common::set_clock(nullptr);
}

TEST(LogTicker, UpdatesRunEveryNthTick) {
  LogUpdater u(nullptr, kStart, 3);
  std::vector<int> due;
  for (int t = 1; t <= 7; ++t) {
    if (u.tick()) due.push_back(t);
  }
  EXPECT_EQ(due, (std::vector<int>{3, 6}));
}

}  // namespace
