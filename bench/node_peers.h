// Remote nodes played natively against a node link server: the node frames
// (header: length, id, command, three filler bytes; payload; trailer 0xA5),
// the node store file that names them, and up to 31 nodes on loopback, each
// from its own address 127.0.1.<k+1>. They sign on (0x23) and answer the
// host's commands; on top of that they either keep one input data frame
// (0x20) each in flight (load) or report as nodes on a site do (input data
// every second, alarms now and then, each frame timed to its
// acknowledgement).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/loopback_client.h"
#include "nodelink/frame.h"

namespace benchnode {

using Clock = std::chrono::steady_clock;
constexpr int kNodes = 31;

inline std::string node_frame(uint16_t id, uint8_t command, const std::string& payload, uint8_t filler0 = 0) {
  std::string f(static_cast<std::size_t>(nl::kFrameOverhead) + payload.size(), '\0');
  const std::size_t n = f.size();
  f[0] = static_cast<char>(n >> 8);
  f[1] = static_cast<char>(n & 0xff);
  f[2] = static_cast<char>(id >> 8);
  f[3] = static_cast<char>(id & 0xff);
  f[nl::kOffCommand] = static_cast<char>(command);
  f[nl::kOffFiller] = static_cast<char>(filler0);
  std::copy(payload.begin(), payload.end(), f.begin() + nl::kOffData);
  f.back() = static_cast<char>(nl::kTrailer);
  return f;
}

inline uint32_t node_address(int k) { return (127u << 24) | (1u << 8) | static_cast<uint32_t>(k + 1); }

inline void put_le_f32(std::string& s, std::size_t at, float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((u >> (8 * i)) & 0xff);
}

// Payload sizes of a node's replies to the host's commands (0x00-0x0F,
// 0x40-0x43), as the node simulator sends them; their bytes stay zero.
inline std::size_t reply_payload_size(uint8_t command) {
  switch (command) {
    case 0x00: return 176;  // input data
    case 0x01: return 512;  // IP states
    case 0x08: return 15;   // powergate data
    case 0x0A: return 40;   // diagnostics
    case 0x0D: return 98;   // powergate outputs
    case 0x0E: return 27;   // network settings
    case 0x42: return 308;  // wireless list
    case 0x43: return 50;   // wireless diagnostics
    default: return 0;
  }
}

// The node link's store file (<root>/nolt/conf/stt_table_file) naming the
// nodes' addresses as units 1..kNodes, so that they sign on as known units.
inline void write_node_store(const std::string& root) {
  std::string store(static_cast<std::size_t>(nl::kMaxUnits) * 20, '\0');
  auto entry = [&](int i, uint32_t ip, uint32_t count, uint8_t unit) {
    char* e = &store[static_cast<std::size_t>(i) * 20];
    std::memcpy(e + 4, &ip, 4);
    std::memcpy(e + 12, &count, 4);
    e[16] = static_cast<char>(unit);
  };
  entry(0, 0, kNodes, 255);
  for (int k = 0; k < kNodes; ++k) entry(k + 1, node_address(k), 0, static_cast<uint8_t>(k + 1));
  std::ofstream(root + "/nolt/conf/stt_table_file", std::ios::binary) << store;
}

// A baseline for a node link server: a bare epoll loop that takes whole
// frames and answers a sign-on with a frame of the sign-on reply's length
// and any other node message with a 9-byte frame, nothing else. Runs in a
// child process on a listening socket of its own.
[[noreturn]] inline void bare_echo(int lfd) {
  const int ep = ::epoll_create1(0);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.fd = lfd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
  std::vector<std::string> in(1024);
  const std::string signon_reply(static_cast<std::size_t>(nl::kSignonReplyLen), '\0');
  for (;;) {
    epoll_event evs[64];
    const int n = ::epoll_wait(ep, evs, 64, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = evs[i].data.fd;
      if (fd == lfd) {
        const int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0 || c >= static_cast<int>(in.size())) continue;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
        continue;
      }
      char buf[8192];
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r <= 0) {
        if (r == 0) {
          ::close(fd);
          in[fd].clear();
        }
        continue;
      }
      std::string& b = in[fd];
      b.append(buf, static_cast<std::size_t>(r));
      std::size_t at = 0;
      while (b.size() - at >= 2) {
        const std::size_t len = (static_cast<std::size_t>(static_cast<uint8_t>(b[at])) << 8) |
                                static_cast<uint8_t>(b[at + 1]);
        if (len < static_cast<std::size_t>(nl::kFrameOverhead) || b.size() - at < len) break;
        std::string reply = b[at + nl::kOffCommand] == 0x23 ? signon_reply : std::string(nl::kFrameOverhead, '\0');
        reply[0] = static_cast<char>(reply.size() >> 8);
        reply[1] = static_cast<char>(reply.size() & 0xff);
        reply[2] = b[at + 2];
        reply[3] = b[at + 3];
        reply[nl::kOffCommand] = static_cast<char>(static_cast<uint8_t>(b[at + nl::kOffCommand]) | 0x10);
        reply.back() = static_cast<char>(nl::kTrailer);
        if (!benchnet::write_all(fd, reply)) break;
        at += len;
      }
      b.erase(0, at);
    }
  }
}

