// A busy site, measured at the servers: the whole appliance in one sandbox
// (the controller simulator supervising pcprog, pcstatus, nodelink and
// pubsite with the real record commands; apiserver behind nginx; metricsd;
// the FTP and camera peers of pubsite, tools/standins/publish_peers.py) and
// native clients, in three phases of one run:
//
//   A  idle: 31 nodes connected and signed on, answering the host and
//      reporting nothing new, no client, publishing off; then the nodes
//      alone send input data every second, to nodelink and then, for a
//      baseline of the CPU per frame, to a bare epoll loop (the one of
//      bench_daemons) at the same pace;
//   B  the API alone: N WebSocket clients over nginx, each logged in as the
//      admin, paced 1-3 s between requests: a fifth of them change an IP
//      alarm of their own in half their requests; otherwise reads (host, IP
//      alarms, input values, nodes: 30 %; 60 % for the others) and event log
//      reads (20 %); all receive the notices;
//   C  the whole site: the same API clients, the 31 nodes sending input data
//      every second (values moving) and alarms every 10-30 s, 30 PC clients
//      (15 on pcprog: sets of an IP alarm name by ten of them in half their
//      requests, gets; 15 on pcstatus: a value polled every tick and a get),
//      paced 0.5-1.5 s, and pubsite publishing to the FTP peer.
//
// B and C run one after the other, each over two or more periods of the
// API server's value monitor (a scan every 10 s: the notices of the nodes'
// values leave in a burst after each), which rules out short alternating
// slices; on a shared machine their ratio is only as steady as the machine.
//
// The nodes sign on first, each reports once, and the phases begin once the
// node link has put its questions to every node (one command per pass of
// its scheduler: some 45 s for 31 nodes; the rest of the start-up goes on
// meanwhile).
//
// Each phase is measured after a short warm-up. Per program: the requests
// it served per second, the clients' round trips
// (p50/p99/max), CPU (utime+stime of /proc/<pid>/stat, the time of its
// reaped children apart: the record commands of apiserver, the ftp client
// and wget of pubsite) per second and per 1,000 requests, and resident
// memory; the clients' own CPU. The run fails (exit status 1) only when
// something did not work: a program ended or was restarted, a request went
// unanswered for 30 s or was refused, a connection was closed by its
// server.
//
// The clients are two epoll threads of this program: one for the API
// connections, one for the nodes and the PC connections.
//
//   bench_site           the short setting (`make bench`): 50 API clients,
//                        idle 8 s, node frames alone 2 x 4 s, B and C 10 s
//                        each (some 95 s in all)
//   bench_site --full    200 API clients, idle 10 s, node frames alone
//                        2 x 5 s, B and C 25 s each (some two minutes and a
//                        quarter in all)
//
// Settings (environment) over either: BENCH_SITE_CLIENTS, BENCH_SITE_IDLE_S,
// BENCH_SITE_FRAMES_S, BENCH_SITE_API_S, BENCH_SITE_SITE_S; BENCH_<PROGRAM>
// runs another build of a program (e.g. BENCH_NODELINK=/path/nodelink);
// BENCH_KEEP_ROOT=1 keeps the sandbox. It uses the fixed ports (8080, 8888,
// 9000-9002, 9120, 2121, 8090, 4002, 4003) and the event queue key: run it
// in private network and IPC namespaces (tools/isolate.sh, as `make bench`
// does).
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/loopback_client.h"
#include "bench/node_peers.h"
#include "bench/proc_stats.h"
#include "bench/program_sandbox.h"
#include "common/device_image/molvo_def.h"
#include "common/logfiles.h"
#include "common/sandbox.h"
#include "common/shm.h"
#include "nodelink/frame.h"

namespace {

using benchnode::Nodes;
using benchnode::NodeTraffic;
using benchproc::CpuSample;
using benchrun::Clock;
using json = nlohmann::json;

constexpr int kHttpPort = 8080;
constexpr int kApiPort = 8888;
constexpr int kMetricsPort = 9120;
constexpr int kFtpPort = 2121;
constexpr int kCameraPort = 8090;
constexpr int kPcClients = 30;
constexpr auto kAnswerLimit = std::chrono::seconds(30);

pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

double ms_since(Clock::time_point t, Clock::time_point now) {
  return std::chrono::duration<double, std::milli>(now - t).count();
}

// The p-th fraction of the sorted values (as the soak takes them).
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(static_cast<double>(sorted.size()) * p));
  return sorted[i];
}

struct Rtt {
  std::size_t n = 0;
  double p50 = 0, p99 = 0, max = 0;
};

Rtt rtt_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  Rtt r;
  r.n = ms.size();
  if (!ms.empty()) {
    r.p50 = percentile(ms, 0.5);
    r.p99 = percentile(ms, 0.99);
    r.max = ms.back();
  }
  return r;
}

// What went wrong, from any thread; any entry fails the run.
class Failures {
 public:
  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++counts_[what] == 1) std::fprintf(stderr, "bench: %s\n", what.c_str());
  }
  bool any() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !counts_.empty();
  }
  void print() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [what, n] : counts_) std::printf("  - %s (%ld times)\n", what.c_str(), n);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, long> counts_;
};

// ---------------------------------------------------------------------------
// The API clients.

struct ApiTaken {
  long replies = 0;
  long notices = 0;
  long burst = 0;  // the most notices received within one 100 ms step
  std::map<std::string, std::vector<double>> commands;  // round trips (ms) by command
  std::vector<double> rtt_ms;
};

class ApiClients {
 public:
  struct Conn {
    int index = 0;
    int fd = -1;
    std::string in;
    std::size_t consumed = 0;
    std::string token;
    int alarm_id = -1;  // the IP alarm of unit 0 this client changes; -1: none
    std::mt19937 rng;
    int changes = 0;
    int sequence = 0;
    bool pending = false;
    std::string command;
    Clock::time_point sent, next_at;
  };

