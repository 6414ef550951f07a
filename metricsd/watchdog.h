// Watchdog health of the appliance's processes as the supervisor records
// it: a process that fails to answer its watchdog gets an event in the
// event log (event code 8, type 1, method 1-16 naming the process). The
// exporter follows the four event files and counts those events.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/logfiles.h"

namespace metrics {

using logs::kWatchdogProcesses;

struct WatchdogFailures {
  std::array<uint64_t, kWatchdogProcesses + 1> count{};        // by method; [0] unused
  std::array<int64_t, kWatchdogProcesses + 1> last_time{};     // newest time stamp; 0 none
};

// Follows the event files A-D. Each update() reads the whole records added
// to each file since the last one; a file replaced or rewritten from its
// start (the writer wrapping round) is read again from its start. The file
// the writer holds (`writing_index`, the image's event write lock: 1-4 for
// A-D) is left for the next update, since the exporter cannot take the
// readers' lock on a read-only image.
class WatchdogLog {
 public:
  const WatchdogFailures& update(uint8_t writing_index);
  // Takes the records of one file's new bytes (whole records only).
  void take_records(const uint8_t* data, std::size_t size);

 private:
  struct FileState {
    unsigned long long dev = 0, ino = 0;
    uint64_t offset = 0;
    std::array<uint8_t, 28> first{};  // the first record read, to notice rewrites
  };
  void follow(int index, FileState* state);

  std::array<FileState, 4> files_;
  WatchdogFailures failures_;
};

}  // namespace metrics
