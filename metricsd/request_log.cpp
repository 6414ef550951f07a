/*
 * Turns the request-time log into running totals. RequestLogCounter::update() reads the bytes
 * appended since its saved offset and hands them to RequestLineCounter::feed, which cuts them at
 * newlines and keeps an unfinished tail in partial_ for the next piece. Each complete line goes to
 * line(), which asks parse_request_line for the time and adds to either the request count and time
 * sum or the ignored count. A file that was replaced or shortened has its tail flushed by finish()
 * and is then read again from offset 0.
 */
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
      // Caps the held tail at kMaxLine: with 4090 bytes held, room is 6 and only 6 more bytes are
      // kept; the min keeps room at 0 instead of wrapping.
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

bool parse_request_line(std::string_view text, uint64_t* elapsed_ms) {
  static constexpr std::string_view kHead = "Server: Message responded: \"";
  if (text.substr(0, kHead.size()) != kHead) return false;
  text.remove_prefix(kHead.size());
  // The command: a name of the API or "invalid command".
  std::size_t n = 0;
  // Scans at most one character past kMaxCommandName, so a 65-character name leaves n at 65 and is
  // refused below.
  while (n < text.size() && n <= kMaxCommandName &&
         ((text[n] >= 'a' && text[n] <= 'z') || (text[n] >= 'A' && text[n] <= 'Z') ||
          (text[n] >= '0' && text[n] <= '9') || text[n] == ' ' || text[n] == '_'))
    ++n;
  if (n == 0 || n > kMaxCommandName) return false;
  text.remove_prefix(n);
  static constexpr std::string_view kFrom = "\" from ";
  if (text.substr(0, kFrom.size()) != kFrom) return false;
  text.remove_prefix(kFrom.size());
  // The connection: one word.
  n = 0;
  while (n < text.size() && n <= 32 && text[n] != '\t' && text[n] != ' ' && text[n] != '\n' && text[n] != '\r') ++n;
  if (n == 0 || n > 32) return false;
  text.remove_prefix(n);
  if (text.substr(0, 2) != "\t\t") return false;
  text.remove_prefix(2);
  // The time: digits, "ms", nothing after.
  if (text.size() < 3 || text.size() > 2 + 10 || text.substr(text.size() - 2) != "ms") return false;
  uint64_t ms = 0;
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    ms = ms * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (ms > kMaxRequestMs) return false;
  *elapsed_ms = ms;
  return true;
}

void RequestLineCounter::line(std::string_view text) {
  uint64_t ms = 0;
  if (!parse_request_line(text, &ms)) {
    ++totals_.ignored;
    return;
  }
  ++totals_.requests;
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
  // The first call finds dev_ and ino_ at 0 and reads from offset 0; a new inode or a size below
  // the offset restarts the file, while the totals keep what was already counted.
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
