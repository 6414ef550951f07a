// Start-up, signals, the supervisor and dispatcher pipes, and the loop.
#include "nodelink/process.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/pipe_packet.h"
#include "nodelink/connections.h"
#include "nodelink/dispatcher.h"
#include "nodelink/log.h"
#include "nodelink/loop.h"
#include "nodelink/state.h"
#include "nodelink/tables.h"
#include "runtime/daemon.h"
#include "runtime/signals.h"

namespace nl {

namespace {

runtime::SupervisorPipes* molvo_pipes = nullptr;  // watchdog of molvo
runtime::SupervisorPipes* disp_pipes = nullptr;   // alarm dispatcher
common::PipePacketDecoder molvo_dec;
common::PipePacketDecoder disp_dec;
constexpr int kPipeWriteTries = 5;

void sig_write(const char* s) {
  ssize_t r = ::write(1, s, std::strlen(s));
  (void)r;
}

void on_other(int sig) noexcept {
  if (runtime::log_file_on()) {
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

// The node link's own watchdog answer: 0x03 0xFF <poll byte 2> 0xA5.
bool watchdog_answer(const uint8_t* poll, uint8_t* answer) {
  answer[0] = 0x03;
  answer[1] = 0xFF;
  answer[2] = poll[0] >= 2 ? poll[2] : 0;
  answer[3] = 0xA5;
  return true;
}

// A pair of pipes of the node link; its lines are the runtime log's pipe
// lines ("nodelink: ...", see log_plan()).
runtime::SupervisorPipes::Options pipe_options(const char* controller, const char* dir) {
  runtime::SupervisorPipes::Options o;
  o.name = "nodelink";
  o.controller = controller;
  o.dir = dir;
  o.nonblocking = false;  // the opens wait for the other side, as the controller expects
  o.wait_ms = 0;
  o.problem_prefix = "nodelink: ";
  o.answer = watchdog_answer;
  o.exit_on_fifo_error = false;
  return o;
}

runtime::DaemonPlan daemon_plan() {
  runtime::DaemonPlan plan;
  plan.name = "nodelink";
  plan.facility = LOG_LOCAL4;
  plan.min_args = 2;
  plan.max_args = 2;
  plan.usage = "usage: nodelink <shared memory id in hex>";
  plan.usage_exit = 2;
  plan.log = log_plan();
  // INT and TERM end the loop, USR1 toggles the screen debug switch and USR2
  // the file debug switch; the remaining signals up to 30 (SIGHUP and
  // SIGPIPE too) are ignored, noted while file debug is on.
  plan.signals = runtime::own_toggle_signals(runtime::log_toggle_screen, runtime::log_toggle_file, on_other);
  plan.attach_exit = 1;
  plan.on_attach_failure = [](const std::string&, const std::string& why) {
    nlk_log("NLK - sharedmem shmat failed");
    std::fprintf(stderr, "NLK - sharedmem shmat failed: %s\n", why.c_str());
  };
  // The supervisor and dispatcher pipes, in this order; each open waits for
  // the other side. From then on a half-written packet or a full pipe never
  // blocks the loop.
  plan.pipes = pipe_options("molvo", "/var/tmp/molvopipes/");
  plan.second_pipes = pipe_options("dispatcher", "/var/tmp/alarmpipes/");
  plan.pipes_required = true;
  plan.pipe_exit = 1;
  plan.on_pipe_failure = [] {
    nlk_log("NLK - cannot open the supervisor and dispatcher pipes");
    std::fprintf(stderr, "NLK - cannot open the supervisor and dispatcher pipes\n");
  };
  plan.nonblocking_after_open = true;
  return plan;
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

// Takes what the supervisor's pipe holds and answers its watchdog polls;
// other packets are ignored. False at the pipe's end.
bool serve_watchdog_pipe() {
  const int fd = molvo_pipes->read_fd();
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

// Takes the dispatcher's packets to the acknowledgement handling. False at
// the pipe's end.
bool serve_dispatcher_pipe() {
  const bool open = drain_pipe(disp_pipes->read_fd(), disp_dec);
  std::vector<uint8_t> pkt;
  while (disp_dec.next(pkt)) handle_dispatcher_ack(pkt.data(), static_cast<int>(pkt.size()) - 1);
  return open;
}

// Watches a read pipe. A pipe at its end (its writer went away) is noted
// and left alone for the pipe pause, so a controller that went away does
// not make the loop spin.
void watch_pipe(int fd, bool (*serve)(), const char* closed_line) {
  node_loop().watch(fd, POLLIN, [fd, serve, closed_line](short) {
    if (!serve()) {
      NLK_FILE("%s", closed_line);
      node_loop().unwatch(fd);
      node_loop().after(g.timers.pipe_retry_sleep_ms, [fd, serve, closed_line] { watch_pipe(fd, serve, closed_line); });
    }
    after_io();
  });
}

// After the start pause: the listening socket, the units of the store file,
// and the steps' timers. False when port 9002 cannot be had.
bool start_serving() {
  const int lfd = net_listen(kPort);
  if (lfd < 0) {
    nlk_log("NLK - cannot listen on port %d: %s", kPort, std::strerror(errno));
    std::fprintf(stderr, "NLK - cannot listen on port %d: %s\n", kPort, std::strerror(errno));
    return false;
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
  start_steps();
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

common::RunOptions watchdog_wait_options() {
  if (molvo_pipes == nullptr) return common::RunOptions{};
  return molvo_pipes->wait_options();
}

int nodelink_main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  runtime::Daemon d(daemon_plan(), argc, argv);
  if (!d.check_usage()) return d.failure_code();
  // Start-up values, timers from the environment, nolt.conf settings.
  g.timers = timers_t{};
  load_timers(g.timers);
  load_settings();
  init_state(nullptr);
  d.open_log();
  d.install_signals();
  // The device image named by the hexadecimal id argument.
  if (!d.attach()) return d.failure_code();
  NLK_SCREEN("passed sharedmem ptr = %lx\n", static_cast<unsigned long>(*d.image_id()));
  g.img = static_cast<dimg::molvo_def*>(d.image());
  nlk_log("NLK - ver 3.32");
  if (g.debug_screen) nlk_print("NLK - now opening pipes\n");
  if (!d.open_pipes()) return d.failure_code();
  molvo_pipes = &d.pipes();
  disp_pipes = d.second_pipes();
  if (g.debug_screen)
    nlk_print("NLK - pipes %d %d %d %d\n", molvo_pipes->read_fd(), molvo_pipes->write_fd(), disp_pipes->read_fd(),
              disp_pipes->write_fd());
  // Outputs waiting for confirmation are on.
  for (int u = kFirstNode; u <= kLastNode; ++u)
    for (auto& o : g.img->units[u].pgate_outlet)
      if (o.state == 2) o.state = 1;
  watch_pipe(molvo_pipes->read_fd(), serve_watchdog_pipe, "nodelink: WD molvo pipe closed");
  watch_pipe(disp_pipes->read_fd(), serve_dispatcher_pipe, "nodelink: dispatcher pipe closed");
  // A pause before nodes are accepted; the pipes are served meanwhile.
  int rc = 0;
  const auto start_pause = node_loop().after(g.timers.start_sleep_ms, [&rc] {
    if (!start_serving()) {
      rc = 1;
      node_loop().stop();
    }
  });
  // Until a stop signal (or a start that failed). A failed wait is noted
  // and the loop goes on.
  while (!node_loop().run()) {
    const int e = errno;
    std::fprintf(stderr, "NLK - select(): %s\n", std::strerror(e));
    nlk_log("NLK - input server has error:%d--sel_res=%d", e, -1);
  }
  node_loop().cancel(start_pause);
  stop_steps();
  molvo_pipes = disp_pipes = nullptr;
  if (rc != 0) return rc;
  if (g.debug_screen || g.debug_file) nlk_print("NLK - application exiting\n");
  return 0;
}

}  // namespace nl
