// Record layouts, byte orders, rotation order and the interlock protocol of
// the event and data log files.
#include "common/logfiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "common/clock.h"
#include "common/device_image/molvo_def.h"
#include "tests/unit/log_fixture.h"

namespace {

// Builds a byte string from int values, cutting each one to a char.
std::string bytes_of(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(LogRecords, EventRecordIsLittleEndianWithFieldsAtTheirOffsets) {
  // The 28-byte record is four little-endian 32-bit fields (16 bytes), nine one-byte fields (event
  // code, status, user, unit, sub id, input type, alarm type, type, method), and three padding
  // bytes.
  const std::string raw = bytes_of({
      0x04, 0x03, 0x02, 0x01,  // time stamp 0x01020304
      0x00, 0x00, 0xA0, 0x42,  // limit 80.0
      0x00, 0x80, 0xA2, 0x42,  // reading 81.25
      0x05, 0x01, 0xA8, 0xC0,  // address 0xC0A80105
      3, 1, 7, 2, 4, 0, 0x85, 1, 6,
      0xEE, 0xEE, 0xEE,        // padding, ignored
  });
  ASSERT_EQ(raw.size(), logs::kEventRecordSize);
  const logs::EventRecord r = logs::decode_event(reinterpret_cast<const uint8_t*>(raw.data()));
  EXPECT_EQ(r.time_stamp, 0x01020304);
  EXPECT_FLOAT_EQ(r.limit, 80.0f);
  EXPECT_FLOAT_EQ(r.reading, 81.25f);
  EXPECT_EQ(r.address, 0xC0A80105u);
  EXPECT_EQ(r.event_code, 3);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.user, 7);
  EXPECT_EQ(r.unit_id, 2);
  EXPECT_EQ(r.sub_id, 4);
  EXPECT_EQ(r.input_type, 0);
  EXPECT_EQ(r.alarm_type, 0x85);
  EXPECT_EQ(r.type, 1);
  EXPECT_EQ(r.method, 6);

  // Encoding writes the same bytes with zero padding.
  uint8_t out[logs::kEventRecordSize];
  logs::encode_event(r, out);
  // Only the 25 meaningful bytes are compared, because the input padding was 0xEE and encoding
  // writes zeros.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 25), raw.substr(0, 25));
  EXPECT_EQ(out[25] | out[26] | out[27], 0);

  // Time stamps past 2038-01-19 (the top bit set) are read as unsigned and
  // written back unchanged: 2040-01-01 00:00:00 and 2106-02-07 06:28:15.
  for (const uint32_t ts : {2208988800u, 0xFFFFFFFFu}) {
    std::string rec = raw;
    // Puts ts into the first four bytes, least significant byte first.
    for (int k = 0; k < 4; ++k) rec[k] = static_cast<char>(ts >> (8 * k));
    const logs::EventRecord late = logs::decode_event(reinterpret_cast<const uint8_t*>(rec.data()));
    EXPECT_EQ(late.time_stamp, ts);
    logs::encode_event(late, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), rec.substr(0, 4));
  }
}

TEST(LogRecords, EventFileIgnoresTrailingPartialRecord) {
  std::string bytes = logtest::LogSandbox::event_bytes({logtest::event(10, 1), logtest::event(20, 2)});
  // 27 bytes is one short of a whole record, so the decoder must drop it.
  bytes += std::string(27, '\x01');
  const auto records = logs::decode_event_file(bytes);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].time_stamp, 10);
  EXPECT_EQ(records[1].time_stamp, 20);
}

TEST(LogRecords, HeaderAndSampleLayouts) {
  // Header record: 32-bit time stamp, 32-bit sample offset and 16-bit count, all little-endian:
  // 0x2710 is 10000, 0x0C is 12 and bytes 02 01 give 0x0102.
  const std::string header = bytes_of({0x10, 0x27, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x02, 0x01});
  const logs::HeaderRecord h = logs::decode_header(reinterpret_cast<const uint8_t*>(header.data()));
  EXPECT_EQ(h.time_stamp, 10000u);
  EXPECT_EQ(h.offset, 12u);
  EXPECT_EQ(h.count, 0x0102);

  // Sample: a 16-bit input info word followed by a little-endian 32-bit float.
  const std::string sample = bytes_of({0x46, 0x23, 0x00, 0x00, 0x91, 0x42});
  const logs::Sample s = logs::decode_sample(reinterpret_cast<const uint8_t*>(sample.data()));
  EXPECT_EQ(s.info, 0x2346);
  EXPECT_FLOAT_EQ(s.value, 72.5f);

  uint8_t out[logs::kSampleSize];
  logs::encode_sample(s, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out), sample);
  uint8_t hout[logs::kHeaderRecordSize];
  logs::encode_header(h, hout);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(hout), sizeof hout), header);
}

