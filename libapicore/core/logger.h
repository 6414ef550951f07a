// One log line of the API server and its library.
//
//   Logger(std::cout) << "Starting apiserver";
//
// writes "<ctime text with its newline replaced by a blank>: Starting apiserver\n"
// and flushes when the temporary is destroyed.
#pragma once

#include <ostream>
#include <sstream>
#include <string>

namespace qel {

class Logger {
 public:
  explicit Logger(std::ostream& out);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <typename T>
  Logger& operator<<(const T& value) {
    line_ << value;
    return *this;
  }
  Logger& operator<<(std::ostream& (*manip)(std::ostream&)) {
    line_ << manip;
    return *this;
  }

  // The timestamp prefix as it is written at the start of every line
  // ("Sun Dec 13 00:13:13 2026 : ").
  static std::string prefix();

 private:
  std::ostream& out_;
  std::ostringstream line_;
};

}  // namespace qel
