/*
 * Turns Boost.Asio's asynchronous TCP calls into blocking, time-limited ones, and drives the login
 * dialogue over the DeviceSocket interface. open, read and write each follow the same pattern.
 * They start one operation and one steady_timer on the private io_, then call run(), which returns
 * only after both handlers have run. That is why the handlers can capture stack locals by
 * reference. When the timer fires first, open closes the socket, read only cancels the read so the
 * stream survives, and write closes the socket and throws. login and await_login_greeting call
 * read and write in a loop under their own overall deadlines.
 */
#include "libapicore/services/device_socket.h"

#include <algorithm>
#include <chrono>
#include <iostream>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "libapicore/core/logger.h"

namespace qel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Caps every read at 16 bytes; read clamps min_bytes into 1..16.
constexpr std::size_t kReadBufferSize = 16;
constexpr int kLoginReadTimeoutMs = 500;
// Bytes of the greeting; any bytes read beyond them belong to what follows it.
constexpr std::size_t kGreetingSize = 6;

}  // namespace

DeviceSocketBoost::DeviceSocketBoost() : socket_(io_) {}

// Closes with an error_code so that the destructor never throws.
DeviceSocketBoost::~DeviceSocketBoost() {
  error_code ignored;
  socket_.close(ignored);
}

bool DeviceSocketBoost::open() {
  if (port_ < 0) {
    Logger(std::cerr) << "Port not set for device socket boost";
    return false;
  }
  error_code ec;
  // Calling open on an open socket drops the old connection first, so open also serves as
  // reconnect.
  if (socket_.is_open()) socket_.close(ec);

  asio::ip::tcp::resolver resolver(io_);
  auto endpoints = resolver.resolve("127.0.0.1", std::to_string(port_), ec);
  bool connected = false;
  if (!ec) {
    asio::steady_timer timer(io_, std::chrono::milliseconds(kConnectTimeoutMs));
    // Starts as a failure, so connected stays false unless the connect handler reports success.
    error_code connect_ec = asio::error::timed_out;
    bool done = false;
    asio::async_connect(socket_, endpoints, [&](const error_code& e, const asio::ip::tcp::endpoint&) {
      connect_ec = e;
      done = true;
      timer.cancel();
    });
    // A cancelled timer (e set) does nothing. An expired timer closes the socket, which aborts the
    // pending connect, and its handler then stores the abort error.
    timer.async_wait([&](const error_code& e) {
      if (!e && !done) {
        error_code ignored;
        socket_.close(ignored);
      }
    });
    // restart is needed because run() has already returned out of work once; without it, run()
    // would return at once and leave both handlers pending.
    io_.restart();
    io_.run();
    connected = done && !connect_ec;
  }
  if (!connected) {
    socket_.close(ec);
    Logger(std::cerr) << "DeviceSocketBoost: Failed to open internal socket";
    return false;
  }
  Logger(std::cout) << "DeviceSocketBoost: opened internal socket";
  return socket_.is_open();
}

void DeviceSocketBoost::close() {
  error_code ec;
  socket_.close(ec);
  if (ec) throw boost::system::system_error(ec, "close");
}

bool DeviceSocketBoost::is_open() { return socket_.is_open(); }

std::size_t DeviceSocketBoost::read(std::string& out, unsigned min_bytes, bool& eof, int timeout_ms) {
  out.clear();
  last_read_error_ = error_code();
  last_read_timed_out_ = false;
  if (!socket_.is_open()) {
    last_read_error_ = asio::error::not_connected;
    eof = false;
    return 0;
  }

  char buffer[kReadBufferSize];
  // For example, min_bytes 0 becomes 1 and min_bytes 100 becomes 16.
  const std::size_t wanted = std::clamp<std::size_t>(min_bytes, 1, kReadBufferSize);
  // A timeout_ms of 0 or below falls back to read_timeout_ms_ (30000 unless set).
  const int deadline_ms = timeout_ms >= 1 ? timeout_ms : read_timeout_ms_;

  asio::steady_timer timer(io_, std::chrono::milliseconds(deadline_ms));
  error_code read_ec;
  std::size_t count = 0;
  bool read_done = false;
  bool timed_out = false;
  asio::async_read(socket_, asio::buffer(buffer), asio::transfer_at_least(wanted),
                   [&](const error_code& e, std::size_t n) {
                     read_ec = e;
                     count = n;
                     read_done = true;
                     timer.cancel();
                   });
  // On expiry the read is cancelled rather than closed. Its handler then runs with an abort error,
  // and the timed_out branch below takes precedence over that error.
  timer.async_wait([&](const error_code& e) {
    if (!e && !read_done) {
      timed_out = true;
      error_code ignored;
      socket_.cancel(ignored);
    }
  });
  io_.restart();
  io_.run();

  // The bytes that arrived are kept on every path, including timeout and error.
  out.assign(buffer, count);
  if (timed_out) {
    // Cut off by the deadline: whatever arrived is returned, the stream goes on.
    last_read_timed_out_ = true;
    return count;
  }
  // End of stream and real errors both close the socket; only real errors are logged.
  if (read_ec) {
    last_read_error_ = read_ec;
    eof = read_ec == asio::error::eof;
    if (!eof) {
      Logger(std::cerr) << "DeviceSocketBoost read error: " << read_ec.message() << " "
                        << read_ec.category().name() << ":" << read_ec.value();
      Logger(std::cerr) << "DeviceSocketBoost closing socket";
    }
    error_code ignored;
    socket_.close(ignored);
    return count;
  }
  eof = false;
  return count;
}

