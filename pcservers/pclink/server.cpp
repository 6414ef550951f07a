/*
 * Serves the PC link on one event loop. It owns a listening socket, login dialogues in progress,
 * logged-in clients in a fixed slot table with their receive buffers, an optional supervisor pipe
 * and an idle timer. A loopback connection goes straight into a slot. Any other connection first
 * passes the LoginThrottle gate and the dialogue limits, then waits in pending_ with a
 * LoginDialogue and a deadline timer, and moves to a slot and buffer when the login succeeds.
 * Client bytes are buffered and split into packets; each packet goes to the CommandHandler, whose
 * Reply is framed and sent. A failed write only marks its fd, and run_once removes those clients
 * after the pass.
 */
#include "pcservers/pclink/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/env_setting.h"
#include "common/access_level.h"
#include "common/clock.h"
#include "common/event_queue.h"
#include "common/secrets.h"
#include "common/text_format.h"
#include "runtime/debuglog.h"
#include "pcservers/pclink/packet.h"
#include "runtime/signals.h"
#include "runtime/supervisor_pipes.h"

namespace pclink {

// One connection still in its login dialogue, kept in pending_ under its fd, together with the
// timer of its current prompt.
struct Server::Pending {
  Pending(const dimg::molvo_def* image, int64_t now) : dialogue(image, now) {}
  LoginDialogue dialogue;
  uint32_t peer = 0;
  std::string peer_text;
  runtime::EventLoop::TimerId deadline = runtime::EventLoop::kNoTimer;  // the prompt's wait
};

namespace {

constexpr const char* kLoopback = "127.0.0.1";

int64_t now_ms() { return common::clock().monotonic_ms(); }

int default_write_limit_ms() {
  // The default limit on one whole write is 5000 ms, which the environment may change.
  return common::env_defence_int("PCLINK_WRITE_LIMIT_MS", 5000, common::Tighter::kLower, 1, 600000);
}

// The bytes just added to a buffer as the trace shows them: the part the
// addition makes of the masked buffer, so that a secret value whose field
// name came in an earlier read is masked too. When masking changed the
// earlier part as well, the addition shows as the mask.
std::string masked_addition(const std::string& masked_before, const std::string& buffer) {
  const std::string masked = common::mask_secret_values(buffer);
  if (masked.compare(0, masked_before.size(), masked_before) == 0) return masked.substr(masked_before.size());
  return common::kSecretMask;
}

void close_fd(int fd) {
  // An EINTR from close is not reported.
  if (::close(fd) != 0 && errno != EINTR) {
    runtime::dbgln(1, "Close returned error");
    std::perror("close(fd");
  }
}

}  // namespace

// Without an override, the idle timer fires after 15000 ms without activity.
int CommandHandler::wait_ms(Server&) { return 15000; }

Server::Server(ServerOptions options, CommandHandler& handler)
    : opt_(std::move(options)), handler_(handler), throttle_(opt_.login_limits.value_or(LoginLimits::from_env())) {
  // A write limit of zero or less means the environment default.
  if (opt_.write_limit_ms <= 0) opt_.write_limit_ms = default_write_limit_ms();
  // The hook runs after each wait of the loop with poll's ready count, before any callbacks of
  // that pass.
  loop_.set_wake_hook([this](int ready) { after_wait(ready); });
}

Server::~Server() { close_all(); }

bool Server::listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    runtime::dbgln(0, "Could not create the listening socket");
    return false;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(opt_.port));
  // A failure of either bind or listen is reported through perror("bind"), and the socket is
  // closed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kListenBacklog) != 0) {
    std::perror("bind");
    runtime::dbgln(0, "Could not listen on port %d", opt_.port);
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof addr;
  // The bound port is recorded, which matters when port 0 asked the system to pick one.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) bound_port_ = ntohs(addr.sin_port);
  // Accepting never blocks the loop on a connection that went away.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  listen_fd_ = fd;
  // Everything waiting in the backlog is taken in one pass.
  loop_.watch(fd, POLLIN, [this](short) {
    // accept_one returns false on EAGAIN or on an error, which ends the drain until the next
    // readiness.
    while (accept_one()) {
    }
  });
  return true;
}

void Server::run() {
  while (run_once()) {
  }
}