  ApiClients(Failures& failures, std::string user, std::string password)
      : failures_(failures), user_(std::move(user)), password_(std::move(password)) {}
  ~ApiClients() {
    for (Conn& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }

  // A new connection over nginx, logged in (blocking); throws when it cannot.
  Conn open(int index) {
    Conn c;
    c.index = index;
    c.rng.seed(static_cast<unsigned>(index + 1));
    std::string head;
    c.fd = benchnet::ws_connect(kHttpPort, &head);
    if (c.fd < 0 || head.rfind("HTTP/1.1 101", 0) != 0)
      throw std::runtime_error("API client " + std::to_string(index) + ": no WebSocket over nginx: " +
                               head.substr(0, head.find('\r')));
    timeval tv{30, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const json login = call(c, "doAuth", "read", nullptr, json{{"username", user_}, {"password", password_}});
    if (login["Result"]["error_code"] != 0) throw std::runtime_error("login refused: " + login["Result"].dump());
    c.token = login["Auth"]["auth"].get<std::string>();
    return c;
  }

  // One request and its reply on a blocking connection (notices skipped).
  json call(Conn& c, const std::string& command, const std::string& mode, const json* data, const json& auth = {}) {
    if (!benchnet::write_all(c.fd, benchnet::masked_text_frame(request(c, command, mode, data, auth))))
      throw std::runtime_error("API client " + std::to_string(c.index) + ": send failed");
    for (;;) {
      std::string_view payload;
      unsigned char opcode = 0;
      while (benchnet::take_frame(c.in, c.consumed, payload, &opcode)) {
        if (opcode == 8) throw std::runtime_error("the server closed an API connection");
        if (payload.find("\"Result\"") != std::string_view::npos) {
          json reply = json::parse(payload);
          compact(c);
          return reply;
        }
      }
      char buf[65536];
      const ssize_t r = ::read(c.fd, buf, sizeof buf);
      if (r <= 0) throw std::runtime_error("API client " + std::to_string(c.index) + ": no reply to " + command);
      c.in.append(buf, static_cast<std::size_t>(r));
    }
  }

  // The IP alarms 1..count of unit 0 that the changing clients change, made
  // like the soak makes them (the template read from IP alarm 0).
  std::vector<int> prepare_alarms(int count) {
    Conn c = open(-1);
    const json where = {{"unit_id", 0}, {"alarm_id", 0}};
    const json tmpl = call(c, "doReadIPAlarm", "edit", &where);
    if (tmpl["Result"]["error_code"] != 0) throw std::runtime_error("cannot read IP alarm 0: " + tmpl.dump());
    for (const char* k : {"address", "ip_address", "port", "tcp_udp", "timeout", "retries", "alarm_on_clear",
                          "reset_time", "dependency", "schedule", "custom_voice", "response", "priority", "datalog",
                          "class", "snmp_level"}) {
      if (tmpl["Data"].contains(k)) alarm_template_[k] = tmpl["Data"][k]["value"];
    }
    alarm_template_["port"] = {{"443", "HTTPS (443)"}};
    std::vector<int> ids;
    for (int i = 0; i < count; ++i) {
      json data = alarm_template_;
      data["unit_id"] = 0;
      data["name"] = "bench " + std::to_string(i);
      data["in_use"] = true;
      const json reply = call(c, "doAddIPAlarm", "write", &data);
      if (reply["Result"]["error_code"] != 0) throw std::runtime_error("cannot add an IP alarm: " + reply.dump());
      ids.push_back(reply["Data"]["alarm_id"]["value"].get<int>());
    }
    ::close(c.fd);
    return ids;
  }

  // Opens `count` clients; the first alarm_ids.size() change those alarms.
  void open_all(int count, const std::vector<int>& alarm_ids) {
    for (int i = 0; i < count; ++i) {
      conns_.push_back(open(i));
      conns_.back().alarm_id = i < static_cast<int>(alarm_ids.size()) ? alarm_ids[i] : -1;
    }
  }

  // The load (a thread's body) until stop(); then the requests out are
  // waited for (up to the answer limit).
  void run() {
    tid_ = this_thread_id();
    try {
      loop();
    } catch (const std::exception& e) {
      failures_.add(std::string("API clients: ") + e.what());
    }
  }

  void stop() { stopping_ = true; }
  void record(bool on) { recording_ = on; }
  pid_t tid() const { return tid_; }

  ApiTaken take() {
    std::lock_guard<std::mutex> lock(mutex_);
    ApiTaken out = std::move(taken_);
    taken_ = ApiTaken{};
    out.notices = notices_.exchange(0);
    return out;
  }

 private:
  std::string request(Conn& c, const std::string& command, const std::string& mode, const json* data,
                      const json& auth) const {
    c.sequence = c.sequence % 1000000 + 1;
    json element = {{"Request", {{"command", command}, {"mode", mode}, {"sequence", c.sequence}}},
                    {"Auth", auth.is_null() ? json{{"auth", c.token}} : auth}};
    if (data != nullptr) {
      json d = json::object();
      for (const auto& [k, v] : data->items()) d[k] = {{"value", v}};
      element["Data"] = std::move(d);
    }
    return element.dump();
  }

  static void compact(Conn& c) {
    if (c.consumed > 0) {
      c.in.erase(0, c.consumed);
      c.consumed = 0;
    }
  }

  double uniform(Conn& c) { return std::uniform_real_distribution<double>(0.0, 1.0)(c.rng); }

  // The soak's mix: a changing client changes its IP alarm in half its
  // requests; otherwise reads (80 %) and event log reads.
  void send_next(Conn& c, Clock::time_point now) {
    const double r = uniform(c);
    json data;
    std::string mode = "read";
    if (c.alarm_id >= 0 && r < 0.5) {
      ++c.changes;
      data = alarm_template_;
      data["unit_id"] = 0;
      data["alarm_id"] = c.alarm_id;
      data["name"] = "c" + std::to_string(c.index) + "-" + std::to_string(c.changes);
      c.command = "doUpdateIPAlarm";
      mode = "write";
    } else if (r < 0.8) {
      static const char* const kReads[] = {"doReadHost", "doReadIPAlarms", "doReadInputValues", "doReadNodes"};
      c.command = kReads[std::uniform_int_distribution<int>(0, 3)(c.rng)];
      if (c.command == "doReadIPAlarms") data = {{"unit_id", 0}};
    } else {
      c.command = "doReadEventLog";
      data = {{"is_input", false}, {"is_ip_alarm", false}, {"duration", 86400}};
    }
    const std::string frame =
        benchnet::masked_text_frame(request(c, c.command, mode, data.is_null() ? nullptr : &data, {}));
    if (!benchnet::write_all(c.fd, frame)) throw std::runtime_error("an API connection failed");
    c.pending = true;
    c.sent = now;
  }

  void answered(Conn& c, std::string_view payload, Clock::time_point now) {
    if (!c.pending) {
      failures_.add("an API reply without a request");
      return;
    }
    c.pending = false;
    const std::size_t at = payload.find("\"error_code\":");
    const long code = at == std::string_view::npos ? -1 : std::strtol(payload.data() + at + 13, nullptr, 10);
    if (code != 0) {
      std::string detail;
      const json reply = json::parse(payload, nullptr, false);
      if (reply.is_object() && reply.contains("Result")) detail = reply["Result"].value("detail", "");
      failures_.add("API " + c.command + " answered code " + std::to_string(code) + ": " + detail.substr(0, 80));
    }
    if (recording_) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++taken_.replies;
      const double ms = ms_since(c.sent, now);
      taken_.commands[c.command].push_back(ms);
      taken_.rtt_ms.push_back(ms);
    }
    c.next_at = now + std::chrono::microseconds(static_cast<long long>(2e6 * (0.5 + uniform(c))));
  }

  // Notices come in bursts (each change goes to every client; the value
  // monitor's scan sends its changes at once): counted per 100 ms step.
  void note_burst(Clock::time_point now) {
    const long long step = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() / 100;
    if (step != burst_step_) {
      if (recording_ && burst_ > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        taken_.burst = std::max(taken_.burst, burst_);
      }
      burst_step_ = step;
      burst_ = 0;
    }
    ++burst_;
  }

  void loop() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      Conn& c = conns_[i];
      ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
      c.next_at = start + std::chrono::microseconds(static_cast<long long>(2e6 * uniform(c)));
    }
    Clock::time_point drain_until{};
    Clock::time_point next_scan = start;
    std::vector<epoll_event> events(std::max<std::size_t>(conns_.size(), 1));
    char buf[65536];
    for (;;) {
      Clock::time_point now = Clock::now();
      const bool draining = stopping_;
      if (draining && drain_until == Clock::time_point{}) drain_until = now + kAnswerLimit;
      if (now >= next_scan) {
        next_scan = now + std::chrono::milliseconds(100);
        bool out = false;
        for (Conn& c : conns_) {
          if (c.fd < 0) continue;
          if (!c.pending && !draining && now >= c.next_at) send_next(c, now);
          if (c.pending) {
            out = true;
            if (now - c.sent > kAnswerLimit) {
              failures_.add("an API request went unanswered for 30 s (" + c.command + ")");
              ::close(c.fd);
              c.fd = -1;
              continue;
            }
          }
          if (!c.pending) next_scan = std::min(next_scan, c.next_at);
        }
        if (draining && (!out || now > drain_until)) break;
      }
      const int wait = static_cast<int>(
          std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next_scan - now).count() + 1));
      const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), wait);
      now = Clock::now();
      for (int e = 0; e < n; ++e) {
        Conn& c = conns_[events[static_cast<std::size_t>(e)].data.u64];
        if (c.fd < 0) continue;
        bool closed = false;
        for (;;) {
          const ssize_t r = ::read(c.fd, buf, sizeof buf);
          if (r > 0) {
            c.in.append(buf, static_cast<std::size_t>(r));
            continue;
          }
          closed = r == 0;
          break;
        }
        std::string_view payload;
        unsigned char opcode = 0;
        while (benchnet::take_frame(c.in, c.consumed, payload, &opcode)) {
          if (opcode == 8) {
            closed = true;
            break;
          }
          if (payload.find("\"Result\"") != std::string_view::npos) {
            answered(c, payload, now);
            if (!c.pending) next_scan = std::min(next_scan, c.next_at);
          } else {
            ++notices_;
            note_burst(now);
          }
        }
        compact(c);
        if (closed) {
          failures_.add("the server closed an API connection");
          ::close(c.fd);
          c.fd = -1;
        }
      }
    }
    ::close(ep);
  }

  Failures& failures_;
  std::string user_, password_;
  json alarm_template_ = json::object();
  std::vector<Conn> conns_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> recording_{false};
  std::atomic<long> notices_{0};
  long long burst_step_ = 0;
  long burst_ = 0;
  std::atomic<pid_t> tid_{0};
  std::mutex mutex_;
  ApiTaken taken_;
};

