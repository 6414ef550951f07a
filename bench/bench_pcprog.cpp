// "set" round trips through the programming server's link and command
// layer (an in-process server on a loopback port, a private image in a
// private sandbox root), from one client and from 30 clients at once; each
// set is echoed to every client. The baseline is a raw TCP server in the
// same process that frames and broadcasts each packet it gets the same way.
// The "ratio" counter is the server's time / the baseline's time.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/device_image/layout.h"
#include "common/sandbox.h"
#include "runtime/debuglog.h"
#include "pcservers/pclink/server.h"
#include "varstore/registry.h"
#include "varstore/variables.h"
#include "pcservers/pcprog/prog_commands.h"

namespace {

using steady = std::chrono::steady_clock;

// Adapts ProgCommands to the link server's command interface, so the server's requests reach the
// same command layer a real client would use.
class Handler : public pclink::CommandHandler {
 public:
  explicit Handler(pcprog::ProgCommands& c) : c_(c) {}
  // Looks up the client's slot for this fd and passes its level to ProgCommands; if the server has
  // no slot for the fd, level -1 is passed instead. The reply is returned unchanged.
  pclink::Reply handle(pclink::Server& s, int fd, const std::string& request) override {
    const pclink::ClientSlot* slot = s.slot_of(fd);
    return c_.handle(request, slot != nullptr ? slot->level : -1);
  }
  // Returns a fixed 20 whatever the server's state.
  int wait_ms(pclink::Server&) override { return 20; }

 private:
  // Held by reference: in ProgServer `commands` is declared before `handler`, so it is destroyed
  // after it.
  pcprog::ProgCommands& c_;
};

// The programming server on a free port, run by a thread.
struct ProgServer {
  // The order matters: APPLIANCE_ROOT is set and the sandbox reloaded before make_dirs, so the
  // directories are made under the new temporary root. The image and the server both point into
  // `mem`, which is declared first and so outlives them.
  ProgServer() {
    const char* base = std::getenv("BENCH_DIR");
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable buffer; the parent
    // is BENCH_DIR, or /tmp when it is unset.
    std::string tmpl = std::string(base ? base : "/tmp") + "/bench-pcprog-XXXXXX";
    root = ::mkdtemp(&tmpl[0]);
    ::setenv("APPLIANCE_ROOT", root.c_str(), 1);
    // Needed after setenv, or the sandbox would keep whatever root it read before.
    common::reload_sandbox_root();
    runtime::set_debug_level(0);
    mem.assign(dimg::kImageSize, 0);
    image = std::make_unique<varstore::Image>(mem.data());
    vars = std::make_unique<varstore::Variables>(*image);
    vars->make_dirs();
    commands = std::make_unique<pcprog::ProgCommands>(*vars);
    handler = std::make_unique<Handler>(*commands);
    pclink::ServerOptions opt;
    // Port 0 lets the kernel pick a free port; bound_port reads it back after listen.
    opt.port = 0;
    opt.image = reinterpret_cast<const dimg::molvo_def*>(mem.data());
    server = std::make_unique<pclink::Server>(opt, *handler);
    if (!server->listen()) std::abort();
    port = server->bound_port();
    // The thread is the only caller of run_once; `stop` is atomic because the destructor sets it
    // from another thread.
    thread = std::thread([this] {
      while (!stop.load()) server->run_once();
    });
  }
  // The thread is joined before close_all so run_once never runs during teardown. Members are then
  // destroyed in reverse order (server before handler, commands, vars, image, mem), so nothing
  // outlives what it points to.
  ~ProgServer() {
    stop = true;
    thread.join();
    server->close_all();
    // The root is quoted so a BENCH_DIR with spaces still names one path.
    const std::string cmd = "rm -rf '" + root + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  std::string root;
  std::vector<uint8_t> mem;
  std::unique_ptr<varstore::Image> image;
  std::unique_ptr<varstore::Variables> vars;
  std::unique_ptr<pcprog::ProgCommands> commands;
  std::unique_ptr<Handler> handler;
  std::unique_ptr<pclink::Server> server;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Raw baseline: every packet is framed back to every client.
struct EchoServer {
  // Binds loopback port 0 with a backlog of 30, the most clients the benchmark opens.
  EchoServer() {
    listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd, 30) != 0) {
      std::abort();
    }
    // getsockname reports the port the kernel chose for the port-0 bind.
    socklen_t len = sizeof a;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] { loop(); });
  }
  ~EchoServer() {
    stop = true;
    thread.join();
    for (int fd : clients) ::close(fd);
    ::close(listen_fd);
  }
  // `bufs[k]` is the partial input of `clients[k]`, and `fds[k+1]` polls `clients[k]`; only this
  // thread touches them until the destructor joins it.
  void loop() {
    std::vector<std::string> bufs;
    while (!stop.load()) {
      std::vector<pollfd> fds{{listen_fd, POLLIN, 0}};
      for (int fd : clients) fds.push_back({fd, POLLIN, 0});
      // The 20 ms timeout makes the loop recheck `stop`; timeouts and poll errors both just start
      // the next pass.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      // A new client is appended after `fds` was built, so it is first polled on the next pass.
      if (fds[0].revents != 0) {
        const int fd = ::accept(listen_fd, nullptr, nullptr);
        if (fd >= 0) {
          clients.push_back(fd);
          bufs.emplace_back();
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // End of stream and read errors are ignored; the client stays in the list.
        if (n <= 0) continue;
        std::string& b = bufs[i - 1];
        b.append(buf, static_cast<std::size_t>(n));
        std::size_t end;
        // Each '\x07' ends a packet, and its text lies after the first '\x02'. For example,
        // "\x02set 2 0 3 name Value 3\x07" yields "set 2 0 3 name Value 3" and broadcasts "\x02set
        // 2 0 3 name Value 3\nOK\n\x07". With no '\x02' before the end, the text is empty.
        while ((end = b.find('\x07')) != std::string::npos) {
          const std::size_t start = b.find('\x02');
          std::string text = start < end ? b.substr(start + 1, end - start - 1) : std::string();
          // Removes the packet including its end byte; an unfinished packet stays for the next
          // read.
          b.erase(0, end + 1);
          const std::string out = "\x02" + text + "\nOK\n\x07";
          // Every client, the sender included, gets a copy, the same fan-out the benchmark expects
          // from the programming server.
          for (int c : clients) {
            if (::write(c, out.data(), out.size()) < 0) std::abort();
          }
        }
      }
    }
  }
  int listen_fd = -1;
  int port = 0;
  std::vector<int> clients;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Aborts if the connection fails. TCP_NODELAY keeps the small set packets from being held back
// before sending.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads until `packets` end bytes arrived.
void read_packets(int fd, int packets) {
  // Only end bytes are counted, so a packet split across reads is still counted once. Any bytes
  // read after the last expected end byte are dropped, which is harmless only because round sends
  // nothing more until every client has read its echoes. Aborts on end of stream or error.
  char buf[8192];
  while (packets > 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) std::abort();
    for (ssize_t i = 0; i < n; ++i) packets -= buf[i] == '\x07';
  }
}

