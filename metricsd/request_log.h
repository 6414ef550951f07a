// Counting the API's requests from its request-time log: one line per
// answered request, "Server: Message responded: \"<command>\" from <id>\t\t<n>ms".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace metrics {

struct RequestTotals {
  uint64_t requests = 0;      // lines counted
  uint64_t elapsed_ms = 0;    // sum of their times
  uint64_t ignored = 0;       // lines that were not trusted
};

// A command name in the log is at most this long; no request is counted
// with a time above kMaxRequestMs (one hour): such a line was not written by
// the API server.
constexpr std::size_t kMaxCommandName = 64;
constexpr uint64_t kMaxRequestMs = 3600ull * 1000;

// True when `text` (one line without its newline) has exactly the form the
// API server writes, with a command of letters, digits, blanks and
// underscores, a one-word connection and a time of at most kMaxRequestMs;
// the time is then stored in *elapsed_ms.
bool parse_request_line(std::string_view text, uint64_t* elapsed_ms);

// Takes the log's bytes in pieces (lines may be split between pieces) and
// counts the complete lines that parse_request_line trusts; every other line
// is left out of the totals (counted in `ignored` only).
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