// ---------------------------------------------------------------------------
// The nodes and the PC clients, one thread.

struct PcTaken {
  std::map<std::string, long> requests;  // "pcprog", "pcstatus": requests answered
  std::map<std::string, long> notices;   // packets that answered no request of the client
  long poll_updates = 0;                 // pcstatus: packets of the polled value
  std::map<std::string, std::vector<double>> rtt_ms;
};

class SiteClients {
 public:
  SiteClients(Failures& failures, Nodes& nodes) : failures_(failures), nodes_(nodes) {}
  ~SiteClients() {
    for (Pc& c : pcs_)
      if (c.fd >= 0) ::close(c.fd);
  }

  void run() {
    tid_ = this_thread_id();
    try {
      loop();
    } catch (const std::exception& e) {
      failures_.add(std::string("nodes and PC clients: ") + e.what());
    }
  }

  // Everything on (the nodes report with alarms, the PC clients send their
  // requests and poll) or off (the PC clients stay connected and silent).
  void set_site(bool on) { site_wanted_ = on; }
  // The nodes alone report input data (no alarms), or stop.
  void report_nodes(bool on) { nodes_cmd_ = on ? 1 : 2; }
  void stop() { stopping_ = true; }
  void record(bool on) { recording_ = on; }
  pid_t tid() const { return tid_; }

  PcTaken take() {
    std::lock_guard<std::mutex> lock(mutex_);
    PcTaken out = std::move(taken_);
    taken_ = PcTaken{};
    return out;
  }

 private:
  struct Pc {
    const char* program = "";
    int index = 0;
    int fd = -1;
    std::string in;
    bool pending = false;
    bool is_set = false;
    std::string prefix;  // of the reply
    Clock::time_point sent, next_at;
    int changes = 0;
  };

