// The pair of named pipes through which the supervising controller watches a
// process: <dir>/<controller>2<name> (read by the process: watchdog polls)
// and <dir>/<name>2<controller> (written by the process: answers, STARTUP).
//
// Packets are those of common/pipe_packet (length byte N, N - 1 body bytes,
// trailer 0xA5). A poll is any packet whose byte 1 is 0xFF. Each process
// gives its own answer (the PC servers echo the poll byte for byte) and its
// own log sink, so the PC servers, the node link and the page publisher all
// use this one object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/runner.h"

namespace runtime {

// STARTUP packet: 0x04, 0x00, 0xFF, 0xFF, 0xA5.
constexpr uint8_t kStartupPacket[5] = {0x04, 0x00, 0xFF, 0xFF, 0xA5};

class SupervisorPipes {
 public:
  // Writes one log line at a level (texts as the PC servers' debug log has
  // them; a sink may re-prefix or drop them).
  using LogFn = std::function<void(int level, const std::string& text)>;
  // Builds the answer to `poll` (N + 1 bytes, byte 1 0xFF) in `answer`
  // (256 bytes): answer[0] = its length byte; the trailer is set when sent.
  // Returns false to send nothing.
  using AnswerFn = std::function<bool(const uint8_t* poll, uint8_t* answer)>;

  struct Options {
    std::string name;                              // e.g. "pcprogsocket"
    std::string controller = "molvo";
    std::string dir = "/var/tmp/molvopipes/";      // fixed path, mapped through common::host_path
    bool nonblocking = false;                      // the `pipesnonblock` setting
    int wait_ms = -1;                              // serve() wait; -1: PIPE_SERVE_WAIT_MS or 500
    std::string problem_prefix = "\npcsocket ";    // before "sendpkt: ..."/"readpkt: ..." on stdout
    LogFn log;                                     // default: the runtime log (runtime::log_text)
    AnswerFn answer;                               // default: echo the poll
    bool exit_on_fifo_error = true;                // a FIFO that cannot be made ends the process (-1)
  };

  explicit SupervisorPipes(Options options);
  ~SupervisorPipes();
  SupervisorPipes(const SupervisorPipes&) = delete;
  SupervisorPipes& operator=(const SupervisorPipes&) = delete;

  // Creates missing FIFOs (mode 0600) and opens the read pipe, then the
  // write pipe (blocking opens wait for the controller). 1 when both are
  // open (pipes in use), else 0 (the process runs unsupervised); -1 when a
  // FIFO could not be created and exit_on_fifo_error is off.
  int open();
  // Closes both descriptors; the pipes are no longer in use.
  void close();

  bool in_use() const { return in_use_; }
  // The controller closed the read pipe (seen by the last serve).
  bool read_closed() const { return read_closed_; }
  int read_fd() const { return read_fd_; }
  int write_fd() const { return write_fd_; }
  const std::string& read_short_name() const { return read_short_; }    // "molvo2P"
  const std::string& write_short_name() const { return write_short_; }  // "P2molvo"
  std::string read_path() const;
  std::string write_path() const;

  // Writes pkt (trailer set at pkt[pkt[0]]). False when it was given up.
  bool send_packet(uint8_t* pkt);
  // Reads one packet into buf (256 bytes). Bytes read; 0 or less: closed
  // or failed.
  int read_packet(uint8_t* buf);
  // Sends STARTUP when the pipes are in use.
  void send_startup();

  // Waits up to the serve wait for a packet on the read pipe and answers a
  // watchdog poll. Packets with N < 2 or without the trailer are ignored.
  void serve();
  // The same with another wait (0: answer only what is already there).
  void serve(int wait_ms);

  // What common::run_command needs to keep serving the watchdog while a
  // foreground child runs (a record command, an upload): watch_fd is the
  // read pipe (-1 when the pipes are not in use) and on_wait answers what
  // arrived (serve(0)) when it is readable, then returns keep_waiting()
  // (unset: true; false gives the child up). The caller fills in the rest:
  //
  //   common::RunOptions o = pipes.wait_options([] { return !runtime::shutdown_requested(); });
  //   o.timeout_ms = limit;
  //   common::run_command(argv, o);
  //
  // The object must outlive the run.
  common::RunOptions wait_options(std::function<bool()> keep_waiting = {});

  static bool echo_answer(const uint8_t* poll, uint8_t* answer);

 private:
  void log(int level, const std::string& text) const;

  Options opt_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool in_use_ = false;
  bool read_closed_ = false;
  std::string read_short_;
  std::string write_short_;
};

// The serve wait in milliseconds: PIPE_SERVE_WAIT_MS when set, else 500.
int default_pipe_wait_ms();

}  // namespace runtime
