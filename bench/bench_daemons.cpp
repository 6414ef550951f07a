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
#include "bench/node_peers.h"
#include "bench/proc_stats.h"
#include "bench/program_sandbox.h"
#include "nodelink/frame.h"

namespace {

using benchnode::kNodes;
using benchnode::Nodes;
using benchproc::CpuSample;
using benchproc::children_of;
using benchproc::sample;
using benchrun::Clock;
using benchrun::env_int;
using benchrun::median;
using benchrun::port_open;
using benchrun::program;

// ---------------------------------------------------------------------------
// The sandbox and the programs.

struct Run : benchrun::Sandbox {
  pid_t simulator = -1;
  pid_t echo = -1;
  std::vector<std::pair<std::string, pid_t>> others;  // apiserver, metricsd
  std::map<std::string, pid_t> supervised;

  ~Run() {
    if (echo > 0) {
      ::kill(echo, SIGKILL);
      ::waitpid(echo, nullptr, 0);
    }
  }

  bool start() {
    if (!make_root("bench-daemons")) return false;
    std::filesystem::create_directories(root + "/nolt/conf");
    std::filesystem::copy_file(SCHEMA_PATH, root + "/schema.json");
    // The node store file names the 31 nodes' addresses (units 1..31), so
    // they sign on as known units.
    benchnode::write_node_store(root);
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

  // Starts the bare epoll loop; returns its port.
  int start_echo() { return benchnode::start_bare_echo(&echo); }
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