bool Server::run_once() {
  // A shutdown requested before the pass ends the run before any work is done.
  if (runtime::shutdown_requested()) {
    runtime::dbgln(1, "Received shutdown_signal!\n");
    return false;
  }
  serve_pipe_plainly_or_watch();

  // The idle timer: a whole wait from the start of this pass.
  const int wait = std::max(0, handler_.wait_ms(*this));
  // The idle timer is restarted when rearm succeeds; only when rearm reports false is a new timer
  // created.
  if (!loop_.rearm(idle_timer_, wait)) idle_timer_ = loop_.after(wait, [this] { idle_timeout(); });

  // Both flags are reset for every pass, so idle_timeout and the shutdown check judge only this
  // pass.
  pass_ready_ = 0;
  shutdown_seen_ = false;
  // Returns at the latest when the idle timer runs out. A poll() failure
  // was logged by after_wait; the next pass tries again.
  loop_.run_once(-1);
  if (shutdown_seen_) {
    runtime::dbgln(1, "Received shutdown_signal!\n");
    return false;
  }
  // Clients whose writes failed during the pass are removed here, after every callback has run.
  drop_failed_writers();
  return true;
}

void Server::serve_pipe_plainly_or_watch() {
  // A read pipe the controller closed stays readable; it goes back to the
  // plain serve so the loop does not spin on it.
  const bool watched =
      opt_.pipes != nullptr && opt_.pipe_in_poll_set && opt_.pipes->in_use() && !opt_.pipes->read_closed();
  const int fd = watched ? opt_.pipes->read_fd() : -1;
  // The watch is touched only when the fd to watch changes; -1 means no watch.
  if (pipe_watched_ != fd) {
    // (A number that a socket took over meanwhile is the socket's watch now.)
    if (pipe_watched_ >= 0 && pipe_watched_ != listen_fd_ && slot_of(pipe_watched_) == nullptr &&
        pending_.count(pipe_watched_) == 0) {
      loop_.unwatch(pipe_watched_);
    }
    pipe_watched_ = fd;
    if (fd >= 0) loop_.watch(fd, POLLIN, [this](short) { opt_.pipes->serve(0); });
  }
  // An unwatched pipe is served plainly once per pass.
  if (opt_.pipes != nullptr && !watched) opt_.pipes->serve();
}

void Server::after_wait(int ready) {
  // errno is saved first, because the handler's after_wait may change it before perror reports
  // poll's error.
  const int saved_errno = errno;
  pass_ready_ = ready;
  handler_.after_wait(*this);
  if (runtime::shutdown_requested()) {
    // Nothing more is handled in this pass.
    shutdown_seen_ = true;
    loop_.stop();
    return;
  }
  if (ready < 0) {
    // A wait interrupted by a signal is not logged as an error.
    if (saved_errno != EINTR) {
      runtime::dbgln(opt_.error_log_level, "socket returned %d:  ERROR\n", ready);
      errno = saved_errno;
      std::perror("pc_prog_socket");
    }
    return;
  }
  if (ready > 0) runtime::dbgln(opt_.data_log_level, "socket returned %d:  Data available on %d socket(s)!\n", ready, ready);
}

void Server::idle_timeout() {
  // Only a wait that ran out with nothing ready is a time-out.
  if (pass_ready_ != 0) return;
  // Dialogues whose prompts ran out at the same moment end first.
  check_login_deadlines(now_ms());
  runtime::dbgln(opt_.timeout_log_level, "socket returned 0:  TIME OUT\n");
  handler_.on_idle(*this);
}