// One round: every client sends one set, then every client reads the echo
// of every set.
steady::duration round(const std::vector<int>& fds, int iteration) {
  // With 30 clients, 30 sets are written, then each client reads 30 packets (900 in all). Client 3
  // in iteration 25 sends "\x02set 2 3 3 name Value 25\x07", because 25 % 11 is 3.
  const auto t0 = steady::now();
  for (std::size_t i = 0; i < fds.size(); ++i) {
    const std::string req = "\x02set 2 " + std::to_string(i) + " " + std::to_string(iteration % 11) +
                            " name Value " + std::to_string(iteration) + "\x07";
    // A short write aborts rather than leaving a partial packet in the stream.
    if (::write(fds[i], req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::abort();
  }
  for (int fd : fds) read_packets(fd, static_cast<int>(fds.size()));
  return steady::now() - t0;
}

// Opens `n` clients (1 or 30) to each server.
void BM_SetRoundTrips(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ProgServer prog;
  EchoServer echo;
  std::vector<int> prog_fds;
  std::vector<int> echo_fds;
  for (int i = 0; i < n; ++i) {
    prog_fds.push_back(connect_to(prog.port));
    echo_fds.push_back(connect_to(echo.port));
  }
  // Loopback clients are taken in without a dialogue; wait until all are in.
  for (int tries = 0; prog.server->client_count() < n && tries < 500; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  steady::duration prog_time{}, echo_time{};
  int it = 0;
  // Both servers get the same iteration number and so identical requests. Only the programming
  // server's time is reported as the iteration time.
  for (auto _ : state) {
    const auto p = round(prog_fds, it);
    const auto e = round(echo_fds, it);
    ++it;
    prog_time += p;
    echo_time += e;
    state.SetIterationTime(std::chrono::duration<double>(p).count());
  }
  // For example, 1000 rounds with 30 clients in 3 s of server time gives 10000 sets per second.
  state.counters["sets_per_s"] =
      benchmark::Counter(static_cast<double>(it) * n / std::chrono::duration<double>(prog_time).count());
  state.counters["baseline_per_s"] =
      benchmark::Counter(static_cast<double>(it) * n / std::chrono::duration<double>(echo_time).count());
  // Above 1 means the programming server took longer than the raw baseline.
  state.counters["ratio"] =
      std::chrono::duration<double>(prog_time).count() / std::chrono::duration<double>(echo_time).count();
  for (int fd : prog_fds) ::close(fd);
  for (int fd : echo_fds) ::close(fd);
}
BENCHMARK(BM_SetRoundTrips)->Arg(1)->Arg(30)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
