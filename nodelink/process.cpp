// Start-up, signals, the supervisor and dispatcher pipes, and the main loop.
#include "nodelink/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/image_id.h"
#include "common/pipe_packet.h"
#include "common/sandbox.h"
#include "common/shm.h"
#include "nodelink/connections.h"
#include "nodelink/dispatcher.h"
#include "nodelink/frame.h"
#include "nodelink/log.h"
#include "nodelink/scheduler.h"
#include "nodelink/state.h"
#include "nodelink/tables.h"
#include "runtime/signals.h"
#include "runtime/system_log.h"
#include "runtime/supervisor_pipes.h"

namespace nl {

namespace {

std::unique_ptr<runtime::SupervisorPipes> molvo_pipes;  // watchdog of molvo
std::unique_ptr<runtime::SupervisorPipes> disp_pipes;   // alarm dispatcher
common::PipePacketDecoder molvo_dec;
common::PipePacketDecoder disp_dec;
constexpr int kPipeWriteTries = 5;

void sig_write(const char* s) {
  ssize_t r = ::write(1, s, std::strlen(s));
  (void)r;
}

void toggle_screen() noexcept {
  g.debug_screen = g.debug_screen ? 0 : 1;
  sig_write(g.debug_screen ? "NLK - debug_screen on\n" : "NLK - debug_screen off\n");
}

void toggle_file() noexcept {
  g.debug_file = g.debug_file ? 0 : 1;
  sig_write(g.debug_file ? "NLK - debug_file on\n" : "NLK - debug_file off\n");
}

void on_other(int sig) noexcept {
  if (g.debug_file) {
    char b[64];
    int n = 0;
    const char* pre = "NLK - caught signal ";
    for (const char* p = pre; *p; ++p) b[n++] = *p;
    if (sig >= 10) b[n++] = static_cast<char>('0' + sig / 10);
    b[n++] = static_cast<char>('0' + sig % 10);
    const char* post = ".  Happily ignoring it.\n";
    for (const char* p = post; *p; ++p) b[n++] = *p;
    b[n] = 0;
    sig_write(b);
  }
}

// Pipe lines of the shared runtime in the node link's style: "nodelink: "
// lines, the important ones always, details with the debug switches.
void pipe_log(int level, const std::string& text) {
  if (level <= 0 || (level <= 4 && g.debug_screen) || g.debug_file) nlk_log("nodelink: %s", text.c_str());
}

// The node link's own watchdog answer: 0x03 0xFF <poll byte 2> 0xA5.
bool watchdog_answer(const uint8_t* poll, uint8_t* answer) {
  answer[0] = 0x03;
  answer[1] = 0xFF;
  answer[2] = poll[0] >= 2 ? poll[2] : 0;
  answer[3] = 0xA5;
  return true;
}

std::unique_ptr<runtime::SupervisorPipes> make_pipes(const char* controller, const char* dir) {
  runtime::SupervisorPipes::Options o;
  o.name = "nodelink";
  o.controller = controller;
  o.dir = dir;
  o.nonblocking = false;  // the opens wait for the other side, as the controller expects
  o.wait_ms = 0;
  o.problem_prefix = "nodelink: ";
  o.log = pipe_log;
  o.exit_on_fifo_error = false;
  return std::make_unique<runtime::SupervisorPipes>(std::move(o));
}

// Reads what the pipe holds into its decoder. Returns false at end of file.
bool drain_pipe(int fd, common::PipePacketDecoder& dec) {
  uint8_t buf[512];
  for (int i = 0; i < 16; ++i) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      dec.feed(buf, static_cast<std::size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (r < 0) nlk_log("nodelink: readpkt1: errno:%d", errno);
    return false;
  }
  return true;
}

}  // namespace

// Writes one pipe packet (byte N = trailer) to the dispatcher. A write that
// keeps failing is given up after a few tries so a broken pipe never stops
// the loop.
int write_pipe_packet(int fd, uint8_t* pkt) {
  if (g.debug_screen) {
    nlk_print("nodelink: sendpkt: len: %d  data:\n", pkt[0]);
    for (int i = 0; i <= pkt[0]; ++i) nlk_print("%02x ", i == pkt[0] ? 0xA5 : pkt[i]);
    nlk_print("NLK - sending WDOG sck=%d- %s\n", fd, time_of_day().c_str());
  }
  for (int tries = 0; tries < kPipeWriteTries; ++tries) {
    if (common::write_packet(fd, pkt)) return 0;
    NLK_FILE("nodelink: sendpkt: data write problem");
  }
  nlk_log("nodelink: sendpkt: giving up after %d tries (errno %d)", kPipeWriteTries, errno);
  return -1;
}

int send_to_dispatcher(uint8_t* pkt) {
  if (g.dispatcher_hook) return g.dispatcher_hook(pkt);
  return disp_pipes ? write_pipe_packet(disp_pipes->write_fd(), pkt) : -1;
}

int watchdog_pipe_fd() { return molvo_pipes && molvo_pipes->in_use() ? molvo_pipes->read_fd() : -1; }

// Takes what the supervisor's pipe holds and answers its watchdog polls;
// other packets are ignored. False at the pipe's end.
bool serve_watchdog_pipe() {
  const int fd = watchdog_pipe_fd();
  if (fd < 0) return true;
  const bool open = drain_pipe(fd, molvo_dec);
  std::vector<uint8_t> pkt;
  while (molvo_dec.next(pkt)) {
    if (pkt.size() < 3 || pkt[1] != 0xFF) continue;  // only watchdog polls are answered
    uint8_t answer[common::kPipeBufSize] = {};
    watchdog_answer(pkt.data(), answer);
    write_pipe_packet(molvo_pipes->write_fd(), answer);
  }
  return open;
}

// Waits up to 100 microseconds for either read pipe, then takes what each
// holds: watchdog polls from molvo are answered, the dispatcher's packets go
// to the acknowledgement handling. The pause after a pipe's end keeps a
// controller that went away from making the loop spin.
void service_pipes() {
  pollfd p[2] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}};
  p[0].fd = watchdog_pipe_fd();
  if (disp_pipes && disp_pipes->in_use()) p[1].fd = disp_pipes->read_fd();
  if (p[0].fd < 0 && p[1].fd < 0) return;
  const timespec wait{0, 100 * 1000};
  const int r = ::ppoll(p, 2, &wait, nullptr);
  if (r < 0) {
    if (errno == EINTR) NLK_FILE("nodelink: select interrupted by system call, is ok");
    else NLK_FILE("nodelink: select returned due to error,\n");
    return;
  }
  if (r == 0) return;
  // A pipe at its end is noted and the pass pauses.
  auto closed = [](const char* line) {
    NLK_FILE("%s", line);
    common::clock().sleep_ms(g.timers.pipe_retry_sleep_ms);
  };
  if (p[0].revents != 0 && !serve_watchdog_pipe()) closed("nodelink: WD molvo pipe closed");
  if (p[1].revents != 0) {
    if (!drain_pipe(p[1].fd, disp_dec)) closed("nodelink: dispatcher pipe closed");
    std::vector<uint8_t> pkt;
    while (disp_dec.next(pkt)) handle_dispatcher_ack(pkt.data(), static_cast<int>(pkt.size()) - 1);
  }
}