  void connect_pcs(Clock::time_point now) {
    const int half = kPcClients / 2;
    for (int i = 0; i < kPcClients; ++i) {
      Pc c;
      c.program = i < kPcClients - half ? "pcprog" : "pcstatus";
      c.index = i < kPcClients - half ? i : i - (kPcClients - half);
      c.fd = benchnet::connect_loopback(c.program[2] == 'p' ? 9000 : 9001);
      if (c.fd < 0) throw std::runtime_error(std::string("cannot connect to ") + c.program);
      ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
      c.next_at = now + std::chrono::microseconds(static_cast<long long>(1e6 * uniform()));
      pcs_.push_back(std::move(c));
    }
    for (std::size_t i = 0; i < pcs_.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, pcs_[i].fd, &ev);
    }
  }

  void switch_site(bool on, Clock::time_point now) {
    if (on) {
      if (pcs_.empty()) connect_pcs(now);
      for (Pc& c : pcs_) {
        c.next_at = now + std::chrono::microseconds(static_cast<long long>(1e6 * uniform()));
        if (std::strcmp(c.program, "pcstatus") == 0) send_packet(c, "poll 2 0 1 real_value 1");
      }
      nodes_.start_reporting(now);
    } else {
      nodes_.stop_reporting();
      for (Pc& c : pcs_)
        if (std::strcmp(c.program, "pcstatus") == 0) send_packet(c, "unpoll 2 0 1 real_value");
    }
  }

  double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

  void send_packet(Pc& c, const std::string& text) {
    if (!benchnet::write_all(c.fd, "\x02" + text + "\x07")) throw std::runtime_error("a PC connection failed");
  }

  // The soak's mix: ten of the pcprog clients set the name of an IP alarm
  // of unit 1 of their own in half their requests, the rest get a channel's
  // name; the pcstatus clients get a channel's name beside the value they
  // poll (a get of the polled value could not be told from its poll).
  void request(Pc& c, Clock::time_point now) {
    c.is_set = false;
    if (std::strcmp(c.program, "pcprog") == 0 && c.index < 10 && uniform() < 0.5) {
      ++c.changes;
      const std::string key = "3 1 " + std::to_string(c.index + 1) + " name";
      const std::string value = "p" + std::to_string(c.index) + "-" + std::to_string(c.changes);
      send_packet(c, "set " + key + " " + value);
      c.prefix = key + " " + value + "\n";
      c.is_set = true;
    } else {
      send_packet(c, "get 2 0 1 name");
      c.prefix = "2 0 1 name";
    }
    c.pending = true;
    c.sent = now;
  }

  void packet(Pc& c, const std::string& text, Clock::time_point now) {
    const bool status = std::strcmp(c.program, "pcstatus") == 0;
    if (c.pending && (text.rfind(c.prefix, 0) == 0 || text.rfind("ERROR", 0) == 0)) {
      c.pending = false;
      if (text.rfind("ERROR", 0) == 0 || (c.is_set && text.size() >= 3 && text.compare(text.size() - 3, 3, "OK\n")))
        failures_.add(std::string(c.program) + " refused a request: " + text.substr(0, 80));
      if (recording_) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++taken_.requests[c.program];
        taken_.rtt_ms[c.program].push_back(ms_since(c.sent, now));
      }
      c.next_at = now + std::chrono::microseconds(static_cast<long long>(1e6 * (0.5 + uniform())));
      return;
    }
    if (recording_) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++taken_.notices[c.program];
      if (status && text.rfind("2 0 1 real_value", 0) == 0) ++taken_.poll_updates;
    }
  }

  void read_pc(Pc& c, Clock::time_point now) {
    char buf[65536];
    for (;;) {
      const ssize_t r = ::read(c.fd, buf, sizeof buf);
      if (r > 0) {
        c.in.append(buf, static_cast<std::size_t>(r));
        continue;
      }
      if (r == 0) throw std::runtime_error(std::string(c.program) + " closed a PC connection");
      break;
    }
    std::size_t at = 0;
    for (;;) {
      const std::size_t end = c.in.find('\x07', at);
      if (end == std::string::npos) break;
      std::string p = c.in.substr(at, end - at);
      if (!p.empty() && p[0] == '\x02') p.erase(0, 1);
      packet(c, p, now);
      at = end + 1;
    }
    c.in.erase(0, at);
  }

  void loop() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = UINT64_MAX;  // the nodes
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, nodes_.fd(), &ev);
    bool site_on = false;
    Clock::time_point drain_until{};
    epoll_event events[64];
    for (;;) {
      Clock::time_point now = Clock::now();
      const bool draining = stopping_;
      if (const int cmd = nodes_cmd_.exchange(0); cmd == 1) {
        nodes_.start_reporting(now, false);
      } else if (cmd == 2) {
        nodes_.stop_reporting();
      }
      if (const bool want = site_wanted_ && !draining; want != site_on) {
        switch_site(want, now);
        site_on = want;
      }
      if (draining && drain_until == Clock::time_point{}) {
        drain_until = now + kAnswerLimit;
        nodes_.stop_reporting();
      }
      int wait = 100;
      const int node_wait = nodes_.report(now);
      if (node_wait >= 0) wait = std::min(wait, node_wait);
      bool out = nodes_.unanswered() > 0;
      int command = 0;
      if (nodes_.oldest_unanswered_ms(now, &command) > 1000.0 * kAnswerLimit.count()) {
        failures_.add("a node frame (command " + std::to_string(command) + ") got no acknowledgement for 30 s");
        break;
      }
      for (Pc& c : pcs_) {
        if (!c.pending && site_on && now >= c.next_at) request(c, now);
        if (c.pending) {
          out = true;
          if (now - c.sent > kAnswerLimit) {
            failures_.add(std::string("a ") + c.program + " request went unanswered for 30 s");
            c.pending = false;
          }
        } else if (site_on) {
          wait = std::min<int>(wait, static_cast<int>(std::max<long long>(
                                         0, std::chrono::duration_cast<std::chrono::milliseconds>(c.next_at - now)
                                                    .count() + 1)));
        }
      }
      if (draining && (!out || now > drain_until)) {
        if (out) failures_.add("requests of the nodes or PC clients unanswered at the end");
        break;
      }
      const int n = ::epoll_wait(ep_, events, 64, wait);
      now = Clock::now();
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == UINT64_MAX) {
          nodes_.serve(0);
        } else {
          read_pc(pcs_[events[i].data.u64], now);
        }
      }
    }
    ::close(ep_);
  }

  Failures& failures_;
  Nodes& nodes_;
  int ep_ = -1;
  std::vector<Pc> pcs_;
  std::mt19937 rng_{7};
  std::atomic<bool> site_wanted_{false};
  std::atomic<int> nodes_cmd_{0};  // 1: report without alarms, 2: stop
  std::atomic<bool> stopping_{false};
  std::atomic<bool> recording_{false};
  std::atomic<pid_t> tid_{0};
  std::mutex mutex_;
  PcTaken taken_;
};

// ---------------------------------------------------------------------------
// The site.

// children_of keeps one process per command name: nginx's workers are
// looked up by parent here.
std::vector<pid_t> children_pids(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string comm;
    pid_t pp = 0;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (benchproc::comm_and_parent(pid, &comm, &pp) && pp == parent) out.push_back(pid);
  }
  return out;
}

struct Site : benchrun::Sandbox {
  pid_t simulator = -1, apiserver = -1, metricsd = -1, nginx = -1, peers = -1;
  std::map<std::string, pid_t> supervised;  // pcprog, pcstatus, nodelink, pubsite
  std::string password;

  // The event log the API clients read: 280 events over the last day.
  void write_event_log() const {
    std::filesystem::create_directories(root + "/datalog");
    std::string info(logs::kInfoRecordSize, '\0');
    info[0] = 'A';
    std::ofstream(root + "/datalog/al_event_info.dat", std::ios::binary) << info;
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    std::string records;
    for (int k = 0; k < 280; ++k) {
      logs::EventRecord r;
      r.time_stamp = now - 86000 + 300u * static_cast<uint32_t>(k);
      r.event_code = static_cast<uint8_t>(1 + k % 7);
      r.unit_id = static_cast<uint8_t>(k % 4);
      uint8_t raw[logs::kEventRecordSize];
      logs::encode_event(r, raw);
      records.append(reinterpret_cast<const char*>(raw), sizeof raw);
    }
    std::ofstream(root + "/datalog/al_dat_event_A.dat", std::ios::binary) << records;
  }