bool Server::accept_one() {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd;
  do {
    fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // EAGAIN means the backlog is empty. Any other error also ends the drain after it is logged,
    // and the watch fires again on the next readiness.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    runtime::dbgln(1, "accept socket returned error");
    std::perror(opt_.accept_error);
    return false;
  }
  // The address is kept in host byte order; it keys the throttle and the login events.
  const uint32_t addr = ntohl(peer.sin_addr.s_addr);
  const std::string text = common::dotted_ipv4(addr);
  runtime::dbgln(3, opt_.attempt_format, text.c_str(), fd);

  if (text == kLoopback) {
    runtime::dbgln(3, "Loopback login, skipping authentication.");
    if (take_slot(fd) < 0) {
      // With profile -1, the refused event carries the profile byte 255 (-1 & 0xFF).
      refuse_no_room(fd, text, addr, -1);
      return true;
    }
    // A loopback client gets profile -1 and the site-admin level without a dialogue. Because its
    // profile is -1, it posts no login or logout events.
    add_client(fd, addr, text, -1, common::kLevelSiteAdmin, std::string());
    return true;
  }
  // Connections in the login dialogue are bounded, per address and in all;
  // an address closed after failed logins gets none. Refused connections
  // take no room at all, so one address that floods cannot keep another
  // from its prompt. Loopback clients above are never counted nor refused.
  const int64_t t = now_ms();
  // The checks run in this order: the address's gate, then the dialogues of that address, then all
  // dialogues. Each refusal closes at once without using room.
  if (throttle_.gated(addr, t)) {
    close_fd(fd);
    runtime::dbgln(3, "Client login from %s on fd %d refused for %d ms more after %d failed logins.", text.c_str(),
                   fd, static_cast<int>(throttle_.gate_ms(addr) - t), throttle_.failures(addr));
    return true;
  }
  const int of_peer = dialogues_of(addr);
  // With the default of 2, a third simultaneous dialogue from one address is closed.
  if (of_peer >= throttle_.limits().per_address) {
    close_fd(fd);
    runtime::dbgln(3, "Client login from %s on fd %d refused, %d logins from that address in progress.",
                   text.c_str(), fd, of_peer);
    return true;
  }
  if (static_cast<int>(pending_.size()) >= throttle_.limits().max_logins) {
    close_fd(fd);
    runtime::dbgln(1, "Client login from %s on fd %d refused, %d logins in progress.", text.c_str(), fd,
                   static_cast<int>(pending_.size()));
    return true;
  }
  auto p = std::make_unique<Pending>(opt_.image, t);
  p->peer = addr;
  p->peer_text = text;
  const std::string prompt = p->dialogue.take_output();
  // The timer's delay is the dialogue's deadline minus now, that is the login wait.
  p->deadline = loop_.after(p->dialogue.deadline_ms() - t, [this, fd] { login_deadline(fd); });
  // The entry is stored before the prompt is written, so finish_pending can find it if the write
  // fails.
  pending_[fd] = std::move(p);
  loop_.watch(fd, POLLIN, [this, fd](short) { read_pending(fd); });
  // A failed prompt write ends the dialogue through finish_pending, which records nothing in the
  // throttle.
  if (!write_all(fd, prompt)) finish_pending(fd, LoginDialogue::Step::kFailed);
  return true;
}

void Server::read_pending(int fd) {
  auto it = pending_.find(fd);
  if (it == pending_.end()) return;
  char buf[kReadChunk];
  ssize_t r;
  do {
    // Each readiness is answered with one read of at most kReadChunk bytes.
    r = ::read(fd, buf, sizeof buf);
  } while (r < 0 && errno == EINTR);
  LoginDialogue& d = it->second->dialogue;
  LoginDialogue::Step step;
  if (r > 0) {
    step = d.feed(buf, static_cast<std::size_t>(r), now_ms());
  } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    step = d.peer_closed(now_ms());
  } else {
    // EAGAIN is a wake-up with nothing to read, and the dialogue is left as it is.
    return;
  }
  const std::string out = d.take_output();
  if (step == LoginDialogue::Step::kWaiting) {
    // The next prompt has its own wait.
    loop_.rearm(it->second->deadline, d.deadline_ms() - now_ms());
    // A password prompt that cannot be written counts as a failed login of the address.
    if (!out.empty() && !write_all(fd, out)) conclude_login(fd, LoginDialogue::Step::kFailed, std::string());
    return;
  }
  // The output here holds the "%3d%3d" reply; conclude_login writes it only on success.
  conclude_login(fd, step, out);
}

void Server::login_deadline(int fd) {
  auto it = pending_.find(fd);
  if (it == pending_.end()) return;
  const int64_t now = now_ms();
  if (it->second->dialogue.tick(now) == LoginDialogue::Step::kWaiting) {
    // A timer that fired before the deadline is re-armed for the time still left.
    loop_.rearm(it->second->deadline, it->second->dialogue.deadline_ms() - now);
    return;
  }
  // A silent dialogue counts as a failed login of its address.
  conclude_login(fd, LoginDialogue::Step::kFailed, std::string());
}

