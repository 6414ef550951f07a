// What /proc says about the processes a benchmark runs: CPU time (utime +
// stime of all threads, the time of reaped children, the scheduler's time on
// CPU, context switches), resident memory, and the children of a process by
// command name.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace benchproc {

struct CpuSample {
  double stat_ms = 0;      // utime + stime of all threads
  double children_ms = 0;  // cutime + cstime: children that ended and were waited for
  double sched_ms = 0;     // time on CPU of all threads (schedstat)
  long switches = 0;       // voluntary + involuntary context switches of all threads
};

// utime + stime and cutime + cstime (milliseconds) of a /proc stat file.
inline void stat_times(const std::string& path, double* own_ms, double* children_ms) {
  std::ifstream stat(path);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return;
  // Fields after "pid (comm)": state is field 3, utime 14, stime 15, cutime 16, cstime 17.
  std::istringstream in(text.substr(close + 2));
  std::string f;
  unsigned long long t[4] = {0, 0, 0, 0};
  for (int field = 3; field <= 17 && (in >> f); ++field) {
    if (field >= 14) t[field - 14] = std::strtoull(f.c_str(), nullptr, 10);
  }
  const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  if (own_ms != nullptr) *own_ms = static_cast<double>(t[0] + t[1]) * tick_ms;
  if (children_ms != nullptr) *children_ms = static_cast<double>(t[2] + t[3]) * tick_ms;
}

inline CpuSample sample(pid_t pid) {
  CpuSample s;
  const std::string dir = "/proc/" + std::to_string(pid);
  stat_times(dir + "/stat", &s.stat_ms, &s.children_ms);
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

// utime + stime (milliseconds) of one thread of this process.
inline double thread_cpu_ms(pid_t tid) {
  double ms = 0;
  stat_times("/proc/self/task/" + std::to_string(tid) + "/stat", &ms, nullptr);
  return ms;
}

// True while our child `pid` runs (an ended one is reaped).
inline bool running(pid_t pid) { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

// The command name of a process and its parent.
inline bool comm_and_parent(pid_t pid, std::string* comm, pid_t* parent) {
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
inline std::map<std::string, pid_t> children_of(pid_t parent) {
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

// Resident memory (KiB) of a process; -1 when it is gone.
inline long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace benchproc
