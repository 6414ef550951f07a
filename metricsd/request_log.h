// Counting the API's requests from its request-time log: one line per
// answered request, "Server: Message responded: \"<command>\" from <id>\t\t<n>ms".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace metrics {

struct RequestTotals {
  uint64_t requests = 0;      // lines seen
  uint64_t elapsed_ms = 0;    // sum of their times
};

// Takes the log's bytes in pieces (lines may be split between pieces) and
// counts the complete lines. A line's time is the number before the final
// "ms"; a line without one counts as a request of 0 ms.
class RequestLineCounter {
 public:
  void feed(std::string_view bytes);
  // Counts an unfinished last line as a line (its file was replaced).
  void finish();
  const RequestTotals& totals() const { return totals_; }

 private:
  void line(std::string_view text);

  RequestTotals totals_;
  std::string partial_;
};

// Follows the file: each update() reads what was appended since the last
// one. A file replaced (new inode) or cut shorter is read again from its
// start; the totals only grow, as counters must.
class RequestLogCounter {
 public:
  explicit RequestLogCounter(std::string path) : path_(std::move(path)) {}
  const RequestTotals& update();

 private:
  std::string path_;
  unsigned long long dev_ = 0, ino_ = 0;
  uint64_t offset_ = 0;
  RequestLineCounter counter_;
};

}  // namespace metrics
