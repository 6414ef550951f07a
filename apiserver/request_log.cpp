#include "apiserver/request_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "common/api_status.h"
#include "common/secrets.h"
#include "libapicore/api.h"

namespace apisrv {

std::string logged_command(std::string_view payload) {
  static constexpr std::string_view kStart = "{\"command\":\"";
  static constexpr std::string_view kEnd = "\",\"";
  std::size_t start = payload.find(kStart);
  if (start == std::string_view::npos) return "invalid command";
  start += kStart.size();
  std::size_t end = payload.find(kEnd, start);
  const std::string_view name =
      payload.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // Only a name the API knows reaches the log: the client's own text (line
  // ends, megabytes of it) never does.
  if (qel::SystemAPI::names_command(name)) return std::string(name);
  return "invalid command";
}

std::string client_address(const ws::CaseInsensitiveMultimap& header) {
  auto it = header.find("X-Real-IP");
  if (it != header.end()) return it->second;
  it = header.find("X-Forwarded-For");
  if (it != header.end()) return it->second;
  return std::string();
}

std::string logged_header_value(const std::string& name, const std::string& value) {
  for (const char* credential : {"Authorization", "Proxy-Authorization", "Cookie"}) {
    if (::strcasecmp(name.c_str(), credential) == 0) return common::kSecretMask;
  }
  return value;
}

bool reboot_accepted(const std::string& reply) {
  if (!qel::SystemAPI::isRebooting(reply)) return false;
  const nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
  // Only a restart that was carried out: asking about the command ("info",
  // "auth") answers code 0 as well.
  const nlohmann::json& request = parsed.at("Request");
  const auto mode = request.find("mode");
  if (mode == request.end() || !mode->is_string() || mode->get<std::string>() != "write") return false;
  const auto result = parsed.find("Result");
  if (result == parsed.end() || !result->is_object()) return false;
  const auto code = result->find("error_code");
  return code != result->end() && code->is_number_integer() && *code == 0;
}

std::string request_time_line(const std::string& command, const void* connection, long long elapsed_ms) {
  // Written for every request, so without a stream: the connection as a
  // stream writes a pointer (0x and lower-case hex), then the milliseconds.
  char number[32];
  std::string line;
  line.reserve(64 + command.size());
  line.append("Server: Message responded: \"").append(command).append("\" from ");
  if (connection == nullptr) {
    line.push_back('0');
  } else {
    const auto address = reinterpret_cast<std::uintptr_t>(connection);
    const auto hex = std::to_chars(number, number + sizeof number, address, 16);
    line.append("0x").append(number, hex.ptr);
  }
  line.append("\t\t");
  const auto ms = std::to_chars(number, number + sizeof number, elapsed_ms);
  line.append(number, ms.ptr).append("ms\n");
  return line;
}

RequestTimeLog::RequestTimeLog(std::string path, std::uint64_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {}

RequestTimeLog::~RequestTimeLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool RequestTimeLog::reopen_if_replaced() {
  // The path is looked at (a log rotated or removed by someone else) at most
  // once a second, not for every request; its size is counted in between.
  const auto now = std::chrono::steady_clock::now();
  if (fd_ >= 0 && now - checked_ < std::chrono::seconds(1)) return true;
  checked_ = now;
  struct stat named {};
  if (fd_ >= 0 && ::stat(path_.c_str(), &named) == 0 && named.st_dev == dev_ && named.st_ino == ino_) {
    size_ = static_cast<std::uint64_t>(named.st_size);
    return true;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  struct stat opened {};
  if (::fstat(fd_, &opened) == 0) {
    dev_ = opened.st_dev;
    ino_ = opened.st_ino;
    size_ = static_cast<std::uint64_t>(opened.st_size);
  }
  return true;
}

void RequestTimeLog::append(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reopen_if_replaced()) return;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  size_ += done;
  if (max_bytes_ > 0 && size_ >= max_bytes_) {
    // Rotated: the full file becomes <path>.1 (replacing the one before),
    // the next line starts a new file.
    const std::string old = path_ + ".1";
    if (::rename(path_.c_str(), old.c_str()) == 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
}

void SessionCountPublisher::publish(std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (written_ && count == last_) return;
  // A failed write is tried again with the next request; its reason is
  // logged once while it stays the same.
  std::string error;
  written_ = common::write_session_count(count, &error);
  last_ = count;
  static std::string last_error;
  if (!written_ && error != last_error) std::cerr << "apiserver: the session count is not published: " << error << "\n";
  last_error = written_ ? std::string() : error;
}

}  // namespace apisrv
