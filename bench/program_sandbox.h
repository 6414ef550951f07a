// The real programs of the appliance run by a benchmark: a sandbox root of
// its own under /tmp, each program started in it with its output in
// <root>/var/log/<name>.out, waits that give up when a program ends, and
// everything stopped by pid (newest first) and the root removed at the end
// (kept with BENCH_KEEP_ROOT=1).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bench/loopback_client.h"
#include "bench/proc_stats.h"

namespace benchrun {

using Clock = std::chrono::steady_clock;

// An integer setting from the environment, `dflt` when unset, clamped to
// [lo, hi].
inline int env_int(const char* name, int dflt, int lo, int hi) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return dflt;
  const int n = std::atoi(v);
  return n < lo ? lo : n > hi ? hi : n;
}

// The program `name` of this build, or BENCH_<NAME> when that is set.
inline std::string program(const char* name, const char* built) {
  std::string var = "BENCH_";
  for (const char* p = name; *p; ++p) var += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  const char* other = std::getenv(var.c_str());
  return other != nullptr && *other != '\0' ? other : built;
}

inline bool port_open(int port) {
  const int fd = benchnet::connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Sandbox {
  std::string root;
  std::vector<std::pair<std::string, pid_t>> started;  // in the order started

  Sandbox() = default;
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  ~Sandbox() {
    for (auto it = started.rbegin(); it != started.rend(); ++it) stop(it->second);
    if (!root.empty() && std::getenv("BENCH_KEEP_ROOT") == nullptr) {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
  }

  // A new directory /tmp/<prefix>-XXXXXX with var/log in it.
  bool make_root(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(&tmpl[0]) == nullptr) return false;
    root = tmpl;
    std::filesystem::create_directories(root + "/var/log");
    return true;
  }

  // SIGTERM, then SIGKILL after 5 s; reaps it.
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
    started.emplace_back(name, pid);
    return pid;
  }

  // The first program started here that has ended, or "".
  std::string ended() const {
    for (const auto& [name, pid] : started)
      if (!benchproc::running(pid)) return name;
    return "";
  }

  // Waits until done() holds; false (with a line on standard error) after
  // `ms` milliseconds or once a program started here has ended.
  template <typename F>
  bool wait_until(int ms, const std::string& what, F done) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      const std::string gone = ended();
      if (!gone.empty() || Clock::now() > until) {
        std::fprintf(stderr, "bench: no %s%s (logs in %s/var/log, kept with BENCH_KEEP_ROOT=1)\n", what.c_str(),
                     gone.empty() ? "" : (": " + gone + " ended").c_str(), root.c_str());
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
};

}  // namespace benchrun
