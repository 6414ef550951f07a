#include "libapicore/services/local_push_handler.h"

#include <exception>
#include <iostream>
#include <stdexcept>

#include "common/clock.h"
#include "common/pclink_framing.h"
#include "libapicore/core/logger.h"
#include "libapicore/services/device_socket.h"

namespace qel {

namespace {

constexpr unsigned kReadSize = 16;

void close_quietly(DeviceSocket& socket) {
  try {
    socket.close();
  } catch (const std::exception& e) {
    Logger(std::cerr) << "Closing the local push notification socket failed: " << e.what();
  }
}

}  // namespace

void LocalPushNotificationHandler::start() { socket_ = std::make_shared<DeviceSocketBoost>(); }

bool LocalPushNotificationHandler::run() {
  if (!socket_) {
    Logger(std::cerr) << "No socket provided to local push notification handler";
    return false;
  }
  socket_->set_port(kProgrammingServerPort);
  if (socket_->is_open()) {
    Logger(std::cerr) << "Socket seemed to be open already, trying to close";
    close_quietly(*socket_);
  }
  if (!socket_->open()) {
    Logger(std::cerr) << "Failed to open local socket on device for local push notifications";
    return false;
  }

  std::string buffer;
  std::vector<int> pending;
  std::string chunk;
  while (socket_->is_open()) {
    bool eof = false;
    const std::size_t n = socket_->read(chunk, kReadSize, eof, quiet_period_ms_);
    if (n > 0) {
      buffer += chunk;
      pending = parse_stream(buffer, pending);
      buffer = get_last_line(buffer);
    }
    if (eof) {
      // The programming server ended the stream. The socket closes itself
      // at the end of the stream; a socket that would stay open answers
      // every further read at once with nothing, so it is closed here.
      if (socket_->is_open()) close_quietly(*socket_);
      break;
    }
    if (n == 0 && socket_->is_open()) push(pending);
  }
  // A change still pending when the stream ends is not reported.
  Logger(std::cerr) << "Local push notification socket closed.";
  return true;
}

void LocalPushNotificationHandler::push(std::vector<int>& pending) {
  if (pending.size() == 3 && callback_) callback_(pending[0], pending[1], pending[2]);
  pending.clear();
}

std::vector<int> LocalPushNotificationHandler::parse_line(std::string line) {
  const std::size_t stx = line.find(pclink::kStx);
  if (stx != std::string::npos) line.erase(0, stx + 1);
  if (line == "OK") return {};

  std::vector<std::string> tokens;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t blank = line.find(' ', begin);
    tokens.push_back(line.substr(begin, blank == std::string::npos ? std::string::npos : blank - begin));
    if (blank == std::string::npos) break;
    begin = blank + 1;
  }
  if (tokens.size() <= 2) return {};

  std::vector<int> triple;
  try {
    for (int i = 0; i < 3; ++i) triple.push_back(std::stoi(tokens[i]));
  } catch (const std::invalid_argument&) {
    Logger(std::cerr) << "Failed to parse tokens for local push notification handler.";
    return {};
  } catch (const std::out_of_range&) {
    // A number too large for an int names no record.
    Logger(std::cerr) << "Failed to parse tokens for local push notification handler.";
    return {};
  }
  return triple;
}

std::vector<int> LocalPushNotificationHandler::parse_stream(const std::string& text, std::vector<int> pending) {
  const std::size_t last_newline = text.rfind('\n');
  if (last_newline == std::string::npos) return pending;

  std::size_t begin = 0;
  while (begin <= last_newline) {
    const std::size_t end = text.find('\n', begin);
    std::vector<int> triple = parse_line(text.substr(begin, end - begin));
    begin = end + 1;
    if (triple.empty()) {
      push(pending);
    } else if (pending.empty()) {
      pending = std::move(triple);
    } else if (pending != triple) {
      push(pending);
      pending = std::move(triple);
    }
    // The same record again: still one report.
  }
  return pending;
}

std::string LocalPushNotificationHandler::get_last_line(const std::string& text) {
  const std::size_t last_newline = text.rfind('\n');
  if (last_newline == std::string::npos) return text;
  return text.substr(last_newline + 1);
}

void follow_programming_server(const LocalPushNotificationHandler::Callback& on_change, int quiet_period_ms,
                               int retry_pause_ms, int attempts) {
  LocalPushNotificationHandler handler(on_change);
  handler.set_quiet_period_ms(quiet_period_ms);
  handler.start();
  // Every attempt counts, whether the connection failed or the programming
  // server ended its stream (it is restarted by its supervisor, and the
  // handler follows it to the new one).
  for (int attempt = 0; attempt < attempts; ++attempt) {
    Logger(std::cerr) << "Running local_push_handler ...";
    if (handler.run()) {
      Logger(std::cout) << "local_push_handler.run finished";
    } else {
      Logger(std::cerr) << "local_push_handler.run failed";
    }
    if (attempt + 1 < attempts) common::clock().sleep_ms(retry_pause_ms);
  }
}

}  // namespace qel
