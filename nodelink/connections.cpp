// Node connections: the listening socket, accepting, and per-connection
// input and output buffers on non-blocking sockets, each a watch of the node
// link's event loop (nodelink/loop.h).
//
// Only complete frames are processed: bytes are collected until the length
// in the first two bytes has arrived. Replies and commands go through an
// output buffer, so a node that stops reading never holds up the loop; one
// that lets too much pile up is treated as a failed write.
#include "nodelink/connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/text_format.h"
#include "nodelink/frame.h"
#include "nodelink/log.h"
#include "nodelink/loop.h"
#include "nodelink/protocol.h"
#include "nodelink/state.h"
#include "nodelink/tables.h"

namespace nl {

namespace {

// Limit on bytes waiting in one connection's output buffer; conn_send refuses data that would pass
// it.
constexpr std::size_t kMaxPendingOut = 256 * 1024;
// When one flush step discards at least this many invalid input bytes, the connection is removed
// (see conn_feed).
constexpr int kFlushLimit = 1000;

// peer is in host byte order. accepted_ms starts the sign-on time limit. seq is the accept order,
// used to find the oldest unsigned connection. out_watch records whether POLLOUT is currently
// requested. rx holds input not yet formed into frames, and tx holds bytes the socket has not
// taken.
struct conn_t {
  uint32_t peer = 0;
  int64_t accepted_ms = 0;
  uint64_t seq = 0;
  bool signed_on = false;
  bool out_watch = false;
  std::vector<uint8_t> rx;
  std::vector<uint8_t> tx;
};

// Keyed by descriptor. conn_close is what erases entries here, and it also drops the loop watch,
// so the two stay in step.
std::map<int, conn_t> conns;
int listen_fd = -1;
uint64_t next_seq = 0;

void conn_ready(int fd, short revents);

// Watches a connection for input, and for output while its buffer holds
// bytes the socket did not take yet.
void watch(int fd, bool out) {
  const short events = static_cast<short>(POLLIN | (out ? POLLOUT : 0));
  // An fd already registered only has its event mask changed, so each descriptor gets one
  // callback.
  if (node_loop().watching(fd)) {
    node_loop().set_events(fd, events);
  } else {
    node_loop().watch(fd, events, [fd](short revents) { conn_ready(fd, revents); });
  }
}

// Writes what the socket takes of the output buffer. -1 on a write error.
int flush_out(int fd, conn_t& c) {
  std::size_t off = 0;
  while (off < c.tx.size()) {
    const ssize_t w = ::send(fd, c.tx.data() + off, c.tx.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      off += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // The socket is full: stop and keep the rest in tx for the next POLLOUT.
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A zero-byte send or any other error returns -1 and leaves tx untouched.
    return -1;
  }
  // Sent bytes are erased once after the loop rather than after each send.
  c.tx.erase(c.tx.begin(), c.tx.begin() + static_cast<std::ptrdiff_t>(off));
  const bool want = !c.tx.empty();
  // POLLOUT is requested while bytes remain and dropped once tx is empty, so the loop is not woken
  // for a writable socket with nothing to send.
  if (want != c.out_watch) {
    c.out_watch = want;
    watch(fd, want);
  }
  return 0;
}

// Closes the oldest connection that has not signed on. False when none.
bool drop_oldest_unsigned() {
  int victim = -1;
  uint64_t best = UINT64_MAX;
  for (auto& [fd, c] : conns) {
    // The lowest seq among unsigned connections is the oldest accepted; signed-on connections are
    // never chosen.
    if (!c.signed_on && c.seq < best) {
      best = c.seq;
      victim = fd;
    }
  }
  if (victim < 0) return false;
  nlk_log("NLK - closing fd %d from %s: too many connections without sign-on", victim,
          common::dotted_ipv4(conns[victim].peer).c_str());
  conn_close(victim);
  return true;
}

int unsigned_count() {
  int n = 0;
  for (auto& kv : conns) n += kv.second.signed_on ? 0 : 1;
  return n;
}

void accept_all() {
  // At most 64 accepts per readiness event, so a burst of connections cannot hold the loop. The
  // rest stay in the backlog and fire the watch again.
  for (int i = 0; i < 64; ++i) {
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&sa), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // When descriptors run out, closing the oldest unsigned connection frees one and the accept
      // is retried. With none to close, accepting stops until the next event.
      if ((errno == EMFILE || errno == ENFILE) && drop_oldest_unsigned()) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) nlk_log("NLK - accept failed: %s", std::strerror(errno));
      return;
    }
    // Evicts the oldest unsigned connection first, so adding this one does not push the unsigned
    // count past max_unsigned.
    if (unsigned_count() >= g.timers.max_unsigned) drop_oldest_unsigned();
    const uint32_t peer = ntohl(sa.sin_addr.s_addr);
    conn_add(fd, peer);
    const std::string at = common::dotted_ipv4(peer);
    nlk_log("NLK - adding client on fd %d at %s to FD_SET", fd, at.c_str());
    if (g.debug_screen) {
      nlk_print("NLK - adding client on fd %d--", fd);
      nlk_print("NLK - at address = %s\n", at.c_str());
    }
    g.new_unit_flag = 0;
  }
}

