/*
 * Serves two loopback TCP services, prog and flash, from the event loop. Each accepted connection
 * is a Conn with its own input and output buffers and a state that handle_input advances line by
 * line. After a login checked against the image's profiles, prog downloads or uploads the
 * programming file, and flash takes a node number, a size and that many image bytes for
 * flash_dir/node<N>.bin. Unsent output waits for POLLOUT, expire enforces each deadline every 500
 * ms, and finish acts on end of input.
 */
#include "local_services.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/device_image/text.h"
#include "util.h"

namespace molvosim {
namespace {

constexpr int64_t kUserTimeoutMs = 10000;
constexpr int64_t kPasswordTimeoutMs = 5000;
constexpr int64_t kIdleTimeoutMs = 60000;
constexpr std::size_t kMaxLine = 256;

// Equal over at most `width` characters, as fixed-width fields compare;
// every character is looked at so the time does not tell where they differ.
bool same_field(const std::string& given, const char* field, std::size_t width) {
  std::string stored = dimg::read_text(field, width);
  std::string g = given.substr(0, width);
  // Starting from the length difference makes a match on a shared prefix alone compare unequal;
  // input beyond `width` is cut first, as the field can hold no more.
  unsigned diff = static_cast<unsigned>(g.size() ^ stored.size());
  for (std::size_t i = 0; i < width; ++i) {
    unsigned char a = i < g.size() ? static_cast<unsigned char>(g[i]) : 0;
    unsigned char b = i < stored.size() ? static_cast<unsigned char>(stored[i]) : 0;
    diff |= static_cast<unsigned>(a ^ b);
  }
  return diff == 0;
}

}  // namespace

LocalServices::LocalServices(runtime::EventLoop& loop, dimg::molvo_def* image, ServiceSettings settings)
    : loop_(loop), image_(image), settings_(std::move(settings)) {}

LocalServices::~LocalServices() {
  while (!conns_.empty()) close_conn(conns_.begin()->first);
  for (int fd : {prog_fd_, flash_fd_}) {
    if (fd >= 0) {
      loop_.unwatch(fd);
      ::close(fd);
    }
  }
}

void LocalServices::log(const std::string& line) { append_line(settings_.log_path, line); }

int LocalServices::listen_on(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The listener binds only to the loopback address. errno is restored after close so the caller
  // reports the bind or listen failure.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool LocalServices::open() {
  prog_fd_ = listen_on(settings_.prog_port);
  if (prog_fd_ < 0) {
    complain("cannot listen on 127.0.0.1:" + std::to_string(settings_.prog_port) + ": " + std::strerror(errno));
    return false;
  }
  flash_fd_ = listen_on(settings_.flash_port);
  if (flash_fd_ < 0) {
    complain("cannot listen on 127.0.0.1:" + std::to_string(settings_.flash_port) + ": " + std::strerror(errno));
    return false;
  }
  loop_.watch(prog_fd_, POLLIN, [this](short) { accept_on(prog_fd_, Kind::kProg); });
  loop_.watch(flash_fd_, POLLIN, [this](short) { accept_on(flash_fd_, Kind::kFlash); });
  loop_.every(500, [this] { expire(); });
  return true;
}

void LocalServices::accept_on(int lfd, Kind kind) {
  for (;;) {
    // Accepts until the non-blocking listener has nothing pending; each connection starts at the
    // user prompt with a 10-second deadline.
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->kind = kind;
    c->state = State::kUser;
    c->deadline_ms = runtime::EventLoop::now_ms() + kUserTimeoutMs;
    // The reference is taken before the unique_ptr moves into the map; the Conn itself does not
    // move, so ref stays valid.
    Conn& ref = *c;
    conns_[fd] = std::move(c);
    loop_.watch(fd, POLLIN, [this, fd](short ev) { on_event(fd, ev); });
    send(ref, "login: ");
  }
}

void LocalServices::send(Conn& c, const std::string& text) {
  c.out += text;
  while (!c.out.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error rather than SIGPIPE. Unsent bytes stay in `out`
    // with POLLOUT requested, and send(c, "") is how a POLLOUT event flushes them.
    ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    c.out.erase(0, static_cast<std::size_t>(w));
  }
  loop_.set_events(c.fd, c.out.empty() ? POLLIN : POLLIN | POLLOUT);
}

void LocalServices::close_conn(int fd) {
  loop_.unwatch(fd);
  ::close(fd);
  conns_.erase(fd);
}

void LocalServices::expire() {
  const int64_t now = runtime::EventLoop::now_ms();
  std::vector<int> late;
  for (const auto& [fd, c] : conns_) {
    // A zero deadline means none. Late connections are collected first so conns_ is not changed
    // while it is being iterated.
    if (c->deadline_ms != 0 && now > c->deadline_ms) late.push_back(fd);
  }
  for (int fd : late) {
    Conn& c = *conns_[fd];
    log(std::string("timeout service=") + (c.kind == Kind::kProg ? "prog" : "flash") +
        " state=" + std::to_string(static_cast<int>(c.state)));
    close_conn(fd);
  }
}

void LocalServices::on_event(int fd, short revents) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  if (revents & POLLOUT) send(c, "");
  // A closing connection takes no more input; it closes once its output is flushed, or on error or
  // hangup.
  if (c.state == State::kClosing) {
    if (c.out.empty()) close_conn(fd);
    else if (revents & (POLLERR | POLLHUP)) close_conn(fd);
    return;
  }
  if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
  bool eof = false;
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) eof = true;
      break;
    }
    if (r == 0) {
      eof = true;
      break;
    }
    c.in.append(buf, static_cast<std::size_t>(r));
    // Reading stops once the buffer exceeds the largest flash image plus one line; the rest stays
    // in the socket.
    if (c.in.size() > (settings_.max_flash_bytes + kMaxLine)) break;
  }
  handle_input(c);
  // handle_input may have closed and destroyed the connection, so `c` is used again only while fd
  // is still in conns_.
  if (conns_.find(fd) == conns_.end()) return;
  if (c.state == State::kClosing) {
    if (c.out.empty() || eof) close_conn(fd);
  } else if (eof) {
    finish(c);
  }
}

