// The daemons at rest and the node link under load, the real programs in one
// run:
//
// - Idle CPU: the controller simulator supervises pcprog, pcstatus, nodelink
//   and pubsite (watchdog polls every 5 s, as the controller sends them, live
//   values still); metricsd and apiserver run beside it with no client. Each
//   program's utime+stime (/proc/<pid>/stat, all threads) is taken over a
//   short window and scaled to a minute, with the time on CPU from the
//   scheduler's counters (/proc/<pid>/task/*/schedstat, nanoseconds: finer
//   than the 10 ms ticks of utime+stime) and the wake-ups (context switches of
//   every thread). nodelink is measured with no node and again with 31 nodes
//   connected and signed on (answering the host's commands, sending nothing on
//   their own).
// - Node link frames/s: the 31 nodes each send an input data frame (0x20) and
//   the next one when its 0x30 is back. The baseline is a bare epoll loop in a
//   child process that reads the same frames and answers each with a 9-byte
//   frame, driven by the same client in the same run: short slices alternate
//   between the two and the ratio is the median of neighbouring slices. CPU
//   per frame is the server's time on CPU over the slices / frames.
//
// The program makes its own sandbox root under /tmp (private image segment,
// the node store file naming the 31 nodes, the command schema for apiserver)
// and uses the fixed ports 8888, 9000-9002 and 9120: run it in private network
// and IPC namespaces (tools/isolate.sh, as `make bench` does).
//
// Settings (environment): BENCH_IDLE_SECONDS (each idle window, default 15),
// BENCH_SLICES (slice pairs, default 5), BENCH_SLICE_MS (default 1000), and
// BENCH_<PROGRAM> (e.g. BENCH_NODELINK=/path/nodelink) to measure another
// build of one program.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_client.h"
#include "nodelink/frame.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNodes = 31;

int env_int(const char* name, int dflt, int lo, int hi) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return dflt;
  const int n = std::atoi(v);
  return n < lo ? lo : n > hi ? hi : n;
}

// The program `name` of this build, or BENCH_<NAME> when that is set.
std::string program(const char* name, const char* built) {
  std::string var = "BENCH_";
  for (const char* p = name; *p; ++p) var += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  const char* other = std::getenv(var.c_str());
  return other != nullptr && *other != '\0' ? other : built;
}

// ---------------------------------------------------------------------------
// What /proc says about a process.

struct CpuSample {
  double stat_ms = 0;   // utime + stime of all threads
  double sched_ms = 0;  // time on CPU of all threads (schedstat)
  long switches = 0;    // voluntary + involuntary context switches of all threads
};

CpuSample sample(pid_t pid) {
  CpuSample s;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close != std::string::npos) {
    // Fields after "pid (comm)": state is field 3, utime 14, stime 15.
    std::istringstream in(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int field = 3; field <= 15 && (in >> f); ++field) {
      if (field == 14) utime = std::stoull(f);
      if (field == 15) stime = std::stoull(f);
    }
    s.stat_ms = static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  if (DIR* d = ::opendir((dir + "/task").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = dir + "/task/" + e->d_name;
      std::ifstream sched(task + "/schedstat");
      unsigned long long ns = 0;
      if (sched >> ns) s.sched_ms += static_cast<double>(ns) / 1e6;
      std::ifstream status(task + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
          s.switches += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
    ::closedir(d);
  }
  return s;
}

// True while our child `pid` runs (an ended one is reaped).
bool running(pid_t pid) { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

// The command name of a process and its parent.
bool comm_and_parent(pid_t pid, std::string* comm, pid_t* parent) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) return false;
  *comm = text.substr(open + 1, close - open - 1);
  *parent = static_cast<pid_t>(std::atol(text.c_str() + close + 4));
  return true;
}

// The children of `parent` by command name.
std::map<std::string, pid_t> children_of(pid_t parent) {
  std::map<std::string, pid_t> out;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      std::string comm;
      pid_t pp = 0;
      if (comm_and_parent(pid, &comm, &pp) && pp == parent) out[comm] = pid;
    }
    ::closedir(d);
  }
  return out;
}