  // nginx in front of apiserver from the development template.
  bool write_nginx_config(std::string* conf) const {
    const std::string prefix = root + "/var/nginx";
    std::filesystem::create_directories(prefix + "/tmp");
    std::filesystem::create_directories(prefix + "/www");
    ::chmod(prefix.c_str(), 0755);
    std::ifstream in(std::string(SOURCE_DIR) + "/tools/nginx/nginx.conf.in");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) return false;
    const std::pair<std::string, std::string> fill[] = {
        {"@PREFIX@", prefix},
        {"@LISTEN@", "127.0.0.1:" + std::to_string(kHttpPort)},
        {"@API@", "127.0.0.1:" + std::to_string(kApiPort)},
        {"@USER_LINE@", ::geteuid() == 0 ? "user nobody nogroup;" : ""},
        {"@WEBROOT@", prefix + "/www"}};
    for (const auto& [key, value] : fill) {
      for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    }
    *conf = prefix + "/nginx.conf";
    std::ofstream(*conf) << text;
    return true;
  }

  bool output_has(const std::string& name, const std::string& what) const {
    std::ifstream out(root + "/var/log/" + name + ".out");
    std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    return text.find(what) != std::string::npos;
  }

  // The simulator and the four programs it supervises.
  bool start(int publish_minute_ms) {
    if (!make_root("bench-site")) return false;
    ::chmod(root.c_str(), 0711);  // nginx's workers (nobody) pass through
    for (const char* d : {"/nolt/conf", "/nolt/defaults", "/var/tmp", "/bin"})
      std::filesystem::create_directories(root + d);
    std::filesystem::copy_file(SCHEMA_PATH, root + "/schema.json");
    benchnode::write_node_store(root);
    write_event_log();
    std::mt19937_64 rng(std::random_device{}());
    password = "pw" + std::to_string(rng() % 1000000007ULL);
    const std::pair<const char*, std::string> env[] = {
        {"APPLIANCE_ROOT", root},
        {"APPLIANCE_ADMIN_PASSWORD", password},
        {"NODELINK_START_SLEEP_MS", "500"},
        {"PCPROG_STARTUP_WAIT_MS", "200"},
        {"PCSTATUS_TICK_MS", "200"},
        {"PUBSITE_MINUTE_MS", std::to_string(publish_minute_ms)},
        {"PUBSITE_FTP_PORT", std::to_string(kFtpPort)},
        {"PUBSITE_FTP_TIMEOUT_MS", "20000"},
        {"PUBSITE_WGET_TIMEOUT_MS", "10000"}};
    for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
    common::reload_sandbox_root();

    const std::string molvosim = benchrun::program("molvosim", MOLVOSIM_PATH);
    std::vector<std::string> argv = {molvosim,       "--root",           root, "--live-interval-ms", "0",
                                     "--clear-updates", "--nodes-via-link", "--record-commands",
                                     std::filesystem::path(SHMEM_SAVE_PATH).parent_path().string()};
    const std::pair<const char*, const char*> children[] = {
        {"pcprog", PCPROG_PATH}, {"pcstatus", PCSTATUS_PATH}, {"nodelink", NODELINK_PATH}, {"pubsite", PUBSITE_PATH}};
    for (const auto& [name, path] : children) {
      argv.push_back("--child");
      argv.push_back(std::string(name) + "=" + benchrun::program(name, path));
    }
    simulator = spawn("molvosim", argv);
    if (!wait_until(30000, "the simulator to be ready", [&] { return output_has("molvosim", "molvosim: ready"); }))
      return false;
    const std::pair<const char*, int> ports[] = {{"pcprog", 9000}, {"pcstatus", 9001}, {"nodelink", nl::kPort}};
    for (const auto& [name, port] : ports) {
      const int p = port;
      if (!wait_until(60000, std::string(name) + " on port " + std::to_string(port),
                      [&] { return benchrun::port_open(p); }))
        return false;
    }
    if (!wait_until(10000, "the four supervised programs", [&] {
          supervised = benchproc::children_of(simulator);
          for (const auto& [name, path] : children)
            if (supervised.count(name) == 0) return false;
          return true;
        })) {
      return false;
    }
    return true;
  }

  // The rest of the site: pubsite's peers, apiserver, metricsd, nginx.
  bool start_rest() {
    const std::string molvosim = benchrun::program("molvosim", MOLVOSIM_PATH);
    // The FTP server and camera of pubsite, and the publishing settings.
    peers = spawn("publish-peers", {"/usr/bin/python3", std::string(SOURCE_DIR) + "/tools/standins/publish_peers.py",
                                    root, molvosim, std::to_string(kFtpPort), std::to_string(kCameraPort)});
    if (!wait_until(60000, "FTP peer", [&] { return output_has("publish-peers", "publish peers:"); })) return false;
    set_publishing(false);
    apiserver = spawn("apiserver", {benchrun::program("apiserver", APISERVER_PATH)});
    metricsd = spawn("metricsd", {benchrun::program("metricsd", METRICSD_PATH), "--port", std::to_string(kMetricsPort)});
    std::string conf;
    if (!write_nginx_config(&conf)) return false;
    nginx = spawn("nginx", {"/usr/sbin/nginx", "-p", root + "/var/nginx/", "-c", conf});
    const std::pair<const char*, int> more[] = {
        {"apiserver", kApiPort}, {"metricsd", kMetricsPort}, {"nginx", kHttpPort}};
    for (const auto& [name, port] : more) {
      const int p = port;
      if (!wait_until(60000, std::string(name) + " on port " + std::to_string(port),
                      [&] { return benchrun::port_open(p); }))
        return false;
    }
    return true;
  }

  // Publishing on or off in the image (the peers' script turned it on).
  void set_publishing(bool on) const {
    std::string error;
    const auto id = common::read_shm_id_file(&error);
    if (!id) throw std::runtime_error("no image id: " + error);
    auto* image = static_cast<dimg::molvo_def*>(common::attach_image(*id, &error));
    if (image == nullptr) throw std::runtime_error("cannot attach the image: " + error);
    image->system.web_ftp_enable = on ? 1 : 0;
    common::detach_image(image);
  }

  // Uploads the FTP peer completed so far: files, and publishing rounds
  // (the status page of each).
  std::pair<long, long> uploads() const {
    std::ifstream log(root + "/var/log/publish-peers.out");
    std::string line;
    long files = 0, rounds = 0;
    while (std::getline(log, line)) {
      if (line.find("] STOR ") == std::string::npos || line.find("completed=1") == std::string::npos) continue;
      ++files;
      if (line.find("/status.html ") != std::string::npos) ++rounds;
    }
    return {files, rounds};
  }

  // Empty while every program runs as it was started; else what ended.
  std::string gone() const {
    std::string e = ended();
    if (!e.empty()) return e + " ended";
    for (const auto& [name, pid] : supervised) {
      std::string comm;
      pid_t parent = 0;
      if (!benchproc::comm_and_parent(pid, &comm, &parent) || comm != name || parent != simulator)
        return name + " ended (restarted by the simulator)";
    }
    return "";
  }

  // The processes of each program measured: nginx is its master and workers.
  std::vector<std::pair<std::string, std::vector<pid_t>>> measured() const {
    std::vector<std::pair<std::string, std::vector<pid_t>>> out;
    out.push_back({"apiserver", {apiserver}});
    std::vector<pid_t> nginx_all = {nginx};
    for (pid_t pid : children_pids(nginx)) nginx_all.push_back(pid);
    out.push_back({"nginx", nginx_all});
    for (const char* name : {"nodelink", "pcprog", "pcstatus", "pubsite"}) out.push_back({name, {supervised.at(name)}});
    out.push_back({"metricsd", {metricsd}});
    out.push_back({"molvosim", {simulator}});
    out.push_back({"ftp peer", {peers}});
    return out;
  }
};

// ---------------------------------------------------------------------------
// The windows.

struct ProgramFigures {
  double cpu_ms = 0;       // utime + stime
  double children_ms = 0;  // reaped children
  double sched_ms = 0;
  long switches = 0;
  long rss_kib = 0;
};

struct Phase {
  std::string name;
  double seconds = 0;
  std::vector<std::string> order;
  std::map<std::string, ProgramFigures> programs;
  double client_ms = 0, api_thread_ms = 0, site_thread_ms = 0;
  ApiTaken api;
  PcTaken pc;
  NodeTraffic nodes;
  // Node frames alone: nodelink, then a bare epoll loop, at the same pace.
  long link_frames = 0, bare_frames = 0;
  double link_sched_ms = 0, bare_sched_ms = 0, frames_seconds = 0;
  long uploads = 0;  // files the FTP peer took whole
  long rounds = 0;   // publishing rounds (status pages)
};

class Window {
 public:
  Window(const Site& site, const ApiClients& api, const SiteClients& sc)
      : api_(api), sc_(sc), programs_(site.measured()) {
    for (const auto& [name, pids] : programs_) start_[name] = sum(pids);
    client_ = benchproc::sample(::getpid()).stat_ms;
    api_thread_ = api.tid() > 0 ? benchproc::thread_cpu_ms(api.tid()) : 0;
    site_thread_ = sc.tid() > 0 ? benchproc::thread_cpu_ms(sc.tid()) : 0;
    t0_ = Clock::now();
  }