void Server::conclude_login(int fd, LoginDialogue::Step step, const std::string& reply) {
  auto it = pending_.find(fd);
  if (it == pending_.end()) return;
  const uint32_t peer = it->second->peer;
  // The peer details are copied because finish_pending destroys the Pending that holds them.
  const std::string peer_text = it->second->peer_text;
  const int64_t t = now_ms();
  bool ok = step == LoginDialogue::Step::kSucceeded;
  // A success whose reply cannot be written is recorded and handled as a failure.
  if (ok && !reply.empty() && !write_all(fd, reply)) ok = false;
  throttle_.record(peer, ok, t);
  finish_pending(fd, ok ? LoginDialogue::Step::kSucceeded : LoginDialogue::Step::kFailed);
  // Other dialogues of the address end only when this outcome was a failure that closed its gate.
  if (ok || !throttle_.gated(peer, t)) return;
  // The address is closed for a while: its other dialogues end now, failed
  // without their passwords being looked at, so that they neither hold
  // room nor give it a second outcome within the delay. (The refusals of
  // its connections meanwhile are logged at level 3 only: a flood does not
  // flood the log.)
  runtime::dbgln(2, "Logins from %s closed for %d ms after %d failed logins.", peer_text.c_str(),
                 static_cast<int>(throttle_.gate_ms(peer) - t), throttle_.failures(peer));
  // The fds are collected first, because finish_pending erases entries from pending_.
  std::vector<int> others;
  for (const auto& p : pending_) {
    if (p.second->peer == peer) others.push_back(p.first);
  }
  // These dialogues end without a record call, so the gate closing adds only one failure.
  for (int other : others) finish_pending(other, LoginDialogue::Step::kFailed);
}

int Server::dialogues_of(uint32_t peer) const {
  int n = 0;
  for (const auto& p : pending_) n += p.second->peer == peer ? 1 : 0;
  return n;
}

void Server::finish_pending(int fd, LoginDialogue::Step step) {
  auto it = pending_.find(fd);
  if (it == pending_.end()) return;
  // The Pending is moved out before the erase, so its dialogue outlives the map entry.
  std::unique_ptr<Pending> p = std::move(it->second);
  pending_.erase(it);
  // The timer and the watch go before any close, so the loop keeps no callback for a closed fd
  // number.
  loop_.cancel(p->deadline);
  loop_.unwatch(fd);
  if (step != LoginDialogue::Step::kSucceeded) {
    close_fd(fd);
    runtime::dbgln(2, "Client login from %s on fd %d failed.", p->peer_text.c_str(), fd);
    // A failed login is posted with profile 99 whatever profile was tried.
    post_login_event(common::kLoginFailed, 99, p->peer);
    return;
  }
  // A slot is taken only after a successful login; when the table is full, the login is refused.
  if (take_slot(fd) < 0) {
    refuse_no_room(fd, p->peer_text, p->peer, p->dialogue.profile());
    return;
  }
  // Bytes sent after the password line become the start of the client's buffer.
  add_client(fd, p->peer, p->peer_text, p->dialogue.profile(), p->dialogue.level(), p->dialogue.take_leftover());
}

void Server::refuse_no_room(int fd, const std::string& peer_text, uint32_t peer, int profile) {
  close_fd(fd);
  runtime::dbgln(1, "Client login from %s on fd %d denied, no room for more clients.", peer_text.c_str(), fd);
  post_login_event(common::kLoginRefusedNoRoom, profile, peer);
}

void Server::add_client(int fd, uint32_t peer, const std::string& peer_text, int profile, int level,
                        const std::string& leftover) {
  ClientSlot* s = mutable_slot(fd);
  // add_client expects take_slot to have succeeded for this fd, and does nothing otherwise.
  if (s == nullptr) return;
  s->profile = profile;
  s->level = level;
  s->peer = peer;
  // The slot keeps at most 31 characters of the address text.
  s->peer_text = peer_text.substr(0, 31);
  runtime::dbgln(3, "Adding client at %s on fd %d\n", peer_text.c_str(), fd);
  runtime::dbgln(4, "Creating new buffer for fd %d", fd);
  buffers_[fd] = leftover;
  // finish_pending or the loopback path left the fd unwatched, so this watch is the fd's only one.
  loop_.watch(fd, POLLIN, [this, fd](short) { read_client(fd); });
  if (profile >= 0) post_login_event(common::kLoginSucceeded, profile, peer);
  handler_.on_client_added(*this, *s);
  // Requests that arrived together with the password are handled at once, without waiting for more
  // input.
  if (!leftover.empty()) process_buffer(fd);
}

