// The status server's outside input: request texts from clients (commands,
// polls, diagnostics, then idle ticks running the polls) and arbitrary bytes
// as event log files and data log pairs read by the log updates.
//
// The first byte picks the mode: even - requests, one per line, from two
// logged-in loopback clients of a real server (and from a socket that is no
// client), the replies delivered as the loop does; odd - the rest split into
// an event file, a header file and a data file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "common/device_image/molvo_def.h"
#include "common/logfiles.h"
#include "common/sandbox.h"
#include "runtime/debuglog.h"
#include "pcservers/pclink/server.h"
#include "varstore/registry.h"
#include "pcservers/pcstatus/log_updates.h"
#include "pcservers/pcstatus/status_handler.h"
#include "fuzz/fuzz_sandbox.h"

namespace {

const std::string& root() {
  static const std::string& r = [] {
    const std::string& dir = fuzzenv::sandbox_root("pcstatus-fuzz");
    std::filesystem::create_directories(dir + "/datalog");
    return std::ref(dir);
  }();
  return r;
}

// The handler of the current input; the server's hooks go to it.
class Forward : public pclink::CommandHandler {
 public:
  pclink::CommandHandler* to = nullptr;
  int wait = 50;
  pclink::Reply handle(pclink::Server& s, int fd, const std::string& request) override {
    return to != nullptr ? to->handle(s, fd, request) : pclink::Reply{};
  }
  int wait_ms(pclink::Server&) override { return wait; }
  void on_client_removed(pclink::Server& s, const pclink::ClientSlot& slot) override {
    if (to != nullptr) to->on_client_removed(s, slot);
  }
};

// One server on a loopback port with two logged-in clients (loopback logins
// need no password), so requests come from registered sockets and the idle
// ticks run the polls and the log updates to them. Made once; made again
// should a client have been dropped.
struct Link {
  std::unique_ptr<dimg::molvo_def> img{new dimg::molvo_def()};
  Forward forward;
  std::unique_ptr<pclink::Server> server;
  std::vector<int> peers;  // our ends of the clients' connections

  void close_peers() {
    for (int fd : peers) ::close(fd);
    peers.clear();
  }

  void connect() {
    close_peers();
    server.reset();
    pclink::ServerOptions opt;
    opt.image = img.get();
    opt.port = 0;
    opt.write_limit_ms = 200;
    server = std::make_unique<pclink::Server>(opt, forward);
    if (!server->listen()) std::abort();
    for (int i = 0; i < 2; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(server->bound_port()));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      peers.push_back(fd);
    }
    forward.wait = 50;
    for (int pass = 0; pass < 200 && server->client_count() < 2; ++pass) server->run_once();
    if (server->client_count() < 2) std::abort();
    forward.wait = 0;
  }

  // The sockets of the logged-in clients, in slot order.
  std::vector<int> clients() const {
    std::vector<int> out;
    for (const pclink::ClientSlot& s : server->slots()) {
      if (s.socket >= 0) out.push_back(s.socket);
    }
    return out;
  }

  // Throws away what the server sent, so the clients never stop taking it.
  void drain() {
    char buf[65536];
    for (int fd : peers) {
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
  }

  ~Link() {
    server.reset();
    close_peers();
  }
};

Link& link() {
  static Link l;
  if (!l.server || l.server->client_count() < 2) l.connect();
  return l;
}

void write(const std::string& absolute, const uint8_t* p, std::size_t n) {
  std::FILE* f = std::fopen((root() + absolute).c_str(), "wb");
  if (f == nullptr) return;
  if (n > 0) std::fwrite(p, 1, n, f);
  std::fclose(f);
}

void requests(const uint8_t* data, std::size_t size) {
  Link& l = link();
  varstore::Image image(l.img.get());
  pcstatus::Timing timing;
  timing.log_ticks = 2;
  pcstatus::StatusHandler handler(image, timing);
  l.forward.to = &handler;
  pclink::Server& server = *l.server;
  // The two clients and a socket that is no client.
  const std::vector<int> clients = l.clients();
  const int fds[] = {clients[0], clients[1], clients[1] + 1000};
  std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  int which = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = " " + text.substr(start, end - start);
    server.deliver(fds[which], handler.handle(server, fds[which], line));
    which = (which + 1) % 3;
    start = end + 1;
    l.drain();
  }
  for (int i = 0; i < 4; ++i) {
    handler.idle_tick(server);
    l.drain();
  }
  // A pass of the loop drops a client a write failed on (made again on the
  // next input). The clients go on; their polls end with this handler.
  server.run_once();
  l.forward.to = nullptr;
}

void log_files(const uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const std::size_t a = data[0] % (size - 1);
  const std::size_t b = a + data[1] % (size - 1 - a + 1);
  const uint8_t* p = data + 2;
  const std::size_t n = size - 2;
  const std::size_t cut1 = a < n ? a : n;
  const std::size_t cut2 = b < n ? b : n;
  write(logs::event_file_name('A'), p, cut1);
  write(logs::header_file_name('A'), p + cut1, cut2 - cut1);
  write(logs::data_file_name('A'), p + cut2, n - cut2);
  static std::unique_ptr<dimg::molvo_def> img(new dimg::molvo_def());
  img->datalog.enable = 1;
  pcstatus::LogUpdater updater(img.get(), 0);
  std::size_t bytes = 0;
  auto send = [&bytes](const std::string& packet) { bytes += packet.size(); };
  updater.send_events(send);
  updater.send_data(send);
  updater.send_events(send);
  updater.send_data(send);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  runtime::set_debug_level(-1);
  root();
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {
    requests(data + 1, size - 1);
  } else {
    log_files(data + 1, size - 1);
  }
  return 0;
}