std::size_t DeviceSocketBoost::write(const std::string& data) {
  // Unlike read, write takes no per-call deadline; every write is bounded by write_timeout_ms_.
  asio::steady_timer timer(io_, std::chrono::milliseconds(write_timeout_ms_));
  error_code write_ec;
  std::size_t count = 0;
  bool done = false;
  bool timed_out = false;
  asio::async_write(socket_, asio::buffer(data), [&](const error_code& e, std::size_t n) {
    write_ec = e;
    count = n;
    done = true;
    timer.cancel();
  });
  timer.async_wait([&](const error_code& e) {
    if (!e && !done) {
      timed_out = true;
      error_code ignored;
      socket_.cancel(ignored);
    }
  });
  io_.restart();
  io_.run();

  if (timed_out) {
    // The peer stopped taking data; what it received is unknown.
    error_code ignored;
    // After a partial send the stream is out of step, so it is closed rather than reused.
    socket_.close(ignored);
    throw boost::system::system_error(asio::error::timed_out, "write");
  }
  if (write_ec) throw boost::system::system_error(write_ec, "write");
  return count;
}

bool login(const std::string& user, const std::string& password, DeviceSocket* socket, int timeout_ms) {
  if (socket == nullptr) return false;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string chunk;
  while (socket->is_open()) {
    // Each read waits at most 500 ms. Under an overall limit it waits only for what is left: with
    // timeout_ms 1200 and 1000 ms already gone, read_ms becomes 200.
    int read_ms = kLoginReadTimeoutMs;
    if (timeout_ms > 0) {
      // Rounding up counts a remaining 0.3 ms as 1 ms, so the loop ends only when the deadline has
      // truly passed.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left < 1) return false;
      read_ms = static_cast<int>(std::min<long long>(read_ms, left));
    }
    bool eof = false;
    // A read that brings nothing, whether silence up to its deadline or a closed socket, ends the
    // dialogue with false.
    if (socket->read(chunk, 16, eof, read_ms) == 0) return false;
    // A prompt must lie within one chunk of up to 16 bytes. The check for "login:" comes before
    // the check for "password".
    if (chunk.find("login:") != std::string::npos) {
      if (!socket->is_open()) return false;
      socket->write(user + "\n");
      // Goes on reading for the password prompt after sending the user name.
      continue;
    }
    if (chunk.find("password") != std::string::npos) {
      if (!socket->is_open()) return false;
      socket->write(password + "\n");
      // Returns without waiting for the greeting; await_login_greeting reads it next.
      return socket->is_open();
    }
  }
  return false;
}

bool await_login_greeting(DeviceSocket* socket, int timeout_ms, std::string* rest) {
  if (socket == nullptr) return false;
  using clock = std::chrono::steady_clock;
  // A timeout_ms of 0 or below still allows 1 ms.
  const auto deadline = clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 1));
  std::string received;
  std::string chunk;
  while (received.size() < kGreetingSize && socket->is_open()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left < 1) break;
    bool eof = false;
    // Asks only for the missing bytes, yet a read may bring up to 16. For example, with 4 bytes
    // received, a request for 2 that returns 10 leaves received at 14, and 8 of them go to *rest.
    socket->read(chunk, static_cast<unsigned>(kGreetingSize - received.size()), eof, static_cast<int>(left));
    received += chunk;
    // End of stream has already closed the socket, so no further read can bring the greeting.
    if (eof) break;
  }
  // A short greeting yields false and leaves *rest untouched.
  if (received.size() < kGreetingSize) return false;
  if (rest != nullptr) *rest = received.substr(kGreetingSize);
  return true;
}

}  // namespace qel
