// The writer side of the logs: appending, rotation through A-D, the info
// files, and the writing byte against the readers' reading byte.
#include "common/log_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <atomic>
#include <memory>
#include <thread>

#include "common/clock.h"
#include "common/device_image/molvo_def.h"
#include "tests/unit/log_fixture.h"

namespace {

// Fixture for the writer tests: a sandbox directory for the log files, a value-initialised device
// image whose datalog record holds the lock bytes, and a fake clock installed for each test so
// lock waits advance time without real sleeping.
class LogWriterTest : public ::testing::Test {
 protected:
  LogWriterTest() : image_(new dimg::molvo_def()), scoped_(&clock_) {}
  // Reads a log file by its absolute log path, resolved inside the sandbox.
  std::string read(const std::string& absolute) const { return testenv::read_file(box_.path(absolute)); }
  // Decodes one event file and keeps only the time stamps, so tests can check which records landed
  // in which file and in what order.
  std::vector<int32_t> event_times(char suffix) const {
    std::vector<int32_t> out;
    for (const logs::EventRecord& r : logs::decode_event_file(read(logs::event_file_name(suffix))))
      out.push_back(r.time_stamp);
    return out;
  }
  dimg::datalog_def& dl() { return image_->datalog; }

  logtest::LogSandbox box_;
  std::unique_ptr<dimg::molvo_def> image_;
  common::FakeClock clock_;
  // Declared after clock_, so clock_ already exists when it is installed and is destroyed only
  // after scoped_ has gone.
  common::ScopedClock scoped_;
};

TEST_F(LogWriterTest, EventsFillTheFilesInTurnAndTheOldestIsEmptiedForReuse) {
  // The first value is the number of records per file and the second the lock timeout in seconds
  // (5 gives the 5000 ms waits below), so here each file holds two records.
  logs::EventLogWriter writer(image_.get(), {2, 5});
  // Nine records with times 1 to 9: A gets 1 and 2, B gets 3 and 4, C 5 and 6, D 7 and 8. The
  // ninth finds every file full, so A is emptied and gets 9 alone.
  for (int t = 1; t <= 9; ++t) {
    logs::EventRecord r = logtest::event(t, 3, 2, 4, 0, 5);
    r.reading = 81.25f;
    ASSERT_TRUE(writer.append(r)) << writer.error();
  }
  // A B C D take two each, the ninth starts A again.
  EXPECT_EQ(event_times('A'), std::vector<int32_t>({9}));
  EXPECT_EQ(event_times('B'), std::vector<int32_t>({3, 4}));
  EXPECT_EQ(event_times('D'), std::vector<int32_t>({7, 8}));
  // The info file holds one record whose first byte names the file now being written.
  const std::string info = read(logs::kEventInfoFile);
  ASSERT_EQ(info.size(), logs::kInfoRecordSize);
  EXPECT_EQ(info[0], 'A');
  const logs::EventRecord back = logs::decode_event_file(read(logs::event_file_name('A')))[0];
  EXPECT_EQ(back.unit_id, 2);
  EXPECT_EQ(back.sub_id, 4);
  EXPECT_EQ(back.alarm_type, 5);
  EXPECT_FLOAT_EQ(back.reading, 81.25f);
  EXPECT_EQ(dl().event_writing, 0);  // released after each record
}

TEST_F(LogWriterTest, AnExistingLogGoesOnAndKeepsTheWritersInfoBytes) {
  std::string info = logtest::LogSandbox::info_record('c');
  // A byte beyond the suffix is changed, to check that the writer rewrites only the suffix and
  // keeps the rest of the record.
  info[5] = 'x';
  box_.write_file(logs::kEventInfoFile, info);
  // A lowercase suffix is continued as it is; with two records per file, c holds 100 and 101 and
  // the next record moves to d.
  box_.write_event_file('c', {logtest::event(100, 1)});
  logs::EventLogWriter writer(image_.get(), {2, 5});
  ASSERT_TRUE(writer.append(logtest::event(101, 1)));
  EXPECT_EQ(event_times('c'), std::vector<int32_t>({100, 101}));
  ASSERT_TRUE(writer.append(logtest::event(102, 1)));  // c is full: on to d
  EXPECT_EQ(event_times('d'), std::vector<int32_t>({102}));
  info = read(logs::kEventInfoFile);
  EXPECT_EQ(info[0], 'd');
  EXPECT_EQ(info[5], 'x');

  // An info file naming no file starts the log at A.
  box_.write_file(logs::kEventInfoFile, logtest::LogSandbox::info_record('E'));
  ASSERT_TRUE(writer.append(logtest::event(103, 1)));
  EXPECT_EQ(read(logs::kEventInfoFile)[0], 'A');
  EXPECT_EQ(event_times('A'), std::vector<int32_t>({103}));
}

TEST_F(LogWriterTest, DataMomentsPointAtTheirSamplesAndPairsRotateTogether) {
  // A static check that holds while the sandbox has no data log written yet.
  EXPECT_TRUE(logs::DataLogWriter::empty());
  logs::DataLogWriter writer(image_.get(), {2, 5});
  ASSERT_TRUE(writer.append(1000, {logtest::sample(0, 1, 4, 71.5f), logtest::sample(20, 1, 4, 9.0f)}));
  ASSERT_TRUE(writer.append(1060, {logtest::sample(0, 1, 4, 72.25f)}));
  EXPECT_FALSE(logs::DataLogWriter::empty());
  const auto headers = logs::decode_header_file(read(logs::header_file_name('A')));
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[1].time_stamp, 1060u);
  // The first moment wrote two samples of six bytes each, so the second moment's samples start at
  // byte 12 of the data file.
  EXPECT_EQ(headers[1].offset, 12u);
  EXPECT_EQ(headers[1].count, 1);
  std::FILE* data = std::fopen(box_.path(logs::data_file_name('A')).c_str(), "rb");
  ASSERT_NE(data, nullptr);
  // Each header's offset and count locate its samples in the shared data file.
  const auto first = logs::read_samples(data, headers[0].offset, headers[0].count);
  const auto second = logs::read_samples(data, headers[1].offset, headers[1].count);
  std::fclose(data);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(logs::sample_type(first[1].info), 20);
  EXPECT_FLOAT_EQ(second.at(0).value, 72.25f);