// Starts the bare epoll loop in a child process on a loopback port of its
// own; returns the port (-1 when it cannot listen) and sets *pid.
inline int start_bare_echo(pid_t* pid) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 64) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  *pid = ::fork();
  if (*pid == 0) bare_echo(lfd);
  ::close(lfd);
  return ntohs(a.sin_port);
}

// What reporting nodes sent and got back since the last take().
struct NodeTraffic {
  long inputs_sent = 0;
  long inputs_acked = 0;
  long alarms_sent = 0;
  long alarms_acked = 0;
  long host_commands = 0;           // host commands answered
  std::vector<double> input_rtt_ms;  // 0x20 -> 0x30
  std::vector<double> alarm_rtt_ms;  // 0x22 -> 0x32 (after the dispatcher's acknowledgement)
};

// kNodes nodes against a server on `port`. `sensor_types` are the types of
// the first channels (the rest have no sensor): the sign-on names them and
// the input data carries a value for each.
class Nodes {
 public:
  explicit Nodes(int port, std::vector<uint8_t> sensor_types = {1}) : port_(port), types_(std::move(sensor_types)) {
    input_.assign(176, '\0');
    for (int ch = 0; ch < 11; ++ch) {
      const float v = ch == 0 ? 21.5f : 0.0f;
      put_le_f32(input_, 16 * ch, v);
      put_le_f32(input_, 16 * ch + 4, v);
      put_le_f32(input_, 16 * ch + 8, v);
      input_[16 * ch + 12] = static_cast<char>(type_of(ch));
    }
    input_frame_ = node_frame(2, 0x20, input_);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  }
  ~Nodes() {
    for (Conn& c : conns_) ::close(c.fd);
    ::close(ep_);
  }
  Nodes(const Nodes&) = delete;
  Nodes& operator=(const Nodes&) = delete;

  // Readable (epoll) when a node's connection has something to read: serve()
  // then takes it.
  int fd() const { return ep_; }

