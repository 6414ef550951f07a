// Node link throughput: 31 nodes on loopback each send one input data frame
// (0x20) per round and wait for its 0x30; the node link's own loop
// (net_poll: reassembly, process_message, image update, reply) serves them.
// Baseline in the same process: the same sockets served by a bare epoll
// loop that only reads the bytes and writes a 9-byte answer per frame.
// Compare items_per_second of the two, and CPU per frame (cpu time / items).
// The third runs the same frames with the program's step timers started
// (nodelink/loop.h: after every handler the steps' due times are worked out
// and their timers re-armed; the scheduler's pass runs on its timer), the
// nodes' first commands (0x0E, 0x0A) taken off so that only the 0x30
// replies travel.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/event_queue.h"
#include "common/sandbox.h"
#include "nodelink/connections.h"
#include "nodelink/frame.h"
#include "nodelink/loop.h"
#include "nodelink/state.h"
#include "nodelink/tables.h"

namespace {

constexpr int kNodes = 31;

int no_record(const char* const*, int) { return 0; }

std::vector<uint8_t> frame(uint16_t id, uint8_t cmd, const std::vector<uint8_t>& p, uint8_t f5 = 0) {
  std::vector<uint8_t> f(p.size() + 9);
  coding::store_be16(f.data(), static_cast<uint16_t>(f.size()));
  coding::store_be16(f.data() + 2, id);
  f[4] = cmd;
  f[5] = f5;
  std::copy(p.begin(), p.end(), f.begin() + 8);
  f.back() = 0xA5;
  return f;
}

void read_exact(int fd, std::size_t n) {
  uint8_t buf[4096];
  while (n > 0) {
    const ssize_t r = ::recv(fd, buf, n < sizeof buf ? n : sizeof buf, 0);
    if (r <= 0) std::abort();
    n -= static_cast<std::size_t>(r);
  }
}

struct Rig {
  std::unique_ptr<dimg::molvo_def> img = std::make_unique<dimg::molvo_def>();
  std::string root;
  int queue = -1;
  int port = 0;
  std::vector<int> clients;
  std::vector<int> servers;  // the node link's descriptors, same order
  std::vector<uint8_t> input;

  Rig() {
    char tmpl[] = "/tmp/nlbench.XXXXXX";
    root = ::mkdtemp(tmpl);
    std::string cmd = "mkdir -p '" + root + "/nolt/conf'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    ::setenv("APPLIANCE_ROOT", root.c_str(), 1);
    common::reload_sandbox_root();
    std::memset(img.get(), 0, sizeof *img);
    nl::init_state(img.get());
    nl::g.record_hook = no_record;
    queue = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    nl::g.event_queue_id = queue;
    const int lfd = nl::net_listen(0);
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &sl);
    port = ntohs(sa.sin_port);
    for (int k = 0; k < kNodes; ++k) {
      const int c = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in me{};
      me.sin_family = AF_INET;
      me.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<uint32_t>(k + 1));
      if (::bind(c, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) std::abort();
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(port));
      if (::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::abort();
      clients.push_back(c);
      while (nl::net_connection_count() < k + 1) nl::net_poll(10);
      std::vector<uint8_t> p(48, 0);
      coding::store_be32(p.data(), (127u << 24) | (1u << 8) | static_cast<uint32_t>(k + 1));
      std::memcpy(p.data() + 16, "bench", 5);
      const auto f = frame(1, 0x23, p, 2);
      if (::send(c, f.data(), f.size(), 0) != static_cast<ssize_t>(f.size())) std::abort();
      while (nl::fd_of_unit(static_cast<uint8_t>(k + 1)) == 0) nl::net_poll(10);
      servers.push_back(nl::fd_of_unit(static_cast<uint8_t>(k + 1)));
      read_exact(c, nl::kSignonReplyLen);
    }
    std::vector<uint8_t> p(176, 0);
    for (int ch = 0; ch < 11; ++ch) {
      coding::store_le_f32(p.data() + 16 * ch, 21.5f);
      p[16 * ch + 12] = 1;
    }
    input = frame(2, 0x20, p);
  }

  ~Rig() {
    for (int c : clients) ::close(c);
    nl::net_reset();
    if (queue >= 0) ::msgctl(queue, IPC_RMID, nullptr);
    std::string cmd = "rm -rf '" + root + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }

  void send_round() {
    for (int c : clients)
      if (::send(c, input.data(), input.size(), 0) != static_cast<ssize_t>(input.size())) std::abort();
  }
  void read_round() {
    for (int c : clients) read_exact(c, nl::kFrameOverhead);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void serve_rounds(benchmark::State& state) {
  Rig& r = rig();
  std::vector<std::size_t> got(kNodes);
  for (auto _ : state) {
    r.send_round();
    std::fill(got.begin(), got.end(), 0);
    int done = 0;
    // Serve until every node has its whole 0x30.
    while (done < kNodes) {
      nl::net_poll(1);
      for (int k = 0; k < kNodes; ++k) {
        if (got[k] == nl::kFrameOverhead) continue;
        uint8_t buf[16];
        const ssize_t n = ::recv(r.clients[k], buf, nl::kFrameOverhead - got[k], MSG_DONTWAIT);
        if (n > 0 && (got[k] += static_cast<std::size_t>(n)) == nl::kFrameOverhead) ++done;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
}

void BM_NodeLinkInputFrames(benchmark::State& state) { serve_rounds(state); }

void BM_NodeLinkInputFramesWithSteps(benchmark::State& state) {
  rig();
  for (int u = 1; u <= kNodes; ++u) {
    nl::g.get_node_sets[u] = 0;
    nl::g.sync[u].sync_tx = 5;  // no 0x0A, no connection check
    nl::g.sync[u].sync_ack = 0;
  }
  nl::start_steps();
  serve_rounds(state);
  nl::stop_steps();
}

// The same sockets served by a bare loop: read, answer 9 bytes per frame.
void BM_BareEpollBaseline(benchmark::State& state) {
  Rig& r = rig();
  const int ep = ::epoll_create1(0);
  for (int fd : r.servers) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  // The node link must not take these descriptors' bytes meanwhile: it is
  // not polled during this benchmark.
  std::vector<std::size_t> have(1024, 0);
  const uint8_t reply[9] = {0, 9, 0, 2, 0x30, 1, 2, 3, 0xA5};
  const std::size_t flen = r.input.size();
  for (auto _ : state) {
    r.send_round();
    int due = kNodes;
    while (due > 0) {
      epoll_event evs[64];
      const int n = ::epoll_wait(ep, evs, 64, 100);
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        uint8_t buf[4096];
        const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) continue;
        have[fd] += static_cast<std::size_t>(got);
        while (have[fd] >= flen) {
          have[fd] -= flen;
          if (::send(fd, reply, sizeof reply, MSG_NOSIGNAL) != 9) std::abort();
          --due;
        }
      }
    }
    r.read_round();
  }
  ::close(ep);
  state.SetItemsProcessed(state.iterations() * kNodes);
}

BENCHMARK(BM_BareEpollBaseline)->UseRealTime();
BENCHMARK(BM_NodeLinkInputFrames)->UseRealTime();
BENCHMARK(BM_NodeLinkInputFramesWithSteps)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