void read_conn(int fd) {
  uint8_t buf[4096];
  // Up to eight 4096-byte reads per event. A short read means the socket is drained and ends the
  // loop early.
  for (int rounds = 0; rounds < 8; ++rounds) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) {
      conn_feed(fd, buf, static_cast<int>(r));
      // conn_feed may have removed the connection while processing a frame or flushing bad bytes,
      // so this fd must not be read again.
      if (!conn_exists(fd)) return;
      if (static_cast<std::size_t>(r) < sizeof buf) return;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // r == 0 is an orderly close by the node. Both this and a read error remove the connection
    // with the reason "by slave" and end the status poll.
    if (r == 0) {
      nlk_log("Zero bytes available in socket on fd %d", fd);
      nlk_log("Calling rem_from_act() because nread=0  fd = %d", fd);
    } else {
      nlk_print("invalid read from net--%d\n", -1);
      nlk_log("main while, new_rd=%d - closed fd %d", -1, fd);
      nlk_log("Calling rem_from_act() new_rd=%d fd=%d", -1, fd);
    }
    remove_connection(fd, "by slave");
    end_status_poll();
    return;
  }
}

// A connection is ready: its output goes on, its input is read, and then
// the steps that wait for what a frame changes run (after_io()).
void conn_ready(int fd, short revents) {
  auto it = conns.find(fd);
  if (it == conns.end()) return;
  if (revents & POLLOUT) {
    // A write error removes the connection and skips reading it, but after_io() still runs.
    if (flush_out(fd, it->second) != 0) {
      nlk_log("sock_tx_writer called rem_from_act for fd %d", fd);
      remove_connection(fd, "data write error");
      after_io();
      return;
    }
  }
  // Hangup and error events also go to read_conn, where recv then reports 0 or an error and the
  // connection is removed.
  if (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) read_conn(fd);
  after_io();
}

}  // namespace

int net_listen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // On a bind or listen failure the socket is closed and errno restored, so the caller sees the
  // original cause.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 31) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  listen_fd = fd;
  // Each readiness of the listening socket accepts what is pending, then runs the steps that
  // follow I/O.
  node_loop().watch(fd, POLLIN, [](short) {
    accept_all();
    after_io();
  });
  return fd;
}

int conn_add(int fd, uint32_t peer) {
  const int fl = ::fcntl(fd, F_GETFL);
  // Sockets adopted from elsewhere (tests) are made non-blocking too; accepted ones already are.
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  conn_t& c = conns[fd];
  // Assigning a fresh conn_t clears any leftover contents under the same descriptor number.
  c = conn_t{};
  c.peer = peer;
  c.accepted_ms = now_ms();
  c.seq = next_seq++;
  // Input only at first; output is watched once tx holds bytes the socket did not take.
  watch(fd, false);
  return 0;
}

bool conn_exists(int fd) { return conns.count(fd) != 0; }

uint32_t conn_peer(int fd) {
  auto it = conns.find(fd);
  return it == conns.end() ? 0 : it->second.peer;
}

void conn_mark_signed(int fd) {
  auto it = conns.find(fd);
  if (it != conns.end()) it->second.signed_on = true;
}

int net_connection_count() { return static_cast<int>(conns.size()); }

int conn_send(int fd, const uint8_t* p, int n) {
  auto it = conns.find(fd);
  if (it == conns.end() || n < 0) {
    errno = EBADF;
    return -1;
  }
  conn_t& c = it->second;
  // Data that would take tx past 256 KiB is refused whole with ENOBUFS, and nothing of it is
  // queued.
  if (c.tx.size() + static_cast<std::size_t>(n) > kMaxPendingOut) {
    nlk_log("NLK - fd %d does not take its data (%zu bytes waiting)", fd, c.tx.size());
    errno = ENOBUFS;
    return -1;
  }
  c.tx.insert(c.tx.end(), p, p + n);
  if (flush_out(fd, c) != 0) return -1;
  return n;
}

