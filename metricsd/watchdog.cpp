/*
 * Counts, for each supervised process, the watchdog-missed diagnostic events found in the four
 * event files, reading each file a little further on every call. update() hands each file except
 * the one being written to follow(). follow() checks the device, inode, size and first record to
 * decide whether the saved offset still holds. It then reads whole records from that offset in
 * chunks of at most 1 MiB and passes them to take_records(), which adds them into failures_. The
 * per-file FileState and the counts persist between updates, so counts only grow.
 */
#include "metricsd/watchdog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/logfiles.h"
#include "common/sandbox.h"

namespace metrics {
namespace {


// Reads exactly n bytes at the offset, retrying after EINTR and continuing after short reads.
// Returns false on an error or on end of file before n bytes, so a truncated file yields no
// partial record.
bool read_at(int fd, uint8_t* buf, std::size_t n, uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

void WatchdogLog::take_records(const uint8_t* data, std::size_t size) {
  // Only whole records are decoded. With 28-byte records and size 60, records start at 0 and 28,
  // and the last 4 bytes are not looked at.
  for (std::size_t at = 0; at + logs::kEventRecordSize <= size; at += logs::kEventRecordSize) {
    const logs::EventRecord r = logs::decode_event(data + at);
    // method indexes count and last_time directly, so the 1..kWatchdogProcesses check keeps the
    // index in bounds and leaves [0] unused.
    if (r.event_code != logs::kEventDiagnostic || r.type != logs::kWatchdogMissed || r.method < 1 ||
        r.method > logs::kWatchdogProcesses) {
      continue;
    }
    ++failures_.count[r.method];
    // max keeps the newest time stamp even if records come out of order or a file is read again.
    failures_.last_time[r.method] = std::max<int64_t>(failures_.last_time[r.method], r.time_stamp);
  }
}

void WatchdogLog::follow(int index, FileState* state) {
  const std::string path = common::host_path(logs::event_file_name(static_cast<char>('A' + index)));
  // O_NOFOLLOW refuses a symlink at the path; a missing file is just skipped until a later update.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  std::array<uint8_t, logs::kEventRecordSize> first{};
  // The first record is read only when the file holds at least one whole record; it marks which
  // content the saved offset belongs to.
  const bool has_first = size >= first.size() && read_at(fd, first.data(), first.size(), 0);
  // The file is read again from 0 in any of three cases: a different file now sits at the path
  // (device or inode changed), the file shrank below the saved offset, or its first record differs
  // from the one seen before (the writer rewrote it in place).
  if (static_cast<unsigned long long>(st.st_dev) != state->dev ||
      static_cast<unsigned long long>(st.st_ino) != state->ino || size < state->offset ||
      (state->offset > 0 && (!has_first || first != state->first))) {
    state->dev = static_cast<unsigned long long>(st.st_dev);
    state->ino = static_cast<unsigned long long>(st.st_ino);
    state->offset = 0;
  }
  // Counts only the bytes of complete records after the offset. The buffer is capped at 1 MiB and
  // is empty when nothing new arrived, which skips the loop.
  const uint64_t whole = (size - state->offset) / logs::kEventRecordSize * logs::kEventRecordSize;
  std::vector<uint8_t> buf(static_cast<std::size_t>(std::min<uint64_t>(whole, 1 << 20)));
  while (state->offset < size && !buf.empty()) {
    const uint64_t left = (size - state->offset) / logs::kEventRecordSize * logs::kEventRecordSize;
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, buf.size()));
    if (n == 0 || !read_at(fd, buf.data(), n, state->offset)) break;
    // The first record is stored only when a read starts at offset 0, so later rewrite checks
    // compare against the start this reader actually consumed.
    if (state->offset == 0 && has_first) state->first = first;
    take_records(buf.data(), n);
    // The offset advances only by the bytes taken, so a failed read leaves the rest for the next
    // update.
    state->offset += n;
  }
  ::close(fd);
}

const WatchdogFailures& WatchdogLog::update(uint8_t writing_index) {
  for (int i = 0; i < 4; ++i) {
    // writing_index is 1-based while i is 0-based; 0 or any value above 4 skips no file.
    if (writing_index == i + 1) continue;
    follow(i, &files_[i]);
  }
  return failures_;
}

}  // namespace metrics