void main_pass() {
  if (g.debug_screen) {
    std::string line = "\nUnits responding at " + time_of_day() + ":";
    for (int u = kFirstNode; u <= kLastNode; ++u) {
      char b[16];
      if (!g.dead[u].disconnected) std::snprintf(b, sizeof b, "%2d ", u);
      else std::snprintf(b, sizeof b, "** ");
      line += b;
    }
    nlk_print("%s", line.c_str());
  }
  service_pipes();
  deferred_programming_step();
  check_connections();
  check_node_dead();
  forward_step();
  service_pipes();
  host_command_step();
  clock_sync_step();
  transmit_step();
  node_deletion();
  service_pipes();
  store_cleanup();
  store_retry_step();
  net_expire_unsigned();
  const int n = net_poll(5);
  if (n < 0) {
    std::fprintf(stderr, "NLK - select(): %s\n", std::strerror(errno));
    nlk_log("NLK - input server has error:%d--sel_res=%d", errno, n);
    common::clock().sleep_ms(10);
  } else if (n == 0) {
    service_pipes();
    common::clock().sleep_ms(10);
  }
}

int nodelink_main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 2) {
    std::fprintf(stderr, "usage: nodelink <shared memory id in hex>\n");
    return 2;
  }
  // Start-up values, timers from the environment, nolt.conf settings.
  g.timers = timers_t{};
  load_timers(g.timers);
  load_settings();
  init_state(nullptr);
  runtime::set_system_log("nodelink", LOG_LOCAL4);
  // INT and TERM end the loop, USR1 toggles the screen debug switch and USR2
  // the file debug switch; the remaining signals up to 30 (SIGHUP and SIGPIPE
  // too) are ignored, noted while file debug is on.
  runtime::install_signals(runtime::own_toggle_signals(toggle_screen, toggle_file, on_other));
  // The device image named by the hexadecimal id argument.
  const std::optional<int> id = common::parse_image_id(argv[1]);
  std::string err = "bad identifier";
  void* addr = id ? common::attach_image(*id, &err) : nullptr;
  if (!addr) {
    nlk_log("NLK - sharedmem shmat failed");
    std::fprintf(stderr, "NLK - sharedmem shmat failed: %s\n", err.c_str());
    return 1;
  }
  NLK_SCREEN("passed sharedmem ptr = %lx\n", static_cast<unsigned long>(*id));
  g.img = static_cast<dimg::molvo_def*>(addr);
  nlk_log("NLK - ver 3.32");
  // The supervisor and dispatcher pipes, in this order; each open waits for
  // the other side.
  if (g.debug_screen) nlk_print("NLK - now opening pipes\n");
  molvo_pipes = make_pipes("molvo", "/var/tmp/molvopipes/");
  disp_pipes = make_pipes("dispatcher", "/var/tmp/alarmpipes/");
  if (molvo_pipes->open() != 1 || disp_pipes->open() != 1) {
    nlk_log("NLK - cannot open the supervisor and dispatcher pipes");
    std::fprintf(stderr, "NLK - cannot open the supervisor and dispatcher pipes\n");
    return 1;
  }
  // From now on a half-written packet or a full pipe never blocks the loop.
  for (int fd : {molvo_pipes->read_fd(), molvo_pipes->write_fd(), disp_pipes->read_fd(), disp_pipes->write_fd()})
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (g.debug_screen)
    nlk_print("NLK - pipes %d %d %d %d\n", molvo_pipes->read_fd(), molvo_pipes->write_fd(), disp_pipes->read_fd(),
              disp_pipes->write_fd());
  // Outputs waiting for confirmation are on.
  for (int u = kFirstNode; u <= kLastNode; ++u)
    for (auto& o : g.img->units[u].pgate_outlet)
      if (o.state == 2) o.state = 1;
  // A pause before nodes are accepted; watchdog polls are answered meanwhile.
  {
    const int64_t until = now_ms() + g.timers.start_sleep_ms;
    while (now_ms() < until && !runtime::shutdown_requested()) {
      service_pipes();
      common::clock().sleep_ms(50);
    }
  }
  const int lfd = net_listen(kPort);
  if (lfd < 0) {
    nlk_log("NLK - cannot listen on port %d: %s", kPort, std::strerror(errno));
    std::fprintf(stderr, "NLK - cannot listen on port %d: %s\n", kPort, std::strerror(errno));
    return 1;
  }
  if (g.debug_screen) {
    nlk_print("NLK - server_sockfd = %d\n", lfd);
    nlk_log("NLK - server_sockfd = %d\n", lfd);
  }
  // No unit is in use until the store file names it; the nodes it names
  // count as disconnected (with the longer grace time) until they sign on.
  // The clean-up timers start now.
  for (int u = kFirstNode; u <= kLastNode; ++u) g.img->units[u].in_use = 0;
  g.start_ms = now_ms();
  g.last_cleanup_ms = g.start_ms;
  read_store_file();
  std::memset(g.deferred_prog, 0, sizeof g.deferred_prog);
  while (!runtime::shutdown_requested()) {
    common::clock().sleep_ms(1);
    main_pass();
  }
  if (g.debug_screen || g.debug_file) nlk_print("NLK - application exiting\n");
  return 0;
}

}  // namespace nl
