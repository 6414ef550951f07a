/*
 * Runs each configured program as a child in its own process group, joined to the simulator by a
 * FIFO pair, and keeps it alive. open_pipes registers on_readable for each from-pipe; poll sends
 * watchdog packets and counts unanswered ones, while on_readable clears that count on any answer
 * and passes STARTUP to the callback. reap collects ended children and hands them to
 * schedule_restart, whose timer calls start again with a growing back-off. stop_children sets
 * stopping_, after which no restart is scheduled or carried out.
 */
#include "supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/sandbox.h"
#include "util.h"

namespace molvosim {
namespace {

constexpr const char* kPipeDir = "/var/tmp/molvopipes";

// Five bytes, the first four being 4, 0x00, 0xFF, 0xFF; the fifth can be anything.
bool is_startup(const std::vector<uint8_t>& p) {
  return p.size() == 5 && p[0] == 4 && p[1] == 0x00 && p[2] == 0xFF && p[3] == 0xFF;
}

// The child leads its own process group (set in both processes at start):
// the group goes, and the child itself when the group is gone already.
void kill_group(pid_t pid, int sig) {
  // Without this guard a pid of -1 would become kill(1, sig) and a pid of 0 would signal the
  // simulator's own process group.
  if (pid <= 0) return;
  if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

}  // namespace

// The order of procs_ is fixed; the watchdog texts are reported word for word when polls go
// unanswered.
Supervisor::Supervisor(runtime::EventLoop& loop, int shmid, std::string log_path)
    : loop_(loop), shmid_(shmid), log_path_(std::move(log_path)) {
  procs_[0].program = "pcprog";
  procs_[0].pipe_name = "pcprogsocket";
  procs_[0].watchdog_text = "PC Programing Socket process watchdog failed to respond.";
  procs_[1].program = "pcstatus";
  procs_[1].pipe_name = "pcstatussocket";
  procs_[1].watchdog_text = "PC Status Socket process watchdog failed to respond.";
  procs_[2].program = "nodelink";
  procs_[2].pipe_name = "nodelink";
  procs_[2].watchdog_text = "NodeLink process watchdog failed to respond.";
  procs_[3].program = "pubsite";
  procs_[3].pipe_name = "pubsite";
  procs_[3].watchdog_text = "PubSite process watchdog failed to respond.";
}

void Supervisor::log(const std::string& line) { append_line(log_path_, line); }

// The first entry whose name matches takes the path; an unknown name leaves every entry unchanged.
bool Supervisor::set_program(const std::string& program, const std::string& path) {
  for (Supervised& s : procs_) {
    if (program == s.program) {
      s.path = path;
      return true;
    }
  }
  return false;
}

bool Supervisor::open_pipes() {
  const std::string dir = common::host_path(kPipeDir);
  for (Supervised& s : procs_) {
    // Both ends are opened read-write: neither open waits for the program,
    // and the program's own blocking opens find their peer at once.
    std::string error;
    // The second FIFO is opened only when the first succeeded, so `error` holds the message of the
    // one that failed.
    s.to_fd = open_own_fifo(dir + "/molvo2" + s.pipe_name, &error);
    if (s.to_fd >= 0) s.from_fd = open_own_fifo(dir + "/" + s.pipe_name + "2molvo", &error);
    if (s.to_fd < 0 || s.from_fd < 0) {
      complain("cannot open the FIFOs of " + std::string(s.pipe_name) + ": " + error);
      return false;
    }
    // The pointer stays valid because procs_ is a fixed std::array inside this object, which is
    // never copied or moved.
    Supervised* sp = &s;
    loop_.watch(s.from_fd, POLLIN, [this, sp](short) { on_readable(*sp); });
  }
  return true;
}

void Supervisor::start_children() {
  for (Supervised& s : procs_) {
    if (!s.path.empty()) start(s);
  }
}

void Supervisor::start(Supervised& s) {
  char id_hex[16];
  // The id is written in lowercase hexadecimal without a prefix, e.g. 4660 gives "1234"; 16 bytes
  // hold the 8 digits of any 32-bit value.
  std::snprintf(id_hex, sizeof id_hex, "%x", static_cast<unsigned>(shmid_));
  const std::string log_dir = common::host_path("/var/log");
  const std::string root = common::sandbox_root();
  // No restart is scheduled here, so a program that is not executable stays stopped.
  if (::access(s.path.c_str(), X_OK) != 0) {
    complain(std::string("not starting ") + s.program + ": " + s.path + " is not executable");
    return;
  }
  const std::string out_path = log_dir + "/" + s.program + ".out";
  pid_t pid = ::fork();
  if (pid < 0) {
    complain(std::string("cannot start ") + s.program + ": " + std::strerror(errno));
    schedule_restart(s, "fork");
    return;
  }
  if (pid == 0) {
    // Child: default signal handling, own process group, output to a log.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD}) ::signal(sig, SIG_DFL);
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // A failed chdir ends the child with status 127, the same as a failed execv, so reap treats
    // both like any other exit.
    if (!root.empty() && ::chdir(root.c_str()) != 0) _exit(127);
    const char* argv[] = {s.path.c_str(), id_hex, nullptr};
    ::execv(s.path.c_str(), const_cast<char* const*>(argv));
    // _exit rather than exit keeps the child from flushing the parent's stdio buffers or running
    // its exit handlers.
    _exit(127);
  }
  // Also here, so that the group exists before anybody signals it.
  ::setpgid(pid, pid);
  s.pid = pid;
  // A fresh instance starts with no missed polls; started_ms is what schedule_restart compares
  // against stable_ms.
  s.unanswered = 0;
  s.reported = false;
  s.hang_killed = false;
  s.started_ms = runtime::EventLoop::now_ms();
  // A packet the previous instance left half written is not the start of
  // this one's.
  s.decoder = common::PipePacketDecoder();
  log("start program=" + std::string(s.program) + " pipe=" + s.pipe_name + " pid=" + std::to_string(pid) +
      " id=" + id_hex + " path=" + s.path);
  say(std::string("started ") + s.program + " (pid " + std::to_string(pid) + ") with id " + id_hex);
}

void Supervisor::schedule_restart(Supervised& s, const std::string& why) {
  // A second request while a timer is already pending, for example a reap that follows a fork
  // failure, is dropped.
  if (!policy_.enabled || stopping_ || s.restart_pending) return;
  const int64_t now = runtime::EventLoop::now_ms();
  int64_t delay = s.next_delay_ms;
  // With the defaults, repeated quick exits wait 1000, 2000, 4000 … 32000 and then 60000 ms; once
  // a run lasts 60000 ms or more, the wait drops back to 1000. The inner max keeps the cap from
  // falling below first_delay_ms.
  if (delay <= 0 || now - s.started_ms >= policy_.stable_ms) delay = policy_.first_delay_ms;
  s.next_delay_ms = std::min(delay * 2, std::max(policy_.max_delay_ms, policy_.first_delay_ms));
  delay = std::min(delay, std::max(policy_.max_delay_ms, policy_.first_delay_ms));
  s.restart_pending = true;
  ++s.restarts;
  log("restart program=" + std::string(s.program) + " after=" + why + " delay_ms=" + std::to_string(delay) +
      " restarts=" + std::to_string(s.restarts));
  say("restarting " + std::string(s.program) + " in " + std::to_string(delay) + " ms (" + why + ")");
  Supervised* sp = &s;
  // The timer starts the program only if stopping has not begun and no instance is running.
  loop_.after(delay, [this, sp] {
    sp->restart_pending = false;
    if (!stopping_ && sp->pid <= 0) start(*sp);
  });
}

void Supervisor::poll() {
  for (Supervised& s : procs_) {
    if (s.to_fd < 0) continue;
    // With poll_all_ set, pipes of programs that are not running are polled too.
    if (s.pid <= 0 && !poll_all_) continue;
    // The count is checked before this round's poll is sent, so three polls already missed trigger
    // one report, which stays silenced until an answer arrives.
    if (s.unanswered >= 3 && !s.reported) {
      s.reported = true;
      log("missed pipe=" + std::string(s.pipe_name) + " polls=" + std::to_string(s.unanswered) + " text=\"" +
          s.watchdog_text + "\"");
      say(s.watchdog_text);
      if (on_missed_) on_missed_(s.program);
    }
    // The kill happens once per instance; start clears hang_killed, and reap gives "watchdog" as
    // the restart reason.
    if (policy_.enabled && policy_.missed_polls > 0 && s.pid > 0 && !s.hang_killed &&
        s.unanswered >= policy_.missed_polls) {
      // Hung: ended with its whole process group (whatever it started
      // itself goes too); the reap starts it again.
      s.hang_killed = true;
      log("hung program=" + std::string(s.program) + " pid=" + std::to_string(s.pid) +
          " polls=" + std::to_string(s.unanswered));
      say(std::string(s.program) + " missed " + std::to_string(s.unanswered) + " watchdog polls; killing it");
      kill_group(s.pid, SIGKILL);
    }
    // seq_ is a uint8_t, so it wraps from 255 to 0.
    ++seq_;
    // A poll readable by every answer style: byte 1 0xFF, bytes 2 and 4
    // carry the sequence number.
    uint8_t pkt[common::kPipeBufSize] = {5, 0xFF, seq_, 0, seq_, 0};
    // A poll that cannot be written is not counted as unanswered.
    if (!common::write_packet(s.to_fd, pkt)) {
      log("poll-failed pipe=" + std::string(s.pipe_name) + " error=" + std::to_string(errno));
      continue;
    }
    ++s.unanswered;
    log("poll pipe=" + std::string(s.pipe_name) + " seq=" + std::to_string(seq_) + " hex=" + hex(pkt, 6));
  }
}

void Supervisor::on_readable(Supervised& s) {
  uint8_t buf[4096];
  // Reads until read returns 0 or fails for any reason other than EINTR, feeding every byte to the
  // decoder, which can hold a partial packet until its next call.
  for (;;) {
    ssize_t r = ::read(s.from_fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    s.decoder.feed(buf, static_cast<std::size_t>(r));
  }
  std::vector<uint8_t> p;
  while (s.decoder.next(p)) {
    const std::string h = hex(p.data(), p.size());
    // STARTUP is tested first and does not clear the unanswered count.
    if (is_startup(p)) {
      log("startup pipe=" + std::string(s.pipe_name) + " hex=" + h);
      say(std::string("STARTUP from ") + s.program);
      if (on_startup_) on_startup_(s.program);
    } else if (p.size() >= 3 && p[1] == 0xFF) {
      if (s.reported) say(std::string(s.program) + " answers the watchdog again");
      s.unanswered = 0;
      s.reported = false;
      log("answer pipe=" + std::string(s.pipe_name) + " hex=" + h);
    } else {
      log("other pipe=" + std::string(s.pipe_name) + " hex=" + h);
    }
  }
}

void Supervisor::reap() {
  for (;;) {
    int status = 0;
    // Any child is reaped, including one not in procs_, which is dropped without a log line.
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    for (Supervised& s : procs_) {
      if (s.pid != pid) continue;
      s.pid = -1;
      std::string how = WIFEXITED(status) ? "status=" + std::to_string(WEXITSTATUS(status))
                                          : "signal=" + std::to_string(WTERMSIG(status));
      log("exit program=" + std::string(s.program) + " pid=" + std::to_string(pid) + " " + how);
      say(std::string(s.program) + " (pid " + std::to_string(pid) + ") ended, " + how);
      schedule_restart(s, s.hang_killed ? "watchdog" : "exit");
    }
  }
}

void Supervisor::stop_children(int grace_ms) {
  // Set before signalling, so that reaps during the grace period and any pending timers start
  // nothing.
  stopping_ = true;
  bool any = false;
  for (Supervised& s : procs_) {
    if (s.pid > 0) {
      kill_group(s.pid, SIGTERM);
      any = true;
    }
  }
  if (!any) return;
  int64_t deadline = runtime::EventLoop::now_ms() + grace_ms;
  for (;;) {
    reap();
    bool left = false;
    for (Supervised& s : procs_) left = left || s.pid > 0;
    if (!left) return;
    if (runtime::EventLoop::now_ms() >= deadline) break;
    ::usleep(20000);
  }
  // Children still running after the deadline are killed and waited for right here, with a
  // "killed" line instead of reap's "exit" line.
  for (Supervised& s : procs_) {
    if (s.pid > 0) {
      kill_group(s.pid, SIGKILL);
      int status = 0;
      ::waitpid(s.pid, &status, 0);
      log("killed program=" + std::string(s.program) + " pid=" + std::to_string(s.pid));
      s.pid = -1;
    }
  }
}

}  // namespace molvosim
