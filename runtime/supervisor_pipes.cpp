/*
 * Opens a pair of FIFOs between a process and its supervising controller and answers the watchdog
 * polls that arrive on one of them. The constructor derives the two pipe names from the process
 * and controller names. open() checks the directory, makes missing FIFOs, then opens the read side
 * and the write side, and marks the pipes in use only when both descriptors are valid. serve()
 * waits on the read descriptor, reads one packet, checks its length and trailer, and writes back
 * the answer from the answer callback or from echo_answer. wait_options wraps serve(0) so a
 * command runner keeps answering polls while a child runs; close() resets all descriptor state and
 * is called by open() and the destructor.
 */
#include "runtime/supervisor_pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/env_setting.h"
#include "common/files.h"
#include "common/pipe_packet.h"
#include "common/sandbox.h"
#include "runtime/log.h"
#include "runtime/signals.h"

namespace runtime {
namespace {

// A slash is added only when dir lacks one: "/d/" and "a" give "/d/a", "/d" and "a" give "/d/a",
// and an empty dir gives the bare file name.
std::string join_dir(const std::string& dir, const std::string& file) {
  if (dir.empty() || dir.back() == '/') return dir + file;
  return dir + "/" + file;
}

// Goes straight to stdout and is flushed at once, so these messages appear even when a custom log
// sink drops everything.
void print_problem(const std::string& prefix, const char* what) {
  std::fputs((prefix + what).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int default_pipe_wait_ms() { return common::env_int("PIPE_SERVE_WAIT_MS", 500, 0, 60000); }

SupervisorPipes::SupervisorPipes(Options options) : opt_(std::move(options)) {
  // Only a negative wait means "use the default"; 0 is kept and makes serve() a check that does
  // not wait.
  if (opt_.wait_ms < 0) opt_.wait_ms = default_pipe_wait_ms();
  // With controller "molvo" and name "P", the process reads "molvo2P" and writes "P2molvo".
  read_short_ = opt_.controller + "2" + opt_.name;
  write_short_ = opt_.name + "2" + opt_.controller;
}

SupervisorPipes::~SupervisorPipes() { close(); }

std::string SupervisorPipes::read_path() const { return common::host_path(join_dir(opt_.dir, read_short_)); }
std::string SupervisorPipes::write_path() const { return common::host_path(join_dir(opt_.dir, write_short_)); }

void SupervisorPipes::log(int level, const std::string& text) const {
  if (opt_.log) {
    opt_.log(level, text);
  } else {
    log_text(level, text);
  }
}

// Copies the length byte plus the N bytes after it, trailer included; N is at most 255, so at most
// 256 bytes land in the answer buffer.
bool SupervisorPipes::echo_answer(const uint8_t* poll, uint8_t* answer) {
  std::memcpy(answer, poll, static_cast<std::size_t>(poll[0]) + 1);
  return true;
}

int SupervisorPipes::open() {
  // Closing first means a reopen drops the old descriptors and in_use_ until both new ones are
  // open.
  close();
  log(2, "Opening pipes between " + opt_.name + " and " + opt_.controller);
  if (opt_.nonblocking) log(1, "Pipes are set to NON-BLOCKING");

  const std::string paths[2] = {read_path(), write_path()};
  // The pipe directory lives in world-writable /var/tmp: one that somebody
  // else made first (or a symlink in its place) is refused like a FIFO that
  // cannot be made, and so is every FIFO that is no FIFO of ours.
  std::string why;
  // Both pipes share one directory, so checking the parent of the first path covers the second.
  if (!common::check_local_dir(common::parent_dir(paths[0]), false, &why) && errno != ENOENT) {
    // (a missing one fails at mkfifo below)
    log(0, "Refusing the pipe directory: " + why);
    log(0, "Error Creating pipe: " + paths[0]);
    if (opt_.exit_on_fifo_error) std::exit(-1);
    return -1;
  }
  for (const std::string& p : paths) {
    struct stat st {};
    // lstat does not follow symlinks, so an existing entry of any kind is left in place here for
    // open_local, which is given kFifo, to judge.
    if (::lstat(p.c_str(), &st) == 0) {
      log(1, "Pipe file already exists: " + p);
      continue;
    }
    // EEXIST is tolerated because the entry may have been made between the lstat and the mkfifo.
    if (::mkfifo(p.c_str(), 0600) != 0 && errno != EEXIST) {
      std::perror("mkfifo");
      log(0, "Error Creating pipe: " + p);
      if (opt_.exit_on_fifo_error) std::exit(-1);
      return -1;
    }
  }

  const int flags[2] = {O_RDONLY, O_WRONLY};
  int fds[2] = {-1, -1};
  // Both opens are tried even when the first fails; any descriptor that did open is closed again
  // below.
  for (int i = 0; i < 2; ++i) {
    log(1, "Opening pipe: " + paths[i]);
    int fd;
    do {
      // Without O_NONBLOCK (pipesnonblock unset) the open waits for the
      // controller: the directory is ours, so the FIFO is ours too.
      fd = common::open_local(paths[i], common::LocalType::kFifo, flags[i], &why, !opt_.nonblocking);
      // A blocking open interrupted by a signal is tried again, unless the
      // signal asked the process to end.
    } while (fd < 0 && errno == EINTR && !shutdown_requested());
    if (fd < 0) {
      log(1, "pipeopen error: " + why);
    } else {
      log(1, "pipe opened OK: " + paths[i]);
    }
    fds[i] = fd;
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  // This is the only place that sets in_use_.
  if (read_fd_ >= 0 && write_fd_ >= 0) {
    log(1, "All pipes opened.");
    in_use_ = true;
    return 1;
  }
  log(1, "Pipes could not be opened!");
  close();
  return 0;
}

// Descriptors are reset to -1, so a second call closes nothing twice.
void SupervisorPipes::close() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
  read_fd_ = write_fd_ = -1;
  in_use_ = false;
  read_closed_ = false;
}

bool SupervisorPipes::send_packet(uint8_t* pkt) {
  // A missing write descriptor is reported the same way as a failed write.
  if (write_fd_ < 0 || !common::write_packet(write_fd_, pkt)) {
    print_problem(opt_.problem_prefix, "sendpkt: data write problem");
    return false;
  }
  return true;
}

int SupervisorPipes::read_packet(uint8_t* buf) {
  if (read_fd_ < 0) return -1;
  common::PipeReadError why = common::PipeReadError::kNone;
  int n = common::read_packet(read_fd_, buf, &why);
  // A read problem costs one second, so a caller looping on a broken pipe retries at most once a
  // second.
  if (why == common::PipeReadError::kLengthRead) {
    print_problem(opt_.problem_prefix, "readpkt: read problem 1");
    ::sleep(1);
  } else if (why == common::PipeReadError::kBodyRead) {
    print_problem(opt_.problem_prefix, "readpkt: read problem 2");
    ::sleep(1);
  }
  return n;
}

void SupervisorPipes::send_startup() {
  if (!in_use_) return;
  uint8_t pkt[common::kPipeBufSize] = {};
  std::memcpy(pkt, kStartupPacket, sizeof kStartupPacket);
  send_packet(pkt);
  log(2, "Sent STARTUP to " + opt_.controller);
}

void SupervisorPipes::serve() { serve(opt_.wait_ms); }

common::RunOptions SupervisorPipes::wait_options(std::function<bool()> keep_waiting) {
  common::RunOptions o;
  // The read descriptor is taken when the options are built; a later open() or close() is not
  // reflected in watch_fd.
  o.watch_fd = in_use_ ? read_fd_ : -1;
  o.on_wait = [this, keep = std::move(keep_waiting)](bool ready) {
    // in_use_ is checked again because the pipes may have been closed during the run. serve(0)
    // reads only what is already waiting.
    if (ready && in_use_) serve(0);
    return keep ? keep() : true;
  };
  return o;
}

void SupervisorPipes::serve(int wait_ms) {
  if (!in_use_) {
    log(5, "pipes not in use, skipping pipe_handler");
    return;
  }
  struct pollfd p {};
  p.fd = read_fd_;
  p.events = POLLIN;
  int rc = ::poll(&p, 1, wait_ms);
  if (rc < 0) {
    if (errno == EINTR) {
      log(3, read_short_ + " pipe, select interrupted by system call, is ok");
    } else {
      log(1, read_short_ + " pipe, select returned due to error, is not ok\n");
    }
    return;
  }
  if (rc == 0) {
    log(6, read_short_ + " pipe timed out, OK to run main program...");
    return;
  }

  uint8_t buf[common::kPipeBufSize] = {};
  int n = read_packet(buf);
  // Only end of file (0) marks the pipe as closed; a failed read (-1) clears the flag, as each
  // serve that reads overwrites it.
  read_closed_ = n == 0;
  if (n <= 0) {
    log(1, read_short_ + " pipe closed from " + opt_.controller);
    return;
  }
  const int len = buf[0];
  // For N = 4, exactly 5 bytes must have been read and buf[4] must be the trailer. N below 2
  // leaves no room for both byte 1 and the trailer.
  if (len < 2 || n != len + 1 || buf[len] != common::kPipeTrailer) {
    log(2, read_short_ + " pipe, malformed packet ignored");
    return;
  }
  if (buf[1] != 0xFF) {
    log(2, read_short_ + " pipe, unknown signal received");
    return;
  }
  log(6, read_short_ + " pipe, WDOG received");
  uint8_t answer[common::kPipeBufSize] = {};
  const bool answered = opt_.answer ? opt_.answer(buf, answer) : echo_answer(buf, answer);
  // A zero length byte counts as an empty answer, and nothing is sent.
  if (!answered || answer[0] == 0) return;
  // The result of the send is not checked here; send_packet has already printed any problem.
  send_packet(answer);
  log(5, write_short_ + " pipe, barking back at " + opt_.controller);
}

}  // namespace runtime
