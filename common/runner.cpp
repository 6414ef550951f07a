#include "common/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/sandbox.h"

namespace common {
namespace {

// ---------------------------------------------------------------------------
// Small descriptor helpers (parent side).

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.reset(p[0]);
  w.reset(p[1]);
  return true;
}

bool open_devnull(Fd& fd, int flags) {
  int f;
  do {
    f = ::open("/dev/null", flags | O_CLOEXEC);
  } while (f < 0 && errno == EINTR);
  if (f < 0) return false;
  fd.reset(f);
  return true;
}

void set_nonblock(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

int64_t mono_ms() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// ---------------------------------------------------------------------------
// Everything the child needs, prepared before fork so that the child itself
// only makes async-signal-safe calls.

struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  int stdin_fd = -1;   // becomes descriptor 0
  int stdout_fd = -1;  // becomes descriptors 1 and 2; -1 keeps ours
  int err_fd = -1;     // reports a failed exec (close-on-exec)
  int max_fd = 1024;   // for closing descriptors without close_range
};

[[noreturn]] void child_report_and_exit(int err_fd, int err) {
  if (err_fd >= 0) {
    const char* p = reinterpret_cast<const char*>(&err);
    std::size_t left = sizeof err;
    while (left > 0) {
      ssize_t w = ::write(err_fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  ::_exit(127);
}

void child_close_from(int from, int except, int max_fd) {
  // close_range(2) where the kernel has it, else one by one.
  if (except >= from) {
    if (except > from && ::syscall(SYS_close_range, from, except - 1, 0) != 0) {
      for (int fd = from; fd < except; ++fd) ::close(fd);
    }
    from = except + 1;
  }
  if (::syscall(SYS_close_range, from, ~0U, 0) != 0) {
    for (int fd = from; fd < max_fd; ++fd) ::close(fd);
  }
}

// Runs in the child after fork: async-signal-safe calls only.
[[noreturn]] void child_exec(const ChildPlan& plan) {
  ::setpgid(0, 0);

  // Start the program with default signal dispositions and an empty mask.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Move every source above the standard descriptors first, so that a parent
  // running with some of 0-2 closed cannot make the dup2 calls clobber them.
  int err_fd = plan.err_fd;
  int moved = ::fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
  if (moved >= 0) err_fd = moved;
  int in_fd = ::fcntl(plan.stdin_fd, F_DUPFD, 3);
  if (in_fd < 0) child_report_and_exit(err_fd, errno);
  int out_fd = -1;
  if (plan.stdout_fd >= 0) {
    out_fd = ::fcntl(plan.stdout_fd, F_DUPFD, 3);
    if (out_fd < 0) child_report_and_exit(err_fd, errno);
  }
  if (::dup2(in_fd, 0) < 0) child_report_and_exit(err_fd, errno);
  if (out_fd >= 0) {
    if (::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0) child_report_and_exit(err_fd, errno);
  }
  child_close_from(3, err_fd, plan.max_fd);

  ::execv(plan.path, plan.argv);
  child_report_and_exit(err_fd, errno);
}

// Blocks every signal of the calling thread for the lifetime of the object,
// so no handler of ours runs in a freshly forked child.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~SignalBlock() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t old_;
};

// Reads the exec report: 0 when the program started, else the errno.
int read_exec_report(int fd) {
  int err = 0;
  char* p = reinterpret_cast<char*>(&err);
  std::size_t got = 0;
  while (got < sizeof err) {
    ssize_t r = ::read(fd, p + got, sizeof err - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got == 0) return 0;
  return got == sizeof err && err != 0 ? err : EIO;
}

pid_t wait_blocking(pid_t pid, int* status) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

void fill_status(RunResult& res, int status) {
  if (WIFEXITED(status)) {
    res.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.term_signal = WTERMSIG(status);
  }
}

// Writes to a pipe whose reader may be gone without raising SIGPIPE in the
// process: the signal is blocked in this thread and a SIGPIPE caused by this
// write is taken back before the mask is restored.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, data, len);
  int saved = errno;
  if (w < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero {};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

int max_fd_hint() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    return rl.rlim_cur > 65536 ? 65536 : static_cast<int>(rl.rlim_cur);
  }
  return 65536;
}

// Waits for the foreground child, feeding its input, collecting its output
// and enforcing the time limit.
void supervise(pid_t pid, Fd& in_w, Fd& out_r, const RunOptions& opt, RunResult& res) {
  const int64_t deadline = opt.timeout_ms >= 0 ? mono_ms() + opt.timeout_ms : -1;
  Fd pidfd(open_pidfd(pid));
  std::size_t input_done = 0;
  if (in_w.valid()) set_nonblock(in_w.get());
  if (out_r.valid()) set_nonblock(out_r.get());

  bool exited = false;
  bool have_status = false;  // false when the child was reaped elsewhere
  int status = 0;
  char chunk[4096];

  auto drain_output = [&]() {
    while (out_r.valid()) {
      ssize_t r = ::read(out_r.get(), chunk, sizeof chunk);
      if (r > 0) {
        res.output.append(chunk, static_cast<std::size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) out_r.reset();
      break;  // EAGAIN: nothing more now
    }
  };
  auto try_reap = [&]() {
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      exited = have_status = true;
    } else if (r < 0 && errno == ECHILD) {
      exited = true;  // SIGCHLD ignored by the process: no status to be had
    }
  };

  const bool hooked = static_cast<bool>(opt.on_wait);
  bool watching = hooked && opt.watch_fd >= 0;  // dropped once the fd hangs up with nothing to read
  auto end_child = [&]() {
    // End the child's own process group (the child leads it; the group
    // cannot be reused while the child is not reaped).
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    if (wait_blocking(pid, &status) == pid) fill_status(res, status);
  };

  // Nothing to feed or collect, no limit and no hook: a plain wait will do.
  if (!in_w.valid() && !out_r.valid() && deadline < 0 && !hooked) {
    if (wait_blocking(pid, &status) == pid) fill_status(res, status);
    return;
  }

  while (!exited) {
    int wait_ms = -1;
    if (deadline >= 0) {
      int64_t left = deadline - mono_ms();
      if (left <= 0) {
        res.timed_out = true;
        end_child();
        return;
      }
      wait_ms = static_cast<int>(left > INT_MAX ? INT_MAX : left);
    }
    if (!pidfd.valid() && (wait_ms < 0 || wait_ms > 20)) wait_ms = 20;
    if (hooked && (wait_ms < 0 || wait_ms > 1000)) wait_ms = 1000;

    struct pollfd fds[4];
    nfds_t n = 0;
    int out_i = -1, in_i = -1, pid_i = -1, watch_i = -1;
    if (hooked && watching) {
      watch_i = static_cast<int>(n);
      fds[n++] = {opt.watch_fd, POLLIN, 0};
    }
    if (out_r.valid()) {
      out_i = static_cast<int>(n);
      fds[n++] = {out_r.get(), POLLIN, 0};
    }
    if (in_w.valid()) {
      in_i = static_cast<int>(n);
      fds[n++] = {in_w.get(), POLLOUT, 0};
    }
    if (pidfd.valid()) {
      pid_i = static_cast<int>(n);
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    int rc = ::poll(fds, n, wait_ms);
    if (rc < 0 && errno != EINTR) {
      // Should not happen; fall back to short sleeps and reaping.
      struct timespec ts {0, 10 * 1000 * 1000};
      ::nanosleep(&ts, nullptr);
    }
    if (rc > 0) {
      if (out_i >= 0 && (fds[out_i].revents & (POLLIN | POLLHUP | POLLERR))) drain_output();
      if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t w = write_no_sigpipe(in_w.get(), opt.input.data() + input_done, opt.input.size() - input_done);
        if (w > 0) input_done += static_cast<std::size_t>(w);
        if (input_done >= opt.input.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) in_w.reset();
      }
    }
    if (pid_i < 0 || (rc > 0 && (fds[pid_i].revents & POLLIN))) try_reap();
    if (hooked && !exited) {
      const short ev = rc > 0 && watch_i >= 0 ? fds[watch_i].revents : 0;
      const bool ready = (ev & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
      if ((ev & POLLIN) == 0 && ready) watching = false;
      if (!opt.on_wait(ready)) {
        res.abandoned = true;
        end_child();
        return;
      }
    }
  }
  // The child is gone: what it wrote is in the pipe. Descendants that still
  // hold the pipe open are not waited for.
  drain_output();
  if (have_status) fill_status(res, status);
}

// A descriptor that is not one of 0, 1 and 2 (so that the child's dup2 calls
// cannot clobber one another when this process runs with some of them
// closed); close-on-exec.
bool lift_above_standard(Fd& fd) {
  if (!fd.valid() || fd.get() > 2) return true;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

// Starts the foreground child: its own process group, default signal
// dispositions, an empty signal mask, standard input from `in`, standard
// output and error to `out` (kept when not valid), no other descriptor.
// 0 or the errno of the failure.
int spawn_foreground(const std::string& path, char* const* argv, Fd& in, Fd& out, pid_t* pid) {
  if (!lift_above_standard(in) || !lift_above_standard(out)) return errno;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  int err = ::posix_spawnattr_init(&attr);
  if (err != 0) return err;
  err = ::posix_spawn_file_actions_init(&actions);
  if (err != 0) {
    ::posix_spawnattr_destroy(&attr);
    return err;
  }
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (err == 0) err = ::posix_spawnattr_setflags(&attr, flags);
  if (err == 0) err = ::posix_spawnattr_setpgroup(&attr, 0);
  if (err == 0) err = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (err == 0) err = ::posix_spawnattr_setsigmask(&attr, &none);
  if (err == 0) err = ::posix_spawn_file_actions_adddup2(&actions, in.get(), 0);
  if (err == 0 && out.valid()) err = ::posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
  if (err == 0 && out.valid()) err = ::posix_spawn_file_actions_adddup2(&actions, out.get(), 2);
  if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (err == 0) err = ::posix_spawn(pid, path.c_str(), &actions, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  return err;
}

}  // namespace

std::string resolve_program(const std::string& argv0) {
  if (argv0.empty()) return {};
  if (argv0.front() == '/') return host_path(argv0);
  if (argv0.find('/') != std::string::npos) return argv0;
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "/bin:/usr/bin";
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t colon = path.find(':', pos);
    if (colon == std::string::npos) colon = path.size();
    std::string dir = path.substr(pos, colon - pos);
    pos = colon + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + argv0;
    if (is_executable_file(candidate)) return candidate;
  }
  return {};
}

RunResult run_command(const std::vector<std::string>& argv, const RunOptions& opt) {
  RunResult res;
  if (argv.empty()) {
    res.error = EINVAL;
    return res;
  }
  const std::string path = resolve_program(argv[0]);
  if (path.empty()) {
    res.error = ENOENT;
    return res;
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const bool background = opt.background;
  const bool capture = opt.capture_output && !background;
  const bool feed = !opt.input.empty() && !background;

  Fd err_r, err_w, in_r, in_w, out_r, out_w;
  pid_t pid_out = -1;
  if (background && !make_pipe(err_r, err_w)) {
    res.error = errno;
    return res;
  }
  if (feed ? !make_pipe(in_r, in_w) : !open_devnull(in_r, O_RDONLY)) {
    res.error = errno;
    return res;
  }
  if (capture) {
    if (!make_pipe(out_r, out_w)) {
      res.error = errno;
      return res;
    }
  } else if (opt.discard_output) {
    if (!open_devnull(out_w, O_WRONLY)) {
      res.error = errno;
      return res;
    }
  }

  if (!background) {
    // Started with posix_spawn (vfork semantics): the cost does not grow with
    // the size of this process, and a failed exec comes back as the result.
    const int spawn_err = spawn_foreground(path, args.data(), in_r, out_w, &pid_out);
    in_r.reset();
    out_w.reset();
    if (spawn_err != 0) {
      res.error = spawn_err;
      return res;
    }
    res.started = true;
    res.pid = pid_out;
    supervise(pid_out, in_w, out_r, opt, res);
    return res;
  }

  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = args.data();
  plan.stdin_fd = in_r.get();
  plan.stdout_fd = out_w.get();
  plan.err_fd = err_w.get();
  plan.max_fd = max_fd_hint();

  pid_t pid;
  {
    SignalBlock block;
    pid = ::fork();
    if (pid == 0) {
      // Background: an intermediate child starts the program and leaves at
      // once, so the program is adopted and reaped by init (or the nearest
      // subreaper) and never waited for here.
      pid_t grandchild = ::fork();
      if (grandchild == 0) child_exec(plan);
      if (grandchild < 0) child_report_and_exit(plan.err_fd, errno);
      ::_exit(0);
    }
  }
  if (pid < 0) {
    res.error = errno;
    return res;
  }

  // Close our copies of the child's ends, then learn whether exec worked.
  err_w.reset();
  in_r.reset();
  out_w.reset();
  const int exec_err = read_exec_report(err_r.get());
  err_r.reset();

  int status = 0;
  wait_blocking(pid, &status);  // the intermediate child
  if (exec_err != 0) {
    res.error = exec_err;
    return res;
  }
  res.started = true;
  res.status = 0;  // started; its exit is nobody's business here
  return res;
}

}  // namespace common