  // B was written once before: moving to it empties both of its files.
  box_.write_data_pair('B', {{1, {logtest::sample(0, 0, 0, 1.0f)}}, {2, {}}});
  ASSERT_TRUE(writer.append(1120, {}));
  EXPECT_EQ(read(logs::kDataInfoFile)[0], 'B');
  const auto b = logs::decode_header_file(read(logs::header_file_name('B')));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].time_stamp, 1120u);
  // B's old records are gone, so the new header starts at offset 0, and the data file stays empty
  // because this moment has no samples.
  EXPECT_EQ(b[0].offset, 0u);
  EXPECT_EQ(read(logs::data_file_name('B')), "");
}

// A record that could be written only in part is cut back off: readers
// never find a torn record at the end, and the next record follows the
// last whole one.
TEST_F(LogWriterTest, AnAppendThatStopsPartWayLeavesNoTornRecord) {
  // Capacity 100 keeps rotation out of this test.
  logs::EventLogWriter events(image_.get(), {100, 5});
  ASSERT_TRUE(events.append(logtest::event(1, 1)));
  ASSERT_TRUE(events.append(logtest::event(2, 1)));
  const std::string event_file = logs::event_file_name('A');
  {
    // The size cap allows two whole records plus 10 bytes, so the third record can land only in
    // part before the write fails.
    testenv::FileSizeLimit limit(2 * logs::kEventRecordSize + 10);
    EXPECT_FALSE(events.append(logtest::event(3, 1)));
  }
  EXPECT_NE(events.error().find("cannot write"), std::string::npos) << events.error();
  EXPECT_EQ(read(event_file).size(), 2 * logs::kEventRecordSize);
  // Record 4 follows record 2 directly, which shows the 10 stray bytes were cut off.
  ASSERT_TRUE(events.append(logtest::event(4, 1)));
  EXPECT_EQ(event_times('A'), std::vector<int32_t>({1, 2, 4}));

  // A data moment whose header stops part way takes its samples back too.
  logs::DataLogWriter data(image_.get(), {100, 5});
  ASSERT_TRUE(data.append(1000, {}));
  {
    // Header records are 10 bytes, so the cap is 15. The 12 bytes of samples fit in the data file,
    // but the second header would take the header file to 20 bytes, so it stops after 5; the
    // writer then trims both files back to their state before the call.
    testenv::FileSizeLimit limit(logs::kHeaderRecordSize + 5);
    EXPECT_FALSE(data.append(1060, {logtest::sample(0, 1, 4, 1.0f), logtest::sample(1, 1, 4, 2.0f)}));
  }
  EXPECT_EQ(read(logs::header_file_name('A')).size(), logs::kHeaderRecordSize);
  EXPECT_EQ(read(logs::data_file_name('A')), "");
}

