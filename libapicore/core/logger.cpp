#include "libapicore/core/logger.h"

#include <ctime>
#include <mutex>

#include "common/clock.h"

namespace qel {

namespace {
// Several threads log; whole lines must not interleave.
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::string Logger::prefix() {
  const std::time_t now = static_cast<std::time_t>(common::clock().now());
  char buf[64] = {0};
  // ctime text: "Www Mmm dd hh:mm:ss yyyy\n"; its newline becomes a blank.
  if (ctime_r(&now, buf) == nullptr) buf[0] = '\0';
  std::string text(buf);
  if (!text.empty() && text.back() == '\n') text.back() = ' ';
  text += ": ";
  return text;
}

Logger::Logger(std::ostream& out) : out_(out) { line_ << prefix(); }

Logger::~Logger() {
  line_ << '\n';
  std::lock_guard<std::mutex> lock(log_mutex());
  out_ << line_.str();
  out_.flush();
}

}  // namespace qel
