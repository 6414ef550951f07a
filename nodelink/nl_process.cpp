// The process frame: start-up, signals, the supervisor and dispatcher pipes,
// and the main loop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/clock.h"
#include "common/pipe_packet.h"
#include "common/sandbox.h"
#include "common/shm.h"
#include "nodelink/nodelink.h"

namespace nl {

namespace {

// Descriptors of the four pipes. Each stays -1 until open_pipe succeeds, and service_pipes skips a
// read pipe that is still negative.
int molvo_in = -1, molvo_out = -1, disp_in = -1, disp_out = -1;
// One decoder per read pipe. drain_pipe feeds it raw bytes across passes, and next() hands out
// whole packets, so a packet split over two reads is still taken as one.
rt::PipePacketDecoder molvo_dec, disp_dec;
// How many times sendpkt calls rt::write_packet before it returns -1.
constexpr int kPipeWriteTries = 5;

// Writes with write(2) straight to descriptor 1, bypassing the stdio buffer, so the signal
// handlers below can report without using stdout's FILE state. The result is discarded.
void sig_write(const char* s) {
  ssize_t r = ::write(1, s, std::strlen(s));
  (void)r;
}

// SIGUSR1 flips the screen debug switch between 0 and 1, then prints which state is now in force.
void on_usr1(int) {
  g.debug_screen = g.debug_screen ? 0 : 1;
  sig_write(g.debug_screen ? "NLK - debug_screen on\n" : "NLK - debug_screen off\n");
}

// SIGUSR2 does the same for the file debug switch.
void on_usr2(int) {
  g.debug_file = g.debug_file ? 0 : 1;
  sig_write(g.debug_file ? "NLK - debug_file on\n" : "NLK - debug_file off\n");
}

// SIGINT and SIGTERM end the process at once through _exit(0). No atexit handlers or static
// destructors run.
void on_exit_signal(int) {
  if (g.debug_screen || g.debug_file) sig_write("NLK - application exiting\n");
  ::_exit(0);
}

// Handles every other catchable signal by only noting it, and only while file debug is on. The
// text is built by hand in a stack buffer: 20 prefix bytes, up to 2 digits, 24 suffix bytes and a
// NUL make 47 bytes, which fits in 64.
void on_other(int sig) {
  if (g.debug_file) {
    char b[64];
    int n = 0;
    const char* pre = "NLK - caught signal ";
    for (const char* p = pre; *p; ++p) b[n++] = *p;
    // Signals here are 1 to 30, so at most two digits are written. For example, 17 gives '1' then
    // '7', and 9 gives only '9'.
    if (sig >= 10) b[n++] = static_cast<char>('0' + sig / 10);
    b[n++] = static_cast<char>('0' + sig % 10);
    const char* post = ".  Happily ignoring it.\n";
    for (const char* p = post; *p; ++p) b[n++] = *p;
    b[n] = 0;
    sig_write(b);
  }
}

// Uses an empty mask and SA_RESTART, so a system call that honours restarting resumes after the
// handler instead of failing with EINTR. The sigaction result is not checked.
void install(int sig, void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

// Installs on_other on every catchable, non-fault signal from 1 to 30, then overrides four of
// them. The overrides must come after the loop, because the loop also gives INT, TERM, USR1 and
// USR2 to on_other.
void install_signals() {
  for (int s = 1; s <= 30; ++s) {
    // Faults keep their default action: carrying on after one would run
    // on a broken state. SIGKILL and SIGSTOP cannot be caught anyway.
    if (s == SIGSEGV || s == SIGBUS || s == SIGFPE || s == SIGILL || s == SIGABRT || s == SIGTRAP || s == SIGSYS ||
        s == SIGKILL || s == SIGSTOP)
      continue;
    // This includes SIGPIPE, so a write to a pipe whose reader went away returns EPIPE instead of
    // ending the process.
    install(s, on_other);
  }
  install(SIGINT, on_exit_signal);
  install(SIGTERM, on_exit_signal);
  install(SIGUSR1, on_usr1);
  install(SIGUSR2, on_usr2);
}

// Opens a FIFO at the path returned by rt::host_path, retrying while open is interrupted.
// O_CLOEXEC keeps the descriptor out of any exec'd child. On failure it reports to the screen,
// stderr and the log, then returns -1.
int open_pipe(const char* path, int flags) {
  const std::string p = rt::host_path(path);
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    nlk_print("NLK - cannot open pipe %s\n", p.c_str());
    std::fprintf(stderr, "%s: %s\n", p.c_str(), std::strerror(errno));
    nlk_log("NLK - cannot open pipe %s: %s", p.c_str(), std::strerror(errno));
    return -1;
  }
  // Packets are taken as they come, so a half-written one never blocks the
  // loop, and a full pipe makes a write fail instead of waiting for ever.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Formats now_s() as local time HH:MM:SS. The 8 characters plus the NUL fit the 16-byte buffers
// that callers pass.
void time_of_day(char* b, std::size_t n) {
  const std::time_t t = static_cast<std::time_t>(now_s());
  std::tm tm{};
  localtime_r(&t, &tm);
  std::snprintf(b, n, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Reads what the pipe holds into its decoder. Returns false at end of file.
bool drain_pipe(int fd, rt::PipePacketDecoder& dec) {
  // At most 16 reads of 512 bytes (8192 bytes) per call, so a writer that keeps the pipe full
  // cannot hold the loop here. Whatever is left is picked up on the next poll.
  uint8_t buf[512];
  for (int i = 0; i < 16; ++i) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      dec.feed(buf, static_cast<std::size_t>(r));
      continue;
    }
    // An interrupted read is retried, but it still uses one of the 16 rounds.
    if (r < 0 && errno == EINTR) continue;
    // EAGAIN on the non-blocking pipe means it is empty for now and the writer is still there.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (r < 0) nlk_log("nodelink: readpkt1: errno:%d", errno);
    // Reached when r == 0 (the writer closed, end of file) or on any other read error; both report
    // false.
    return false;
  }
  return true;
}

}  // namespace

// Writes one pipe packet (byte N = trailer). A write that keeps failing is
// given up after a few tries so a broken pipe never stops the loop.
int sendpkt(int fd, uint8_t* pkt) {
  // The dump prints N + 1 bytes, where N = pkt[0]: bytes 0..N-1 as stored and 0xA5 in place of
  // byte N. For example, the watchdog answer {0x03, 0xFF, 0x2A, 0xA5} prints "03 ff 2a a5".
  if (g.debug_screen) {
    nlk_print("nodelink: sendpkt: len: %d  data:\n", pkt[0]);
    for (int i = 0; i <= pkt[0]; ++i) nlk_print("%02x ", i == pkt[0] ? 0xA5 : pkt[i]);
    char tod[16];
    time_of_day(tod, sizeof tod);
    nlk_print("NLK - sending WDOG sck=%d- %s\n", fd, tod);
  }
  // The tries follow each other with no pause. On a full non-blocking pipe all five can fail
  // within microseconds, and the packet is then dropped.
  for (int tries = 0; tries < kPipeWriteTries; ++tries) {
    if (rt::write_packet(fd, pkt)) return 0;
    NLK_FILE("nodelink: sendpkt: data write problem");
  }
  nlk_log("nodelink: sendpkt: giving up after %d tries (errno %d)", kPipeWriteTries, errno);
  return -1;
}

// Polls both read pipes with a zero timeout, so it never waits. main_pass calls it between steps
// so that pipe packets are not held for a whole pass. poll ignores an entry with a negative
// descriptor, so one open pipe is still served.
void service_pipes() {
  if (molvo_in < 0 && disp_in < 0) return;
  pollfd p[2] = {{molvo_in, POLLIN, 0}, {disp_in, POLLIN, 0}};
  const int r = ::poll(p, 2, 0);
  if (r < 0) {
    if (errno == EINTR) NLK_FILE("nodelink: select interrupted by system call, is ok");
    else NLK_FILE("nodelink: select returned due to error,\n");
    return;
  }
  // r == 0: neither pipe has anything ready.
  if (r == 0) return;
  // One vector is reused for every packet decoded from either pipe in this call.
  std::vector<uint8_t> pkt;
  // POLLHUP is accepted as well, so a closed writer is noticed: the read then returns 0 and
  // drain_pipe reports end of file.
  if (molvo_in >= 0 && (p[0].revents & (POLLIN | POLLHUP))) {
    if (!drain_pipe(molvo_in, molvo_dec)) {
      NLK_FILE("nodelink: WD molvo pipe closed");
      // After end of file, poll keeps reporting POLLHUP on every call. This pause stops the loop
      // from spinning until a writer returns, but it also stalls the whole loop for
      // pipe_retry_sleep_ms.
      rt::clock().sleep_ms(g.timers.pipe_retry_sleep_ms);
    }
    // Packets decoded before the close are still handled.
    while (molvo_dec.next(pkt)) {
      // Only watchdog polls, with byte 1 = 0xFF and at least a third byte, are answered; every
      // other packet from this pipe is dropped. The answer echoes the poll's byte 2: a poll with
      // 0x2A there gets 03 FF 2A A5.
      if (pkt.size() >= 3 && pkt[1] == 0xFF) {
        // The array is kPipeBufSize long and zero-filled past the four given bytes. Byte 0 = 3 is
        // the length N, so the 0xA5 at index 3 is the trailer at byte N.
        uint8_t ans[rt::kPipeBufSize] = {0x03, 0xFF, pkt[2], 0xA5};
        sendpkt(molvo_out, ans);
      }
    }
  }
  if (disp_in >= 0 && (p[1].revents & (POLLIN | POLLHUP))) {
    if (!drain_pipe(disp_in, disp_dec)) {
      NLK_FILE("nodelink: dispatcher pipe closed");
      rt::clock().sleep_ms(g.timers.pipe_retry_sleep_ms);
    }
    while (disp_dec.next(pkt)) disp_ack(pkt.data(), static_cast<int>(pkt.size()) - 1);
  }
}

// One pass of the loop. It runs the node steps in a fixed order, with service_pipes between groups
// of steps and again when the network is idle. It ends with net_poll(5) and sleeps 10 ms after an
// error or an idle poll.
void main_pass() {
  if (g.debug_screen) {
    char tod[16];
    time_of_day(tod, sizeof tod);
    std::string line = std::string("\nUnits responding at ") + tod + ":";
    // The debug line lists every unit from kFirstNode to kLastNode: its number when it is not
    // disconnected, "**" when it is. The 8-byte buffer holds "%2d " for a two-digit unit.
    for (int u = kFirstNode; u <= kLastNode; ++u) {
      char b[8];
      if (!g.dead[u].disconnected) std::snprintf(b, sizeof b, "%2d ", u);
      else std::snprintf(b, sizeof b, "** ");
      line += b;
    }
    nlk_print("%s", line.c_str());
  }
  service_pipes();
  deferred_programming_step();
  check_connect();
  check_node_dead();
  forward_step();
  service_pipes();
  inp_needs_updt();
  clock_sync_step();
  transmit_step();
  node_deletion();
  service_pipes();
  store_cleanup();
  net_expire_unsigned();
  // A negative result is reported, and the 10 ms pause keeps a lasting error from flooding the
  // log. Zero means nothing arrived: the pipes are served once more before the pause. A positive
  // result starts the next pass after only the 1 ms sleep in nodelink_main.
  const int n = net_poll(5);
  if (n < 0) {
    std::fprintf(stderr, "NLK - select(): %s\n", std::strerror(errno));
    nlk_log("NLK - input server has error:%d--sel_res=%d", errno, n);
    rt::clock().sleep_ms(10);
  } else if (n == 0) {
    service_pipes();
    rt::clock().sleep_ms(10);
  }
}

// Returns 2 on a usage error, and 1 when the image cannot be attached, a pipe cannot be opened, or
// the port cannot be listened on. Otherwise it never returns.
int nodelink_main(int argc, char** argv) {
  // Line buffering makes each stdout line appear at once, even when stdout is a file or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 2) {
    std::fprintf(stderr, "usage: nodelink <shared memory id in hex>\n");
    return 2;
  }
  // 1. State.
  g.timers = timers_t{};
  load_timers(g.timers);
  load_settings();
  init_state(nullptr);
  // 2. Signals.
  install_signals();
  // 3. The device image.
  char* end = nullptr;
  errno = 0;
  // The id must parse as hexadecimal with no overflow, at least one digit, no trailing characters,
  // and a value of at most 0x7FFFFFFF so the cast to int stays non-negative. For example, "1a2b"
  // gives 6699, while "1a2bz", "" and "-1" (which strtoul turns into ULONG_MAX) all give "bad
  // identifier".
  const unsigned long id = std::strtoul(argv[1], &end, 16);
  std::string err;
  void* addr = nullptr;
  if (errno == 0 && end != argv[1] && *end == '\0' && id <= 0x7FFFFFFFul)
    addr = rt::attach_image(static_cast<int>(id), &err);
  else
    err = "bad identifier";
  if (!addr) {
    nlk_log("NLK - sharedmem shmat failed");
    std::fprintf(stderr, "NLK - sharedmem shmat failed: %s\n", err.c_str());
    return 1;
  }
  NLK_SCREEN("passed sharedmem ptr = %lx\n", id);
  // From here on, every step reaches units through g.img, so this assignment must come before
  // anything that reads the image.
  g.img = static_cast<dimg::molvo_def*>(addr);
  // 4.
  nlk_log("NLK - ver 3.32");
  // 5. Pipes, in this order; each open waits for the other side.
  if (g.debug_screen) nlk_print("NLK - now opening pipes\n");
  // All four opens are attempted even when an earlier one fails; the check follows them. Each open
  // blocks until the peer opens the same FIFO, so the peer must open them in a matching order.
  molvo_in = open_pipe("/var/tmp/molvopipes/molvo2nodelink", O_RDONLY);
  molvo_out = open_pipe("/var/tmp/molvopipes/nodelink2molvo", O_WRONLY);
  disp_in = open_pipe("/var/tmp/alarmpipes/dispatcher2nodelink", O_RDONLY);
  disp_out = open_pipe("/var/tmp/alarmpipes/nodelink2dispatcher", O_WRONLY);
  if (molvo_in < 0 || molvo_out < 0 || disp_in < 0 || disp_out < 0) return 1;
  if (g.debug_screen) nlk_print("NLK - pipes %d %d %d %d\n", molvo_in, molvo_out, disp_in, disp_out);
  // 6. Outputs waiting for confirmation are on.
  for (int u = kFirstNode; u <= kLastNode; ++u)
    for (auto& o : g.img->units[u].pgate_outlet)
      if (o.state == 2) o.state = 1;
  // 7.
  {
    // During the start pause only the pipes are served, every 50 ms, so supervisor packets keep
    // being handled before any node can connect.
    const int64_t until = now_ms() + g.timers.start_sleep_ms;
    while (now_ms() < until) {
      service_pipes();
      rt::clock().sleep_ms(50);
    }
  }
  // 8. The listening socket.
  const int lfd = net_listen(kPort);
  if (lfd < 0) {
    nlk_log("NLK - cannot listen on port %d: %s", kPort, std::strerror(errno));
    std::fprintf(stderr, "NLK - cannot listen on port %d: %s\n", kPort, std::strerror(errno));
    return 1;
  }
  NLK_SCREEN("NLK - server_sockfd = %d\n", lfd);
  // 9, 10.
  for (int u = kFirstNode; u <= kLastNode; ++u) g.img->units[u].in_use = 0;
  g.start_ms = now_ms();
  g.last_cleanup_ms = g.start_ms;
  read_store_file();
  // No deferred programming request carries over into the loop.
  g.deferred_prog = 0;
  for (;;) {
    // The 1 ms sleep caps the pass rate even when net_poll returns at once.
    rt::clock().sleep_ms(1);
    main_pass();
  }
}

}  // namespace nl