  void close(Phase* p) const {
    p->seconds = std::chrono::duration<double>(Clock::now() - t0_).count();
    for (const auto& [name, pids] : programs_) {
      const CpuSample end = sum(pids);
      const CpuSample& a = start_.at(name);
      ProgramFigures f;
      f.cpu_ms = end.stat_ms - a.stat_ms;
      f.children_ms = end.children_ms - a.children_ms;
      f.sched_ms = end.sched_ms - a.sched_ms;
      f.switches = end.switches - a.switches;
      for (pid_t pid : pids) f.rss_kib += std::max(0L, benchproc::rss_kib(pid));
      p->programs[name] = f;
      p->order.push_back(name);
    }
    p->client_ms = benchproc::sample(::getpid()).stat_ms - client_;
    p->api_thread_ms = api_.tid() > 0 ? benchproc::thread_cpu_ms(api_.tid()) - api_thread_ : 0;
    p->site_thread_ms = sc_.tid() > 0 ? benchproc::thread_cpu_ms(sc_.tid()) - site_thread_ : 0;
  }

 private:
  static CpuSample sum(const std::vector<pid_t>& pids) {
    CpuSample s;
    for (pid_t pid : pids) {
      const CpuSample one = benchproc::sample(pid);
      s.stat_ms += one.stat_ms;
      s.children_ms += one.children_ms;
      s.sched_ms += one.sched_ms;
      s.switches += one.switches;
    }
    return s;
  }

  const ApiClients& api_;
  const SiteClients& sc_;
  std::vector<std::pair<std::string, std::vector<pid_t>>> programs_;
  std::map<std::string, CpuSample> start_;
  double client_ = 0, api_thread_ = 0, site_thread_ = 0;
  Clock::time_point t0_;
};

