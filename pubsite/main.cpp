// pubsite: publishes the appliance's status pages and camera pictures to an
// FTP server at the configured interval, and answers the controller's
// watchdog on its pipe pair.
//
//   pubsite <segment id in hexadecimal>
#include <poll.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/device_image/molvo_def.h"
#include "common/image_id.h"
#include "common/pipe_packet.h"
#include "common/sandbox.h"
#include "common/shm.h"
#include "runtime/signals.h"
#include "runtime/system_log.h"
#include "runtime/supervisor_pipes.h"
#include "pubsite/publish.h"

namespace {

volatile sig_atomic_t g_screen = 0;
volatile sig_atomic_t g_file = 0;
volatile sig_atomic_t g_screen_changed = 0;
volatile sig_atomic_t g_file_changed = 0;
volatile sig_atomic_t g_caught[32];

void on_noted(int sig) noexcept {
  if (sig > 0 && sig < 32) g_caught[sig] = 1;
}
void on_usr1() noexcept {
  g_screen = !g_screen;
  g_screen_changed = 1;
}
void on_usr2() noexcept {
  g_file = !g_file;
  g_file_changed = 1;
}

long long mono_ms() { return common::clock().monotonic_ms(); }

bool stopping() { return runtime::shutdown_requested(); }

runtime::SupervisorPipes::Options pipe_options(pubsite::publisher* pub) {
  runtime::SupervisorPipes::Options o;
  o.name = "pubsite";
  o.problem_prefix = "FTP - ";
  o.answer = pubsite::watchdog_answer;
  o.log = [pub](int level, const std::string& text) {
    if (level <= 1) pubsite::log_file(pub->flags, "FTP - " + text);
  };
  return o;
}

class app {
 public:
  pubsite::publisher pub;
  runtime::SupervisorPipes pipes{pipe_options(&pub)};
  bool pipe_closed = false;  // the controller's end is gone: stop watching it

  // Logs what the signal handlers noted.
  void signal_messages() {
    pub.flags.screen = g_screen != 0;
    pub.flags.file = g_file != 0;
    if (g_screen_changed) {
      g_screen_changed = 0;
      std::printf("FTP - debug_screen %s\n", g_screen ? "on" : "off");
      std::fflush(stdout);
    }
    if (g_file_changed) {
      g_file_changed = 0;
      std::printf("FTP - debug_file %s\n", g_file ? "on" : "off");
      std::fflush(stdout);
    }
    for (int sig = 1; sig < 32; ++sig) {
      if (!g_caught[sig]) continue;
      g_caught[sig] = 0;
      pubsite::log_file(pub.flags, "FTP - caught signal " + std::to_string(sig) + ".  Ignoring it.");
    }
  }

  // Reads one packet and answers a watchdog poll; other packets are ignored.
  void serve_pipe() {
    uint8_t buf[common::kPipeBufSize] = {};
    const int n = pipes.read_packet(buf);  // read problems are reported there
    if (n == 0) {
      pubsite::log_screen(pub.flags, "FTP - pipe closed from molvo");
      pipe_closed = true;
      return;
    }
    if (n < 0) return;
    const int len = buf[0];
    if (len < 2 || n != len + 1 || buf[len] != common::kPipeTrailer || buf[1] != 0xFF) return;
    uint8_t answer[common::kPipeBufSize] = {};
    pubsite::watchdog_answer(buf, answer);
    pipes.send_packet(answer);
  }

  bool on_wait(bool ready) {
    if (ready && !pipe_closed) serve_pipe();
    signal_messages();
    return !stopping();
  }

  [[noreturn]] void leave() {
    pubsite::log_screen(pub.flags, "FTP - application exiting");
    std::exit(0);
  }

  [[noreturn]] void run() {
    pub.last_publication_ms = mono_ms();
    pub.watch_fd = pipes.read_fd();
    pub.on_wait = [this](bool ready) { return on_wait(ready); };
    long long next_tick = mono_ms() + pub.cfg.tick_ms;
    for (;;) {
      signal_messages();
      if (stopping()) leave();
      long long wait = next_tick - mono_ms();
      if (wait < 0) wait = 0;
      struct pollfd pfd = {pipe_closed ? -1 : pipes.read_fd(), POLLIN, 0};
      const int rc = ::poll(&pfd, 1, static_cast<int>(wait));
      if (rc > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) {
        serve_pipe();
      } else if (rc < 0 && errno != EINTR) {
        pubsite::log_screen(pub.flags, "FTP - select returned due to error, is not ok");
        runtime::sleep_unless_stopped(100);
      }
      // A tick is due once a tick length has passed, whether or not packets
      // arrived meanwhile (a watchdog polling every second would otherwise
      // starve publishing).
      const long long now = mono_ms();
      if (now >= next_tick && !stopping()) {
        pubsite::idle_tick(pub, now);
        next_tick = mono_ms() + pub.cfg.tick_ms;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  runtime::set_system_log("pubsite", LOG_USER);
  if (argc < 2) {
    std::fprintf(stderr, "usage: pubsite <shared memory id in hexadecimal>\n");
    return 2;
  }
  std::string err = "bad identifier";
  void* addr = nullptr;
  if (const std::optional<int> id = common::parse_image_id(argv[1])) addr = common::attach_image(*id, &err);
  if (addr == nullptr) {
    std::fprintf(stderr, "FTP - sharedmem shmat failed: %s\n", err.c_str());
    pubsite::log_system("FTP - sharedmem shmat failed");
    return 1;
  }

  // INT and TERM stop (and end a blocking open of the pipes), USR1 and USR2
  // toggle the screen and file debug output, every other signal is noted
  // and logged from the loop.
  runtime::install_signals(runtime::own_toggle_signals(on_usr1, on_usr2, on_noted));
  ::setenv("HOME", common::host_path("/root").c_str(), 1);
  pubsite::log_system("FTP - version 0.2.38");

  static app a;
  a.pub.img = static_cast<dimg::molvo_def*>(addr);
  a.pub.cfg = pubsite::settings_from_env();

  // The read pipe, then the write pipe; each open waits for the controller.
  if (a.pipes.open() != 1) {
    if (stopping()) a.leave();
    const int err = errno;
    std::printf("FTP - pipeopen error\n");
    std::fflush(stdout);
    errno = err;
    std::perror("pipeopen() output");
    std::exit(-1);
  }
  a.run();
}
