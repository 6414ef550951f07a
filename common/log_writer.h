// The writer side of the event and data logs (the files and the interlock of
// logfiles.h): appends records to the current file, moves on to the next
// letter when a file is full, and holds the writing byte of the file while
// it writes, so the readers of this system never see a half-written record.
//
// Paths are the system's fixed names under /datalog, opened through
// common::host_path().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/logfiles.h"

namespace dimg {
struct molvo_def;
}

namespace logs {

// How one log rotates: records (events) or moments (data) per file before
// the writer moves to the next letter, and the wait for a reader.
struct RotationLimits {
  std::size_t per_file = 1000;
  int lock_wait_seconds = loglock::kLockWaitSeconds;
};

// The current letter of a log is byte 0 of its info file. Without a valid
// one the log starts at A; moving to the next letter empties its files
// first (they held the oldest records) and then names it in the info file.
class EventLogWriter {
 public:
  EventLogWriter(dimg::molvo_def* image, RotationLimits limits);
  // Appends one record. False (with error()) when a reader kept the file
  // or the files cannot be written.
  bool append(const EventRecord& record);
  const std::string& error() const { return error_; }

 private:
  dimg::molvo_def* image_;
  RotationLimits limits_;
  std::string error_;
};

class DataLogWriter {
 public:
  DataLogWriter(dimg::molvo_def* image, RotationLimits limits);
  // Appends one moment: its samples to the data file, then its header
  // record. False (with error()) as above.
  bool append(uint32_t time_stamp, const std::vector<Sample>& samples);
  // True when the data log has no current letter yet (nothing written).
  static bool empty();
  const std::string& error() const { return error_; }

 private:
  dimg::molvo_def* image_;
  RotationLimits limits_;
  std::string error_;
};

}  // namespace logs