bool LocalServices::take_line(Conn& c, std::string* line) {
  std::size_t nl = c.in.find('\n');
  if (nl == std::string::npos) {
    // A partial line longer than 256 characters closes the connection; shorter partial lines wait
    // for more input.
    if (c.in.size() > kMaxLine) {
      line->clear();
      c.in.clear();
      c.state = State::kClosing;
    }
    return false;
  }
  *line = c.in.substr(0, nl);
  c.in.erase(0, nl + 1);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

bool LocalServices::check_login(const std::string& user, const std::string& password, int* level,
                                int* profile) const {
  if (user.empty()) return false;
  for (int p = 0; p < dimg::kNumProfiles; ++p) {
    const dimg::profile_def& pr = image_->profiles[p];
    // A profile counts if it is in use with a nonzero valid byte, or not in use with valid 3 or 4.
    bool eligible = (pr.in_use == 1 && pr.valid != 0) || (pr.in_use != 1 && (pr.valid == 3 || pr.valid == 4));
    if (!eligible || !same_field(user, pr.username, sizeof pr.username)) continue;
    // The first eligible profile with the given user name decides: a wrong password fails without
    // trying later profiles.
    if (!same_field(password, pr.data_password, sizeof pr.data_password)) return false;
    *level = pr.access_level[0];
    *profile = p;
    return true;
  }
  return false;
}

void LocalServices::handle_input(Conn& c) {
  const char* service = c.kind == Kind::kProg ? "prog" : "flash";
  std::string line;
  for (;;) {
    switch (c.state) {
      case State::kUser:
        if (!take_line(c, &line)) return;
        c.user = line;
        c.state = State::kPassword;
        c.deadline_ms = runtime::EventLoop::now_ms() + kPasswordTimeoutMs;
        send(c, "password: ");
        break;
      case State::kPassword: {
        if (!take_line(c, &line)) return;
        int level = 0, profile = -1;
        // The user name goes to the log for the record; the password never does.
        if (!check_login(c.user, line, &level, &profile)) {
          log(std::string("login service=") + service + " user=" + c.user + " result=failed");
          c.state = State::kClosing;
          c.in.clear();
          return;
        }
        log(std::string("login service=") + service + " user=" + c.user + " result=ok profile=" +
            std::to_string(profile));
        char greeting[16];
        // Level and profile, each right-aligned in three columns: level 3 with profile 0 gives "
        // 3  0".
        std::snprintf(greeting, sizeof greeting, "%3d%3d", level, profile);
        send(c, greeting);
        c.deadline_ms = runtime::EventLoop::now_ms() + kIdleTimeoutMs;
        if (c.kind == Kind::kProg) {
          c.state = State::kCommand;
        } else {
          c.state = State::kNodeNum;
          send(c, "\nenter node num:");
        }
        break;
      }
      case State::kCommand: {
        if (!take_line(c, &line)) return;
        if (line == "d") {
          std::string file;
          if (!read_whole_file(settings_.programming_file, &file)) file.clear();
          log("download bytes=" + std::to_string(file.size()));
          send(c, file);
          c.state = State::kClosing;
          ::shutdown(c.fd, SHUT_RD);
          if (c.out.empty()) close_conn(c.fd);
          return;
        }
        if (line == "u") {
          c.state = State::kUpload;
          c.upload.clear();
          break;
        }
        log("unknown-command service=prog length=" + std::to_string(line.size()));
        break;
      }
      case State::kUpload:
        // Everything after the "u" line is content, newlines included. It reaches disk only
        // through finish when the peer closes, so a timeout in this state drops it.
        c.upload += c.in;
        c.in.clear();
        if (c.upload.size() > settings_.max_flash_bytes) {
          log("upload-refused bytes=" + std::to_string(c.upload.size()));
          c.upload.clear();
          c.state = State::kClosing;
          return;
        }
        c.deadline_ms = runtime::EventLoop::now_ms() + kIdleTimeoutMs;
        return;
      case State::kNodeNum: {
        if (!take_line(c, &line)) return;
        char* end = nullptr;
        long unit = std::strtol(line.c_str(), &end, 10);
        // The whole line must be a decimal number from 0 to kNumUnits − 1: "3" selects unit 3,
        // while "3x" or an empty line is refused.
        if (line.empty() || *end != '\0' || unit < 0 || unit >= dimg::kNumUnits) {
          log("flash-refused reason=unit text=" + line.substr(0, 16));
          send(c, "bad node num\n");
          c.state = State::kClosing;
          return;
        }
        c.unit = static_cast<int>(unit);
        c.state = State::kSize;
        send(c, "enter size:");
        break;
      }
      case State::kSize: {
        if (!take_line(c, &line)) return;
        char* end = nullptr;
        unsigned long long size = std::strtoull(line.c_str(), &end, 10);
        if (line.empty() || *end != '\0' || size > settings_.max_flash_bytes) {
          log("flash-refused reason=size text=" + line.substr(0, 16));
          send(c, "bad size\n");
          c.state = State::kClosing;
          return;
        }
        c.size = static_cast<std::size_t>(size);
        c.state = State::kImage;
        break;
      }
      case State::kImage: {
        // Waits for `size` bytes; any extra bytes are dropped, and a size of 0 writes an empty
        // file at once.
        if (c.in.size() < c.size) return;
        std::string image = c.in.substr(0, c.size);
        c.in.clear();
        const std::string path = settings_.flash_dir + "/node" + std::to_string(c.unit) + ".bin";
        bool ok = make_dirs(settings_.flash_dir) && replace_file(path, image, common::ReplaceOptions::with_mode(0600));
        log("flash unit=" + std::to_string(c.unit) + " bytes=" + std::to_string(image.size()) + " file=" + path +
            (ok ? "" : " error=write"));
        say("node flash for unit " + std::to_string(c.unit) + ": " + std::to_string(image.size()) + " bytes");
        send(c, ok ? "flash ok\n" : "flash failed\n");
        c.state = State::kClosing;
        if (c.out.empty()) close_conn(c.fd);
        return;
      }
      case State::kClosing:
        c.in.clear();
        return;
    }
  }
}

void LocalServices::finish(Conn& c) {
  if (c.state == State::kUpload) {
    // The upload replaces the programming file with mode 0600, even when it is empty.
    bool ok = replace_file(settings_.programming_file, c.upload, common::ReplaceOptions::with_mode(0600));
    log("upload bytes=" + std::to_string(c.upload.size()) + (ok ? "" : " error=write"));
    say("programming file uploaded: " + std::to_string(c.upload.size()) + " bytes");
  } else if (c.state == State::kImage) {
    log("flash-incomplete unit=" + std::to_string(c.unit) + " bytes=" + std::to_string(c.in.size()) +
        " expected=" + std::to_string(c.size));
  }
  close_conn(c.fd);
}

}  // namespace molvosim