TEST(LogRecords, InputInfoBits) {
  // 0x2346: bits 15-13 = 001, unit 00011, bits 7-6 = 01, index 000110.
  EXPECT_EQ(logs::sample_type(0x2346), 5);
  // The converted form puts the unit in the high byte and the index in the low byte: unit 3 and
  // index 6 give 0x0306.
  EXPECT_EQ(logs::convert_input_info(0x2346), 0x0306);
  EXPECT_EQ(logs::unit_of_converted(0x0306), 3);
  EXPECT_EQ(logs::index_of_converted(0x0306), 6);

  struct Case { int type, unit, index; };
  // Round trips at the field limits: type and unit take five bits each (up to 31) and index six
  // bits (up to 63).
  for (Case c : {Case{20, 31, 63}, Case{0, 0, 0}, Case{31, 17, 10}, Case{3, 1, 2}}) {
    const uint16_t info = logs::make_input_info(c.type, c.unit, c.index);
    EXPECT_EQ(logs::sample_type(info), c.type);
    const uint16_t conv = logs::convert_input_info(info);
    EXPECT_EQ(logs::unit_of_converted(conv), c.unit);
    EXPECT_EQ(logs::index_of_converted(conv), c.index);
  }
}

TEST(LogRecords, AddressesInBothByteOrders) {
  // Host order prints the most significant byte first: C0 A8 01 05 gives 192.168.1.5.
  EXPECT_EQ(logs::dotted_host_order(0xC0A80105u), "192.168.1.5");
  // Stored in wire order: bytes 0A 00 00 07 read little-endian.
  EXPECT_EQ(logs::dotted_network_order(0x0700000Au), "10.0.0.7");
}

TEST(LogRotation, NeighboursAndLockIndices) {
  struct Case { char s, prev, next; int index; };
  // Suffixes cycle A to B to C to D and back to A, and lowercase letters cycle among themselves;
  // lock indices run 1 for A to 4 for D. Any other character gives 0 for the neighbours and the
  // index alike.
  for (Case c : {Case{'A', 'D', 'B', 1}, Case{'B', 'A', 'C', 2}, Case{'C', 'B', 'D', 3}, Case{'D', 'C', 'A', 4},
                 Case{'a', 'd', 'b', 1}, Case{'d', 'c', 'a', 4}, Case{'E', 0, 0, 0}, Case{'\0', 0, 0, 0},
                 Case{'@', 0, 0, 0}}) {
    SCOPED_TRACE(std::string(1, c.s));
    EXPECT_EQ(logs::previous_suffix(c.s), c.prev);
    EXPECT_EQ(logs::next_suffix(c.s), c.next);
    EXPECT_EQ(loglock::convert_file_suffix_to_lock_index(c.s), c.index);
  }
  EXPECT_EQ(logs::event_file_name('C'), "/datalog/al_dat_event_C.dat");
  EXPECT_EQ(logs::header_file_name('A'), "/datalog/tm_hder_log_A.dat");
  EXPECT_EQ(logs::data_file_name('D'), "/datalog/tm_dat_log_D.dat");
}

TEST(LogRotation, InfoFileSuffix) {
  logtest::LogSandbox box;
  // A missing info file and an empty one both read as '\0', meaning no current file.
  EXPECT_EQ(logs::read_info_suffix(common::host_path(logs::kEventInfoFile)), '\0');
  box.set_event_current('C');
  EXPECT_EQ(logs::read_info_suffix(common::host_path(logs::kEventInfoFile)), 'C');
  box.write_file(logs::kDataInfoFile, "");
  EXPECT_EQ(logs::read_info_suffix(common::host_path(logs::kDataInfoFile)), '\0');
}

TEST(LogLock, SpinWaitsOnTheClockSeam) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  const int64_t t0 = clock.monotonic_ms();
  int calls = 0;
  // With a 5 s timeout and a retry every 10 ms there are 5000 / 10 = 500 retries after the first
  // try; the fake clock advances instead of sleeping.
  EXPECT_FALSE(loglock::spin_lock_with_timeout([&] { ++calls; return false; }, 5));
  EXPECT_EQ(clock.monotonic_ms() - t0, 5000);
  EXPECT_EQ(calls, 501);  // the first try and one after every 10 ms

  calls = 0;
  // The spin stops at the first true result and does not try again.
  EXPECT_TRUE(loglock::spin_lock_with_timeout([&] { return ++calls == 3; }, 5));
  EXPECT_EQ(calls, 3);
}

class LockTest : public ::testing::Test {
 protected:
  LockTest() : image_(new dimg::molvo_def()), scoped_(&clock_) {}
  std::unique_ptr<dimg::molvo_def> image_;
  common::FakeClock clock_;
  common::ScopedClock scoped_;
  dimg::datalog_def& dl() { return image_->datalog; }
};