// Waits `seconds`, watching that every program runs and
// nothing failed. False when something did.
bool hold(Site& site, Failures& failures, double seconds) {
  const auto until = Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
  while (Clock::now() < until) {
    const std::string gone = site.gone();
    if (!gone.empty()) {
      failures.add(gone);
      return false;
    }
    if (failures.any()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return true;
}

// The appliance's own programs (the simulator and the FTP peer stand in for
// the world around it).
bool appliance_program(const std::string& name) { return name != "molvosim" && name != "ftp peer"; }

std::string ms_text(double ms) {
  char b[32];
  std::snprintf(b, sizeof b, ms < 10 ? "%.2f" : ms < 100 ? "%.1f" : "%.0f", ms);
  return b;
}

void print_idle(const Phase& p) {
  std::printf("\n### Phase A, idle: %.0f s, 31 nodes connected and signed on, no client, publishing off\n\n",
              p.seconds);
  std::printf("| program | CPU ms/min (utime+stime) | CPU ms/min (schedstat) | %% of one core | wake-ups/min | "
              "RSS MiB |\n|---|---|---|---|---|---|\n");
  const double scale = 60.0 / p.seconds;
  double total = 0, total_sched = 0;
  for (const std::string& name : p.order) {
    const ProgramFigures& f = p.programs.at(name);
    std::printf("| %s%s | %.0f | %.1f | %.3f | %.0f | %.1f |\n", name.c_str(), appliance_program(name) ? "" : " *",
                (f.cpu_ms + f.children_ms) * scale, f.sched_ms * scale, 100.0 * f.sched_ms / (1000.0 * p.seconds),
                static_cast<double>(f.switches) * scale, static_cast<double>(f.rss_kib) / 1024.0);
    if (appliance_program(name)) {
      total += f.cpu_ms + f.children_ms;
      total_sched += f.sched_ms;
    }
  }
  std::printf("| **appliance programs** | %.0f | %.1f | **%.3f** | | |\n", total * scale, total_sched * scale,
              100.0 * total_sched / (1000.0 * p.seconds));
  std::printf("\n(* the controller stand-in and pubsite's FTP peer, not counted in the total; %% of one core from "
              "schedstat, utime+stime moves in steps of %.0f ms over the window)\n",
              1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) * scale);
}

struct Row {
  std::string program, counted;
  double count = -1;  // requests in the window; -1: none counted
  Rtt rtt;
  bool has_rtt = false;
};

void print_loaded(const Phase& p, const std::string& title) {
  std::printf("\n### %s: %.0f s\n\n", title.c_str(), p.seconds);
  const double api = static_cast<double>(p.api.replies);
  const double frames = static_cast<double>(p.nodes.inputs_acked + p.nodes.alarms_acked);
  const auto pc_count = [&](const char* program) {
    const auto it = p.pc.requests.find(program);
    return it == p.pc.requests.end() ? 0.0 : static_cast<double>(it->second);
  };
  const auto pc_rtt = [&](const char* program) {
    const auto it = p.pc.rtt_ms.find(program);
    return it == p.pc.rtt_ms.end() ? Rtt{} : rtt_of(it->second);
  };
  std::vector<Row> rows = {
      {"apiserver", "API requests", api, rtt_of(p.api.rtt_ms), true},
      {"nginx", "API requests", api, {}, false},
      {"nodelink", "node frames (input data, alarms)", frames, rtt_of(p.nodes.input_rtt_ms), frames > 0},
      {"pcprog", "PC requests (set, get)", pc_count("pcprog"), pc_rtt("pcprog"), pc_count("pcprog") > 0},
      {"pcstatus", "gets and poll updates", pc_count("pcstatus") + static_cast<double>(p.pc.poll_updates),
       pc_rtt("pcstatus"), pc_count("pcstatus") > 0},
      {"pubsite", "files uploaded", static_cast<double>(p.uploads), {}, false},
      {"metricsd", "", -1, {}, false},
      {"molvosim", "", -1, {}, false},
      {"ftp peer", "", -1, {}, false}};
  std::printf("| program | counted | per s | p50 ms | p99 ms | max ms | CPU %% of one core (+children) | CPU s per "
              "1,000 | RSS MiB |\n|---|---|---|---|---|---|---|---|---|\n");
  double total = 0;
  for (const Row& r : rows) {
    const ProgramFigures& f = p.programs.at(r.program);
    const double own = 100.0 * f.cpu_ms / (1000.0 * p.seconds);
    const double kids = 100.0 * f.children_ms / (1000.0 * p.seconds);
    if (appliance_program(r.program)) total += f.cpu_ms + f.children_ms;
    char cpu[64];
    if (f.children_ms > 0)
      std::snprintf(cpu, sizeof cpu, "%.2f (+%.2f)", own, kids);
    else
      std::snprintf(cpu, sizeof cpu, "%.2f", own);
    char per[64] = "-";
    if (r.count > 0) std::snprintf(per, sizeof per, "%.3f", (f.cpu_ms + f.children_ms) / r.count);
    char rate[32] = "-";
    if (r.count >= 0) std::snprintf(rate, sizeof rate, "%.1f", r.count / p.seconds);
    const bool rtt = r.has_rtt && r.rtt.n > 0;
    std::printf("| %s%s | %s | %s | %s | %s | %s | %s | %s | %.1f |\n", r.program.c_str(),
                appliance_program(r.program) ? "" : " *", r.counted.empty() ? "-" : r.counted.c_str(), rate,
                rtt ? ms_text(r.rtt.p50).c_str() : "-", rtt ? ms_text(r.rtt.p99).c_str() : "-",
                rtt ? ms_text(r.rtt.max).c_str() : "-", cpu, per, static_cast<double>(f.rss_kib) / 1024.0);
  }
  std::printf("| **appliance programs** | | | | | | **%.2f** | | |\n", 100.0 * total / (1000.0 * p.seconds));
  std::printf("| client (this program) | | | | | | %.2f (API thread %.2f, nodes and PC thread %.2f) | | |\n",
              100.0 * p.client_ms / (1000.0 * p.seconds), 100.0 * p.api_thread_ms / (1000.0 * p.seconds),
              100.0 * p.site_thread_ms / (1000.0 * p.seconds));
  std::printf("\n(* stand-ins around the appliance, not in the total; CPU s per 1,000 of what is counted, the "
              "children included: apiserver's record commands, pubsite's ftp client and wget)\n");
  std::printf("API: %ld replies, %ld notices received (%.0f/s; at most %ld within 100 ms); round trip by command "
              "(replies: p50/p99/max ms):",
              p.api.replies, p.api.notices, static_cast<double>(p.api.notices) / p.seconds, p.api.burst);
  for (const auto& [command, ms] : p.api.commands) {
    const Rtt r = rtt_of(ms);
    std::printf(" %s (%zu: %s/%s/%s)", command.c_str(), r.n, ms_text(r.p50).c_str(), ms_text(r.p99).c_str(),
                ms_text(r.max).c_str());
  }
  std::printf("\n");
  if (p.nodes.inputs_sent > 0 || p.nodes.alarms_sent > 0) {
    const Rtt a = rtt_of(p.nodes.alarm_rtt_ms);
    std::printf("nodes: %ld input data frames acknowledged (round trip above), %ld host commands answered; %ld "
                "alarms acknowledged after the dispatcher's acknowledgement: p50 %s ms, p99 %s ms, max %s ms\n",
                p.nodes.inputs_acked, p.nodes.host_commands, p.nodes.alarms_acked, ms_text(a.p50).c_str(),
                ms_text(a.p99).c_str(), ms_text(a.max).c_str());
  }
  if (p.rounds > 0) {
    const ProgramFigures& f = p.programs.at("pubsite");
    std::printf("pubsite: %ld publishing rounds, %ld files uploaded; CPU per round %.0f ms (%.0f ms of it its ftp "
                "client and wget)\n",
                p.rounds, p.uploads, (f.cpu_ms + f.children_ms) / static_cast<double>(p.rounds),
                f.children_ms / static_cast<double>(p.rounds));
  }
  if (!p.pc.requests.empty()) {
    std::printf("PC:");
    for (const auto& [program, n] : p.pc.requests) {
      const auto it = p.pc.notices.find(program);
      std::printf(" %s %ld requests, %ld other packets;", program.c_str(), n, it == p.pc.notices.end() ? 0 : it->second);
    }
    std::printf(" pcstatus poll updates %ld\n", p.pc.poll_updates);
  }
}

// After the sign-ons each node reports its inputs once (the node link takes
// the channels in use and saves them), here before the clients' thread
// serves the nodes.
void first_report(Nodes& nodes) {
  nodes.start_reporting(Clock::now());
  for (auto until = Clock::now() + std::chrono::milliseconds(1500); Clock::now() < until;)
    nodes.serve(std::max(0, nodes.report(Clock::now())));
  nodes.stop_reporting();
  for (auto until = Clock::now() + std::chrono::seconds(10); nodes.unanswered() > 0 && Clock::now() < until;)
    nodes.serve(100);
}

// The node link asks every node that signed on for its settings and
// programs it, one command per pass of its scheduler (some 130 commands
// over 45 s for 31 nodes). Waits until it has sent no command and run no
// record command for 3 s.
bool settle(Site& site, Nodes& nodes, Failures& failures) {
  const auto limit = Clock::now() + std::chrono::seconds(120);
  auto quiet_since = Clock::now();
  for (;;) {
    if (!hold(site, failures, 0.2)) return false;
    const auto now = Clock::now();
    if (nodes.take().host_commands > 0 || !children_pids(site.supervised.at("nodelink")).empty()) quiet_since = now;
    if (now - quiet_since >= std::chrono::seconds(3)) return true;
    if (now > limit) {
      failures.add("the node link did not settle within 120 s after the nodes signed on");
      return false;
    }
  }
}

int bench(int argc, char** argv) {
  bool full = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--full") == 0) {
      full = true;
    } else {
      std::fprintf(stderr, "usage: bench_site [--full]\n");
      return 2;
    }
  }
  const int clients = benchrun::env_int("BENCH_SITE_CLIENTS", full ? 200 : 50, 1, 250);
  const int idle_s = benchrun::env_int("BENCH_SITE_IDLE_S", full ? 10 : 8, 1, 600);
  const int api_s = benchrun::env_int("BENCH_SITE_API_S", full ? 25 : 10, 1, 600);
  const int site_s = benchrun::env_int("BENCH_SITE_SITE_S", full ? 25 : 10, 1, 600);
  const int frames_s = benchrun::env_int("BENCH_SITE_FRAMES_S", full ? 5 : 4, 1, 600);
  const double warm_s = 2;
  const int publish_minute_ms = 5000;  // a publishing "minute": one round every 5 s

  Failures failures;
  Site site;
  if (!site.start(publish_minute_ms)) return 1;
  // The nodes sign on first: the node link's questions to them take the
  // longest, and the rest of the start-up goes on meanwhile.
  Nodes nodes(nl::kPort, {1, 9});
  if (!nodes.sign_on(10000)) return 1;
  first_report(nodes);
  ApiClients api(failures, "admin", site.password);
  SiteClients sc(failures, nodes);
  // The client threads, stopped and joined however this ends.
  struct Threads {
    ApiClients& api;
    SiteClients& sc;
    std::thread api_thread, site_thread;
    ~Threads() { finish(); }
    void finish() {
      api.stop();
      sc.stop();
      if (api_thread.joinable()) api_thread.join();
      if (site_thread.joinable()) site_thread.join();
    }
  } threads{api, sc, {}, std::thread([&] { sc.run(); })};
  if (!site.start_rest()) return 1;
  std::printf("bench_site: %s setting, %d API clients; idle %d s, node frames alone 2 x %d s, the API alone %d s, "
              "the whole site %d s (sandbox %s)\n",
              full ? "full" : "short", clients, idle_s, frames_s, api_s, site_s, site.root.c_str());
  std::printf("pids (for perf record -p):");
  for (const auto& [name, pids] : site.measured()) {
    std::printf(" %s", name.c_str());
    for (pid_t pid : pids) std::printf(" %d", static_cast<int>(pid));
    std::printf(";");
  }
  std::printf("\n");
  std::fflush(stdout);
  auto progress = [](const char* what, int seconds) {
    std::printf("%s: %d s\n", what, seconds);
    std::fflush(stdout);
  };

  std::vector<int> alarm_ids;
  try {
    alarm_ids = api.prepare_alarms(std::max(1, clients / 5));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
  std::vector<Phase> phases(3);
  bool ok = settle(site, nodes, failures);

  // A: idle.
  if (ok) {
    progress("phase A, idle", idle_s);
    Window w(site, api, sc);
    const auto before = site.uploads();
    ok = hold(site, failures, idle_s);
    w.close(&phases[0]);
    phases[0].uploads = site.uploads().first - before.first;
    phases[0].name = "idle";
  }
  // Node frames alone (input data every second from each node, nothing else
  // running), at nodelink and at a bare epoll loop, for the CPU per frame.
  if (ok) {
    progress("node frames alone, nodelink and then a bare epoll loop", 2 * frames_s);
    Phase& p = phases[0];
    const pid_t link = site.supervised.at("nodelink");
    sc.report_nodes(true);
    ok = hold(site, failures, 1);
    nodes.take();
    const auto t0 = Clock::now();
    const double a = benchproc::sample(link).sched_ms;
    ok = ok && hold(site, failures, frames_s);
    p.link_sched_ms = benchproc::sample(link).sched_ms - a;
    p.frames_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    p.link_frames = nodes.take().inputs_acked;
    sc.report_nodes(false);
    ok = ok && hold(site, failures, 1);
    if (ok) {
      struct Echo {
        pid_t pid = -1;
        ~Echo() {
          if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
          }
        }
      } echo;
      const int port = benchnode::start_bare_echo(&echo.pid);
      Nodes bare(port, {1, 9});
      if (port < 0 || !bare.sign_on(10000)) {
        failures.add("the bare epoll loop did not take the nodes");
        ok = false;
      } else {
        auto serve_for = [&](double seconds) {
          for (auto until = Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
               Clock::now() < until;)
            bare.serve(std::max(0, bare.report(Clock::now())));
        };
        bare.start_reporting(Clock::now(), false);
        serve_for(1);
        bare.take();
        const double b = benchproc::sample(echo.pid).sched_ms;
        serve_for(p.frames_seconds);
        p.bare_sched_ms = benchproc::sample(echo.pid).sched_ms - b;
        p.bare_frames = bare.take().inputs_acked;
        bare.stop_reporting();
      }
    }
  }
  // B: the API alone.
  if (ok) {
    try {
      api.open_all(clients, alarm_ids);
    } catch (const std::exception& e) {
      failures.add(e.what());
      ok = false;
    }
  }
  if (ok) {
    threads.api_thread = std::thread([&] { api.run(); });
    ok = hold(site, failures, warm_s);
  }
  if (ok) {
    api.record(true);
    api.take();
    progress("phase B, the API alone", api_s);
    Window w(site, api, sc);
    ok = hold(site, failures, api_s);
    w.close(&phases[1]);
    phases[1].api = api.take();
    phases[1].name = "api";
  }
  // C: the whole site.
  if (ok) {
    try {
      site.set_publishing(true);
    } catch (const std::exception& e) {
      failures.add(e.what());
    }
    sc.set_site(true);
    ok = hold(site, failures, warm_s);
  }
  if (ok) {
    sc.record(true);
    api.take();
    sc.take();
    nodes.take();
    progress("phase C, the whole site", site_s);
    Window w(site, api, sc);
    const auto before = site.uploads();
    ok = hold(site, failures, site_s);
    w.close(&phases[2]);
    phases[2].api = api.take();
    phases[2].pc = sc.take();
    phases[2].nodes = nodes.take();
    const auto after = site.uploads();
    phases[2].uploads = after.first - before.first;
    phases[2].rounds = after.second - before.second;
    phases[2].name = "site";
  }
  threads.finish();
  const std::string gone = site.gone();
  if (!gone.empty()) failures.add(gone);

  if (!phases[0].name.empty()) print_idle(phases[0]);
  if (!phases[1].name.empty())
    print_loaded(phases[1], "Phase B, the API alone (" + std::to_string(clients) + " clients)");
  if (!phases[2].name.empty())
    print_loaded(phases[2], "Phase C, the whole site (" + std::to_string(clients) +
                                " API clients, 31 nodes reporting, 30 PC clients, pubsite publishing)");
  if (!phases[2].name.empty() && !phases[1].name.empty()) {
    const Rtt b = rtt_of(phases[1].api.rtt_ms);
    const Rtt c = rtt_of(phases[2].api.rtt_ms);
    std::printf("\nAPI round trip, whole site / API alone: p99 %s / %s ms = %.2f (target: within 2x, and under 10 ms "
                "at 200 clients); p50 %s / %s ms = %.2f\n",
                ms_text(c.p99).c_str(), ms_text(b.p99).c_str(), b.p99 > 0 ? c.p99 / b.p99 : 0, ms_text(c.p50).c_str(),
                ms_text(b.p50).c_str(), b.p50 > 0 ? c.p50 / b.p50 : 0);
    const Phase& p = phases[2];
    const ProgramFigures& nl_f = p.programs.at("nodelink");
    const double frames = static_cast<double>(p.nodes.inputs_acked + p.nodes.alarms_acked);
    const ProgramFigures& st = p.programs.at("pcstatus");
    const auto req = p.pc.requests.find("pcstatus");
    const double messages =
        static_cast<double>(p.pc.poll_updates) + (req == p.pc.requests.end() ? 0.0 : static_cast<double>(req->second));
    std::printf("nodelink CPU per node frame: %.0f us (utime+stime), %.0f us (schedstat), %.0f frames and %ld host "
                "commands answered\n",
                frames > 0 ? 1000.0 * nl_f.cpu_ms / frames : 0.0, frames > 0 ? 1000.0 * nl_f.sched_ms / frames : 0.0,
                frames, p.nodes.host_commands);
    std::printf("pcstatus CPU per poll update (gets counted with them): %.0f us (utime+stime), %.0f us (schedstat), "
                "over %.0f messages\n",
                messages > 0 ? 1000.0 * st.cpu_ms / messages : 0.0, messages > 0 ? 1000.0 * st.sched_ms / messages : 0.0,
                messages);
  }
  if (phases[0].link_frames > 0 && phases[0].bare_frames > 0) {
    const Phase& p = phases[0];
    const double idle_ms = p.programs.at("nodelink").sched_ms / p.seconds * p.frames_seconds;
    const double link = 1000.0 * p.link_sched_ms / static_cast<double>(p.link_frames);
    const double above = 1000.0 * (p.link_sched_ms - idle_ms) / static_cast<double>(p.link_frames);
    const double bare = 1000.0 * p.bare_sched_ms / static_cast<double>(p.bare_frames);
    std::printf("node frames alone (31 nodes, input data every second, nothing else running, %.0f s each): nodelink "
                "%.0f us per frame (%.0f us above its idle rate), a bare epoll loop %.0f us: %.2fx (%.2fx) "
                "(schedstat)\n",
                p.frames_seconds, link, above, bare, bare > 0 ? link / bare : 0.0, bare > 0 ? above / bare : 0.0);
  }
  if (!phases[0].name.empty()) {
    double total = 0;
    for (const auto& [name, f] : phases[0].programs)
      if (appliance_program(name)) total += f.sched_ms;
    std::printf("whole system idle: %.3f %% of one core (target: under 1 %%)\n",
                100.0 * total / (1000.0 * phases[0].seconds));
  }
  if (failures.any()) {
    std::printf("\nresult: FAIL\n");
    failures.print();
    return 1;
  }
  std::printf("\nresult: every request answered, every program ran throughout\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return bench(argc, argv);  // the programs are stopped when it returns or throws
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
}