TEST_F(LogWriterTest, AReaderOfTheFileHoldsTheWriterOffOnlyThatFile) {
  box_.set_event_current('B');
  logs::EventLogWriter writer(image_.get(), {100, 5});
  // Lock index 2 stands for B, the file the writer is about to use.
  dl().event_reading = 2;  // a reader is on B
  const int64_t t0 = clock_.monotonic_ms();
  EXPECT_FALSE(writer.append(logtest::event(10, 1)));
  // The writer waits the whole timeout of the fake clock before it gives up.
  EXPECT_EQ(clock_.monotonic_ms() - t0, 5000);
  EXPECT_NE(writer.error().find("al_dat_event_B.dat"), std::string::npos) << writer.error();
  EXPECT_TRUE(event_times('B').empty());
  // The failed append leaves the writing byte free and does not touch the reader's byte.
  EXPECT_EQ(dl().event_writing, 0);
  EXPECT_EQ(dl().event_reading, 2);

  dl().event_reading = 1;  // a reader on A is no hindrance
  ASSERT_TRUE(writer.append(logtest::event(11, 1)));
  EXPECT_EQ(event_times('B'), std::vector<int32_t>({11}));
}

TEST_F(LogWriterTest, WriteLockAgainstReadLock) {
  struct Case {
    int held_reading;  // reading byte before the writer
    int index;
    bool writer_gets_it;
  };
  // The writer gets its byte when the reading byte is 0 or some other index. It fails when a
  // reader holds the same index, or when its own index is outside 1 to 4 (0 and 5).
  for (const Case& c : {Case{0, 1, true}, Case{2, 1, true}, Case{1, 1, false}, Case{0, 0, false}, Case{0, 5, false}}) {
    dl().data_reading = static_cast<uint8_t>(c.held_reading);
    // Cleared for each case so that every case starts with a free writing byte.
    dl().data_writing = 0;
    loglock::WriteLock w(loglock::data_log_lock(image_.get()), c.index);
    EXPECT_EQ(w.acquire(1), c.writer_gets_it) << c.held_reading << " " << c.index;
    EXPECT_EQ(dl().data_writing, c.writer_gets_it ? c.index : 0);
  }
  // While the writer holds A, a reader of A gives up and a reader of B reads.
  dl().data_reading = 0;
  loglock::WriteLock w(loglock::data_log_lock(image_.get()), 1);
  ASSERT_TRUE(w.acquire(1));
  {
    loglock::ReadLock r(loglock::data_log_lock(image_.get()), 1);
    EXPECT_EQ(r.acquire(1), loglock::ReadLock::kWriterTimeout);
  }
  {
    loglock::ReadLock r(loglock::data_log_lock(image_.get()), 2);
    EXPECT_EQ(r.acquire(1), loglock::ReadLock::kHeld);
  }
  w.release();
  EXPECT_EQ(dl().data_writing, 0);
}

TEST_F(LogWriterTest, WriterAndReaderNeverHoldTheSameFileTogether) {
  common::ScopedClock real(nullptr);  // real sleeps between tries
  std::atomic<int> writers{0}, readers{0};
  std::atomic<bool> overlap{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      loglock::WriteLock w(loglock::event_log_lock(image_.get()), 3);
      // A timed-out acquire only skips that round; the test checks only that the two never hold
      // the lock together.
      if (!w.acquire(5)) continue;
      writers.fetch_add(1);
      // Each side raises its own counter only while it holds its lock and checks the other's
      // counter, so any moment when both hold file 3 sets overlap.
      if (readers.load() != 0) overlap = true;
      std::this_thread::yield();
      writers.fetch_sub(1);
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      loglock::ReadLock r(loglock::event_log_lock(image_.get()), 3);
      if (r.acquire(5) != loglock::ReadLock::kHeld) continue;
      readers.fetch_add(1);
      if (writers.load() != 0) overlap = true;
      std::this_thread::yield();
      readers.fetch_sub(1);
    }
  });
  writer.join();
  reader.join();
  EXPECT_FALSE(overlap.load());
  // Both bytes are back to 0 once every lock in both threads has been released.
  EXPECT_EQ(dl().event_writing, 0);
  EXPECT_EQ(dl().event_reading, 0);
}

}  // namespace