void Server::read_client(int fd) {
  char buf[kReadChunk + 1];
  ssize_t r;
  do {
    r = ::read(fd, buf, kReadChunk);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  // A read error is always logged; end of input is logged only when report_closed_read is set.
  if (r < 0 || (r == 0 && opt_.report_closed_read)) {
    std::perror(opt_.read_perror);
    runtime::dbgln(1, opt_.read_problem_format, static_cast<int>(r));
  }
  // Both end of input and read errors remove the client.
  if (r <= 0) {
    remove_client(fd);
    return;
  }
  buf[r] = '\0';
  std::string& b = buffers_[fd];
  if (runtime::debug_level() >= 7) {
    // Masking runs only at trace level 7 or above, because it masks the whole buffer twice.
    const std::string masked_before = common::mask_secret_values(b);
    b.append(buf, static_cast<std::size_t>(r));
    runtime::dbgln(7, "%s added to buffer %d", masked_addition(masked_before, b).c_str(), fd);
  } else {
    b.append(buf, static_cast<std::size_t>(r));
  }
  runtime::dbgln(8, "Buffer now contains: '%s'", b.c_str());
  handler_.on_data(*this, fd);
  runtime::dbgln(3, "processing client request on fd %d\n", fd);
  process_buffer(fd);
}

void Server::process_buffer(int fd) {
  std::string request;
  for (;;) {
    auto it = buffers_.find(fd);
    if (it == buffers_.end()) return;  // the client went away while replying
    if (!next_packet(it->second, request, fd, opt_.scan_log_level)) {
      // The cap is checked only after every complete packet has been taken out.
      enforce_receive_cap(it->second, fd);
      return;
    }
    const Reply reply = handler_.handle(*this, fd, request);
    deliver(fd, reply);
    // After a failed write, the client's remaining packets are left alone; the client is removed
    // after the pass.
    if (std::find(failed_writers_.begin(), failed_writers_.end(), fd) != failed_writers_.end()) return;
  }
}

void Server::deliver(int requester, const Reply& reply) {
  if (reply.none) return;
  runtime::dbgln(6, "Sending Reply: '%s'", reply.text.c_str());
  // A reply is framed as lines or as one packet, depending on its lines flag.
  const std::string framed = reply.lines ? frame_lines(reply.text) : frame(reply.text);
  if (!reply.to_all) {
    send_to(requester, framed);
    return;
  }
  // With `others` set, the requester gets `text` and every other client gets `others`; otherwise
  // all get the same text.
  if (reply.others) {
    const std::string other = reply.lines ? frame_lines(*reply.others) : frame(*reply.others);
    send_to_all(framed, requester, &other);
  } else {
    send_to_all(framed, requester, nullptr);
  }
}

bool Server::send_to(int fd, const std::string& framed) {
  if (slot_of(fd) == nullptr) return false;
  // An fd already marked failed gets no further writes in this pass.
  if (std::find(failed_writers_.begin(), failed_writers_.end(), fd) != failed_writers_.end()) return false;
  if (write_all(fd, framed)) return true;
  failed_writers_.push_back(fd);
  return false;
}

void Server::send_to_all(const std::string& framed, int requester, const std::string* others) {
  runtime::dbgln(4, "Echoing packet to all sockets.");
  std::vector<int> fds;
  for (const ClientSlot& s : slots_) {
    if (s.socket >= 0) fds.push_back(s.socket);
  }
  // The broadcast goes out in ascending fd order.
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) {
    runtime::dbgln(8, "   Echoing packet to socket %d", fd);
    send_to(fd, (others != nullptr && fd != requester) ? *others : framed);
  }
  runtime::dbgln(7, "\nDone.");
}

bool Server::write_all(int fd, const std::string& data) {
  // The limit covers the whole message rather than each send; by default the message has 5000 ms.
  const int64_t deadline = now_ms() + opt_.write_limit_ms;
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a closed peer give an error rather than SIGPIPE.
    ssize_t w = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int64_t left = deadline - now_ms();
      if (left <= 0) {
        runtime::dbgln(1, "Write to socket %d timed out after %zu of %zu bytes", fd, done, data.size());
        return false;
      }
      pollfd p{fd, POLLOUT, 0};
      // poll waits at most for the time left; a timeout or EINTR loops back to recheck the
      // deadline.
      int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno != EINTR) return false;
      continue;
    }
    runtime::dbgln(1, "Write to socket %d failed: %s", fd, std::strerror(errno));
    return false;
  }
  return true;
}

void Server::drop_failed_writers() {
  std::vector<int> failed;
  // The list is swapped out first, because remove_client edits failed_writers_.
  failed.swap(failed_writers_);
  for (int fd : failed) {
    if (slot_of(fd) != nullptr) remove_client(fd);
  }
}