  // Connects all nodes, signs them on and waits for every sign-on reply.
  // False when one cannot connect or gets no reply within the time.
  bool sign_on(int timeout_ms) {
    for (int k = 0; k < kNodes; ++k) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in me{};
      me.sin_family = AF_INET;
      me.sin_addr.s_addr = htonl(node_address(k));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(port_));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::fprintf(stderr, "bench: node %d cannot connect to port %d: %s\n", k + 1, port_, std::strerror(errno));
        ::close(fd);
        return false;
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      conns_.emplace_back();
      conns_.back().fd = fd;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(k);
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
      std::string p(48, '\0');
      const uint32_t a = node_address(k);
      for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(a >> (24 - 8 * i));
      for (int i = 0; i < 8; ++i) p[8 + i] = static_cast<char>(type_of(i));
      const std::string name = "bench " + std::to_string(k + 1);
      std::copy(name.begin(), name.end(), p.begin() + 16);
      send(conns_.back(), node_frame(1, 0x23, p, 2));
    }
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int missing = 0;
      for (const Conn& c : conns_) missing += c.signed_on ? 0 : 1;
      if (missing == 0) return true;
      if (Clock::now() > until) {
        std::fprintf(stderr, "bench: %d nodes got no sign-on reply on port %d\n", missing, port_);
        return false;
      }
      serve(10);
    }
  }

  // Answers the host for `ms` milliseconds, sending nothing of their own.
  void idle(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (auto now = Clock::now(); now < until; now = Clock::now())
      serve(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1);
  }

  // Every node keeps one input data frame in flight for `ms` milliseconds;
  // then the frames in flight are waited for. Returns the 0x30 replies that
  // came back within the time and sets *seconds to the time taken.
  long load(int ms, double* seconds) {
    replies_ = 0;
    loading_ = true;
    const auto start = Clock::now();
    const auto until = start + std::chrono::milliseconds(ms);
    for (Conn& c : conns_) {
      send(c, input_frame_);
      ++c.in_flight;
    }
    while (Clock::now() < until) serve(100);
    const long counted = replies_;
    *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    loading_ = false;
    const auto drain_until = Clock::now() + std::chrono::seconds(5);
    while (in_flight() > 0 && Clock::now() < drain_until) serve(100);
    return counted;
  }

  // Takes what arrived within `wait_ms` (0: what is there) and answers it.
  void serve(int wait_ms) {
    epoll_event evs[64];
    const int n = ::epoll_wait(ep_, evs, 64, wait_ms);
    for (int i = 0; i < n; ++i) {
      Conn& c = conns_[evs[i].data.u32];
      char buf[8192];
      for (;;) {
        const ssize_t r = ::read(c.fd, buf, sizeof buf);
        if (r > 0) {
          c.in.append(buf, static_cast<std::size_t>(r));
          continue;
        }
        if (r == 0) fail("the server closed a node's connection");
        break;
      }
      take_frames(c);
    }
  }

  // Reporting as a site's nodes do: from `start` on, each node sends input
  // data every second (the nodes spread over the second, the values moving)
  // and an alarm 5-20 s after the start and then every 10-30 s.
  // Without `alarms` they send input data only.
  void start_reporting(Clock::time_point start, bool alarms = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uniform_real_distribution<double> first(5.0, 20.0);
    for (std::size_t k = 0; k < conns_.size(); ++k) {
      Conn& c = conns_[k];
      c.next_input = start + std::chrono::microseconds(static_cast<long long>(1e6 * k / conns_.size()));
      c.next_alarm = alarms ? start + std::chrono::microseconds(static_cast<long long>(1e6 * first(rng_)))
                            : Clock::time_point::max();
    }
    report_start_ = start;
    reporting_ = true;
  }
  void stop_reporting() { reporting_ = false; }

  // Sends the input data and alarms that are due; returns the milliseconds
  // until the next one (-1 when not reporting).
  int report(Clock::time_point now) {
    if (!reporting_) return -1;
    auto next = now + std::chrono::seconds(1);
    std::uniform_real_distribution<double> later(10.0, 30.0);
    for (std::size_t k = 0; k < conns_.size(); ++k) {
      Conn& c = conns_[k];
      if (now >= c.next_input) {
        const uint16_t id = next_id(c);
        send(c, node_frame(id, 0x20, moving_input(static_cast<int>(k), now)));
        c.sent_at[id] = {now, 0x20};
        count([](NodeTraffic& t) { ++t.inputs_sent; });
        c.next_input += std::chrono::seconds(1);
        if (c.next_input < now) c.next_input = now + std::chrono::seconds(1);
      }
      if (now >= c.next_alarm && c.unit != 0) {
        const uint16_t id = next_id(c);
        send(c, node_frame(id, 0x22, alarm_payload(c.unit)));
        c.sent_at[id] = {now, 0x22};
        count([](NodeTraffic& t) { ++t.alarms_sent; });
        c.next_alarm = now + std::chrono::microseconds(static_cast<long long>(1e6 * later(rng_)));
      }
      next = std::min({next, c.next_input, c.next_alarm});
    }
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
  }

  // Milliseconds the oldest reporting frame without an acknowledgement has
  // waited (0 when none waits), and its command.
  double oldest_unanswered_ms(Clock::time_point now, int* command = nullptr) const {
    double oldest = 0;
    for (const Conn& c : conns_) {
      for (const auto& [id, sent] : c.sent_at) {
        const double ms = std::chrono::duration<double, std::milli>(now - sent.first).count();
        if (ms > oldest) {
          oldest = ms;
          if (command != nullptr) *command = sent.second;
        }
      }
    }
    return oldest;
  }
  std::size_t unanswered() const {
    std::size_t n = 0;
    for (const Conn& c : conns_) n += c.sent_at.size();
    return n;
  }

  // What was sent and acknowledged since the last call (any thread).
  NodeTraffic take() {
    std::lock_guard<std::mutex> lock(mutex_);
    NodeTraffic out = std::move(traffic_);
    traffic_ = NodeTraffic{};
    return out;
  }

 private:
  struct Conn {
    int fd = -1;
    std::string in;
    bool signed_on = false;
    int in_flight = 0;
    uint8_t unit = 0;  // given by the sign-on reply
    uint16_t id = 100;
    Clock::time_point next_input, next_alarm;
    std::map<uint16_t, std::pair<Clock::time_point, uint8_t>> sent_at;  // reporting frames not yet acknowledged
  };

  uint8_t type_of(int ch) const { return ch < static_cast<int>(types_.size()) ? types_[ch] : 15; }

  static uint16_t next_id(Conn& c) {
    c.id = static_cast<uint16_t>(c.id + 1);
    if (c.id < 100) c.id = 100;  // 1 and 2 are the sign-on's and the load's
    return c.id;
  }

  // Input data of node k at `now`: each sensor's value swings around its
  // base, so that every report changes the image.
  std::string moving_input(int k, Clock::time_point now) const {
    std::string p(176, '\0');
    const double t = std::chrono::duration<double>(now - report_start_).count();
    for (int ch = 0; ch < 11; ++ch) {
      const uint8_t type = type_of(ch);
      if (type != 15) {
        const double base = ch == 0 ? 20.0 + k : 40.0;
        const double amplitude = ch == 0 ? 5.0 : 10.0;
        put_le_f32(p, 16 * ch, static_cast<float>(base + amplitude * std::sin(t / 3.0 + k)));
        put_le_f32(p, 16 * ch + 4, static_cast<float>(base - amplitude));
        put_le_f32(p, 16 * ch + 8, static_cast<float>(base + amplitude));
      }
      p[16 * ch + 12] = static_cast<char>(type);
    }
    return p;
  }

  // A high alarm on channel 0 (limit 30.0, reading 31.5) now.
  std::string alarm_payload(uint8_t unit) const {
    std::string p(16, '\0');
    p[0] = 0;
    p[1] = static_cast<char>(unit);
    p[2] = static_cast<char>(type_of(0));
    p[3] = 1;
    put_le_f32(p, 4, 30.0f);
    put_le_f32(p, 8, 31.5f);
    const uint32_t when = static_cast<uint32_t>(std::time(nullptr));
    for (int i = 0; i < 4; ++i) p[12 + i] = static_cast<char>(when >> (24 - 8 * i));
    return p;
  }

  template <typename F>
  void count(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    f(traffic_);
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(what + " (port " + std::to_string(port_) + ")");
  }

  int in_flight() const {
    int n = 0;
    for (const Conn& c : conns_) n += c.in_flight;
    return n;
  }

  void send(Conn& c, const std::string& frame) {
    if (!benchnet::write_all(c.fd, frame)) fail("a node's connection failed");
  }

  void take_frames(Conn& c) {
    std::size_t at = 0;
    while (c.in.size() - at >= 2) {
      const auto* b = reinterpret_cast<const uint8_t*>(c.in.data() + at);
      const std::size_t len = (static_cast<std::size_t>(b[0]) << 8) | b[1];
      if (len < static_cast<std::size_t>(nl::kFrameOverhead)) fail("a frame shorter than its header");
      if (c.in.size() - at < len) break;
      const uint16_t id = static_cast<uint16_t>((b[2] << 8) | b[3]);
      const uint8_t command = b[nl::kOffCommand];
      if (command == 0x33) {
        c.signed_on = true;
        if (len > static_cast<std::size_t>(nl::kOffData) + 4) c.unit = b[nl::kOffData + 4];
      } else if (command == 0x30 || command == 0x32) {
        const auto sent = c.sent_at.find(id);
        if (sent != c.sent_at.end() && sent->second.second + 0x10 == command) {
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent->second.first).count();
          c.sent_at.erase(sent);
          count([&](NodeTraffic& t) {
            if (command == 0x30) {
              ++t.inputs_acked;
              t.input_rtt_ms.push_back(ms);
            } else {
              ++t.alarms_acked;
              t.alarm_rtt_ms.push_back(ms);
            }
          });
        } else if (command == 0x30) {
          --c.in_flight;
          ++replies_;
          if (loading_) {
            send(c, input_frame_);
            ++c.in_flight;
          }
        }
      } else if (command < 0x20 || (command >= 0x40 && command < 0x50)) {
        send(c, node_frame(id, static_cast<uint8_t>(command + 0x10), std::string(reply_payload_size(command), '\0')));
        count([](NodeTraffic& t) { ++t.host_commands; });
      }
      at += len;
    }
    c.in.erase(0, at);
  }

  int port_;
  std::vector<uint8_t> types_;
  int ep_ = -1;
  std::vector<Conn> conns_;
  std::string input_;
  std::string input_frame_;
  bool loading_ = false;
  long replies_ = 0;
  bool reporting_ = false;
  Clock::time_point report_start_;
  std::mt19937 rng_{3};
  std::mutex mutex_;
  NodeTraffic traffic_;
};

}  // namespace benchnode
