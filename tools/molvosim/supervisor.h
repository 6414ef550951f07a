// Supervision of pcprog, pcstatus, nodelink and pubsite: the pipe pairs
// under /var/tmp/molvopipes/, the children with the image id in hexadecimal
// as their first argument, watchdog polls and their answers, STARTUP, and
// restarts of a program that ends or stops answering its watchdog.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/pipe_packet.h"
#include "runtime/event_loop.h"

namespace molvosim {

// When and how fast ended or hung programs are started again. A program
// that ran for `stable_ms` or longer comes back after `first_delay_ms`; one
// that ended sooner waits twice as long as the time before, up to
// `max_delay_ms`.
struct RestartPolicy {
  bool enabled = true;
  int missed_polls = 12;  // unanswered polls in a row that make a program hung; 0: never
  int64_t first_delay_ms = 1000;
  int64_t max_delay_ms = 60000;
  int64_t stable_ms = 60000;
};

class Supervisor {
 public:
  struct Supervised {
    const char* program;      // pcprog, ...
    const char* pipe_name;    // pcprogsocket, ...
    const char* watchdog_text;
    std::string path;         // executable to start; empty: none
    pid_t pid = -1;
    int to_fd = -1;           // molvo2P (we write)
    int from_fd = -1;         // P2molvo (we read)
    common::PipePacketDecoder decoder;
    int unanswered = 0;       // polls sent since the last answer
    bool reported = false;    // missed watchdog reported for this outage
    bool hang_killed = false; // SIGKILL sent for a hang, not reaped yet
    int64_t started_ms = 0;
    int64_t next_delay_ms = 0;  // back-off of the next quick restart
    bool restart_pending = false;
    int restarts = 0;
  };

  Supervisor(runtime::EventLoop& loop, int shmid, std::string log_path);

  // Sets the executable of a program ("pcprog" ...); false for another name.
  bool set_program(const std::string& program, const std::string& path);
  void set_poll_all(bool on) { poll_all_ = on; }
  void set_restart_policy(const RestartPolicy& p) { policy_ = p; }
  // Called with the program's name when a program reports STARTUP.
  void set_on_startup(std::function<void(const std::string&)> fn) { on_startup_ = std::move(fn); }
  // Called with the program's name when it has missed its watchdog (once
  // per outage).
  void set_on_missed(std::function<void(const std::string&)> fn) { on_missed_ = std::move(fn); }

  // Creates the FIFOs and opens our ends. False when a FIFO cannot be made.
  bool open_pipes();
  // Starts the configured programs.
  void start_children();
  // Sends one watchdog poll on each watched pipe.
  void poll();
  // Reaps ended children (after SIGCHLD).
  void reap();
  // Ends the children (SIGTERM, then SIGKILL after `grace_ms`) by pid.
  void stop_children(int grace_ms);

 private:
  void on_readable(Supervised& s);
  void start(Supervised& s);
  void schedule_restart(Supervised& s, const std::string& why);
  void log(const std::string& line);

  runtime::EventLoop& loop_;
  int shmid_;
  std::string log_path_;
  bool poll_all_ = false;
  bool stopping_ = false;
  RestartPolicy policy_;
  uint8_t seq_ = 0;
  std::array<Supervised, 4> procs_;
  std::function<void(const std::string&)> on_startup_;
  std::function<void(const std::string&)> on_missed_;
};

}  // namespace molvosim