TEST_F(LockTest, LockBytesAreTheLastFourBytesOfTheDatalogRecord) {
  auto* base = reinterpret_cast<uint8_t*>(image_.get());
  // In order from offset 1420: data writing, data reading, event writing, event reading.
  EXPECT_EQ(loglock::data_log_lock(image_.get()).writing - base, 1420);
  EXPECT_EQ(loglock::data_log_lock(image_.get()).reading - base, 1421);
  EXPECT_EQ(loglock::event_log_lock(image_.get()).writing - base, 1422);
  EXPECT_EQ(loglock::event_log_lock(image_.get()).reading - base, 1423);
}

TEST_F(LockTest, TakesAndReleasesTheReadingByte) {
  {
    // While held, the reading byte holds this reader's index; it is cleared when the lock leaves
    // scope.
    loglock::ReadLock lock(loglock::event_log_lock(image_.get()), 3);
    EXPECT_EQ(lock.acquire(5), loglock::ReadLock::kHeld);
    EXPECT_EQ(dl().event_reading, 3);
    EXPECT_EQ(dl().data_reading, 0);
  }
  EXPECT_EQ(dl().event_reading, 0);

  // The writer on another file does not hold the reader up.
  dl().data_writing = 2;
  {
    loglock::ReadLock lock(loglock::data_log_lock(image_.get()), 1);
    EXPECT_EQ(lock.acquire(5), loglock::ReadLock::kHeld);
    EXPECT_EQ(dl().data_reading, 1);
  }
  EXPECT_EQ(dl().data_reading, 0);
}

TEST_F(LockTest, WriterOnTheSameFileTimesOutAndTheByteIsReleased) {
  dl().event_writing = 2;
  int writer_waits = 0;
  const int64_t t0 = clock_.monotonic_ms();
  loglock::ReadLock lock(loglock::event_log_lock(image_.get()), 2);
  // The third argument is called on each try that finds a writer on our index, with that index:
  // 501 tries over the 5 s timeout.
  EXPECT_EQ(lock.acquire(5, {}, [&](int i) { EXPECT_EQ(i, 2); ++writer_waits; }),
            loglock::ReadLock::kWriterTimeout);
  EXPECT_EQ(clock_.monotonic_ms() - t0, 5000);
  EXPECT_EQ(writer_waits, 501);
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(dl().event_reading, 0);
}

TEST_F(LockTest, AnotherReaderKeepsTheByteAndIsNotDisturbed) {
  dl().data_reading = 4;
  int seen = -1;
  loglock::ReadLock lock(loglock::data_log_lock(image_.get()), 1);
  // The second argument is given the index of the reader already holding the byte.
  EXPECT_EQ(lock.acquire(5, [&](int v) { seen = v; }), loglock::ReadLock::kReaderTimeout);
  EXPECT_EQ(seen, 4);
  lock.release();
  EXPECT_EQ(dl().data_reading, 4);  // not ours: left alone

  // Releasing only clears our own index.
  loglock::release(&dl().data_reading, 1);
  EXPECT_EQ(dl().data_reading, 4);
  loglock::release(&dl().data_reading, 4);
  EXPECT_EQ(dl().data_reading, 0);
}

TEST_F(LockTest, InvalidIndexWaitsForTheReaderButTakesNothing) {
  loglock::ReadLock lock(loglock::event_log_lock(image_.get()), 0);
  // Index 0 takes nothing when the byte is free, but when another reader holds the byte the wait
  // and timeout come first (below).
  EXPECT_EQ(lock.acquire(5), loglock::ReadLock::kInvalidIndex);
  EXPECT_EQ(dl().event_reading, 0);
  dl().event_reading = 1;
  EXPECT_EQ(lock.acquire(5), loglock::ReadLock::kReaderTimeout);
  EXPECT_EQ(dl().event_reading, 1);
}

TEST_F(LockTest, NoImageMeansNoLock) {
  // Built from a null image, the lock reports kHeld, so the caller goes on without a lock.
  loglock::ReadLock lock(loglock::event_log_lock(nullptr), 1);
  EXPECT_EQ(lock.acquire(5), loglock::ReadLock::kHeld);
}

// Two readers with different indices compete for the single reading byte of the data log; inside
// counts holders and peek checks the byte names the holder.
TEST_F(LockTest, TwoReadersNeverHoldTheByteTogether) {
  common::ScopedClock real(nullptr);  // real sleeps between tries
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto reader = [&](int index) {
    for (int i = 0; i < 50; ++i) {
      loglock::ReadLock lock(loglock::data_log_lock(image_.get()), index);
      if (lock.acquire(5) != loglock::ReadLock::kHeld) continue;
      if (inside.fetch_add(1) != 0) overlap = true;
      if (loglock::peek(&dl().data_reading) != index) overlap = true;
      std::this_thread::yield();
      inside.fetch_sub(1);
    }
  };
  std::thread a(reader, 1), b(reader, 2);
  a.join();
  b.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(dl().data_reading, 0);
}

}  // namespace
