// TCP client to a local device service on 127.0.0.1 (programming file on
// port 4002, node flash on port 4003), and the login dialogue those services
// expect.
//
// Every read ends by a deadline: a read asked to block still gives up after
// the socket's read timeout, so a stalled service cannot hold the API. A read
// that fails (end of stream or an error) closes the socket and reports it;
// the caller decides what a lost connection means. The socket never
// reconnects by itself.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace qel {

class DeviceSocket {
 public:
  virtual ~DeviceSocket() = default;
  virtual void set_port(int port) = 0;
  virtual int get_port() = 0;
  virtual bool open() = 0;
  virtual void close() = 0;
  virtual bool is_open() = 0;
  // Reads at most 16 bytes into `out` (replacing its content); completes once
  // `min_bytes` have arrived, or at the deadline (timeout_ms >= 1; the
  // socket's read timeout otherwise) with what has arrived, possibly nothing.
  // At the end of the stream `eof` becomes true and the socket is closed; on
  // any other error `eof` becomes false and the socket is closed.
  virtual std::size_t read(std::string& out, unsigned min_bytes, bool& eof, int timeout_ms) = 0;
  // Sends all bytes or throws boost::system::system_error tagged "write".
  virtual std::size_t write(const std::string& data) = 0;
};

class DeviceSocketBoost : public DeviceSocket {
 public:
  static constexpr int kDefaultReadTimeoutMs = 30000;
  static constexpr int kDefaultWriteTimeoutMs = 30000;
  static constexpr int kConnectTimeoutMs = 5000;

  DeviceSocketBoost();
  ~DeviceSocketBoost() override;
  DeviceSocketBoost(const DeviceSocketBoost&) = delete;
  DeviceSocketBoost& operator=(const DeviceSocketBoost&) = delete;

  void set_port(int port) override { port_ = port; }
  int get_port() override { return port_; }
  bool open() override;
  void close() override;
  bool is_open() override;
  std::size_t read(std::string& out, unsigned min_bytes, bool& eof, int timeout_ms) override;
  std::size_t write(const std::string& data) override;

  // Deadline of reads asked to block (timeout_ms < 1) and of writes.
  void set_read_timeout(int ms) { read_timeout_ms_ = ms > 0 ? ms : kDefaultReadTimeoutMs; }
  void set_write_timeout(int ms) { write_timeout_ms_ = ms > 0 ? ms : kDefaultWriteTimeoutMs; }

  // Why the last read ended: ok (min_bytes arrived), timed out, end of
  // stream, or the error.
  const boost::system::error_code& last_read_error() const { return last_read_error_; }
  bool last_read_timed_out() const { return last_read_timed_out_; }

 private:
  int port_ = -1;
  int read_timeout_ms_ = kDefaultReadTimeoutMs;
  int write_timeout_ms_ = kDefaultWriteTimeoutMs;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::system::error_code last_read_error_;
  bool last_read_timed_out_ = false;
};

// The login dialogue: answers "login:" with the user name and "password"
// with the password (each followed by "\n"), reading with min_bytes 16 and
// a 500 ms deadline. True once the password was sent and the socket is still
// open; false when a read returns nothing or the socket closes, or when
// timeout_ms (>= 1; 0: no limit) passes first, however the service trickles
// bytes. A prompt is recognised only within the bytes of one read.
bool login(const std::string& user, const std::string& password, DeviceSocket* socket, int timeout_ms = 0);

// Waits for the service's answer to a login: the 6-character greeting
// ("%3d%3d": access level and profile) that follows a good password. A
// service refuses a login by closing the connection without it. True when
// the greeting arrived within timeout_ms; bytes beyond it go to *rest.
bool await_login_greeting(DeviceSocket* socket, int timeout_ms, std::string* rest = nullptr);

}  // namespace qel
