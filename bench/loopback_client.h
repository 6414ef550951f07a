// Loopback client pieces the API benchmarks share: connect, write and read
// whole buffers, the WebSocket handshake, a masked WebSocket text frame as a
// client sends it, whole server frames taken off a buffer, and a blocking
// WebSocket client of the API server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace benchnet {

// A TCP connection to 127.0.0.1:port with Nagle off; -1 on failure.
inline int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Writes all `size` bytes (also on a non-blocking socket, by retrying).
inline bool write_all(int fd, const char* data, std::size_t size) {
  std::size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (errno == EAGAIN) std::this_thread::yield();
      continue;
    }
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

inline bool write_all(int fd, const std::string& data) { return write_all(fd, data.data(), data.size()); }

// Reads exactly n bytes; false on end of stream or an error.
inline bool read_exact(int fd, char* out, std::size_t n) {
  std::size_t off = 0;
  while (off < n) {
    const ssize_t r = ::read(fd, out + off, n - off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    off += static_cast<std::size_t>(r);
  }
  return true;
}

// Opens a WebSocket connection to /api on 127.0.0.1:port (blocking
// handshake); -1 on failure. `head` gets the server's answer to the upgrade.
inline int ws_connect(int port, std::string* head = nullptr) {
  int fd = connect_loopback(port);
  if (fd < 0) return -1;
  const std::string request =
      "GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "X-Real-IP: 127.0.0.1\r\n\r\n";
  if (!write_all(fd, request.data(), request.size())) {
    close(fd);
    return -1;
  }
  std::string answer;
  char c;
  while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::read(fd, &c, 1) != 1) {
      close(fd);
      return -1;
    }
    answer.push_back(c);
  }
  if (head != nullptr) *head = std::move(answer);
  return fd;
}

// Takes one whole server frame off `buffer` at `consumed` (advanced past
// it); `opcode` (when given) gets its opcode. False until one is there.
inline bool take_frame(std::string& buffer, std::size_t& consumed, std::string_view& payload,
                       unsigned char* opcode = nullptr) {
  const std::size_t avail = buffer.size() - consumed;
  if (avail < 2) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + consumed);
  std::uint64_t n = p[1] & 0x7f;
  std::size_t head = 2;
  if (n == 126) {
    if (avail < 4) return false;
    n = (std::uint64_t{p[2]} << 8) | p[3];
    head = 4;
  } else if (n == 127) {
    if (avail < 10) return false;
    n = 0;
    for (int i = 2; i < 10; ++i) n = (n << 8) | p[i];
    head = 10;
  }
  if (avail < head + n) return false;
  if (opcode != nullptr) *opcode = p[0] & 0x0f;
  payload = std::string_view(buffer.data() + consumed + head, static_cast<std::size_t>(n));
  consumed += head + static_cast<std::size_t>(n);
  return true;
}

// A client's masked text frame carrying `payload` (payloads under 64 KiB).
inline std::string masked_text_frame(const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// A blocking WebSocket client connection to the API server's port.
class WsClient {
 public:
  explicit WsClient(int port = 8888) {
    fd_ = connect_loopback(port);
    if (fd_ < 0) throw std::runtime_error("cannot connect to the API server");
    const std::string request =
        "GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "X-Real-IP: 127.0.0.1\r\n\r\n";
    write_all(fd_, request);
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      if (!read_exact(fd_, &c, 1)) throw std::runtime_error("handshake failed");
      head.push_back(c);
    }
  }
  ~WsClient() { close(fd_); }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool send_frame(const std::string& frame) { return write_all(fd_, frame); }

  std::string read_reply() {
    unsigned char h[2];
    if (!read_exact(fd_, reinterpret_cast<char*>(h), 2)) return {};
    std::uint64_t n = h[1] & 0x7f;
    if (n == 126) {
      unsigned char e[2];
      read_exact(fd_, reinterpret_cast<char*>(e), 2);
      n = (e[0] << 8) | e[1];
    } else if (n == 127) {
      unsigned char e[8];
      read_exact(fd_, reinterpret_cast<char*>(e), 8);
      n = 0;
      for (unsigned char b : e) n = (n << 8) | b;
    }
    std::string payload(n, '\0');
    read_exact(fd_, payload.data(), n);
    return payload;
  }

 private:
  int fd_ = -1;
};

}  // namespace benchnet
