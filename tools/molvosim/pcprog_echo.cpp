#include "pcprog_echo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/pclink_framing.h"
#include "util.h"

namespace molvosim {

namespace {

constexpr std::size_t kMaxControlLine = 4096;
constexpr std::size_t kMaxPending = 1u << 20;

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      if (next == 'n') {
        out += '\n';
      } else if (next == '\\') {
        out += '\\';
      } else {
        out += '\\';
        out += next;
      }
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

PcprogEcho::PcprogEcho(runtime::EventLoop& loop, int port, std::string control_path, std::string log_path)
    : loop_(loop), port_(port), control_path_(std::move(control_path)), log_path_(std::move(log_path)) {}

PcprogEcho::~PcprogEcho() {
  while (!clients_.empty()) drop(clients_.begin()->first);
  if (listen_fd_ >= 0) {
    loop_.unwatch(listen_fd_);
    ::close(listen_fd_);
  }
  if (control_fd_ >= 0) {
    loop_.unwatch(control_fd_);
    ::close(control_fd_);
  }
}

bool PcprogEcho::open() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 8) != 0) {
    complain("pcprog echo: cannot listen on 127.0.0.1:" + std::to_string(port_) + ": " + std::strerror(errno));
    return false;
  }
  loop_.watch(listen_fd_, POLLIN, [this](short) { accept_clients(); });

  std::string error;
  control_fd_ = open_own_fifo(control_path_, &error);
  if (control_fd_ < 0) {
    complain("pcprog echo: cannot open " + control_path_ + ": " + error);
    return false;
  }
  loop_.watch(control_fd_, POLLIN, [this](short) { on_control(); });
  return true;
}

void PcprogEcho::accept_clients() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    clients_[fd] = Client{};
    loop_.watch(fd, POLLIN, [this, fd](short revents) { on_client(fd, revents); });
    log("connect clients=" + std::to_string(clients_.size()));
  }
}

void PcprogEcho::on_client(int fd, short revents) {
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  if (revents & POLLOUT) flush(fd, it->second);
  if (clients_.find(fd) == clients_.end()) return;
  if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r > 0) continue;  // requests are not served
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    drop(fd);
    log("disconnect clients=" + std::to_string(clients_.size()));
    return;
  }
}

void PcprogEcho::flush(int fd, Client& c) {
  while (!c.out.empty()) {
    const ssize_t w = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (w <= 0) {
      drop(fd);
      log("disconnect clients=" + std::to_string(clients_.size()));
      return;
    }
    c.out.erase(0, static_cast<std::size_t>(w));
  }
  loop_.set_events(fd, c.out.empty() ? POLLIN : POLLIN | POLLOUT);
}

void PcprogEcho::drop(int fd) {
  loop_.unwatch(fd);
  ::close(fd);
  clients_.erase(fd);
}

void PcprogEcho::broadcast(const std::string& text) {
  const std::string frame = pclink::frame(text);
  std::vector<int> fds;
  for (const auto& entry : clients_) fds.push_back(entry.first);
  for (int fd : fds) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) continue;
    if (it->second.out.size() > kMaxPending) continue;  // a client that reads nothing
    it->second.out += frame;
    flush(fd, it->second);
  }
  log("sent bytes=" + std::to_string(frame.size()) + " clients=" + std::to_string(clients_.size()));
}

void PcprogEcho::on_control() {
  char buf[4096];
  for (;;) {
    const ssize_t r = ::read(control_fd_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    control_in_.append(buf, static_cast<std::size_t>(r));
  }
  std::size_t nl;
  while ((nl = control_in_.find('\n')) != std::string::npos) {
    std::string line = control_in_.substr(0, nl);
    control_in_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) command(line);
  }
  if (control_in_.size() > kMaxControlLine) control_in_.clear();
}

void PcprogEcho::command(const std::string& line) {
  const std::size_t blank = line.find(' ');
  const std::string word = line.substr(0, blank);
  const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
  if (word == "set" && !rest.empty()) {
    broadcast(rest + "\nOK\n");
  } else if (word == "frame") {
    broadcast(unescape(rest));
  } else if (word == "close") {
    const std::size_t n = clients_.size();
    while (!clients_.empty()) drop(clients_.begin()->first);
    log("close clients=" + std::to_string(n));
  } else {
    log("bad-command " + line);
  }
}

void PcprogEcho::log(const std::string& line) { append_line(log_path_, line); }

}  // namespace molvosim
