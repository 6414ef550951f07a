#include "metricsd/request_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace metrics {
namespace {

// A line is at most this long before it counts without its tail (a command
// name is the client's text and has no bound of its own).
constexpr std::size_t kMaxLine = 4096;

}  // namespace

void RequestLineCounter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      const std::size_t room = kMaxLine - std::min(kMaxLine, partial_.size());
      partial_.append(bytes.substr(0, room));
      return;
    }
    if (partial_.empty()) {
      line(bytes.substr(0, nl));
    } else {
      const std::size_t room = kMaxLine - std::min(kMaxLine, partial_.size());
      partial_.append(bytes.substr(0, std::min(nl, room)));
      line(partial_);
      partial_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
}

void RequestLineCounter::finish() {
  if (partial_.empty()) return;
  line(partial_);
  partial_.clear();
}

void RequestLineCounter::line(std::string_view text) {
  ++totals_.requests;
  // The time is the last field: digits right before a closing "ms".
  if (text.size() < 3 || text.substr(text.size() - 2) != "ms") return;
  std::size_t end = text.size() - 2;
  std::size_t start = end;
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  if (start == end || end - start > 12) return;
  if (start > 0 && text[start - 1] != '\t' && text[start - 1] != ' ') return;
  uint64_t ms = 0;
  for (std::size_t i = start; i < end; ++i) ms = ms * 10 + static_cast<uint64_t>(text[i] - '0');
  totals_.elapsed_ms += ms;
}

const RequestTotals& RequestLogCounter::update() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return counter_.totals();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return counter_.totals();
  }
  const auto dev = static_cast<unsigned long long>(st.st_dev);
  const auto ino = static_cast<unsigned long long>(st.st_ino);
  if (dev != dev_ || ino != ino_ || static_cast<uint64_t>(st.st_size) < offset_) {
    dev_ = dev;
    ino_ = ino;
    offset_ = 0;
    counter_.finish();
  }
  char buf[65536];
  for (;;) {
    ssize_t r = ::pread(fd, buf, sizeof buf, static_cast<off_t>(offset_));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    counter_.feed(std::string_view(buf, static_cast<std::size_t>(r)));
    offset_ += static_cast<uint64_t>(r);
  }
  ::close(fd);
  return counter_.totals();
}

}  // namespace metrics