void Server::remove_client(int fd) {
  close_socket(fd);
  runtime::dbgln(3, "Removing client on fd %d\n", fd);
  ClientSlot was;
  // The slot is copied before release_slot clears it, for the logout event and the handler.
  if (const ClientSlot* s = slot_of(fd)) was = *s;
  release_slot(fd);
  auto it = buffers_.find(fd);
  if (it != buffers_.end()) {
    runtime::dbgln(3, "Buffer found for client %d, about to free", fd);
    buffers_.erase(it);
    runtime::dbgln(4, "Deleted buffer for socket %d", fd);
  } else {
    runtime::dbgln(1, "There was an error(%d) deleting the buffer for socket %d!", 0, fd);
  }
  // Only clients with a profile (not loopback) get a logged-out event.
  if (was.profile >= 0) post_login_event(common::kLoggedOut, was.profile, was.peer);
  // Dropping the fd from the list keeps a reused fd number from being removed later.
  failed_writers_.erase(std::remove(failed_writers_.begin(), failed_writers_.end(), fd), failed_writers_.end());
  // The handler is told only when the fd actually had a slot.
  if (was.socket >= 0) handler_.on_client_removed(*this, was);
}

void Server::close_socket(int fd) {
  loop_.unwatch(fd);
  close_fd(fd);
}

void Server::check_login_deadlines(int64_t now) {
  std::vector<int> done;
  for (auto& p : pending_) {
    // The fds are collected first, because conclude_login erases entries from pending_.
    if (p.second->dialogue.tick(now) != LoginDialogue::Step::kWaiting) done.push_back(p.first);
  }
  // A silent dialogue counts as a failed login of its address.
  for (int fd : done) conclude_login(fd, LoginDialogue::Step::kFailed, std::string());
}

int Server::take_slot(int fd) {
  for (int i = 0; i < kMaxClients; ++i) {
    // A socket of -1 marks a free slot; the first free slot is used, and its fields are reset.
    if (slots_[i].socket == -1) {
      slots_[i] = ClientSlot();
      slots_[i].socket = fd;
      slots_[i].connected_at = static_cast<time_t>(common::clock().now());
      return i;
    }
  }
  return -1;
}

void Server::release_slot(int fd) {
  for (ClientSlot& s : slots_) {
    if (s.socket == fd) s = ClientSlot();
  }
}

const ClientSlot* Server::slot_of(int fd) const {
  if (fd < 0) return nullptr;
  for (const ClientSlot& s : slots_) {
    if (s.socket == fd) return &s;
  }
  return nullptr;
}

ClientSlot* Server::mutable_slot(int fd) { return const_cast<ClientSlot*>(slot_of(fd)); }

int Server::slot_index(int fd) const {
  for (int i = 0; i < kMaxClients; ++i) {
    if (fd >= 0 && slots_[i].socket == fd) return i;
  }
  return -1;
}

int Server::client_count() const {
  int n = 0;
  for (const ClientSlot& s : slots_) n += s.socket >= 0 ? 1 : 0;
  return n;
}

void Server::post_login_event(uint8_t type, int profile, uint32_t peer) {
  if (!opt_.login_events) return;
  const common::EventBody body = common::encode_login_event(static_cast<uint32_t>(common::clock().now()), type,
                                                    static_cast<uint8_t>(profile & 0xFF), peer);
  int err = 0;
  // A failure to post the event is only logged; the login goes on either way.
  switch (common::send_event(body, &err)) {
    case common::EventSend::kOk:
      break;
    case common::EventSend::kNoQueue:
      runtime::dbgln(1, "msgget failed with error: %d", err);
      break;
    case common::EventSend::kSendFailed:
      runtime::dbgln(1, "msgsnd failed with error: %d", err);
      break;
  }
}

void Server::close_all() {
  // Shutting down closes every dialogue and client without posting events or calling the handler.
  for (auto& p : pending_) {
    loop_.cancel(p.second->deadline);
    loop_.unwatch(p.first);
    ::close(p.first);
  }
  pending_.clear();
  for (ClientSlot& s : slots_) {
    if (s.socket >= 0) {
      loop_.unwatch(s.socket);
      ::close(s.socket);
    }
    s = ClientSlot();
  }
  buffers_.clear();
  if (listen_fd_ >= 0) {
    loop_.unwatch(listen_fd_);
    ::close(listen_fd_);
  }
  listen_fd_ = -1;
  if (pipe_watched_ >= 0) loop_.unwatch(pipe_watched_);
  pipe_watched_ = -1;
  loop_.cancel(idle_timer_);
  idle_timer_ = runtime::EventLoop::kNoTimer;
}

}  // namespace pclink