bool port_open(int port) {
  const int fd = benchnet::connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// ---------------------------------------------------------------------------
// The node frames (header: length, id, command, three filler bytes; payload;
// trailer 0xA5).

std::string node_frame(uint16_t id, uint8_t command, const std::string& payload, uint8_t filler0 = 0) {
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

uint32_t node_address(int k) { return (127u << 24) | (1u << 8) | static_cast<uint32_t>(k + 1); }

void put_le_f32(std::string& s, std::size_t at, float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((u >> (8 * i)) & 0xff);
}

// Payload sizes of a node's replies to the host's commands (0x00-0x0F,
// 0x40-0x43), as the node simulator sends them; their bytes stay zero.
std::size_t reply_payload_size(uint8_t command) {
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

// 31 nodes on loopback, each from its own address 127.0.1.<k+1>, against a
// server on `port`: they sign on (0x23), answer the host's commands, and
// under load keep one input data frame (0x20) each in flight.
class Nodes {
 public:
  explicit Nodes(int port) : port_(port) {
    input_.assign(176, '\0');
    for (int ch = 0; ch < 11; ++ch) {
      const float v = ch == 0 ? 21.5f : 0.0f;
      put_le_f32(input_, 16 * ch, v);
      put_le_f32(input_, 16 * ch + 4, v);
      put_le_f32(input_, 16 * ch + 8, v);
      input_[16 * ch + 12] = static_cast<char>(ch == 0 ? 1 : 15);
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
      p[8] = 1;  // channel 1: a temperature sensor, the others none
      for (int i = 9; i < 16; ++i) p[i] = 15;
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

 private:
  struct Conn {
    int fd = -1;
    std::string in;
    bool signed_on = false;
    int in_flight = 0;
  };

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
      } else if (command == 0x30) {
        --c.in_flight;
        ++replies_;
        if (loading_) {
          send(c, input_frame_);
          ++c.in_flight;
        }
      } else if (command < 0x20 || (command >= 0x40 && command < 0x50)) {
        send(c, node_frame(id, static_cast<uint8_t>(command + 0x10), std::string(reply_payload_size(command), '\0')));
      }
      at += len;
    }
    c.in.erase(0, at);
  }

  int port_;
  int ep_ = -1;
  std::vector<Conn> conns_;
  std::string input_;
  std::string input_frame_;
  bool loading_ = false;
  long replies_ = 0;
};

// The baseline: a bare epoll loop that takes whole frames and answers a
// sign-on with a frame of the sign-on reply's length and any other node
// message with a 9-byte frame, nothing else. Runs in a child process on a
// listening socket of its own.
[[noreturn]] void bare_echo(int lfd) {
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

// ---------------------------------------------------------------------------
// The sandbox and the programs.

struct Run {
  std::string root;
  pid_t simulator = -1;
  pid_t echo = -1;
  std::vector<std::pair<std::string, pid_t>> others;  // apiserver, metricsd
  std::map<std::string, pid_t> supervised;

  ~Run() {
    for (auto& [name, pid] : others) stop(pid);
    stop(simulator);  // stops its children and removes the segment
    if (echo > 0) {
      ::kill(echo, SIGKILL);
      ::waitpid(echo, nullptr, 0);
    }
    if (!root.empty() && std::getenv("BENCH_KEEP_ROOT") == nullptr) {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
  }

  static void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) != 0) return;  // ended, or reaped before
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // Starts argv[0] in the root with its output in var/log/<name>.out.
  pid_t spawn(const std::string& name, const std::vector<std::string>& argv) {
    const std::string out = root + "/var/log/" + name + ".out";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (::chdir(root.c_str()) != 0) _exit(127);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      _exit(127);
    }
    return pid;
  }

  bool start() {
    char tmpl[] = "/tmp/bench-daemons-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    root = tmpl;
    std::filesystem::create_directories(root + "/var/log");
    std::filesystem::create_directories(root + "/nolt/conf");
    std::filesystem::copy_file(SCHEMA_PATH, root + "/schema.json");
    // The node store file names the 31 nodes' addresses (units 1..31), so
    // they sign on as known units.
    {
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
    ::setenv("APPLIANCE_ROOT", root.c_str(), 1);
    ::setenv("APPLIANCE_ADMIN_PASSWORD", "bench-password", 1);
    // The node link's pause before it takes nodes (10 s) shortened.
    ::setenv("NODELINK_START_SLEEP_MS", "1000", 1);

    std::vector<std::string> argv = {program("molvosim", MOLVOSIM_PATH), "--root", root, "--live-interval-ms", "0",
                                     "--no-services", "--nodes-via-link"};
    const std::pair<const char*, const char*> supervised_programs[] = {
        {"pcprog", PCPROG_PATH}, {"pcstatus", PCSTATUS_PATH}, {"nodelink", NODELINK_PATH}, {"pubsite", PUBSITE_PATH}};
    for (const auto& [name, path] : supervised_programs) {
      argv.push_back("--child");
      argv.push_back(std::string(name) + "=" + program(name, path));
    }
    simulator = spawn("molvosim", argv);
    if (!wait_until(30000, "the simulator to be ready", [&] {
          std::ifstream out(root + "/var/log/molvosim.out");
          std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
          return text.find("molvosim: ready") != std::string::npos;
        })) {
      return false;
    }
    others.emplace_back("apiserver", spawn("apiserver", {program("apiserver", APISERVER_PATH)}));
    others.emplace_back("metricsd", spawn("metricsd", {program("metricsd", METRICSD_PATH), "--port", "9120"}));
    const std::pair<const char*, int> ports[] = {
        {"pcprog", 9000}, {"pcstatus", 9001}, {"nodelink", nl::kPort}, {"apiserver", 8888}, {"metricsd", 9120}};
    for (const auto& [name, port] : ports) {
      const int p = port;
      if (!wait_until(60000, std::string(name) + " on port " + std::to_string(port), [&] { return port_open(p); }))
        return false;
    }
    if (!wait_until(10000, "the four supervised programs", [&] {
          supervised = children_of(simulator);
          for (const auto& [name, path] : supervised_programs)
            if (supervised.count(name) == 0) return false;
          return true;
        })) {
      return false;
    }
    return true;
  }

  template <typename F>
  bool wait_until(int ms, const std::string& what, F done) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      std::string ended = running(simulator) ? "" : "molvosim";
      for (const auto& [name, pid] : others)
        if (ended.empty() && !running(pid)) ended = name;
      if (!ended.empty() || Clock::now() > until) {
        std::fprintf(stderr, "bench: no %s%s (logs in %s/var/log, kept with BENCH_KEEP_ROOT=1)\n", what.c_str(),
                     ended.empty() ? "" : (": " + ended + " ended").c_str(), root.c_str());
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // Starts the bare epoll loop; returns its port.
  int start_echo() {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 64) != 0) return -1;
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    echo = ::fork();
    if (echo == 0) bare_echo(lfd);
    ::close(lfd);
    return ntohs(a.sin_port);
  }
};

struct Window {
  std::map<std::string, CpuSample> start;
  Clock::time_point t0;
};

Window open_window(const std::vector<std::pair<std::string, pid_t>>& pids) {
  Window w;
  for (const auto& [name, pid] : pids) w.start[name] = sample(pid);
  w.t0 = Clock::now();
  return w;
}

struct PerMinute {
  double stat_ms;
  double sched_ms;
  double wakeups;
};

std::map<std::string, PerMinute> close_window(const Window& w, const std::vector<std::pair<std::string, pid_t>>& pids) {
  std::map<std::string, PerMinute> out;
  const double seconds = std::chrono::duration<double>(Clock::now() - w.t0).count();
  const double scale = 60.0 / seconds;
  for (const auto& [name, pid] : pids) {
    const CpuSample a = w.start.at(name);
    const CpuSample b = sample(pid);
    out[name] = {(b.stat_ms - a.stat_ms) * scale, (b.sched_ms - a.sched_ms) * scale,
                 static_cast<double>(b.switches - a.switches) * scale};
  }
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

int bench() {
  const int idle_s = env_int("BENCH_IDLE_SECONDS", 15, 1, 600);
  const int slices = env_int("BENCH_SLICES", 5, 1, 100);
  const int slice_ms = env_int("BENCH_SLICE_MS", 1000, 50, 60000);

  Run run;
  if (!run.start()) return 1;
  // The programs' start-up (pcprog's load, the first watchdog polls) is over.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  std::vector<std::pair<std::string, pid_t>> pids;
  for (const char* name : {"pcprog", "pcstatus", "nodelink", "pubsite"}) pids.emplace_back(name, run.supervised[name]);
  for (const auto& p : run.others) pids.push_back(p);
  pids.emplace_back("molvosim", run.simulator);

  std::printf("idle window 1: %d s, no node connected\n", idle_s);
  std::fflush(stdout);
  Window w = open_window(pids);
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  const auto idle = close_window(w, pids);

  Nodes nodes(nl::kPort);
  if (!nodes.sign_on(10000)) return 1;
  nodes.idle(3000);  // the host's first commands after the sign-ons
  std::printf("idle window 2: %d s, %d nodes connected and signed on\n", idle_s, kNodes);
  std::fflush(stdout);
  const std::vector<std::pair<std::string, pid_t>> link = {{"nodelink", run.supervised["nodelink"]}};
  w = open_window(link);
  nodes.idle(idle_s * 1000);
  const auto idle_nodes = close_window(w, link);

  const int echo_port = run.start_echo();
  Nodes bare(echo_port);
  if (echo_port < 0 || !bare.sign_on(10000)) return 1;
  std::printf("load: %d slice pairs of %d ms, node link and bare epoll loop alternating\n", slices, slice_ms);
  std::fflush(stdout);
  std::vector<double> link_rates, bare_rates, ratios;
  double link_cpu_ms = 0, bare_cpu_ms = 0;
  long link_frames = 0, bare_frames = 0;
  for (int i = 0; i < slices; ++i) {
    double rate[2] = {0, 0};
    for (int j = 0; j < 2; ++j) {
      const bool on_link = (i + j) % 2 == 0;  // each goes first in every other pair
      const pid_t pid = on_link ? run.supervised["nodelink"] : run.echo;
      const CpuSample a = sample(pid);
      double seconds = 0;
      const long frames = (on_link ? nodes : bare).load(slice_ms, &seconds);
      const double cpu = sample(pid).sched_ms - a.sched_ms;
      rate[on_link ? 0 : 1] = static_cast<double>(frames) / seconds;
      (on_link ? link_cpu_ms : bare_cpu_ms) += cpu;
      (on_link ? link_frames : bare_frames) += frames;
    }
    link_rates.push_back(rate[0]);
    bare_rates.push_back(rate[1]);
    ratios.push_back(rate[1] > 0 ? rate[0] / rate[1] : 0);
  }

  std::printf("\nIdle CPU per minute (measured over %d s and scaled to 60 s, so utime+stime moves in steps of "
              "%.0f ms; watchdog polls every 5 s, live values still)\n\n",
              idle_s, 60.0 * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / idle_s);
  std::printf("| program | CPU ms/min (utime+stime) | CPU ms/min (schedstat) | wake-ups/min |\n|---|---|---|---|\n");
  auto row = [](const std::string& label, const PerMinute& m) {
    std::printf("| %s | %.0f | %.1f | %.0f |\n", label.c_str(), m.stat_ms, m.sched_ms, m.wakeups);
  };
  row("pcprog", idle.at("pcprog"));
  row("pcstatus", idle.at("pcstatus"));
  row("nodelink, no node", idle.at("nodelink"));
  row("nodelink, 31 nodes", idle_nodes.at("nodelink"));
  row("pubsite", idle.at("pubsite"));
  row("metricsd", idle.at("metricsd"));
  row("apiserver", idle.at("apiserver"));
  row("(molvosim, the controller stand-in)", idle.at("molvosim"));

  const double link_rate = median(link_rates);
  const double bare_rate = median(bare_rates);
  std::printf("\nNode link input data frames (0x20 -> 0x30), 31 nodes, one frame each in flight, median of %d "
              "slices of %d ms\n\n",
              slices, slice_ms);
  std::printf("| server | frames/s | CPU us/frame |\n|---|---|---|\n");
  std::printf("| nodelink | %.0f | %.1f |\n", link_rate,
              link_frames > 0 ? 1000.0 * link_cpu_ms / static_cast<double>(link_frames) : 0);
  std::printf("| bare epoll loop | %.0f | %.1f |\n", bare_rate,
              bare_frames > 0 ? 1000.0 * bare_cpu_ms / static_cast<double>(bare_frames) : 0);
  const double ratio = median(ratios);
  std::printf("\nnodelink frames/s vs bare epoll loop: %.3g (1 : %.0f; median of the slice pairs' ratios)\n", ratio,
              ratio > 0 ? 1.0 / ratio : 0.0);
  return 0;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return bench();  // its programs are stopped when it returns or throws
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
}
