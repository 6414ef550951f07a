// Helpers of the API endpoint's message handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "apiserver/websocket_codec.h"

namespace apisrv {

// The command name as the request-time log shows it: the text after the
// first {"command":" up to the next ",", when that is a command of the API
// (a name of the command table, or "doAuth"); "invalid command" otherwise.
std::string logged_command(std::string_view payload);

// "X-Real-IP" if present, else "X-Forwarded-For", else "".
std::string client_address(const ws::CaseInsensitiveMultimap& header);

// A header's value as the open log shows it: the value, or "********" for a
// header that carries credentials (Authorization, Proxy-Authorization,
// Cookie; names without regard to case).
std::string logged_header_value(const std::string& name, const std::string& value);

// True when the reply reports an accepted restart: its "Request"."command"
// restarts the appliance, its "Request"."mode" is "write" and its
// "Result"."error_code" is 0. Asking about the command (modes "info",
// "auth") or a refused reboot (no login, too low a level, ...) leaves the server answering.
bool reboot_accepted(const std::string& reply);

// One line of the request-time log (with its newline).
std::string request_time_line(const std::string& command, const void* connection, long long elapsed_ms);

// The request-time log, kept open for appending. Before each line it checks
// that the path still names the open file and opens it anew (creating it)
// when the file was removed or replaced, so rotation works. A file that
// cannot be opened loses the line silently. When a line takes the file to
// max_bytes or more (0: no limit), the file is renamed to <path>.1,
// replacing the one before, and the next line starts a new file. Callable
// from any thread.
class RequestTimeLog {
 public:
  // 1 MiB: some 15,000 requests.
  static constexpr std::uint64_t kDefaultMaxBytes = 1024 * 1024;
  explicit RequestTimeLog(std::string path, std::uint64_t max_bytes = kDefaultMaxBytes);
  ~RequestTimeLog();
  RequestTimeLog(const RequestTimeLog&) = delete;
  RequestTimeLog& operator=(const RequestTimeLog&) = delete;

  void append(const std::string& line);

 private:
  bool reopen_if_replaced();

  std::string path_;
  std::uint64_t max_bytes_;
  std::mutex mutex_;
  int fd_ = -1;
  unsigned long long dev_ = 0;
  unsigned long long ino_ = 0;
  std::uint64_t size_ = 0;  // of the open file: read at each check, then counted
  std::chrono::steady_clock::time_point checked_{};  // when the path was last looked at
};

// Publishes the number of open sessions for the metrics exporter
// (common::write_session_count), writing only when it changed. Callable from
// any thread.
class SessionCountPublisher {
 public:
  void publish(std::size_t count);

 private:
  std::mutex mutex_;
  bool written_ = false;
  std::size_t last_ = 0;
};

}  // namespace apisrv