void conn_close(int fd) {
  auto it = conns.find(fd);
  if (it == conns.end()) return;
  // The watch is dropped before close, so the loop never keeps a descriptor number that the kernel
  // may hand out again.
  node_loop().unwatch(fd);
  ::close(fd);
  conns.erase(it);
}

void conn_feed(int fd, const uint8_t* p, int n) {
  auto it = conns.find(fd);
  if (it == conns.end()) return;
  it->second.rx.insert(it->second.rx.end(), p, p + n);
  // Each frame is copied out of rx into this buffer before processing, since processing may close
  // the connection and free rx.
  static uint8_t frame[kMaxFrame];
  while (true) {
    // Looked up again every round, because process_message or remove_connection may have erased
    // the entry.
    it = conns.find(fd);
    if (it == conns.end()) return;
    std::vector<uint8_t>& rx = it->second.rx;
    if (rx.size() < 2) return;
    // The big-endian length counts the whole frame, including its own two bytes: 00 05 followed by
    // three bytes is one 5-byte frame.
    const int len = coding::load_be16(rx.data());
    if (len == 0 || len > kMaxFrame) {
      if (len == 0) nlk_log("main while, bytes read, but nread=0 - on fd %d", fd);
      else nlk_log("main while, bytes read, but nread=%d, invalid, on fd %d", len, fd);
      nlk_log("Flushing fd %d", fd);
      // A bad length discards up to kMaxFrame bytes to try to resynchronise. With 300 bytes
      // buffered, all 300 go and the connection stays; it is removed only when at least 1000 bytes
      // go in one step.
      const std::size_t k = rx.size() < static_cast<std::size_t>(kMaxFrame) ? rx.size() : kMaxFrame;
      rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(k));
      nlk_log("done.  %zu bytes flushed.", k);
      if (k >= static_cast<std::size_t>(kFlushLimit)) {
        nlk_log("Calling rem_from_act() because nread=0 and too many bytes flushed, fd = %d", fd);
        remove_connection(fd, "too many bytes flushed.");
        return;
      }
      continue;
    }
    // An incomplete frame waits in rx for more bytes.
    if (rx.size() < static_cast<std::size_t>(len)) return;
    std::memcpy(frame, rx.data(), static_cast<std::size_t>(len));
    rx.erase(rx.begin(), rx.begin() + len);
    if (g.debug_file) {
      nlk_log("NLK - Display 25 of %d serv_read_buff buffer bytes:", len);
      nlk_log("NLK buff stream- %s", hex_dump(frame, len < 25 ? len : 25).c_str());
      nlk_log("NLK - End serv_read_buff buffer bytes");
    }
    if (g.debug_screen) nlk_print("new_rd=%d--fd=%d\n", len, fd);
    process_message(frame, len, fd);
  }
}

int net_poll(int timeout_ms) { return node_loop().run_once(timeout_ms); }

int64_t net_next_expiry_ms() {
  int64_t next = -1;
  for (const auto& kv : conns) {
    if (kv.second.signed_on) continue;
    // The + 1 matches the strict "greater than" test in net_expire_unsigned. For example, accepted
    // at 1000 with a 5000 ms limit gives 6001, the first millisecond at which it expires.
    const int64_t due = kv.second.accepted_ms + g.timers.signon_limit_ms + 1;
    if (next < 0 || due < next) next = due;
  }
  return next;
}

void net_expire_unsigned() {
  const int64_t t = now_ms();
  std::vector<int> late;
  for (auto& [fd, c] : conns)
    if (!c.signed_on && t - c.accepted_ms > g.timers.signon_limit_ms) late.push_back(fd);
  // Descriptors are gathered first, because conn_close erases from conns and would break the
  // iteration.
  for (int fd : late) {
    nlk_log("NLK - closing fd %d from %s: no sign-on in time", fd, common::dotted_ipv4(conns[fd].peer).c_str());
    conn_close(fd);
  }
}

void net_reset() {
  std::vector<int> fds;
  // The descriptors are copied first for the same reason: conn_close erases map entries.
  for (auto& kv : conns) fds.push_back(kv.first);
  for (int fd : fds) conn_close(fd);
  if (listen_fd >= 0) {
    node_loop().unwatch(listen_fd);
    ::close(listen_fd);
    listen_fd = -1;
  }
}

}  // namespace nl
