// Frame helpers, state set-up, logging and the record command.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/runner.h"
#include "common/sandbox.h"
#include "nodelink/state.h"
#include "common/settings_file.h"

namespace nl {

nl_state g;

float get_float(const uint8_t* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

void put_float(uint8_t* p, float f) { std::memcpy(p, &f, 4); }

int payload_min_length(uint8_t c) {
  switch (c) {
    case 0x10:
    case 0x20:
      return 11 * kChanDataRec;  // 176
    case 0x11:
    case 0x21:
      return 64 * kIpStateRec;   // 512
    case 0x18:
    case 0x24:
      return 15;
    case 0x1A:
      return 40;
    case 0x1D:
    case 0x26:
      return 98;
    case 0x1E:
      return 27;
    case 0x22:
      return 16;
    case 0x23:
      return 48;
    case 0x25:
      return 12;
    case 0x52:
      return 4 + 8 * kWirelessEntry;  // 308
    case 0x53:
      return 8;
    case 0x12: case 0x13: case 0x14: case 0x15: case 0x16: case 0x17: case 0x19:
    case 0x1B: case 0x1C: case 0x1F: case 0x50: case 0x51:
      return 0;
    default:
      return -1;
  }
}

void host_filler(uint8_t c, uint8_t f[3]) {
  switch (c) {
    case 0x00: case 0x01: case 0x08: case 0x0C: case 0x0D: case 0x0E:
      f[0] = 0xAA; f[1] = 0xBB; f[2] = 0xCC;
      return;
    case 0x03: case 0x04: case 0x05: case 0x06: case 0x09: case 0x0A: case 0x0B: case 0x0F:
      f[0] = 0x55; f[1] = 0xAA; f[2] = 0xBB;
      return;
    default:
      break;
  }
  if (c >= 0x30 && c <= 0x36) {
    f[0] = 0x01; f[1] = 0x02; f[2] = 0x03;
  } else {
    f[0] = f[1] = f[2] = 0x00;
  }
}

int build_frame(uint8_t* out, uint16_t mes_id, uint8_t command, const uint8_t* payload, int n) {
  if (n < 0 || n + HD_MESS_LEN > kMaxFrame) return -1;
  const int len = n + HD_MESS_LEN;
  put_be16(out + kOffLength, static_cast<uint16_t>(len));
  put_be16(out + kOffId, mes_id);
  out[kOffCommand] = command;
  host_filler(command, out + kOffFiller);
  if (payload && n > 0) std::memmove(out + kOffData, payload, static_cast<std::size_t>(n));
  out[len - 1] = kTrailer;
  return len;
}

uint16_t next_mes_id(uint8_t command) {
  // Incremented before use; 65535 wraps to 0.
  return ++g.mes_id_counter[command];
}

std::string hex_dump(const uint8_t* p, int n) {
  static const char kHex[] = "0123456789ABCDEF";
  constexpr int kMaxBytes = 890;  // keeps one dump line below ~2000 characters
  std::string s;
  const int shown = n < kMaxBytes ? n : kMaxBytes;
  s.reserve(static_cast<std::size_t>(shown) * 3 + 8);
  for (int i = 0; i < shown; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 0xF];
    if ((i + 1) % 5 == 0) s += '-';
    if ((i + 1) % 25 == 0) s += '\n';
  }
  if (shown < n) s += "...";
  return s;
}

int64_t now_ms() { return rt::clock().monotonic_ms(); }
int64_t now_s() { return rt::clock().now(); }

std::string time_of_day() {
  const std::time_t t = static_cast<std::time_t>(now_s());
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[16];
  std::snprintf(b, sizeof b, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return b;
}

void init_state(dimg::molvo_def* img) {
  g.img = img;
  g.tx = tx_slot_t{};
  g.tx.send = 1;
  g.tx.has_been_ack = 1;
  g.tx.filedescriptor = -1;
  for (int i = 0; i < kMaxUnits; ++i) {
    g.act[i] = tbl_entry{};
    g.act[i].unit = kUnitEmpty;
    g.stt[i] = tbl_entry{};
    g.stt[i].unit = kUnitEmpty;
    g.dead[i] = dead_rec_t{};
    g.sync[i] = sync_rec_t{kLongAgo, 5, 5};
    g.get_node_sets[i] = 1;
    g.wireless_list_initial_check[i] = 0;
    std::memset(g.last_sent_state[i], 0, sizeof g.last_sent_state[i]);
    g.poll_last_ms[i] = g.wlist_last_ms[i] = g.wdiag_last_ms[i] = kLongAgo;
  }
  g.act[0].unit = 0;
  g.stt[0].unit = 0;
  g.new_unit_flag = 0;
  std::memset(g.mes_id_counter, 0, sizeof g.mes_id_counter);
  g.rx_mes_id = g.node_mes_id = 0;
  g.consecutive_cmds = 0;
  std::memset(g.poll_queue, 0, sizeof g.poll_queue);
  g.poll_pos = 0;
  g.poll_rot = g.wlist_rot = g.wdiag_rot = 1;
  std::memset(g.deferred_prog, 0, sizeof g.deferred_prog);
  for (auto& a : g.alarm_q) {
    a = alarm_entry_t{};
    a.data[0] = a.data[1] = a.data[2] = a.data[3] = 0xFE;
  }
  g.alarm_count = 0;
  init_forwarding();
  g.start_ms = now_ms();
  g.first_cleanup = 1;
  g.last_cleanup_ms = g.start_ms;
}

namespace {

int64_t env_ms(const char* name, int64_t dflt) {
  const char* v = std::getenv(name);
  if (!v || !*v) return dflt;
  char* end = nullptr;
  long long x = std::strtoll(v, &end, 10);
  if (end == v || *end != '\0' || x < 0) return dflt;
  return x;
}

}  // namespace

void load_timers(timers_t& t) {
  t.retx_ms = env_ms("NODELINK_RETX_MS", t.retx_ms);
  t.disp_resend_ms = env_ms("NODELINK_DISP_RESEND_MS", t.disp_resend_ms);
  t.flash_pause_ms = env_ms("NODELINK_FLASH_PAUSE_MS", t.flash_pause_ms);
  t.output_wait_ms = env_ms("NODELINK_OUTPUT_WAIT_MS", t.output_wait_ms);
  t.wlist_ms = env_ms("NODELINK_WLIST_MS", t.wlist_ms);
  t.wdiag_ms = env_ms("NODELINK_WDIAG_MS", t.wdiag_ms);
  t.dead_ms = env_ms("NODELINK_DEAD_MS", t.dead_ms);
  t.dead_grace_ms = env_ms("NODELINK_DEAD_GRACE_MS", t.dead_grace_ms);
  t.sync_timeout_ms = env_ms("NODELINK_SYNC_TIMEOUT_MS", t.sync_timeout_ms);
  t.sync_interval_ms = env_ms("NODELINK_SYNC_INTERVAL_MS", t.sync_interval_ms);
  t.signon_limit_ms = env_ms("NODELINK_SIGNON_LIMIT_MS", t.signon_limit_ms);
  t.start_sleep_ms = env_ms("NODELINK_START_SLEEP_MS", t.start_sleep_ms);
  t.cleanup_ms = env_ms("NODELINK_CLEANUP_MS", t.cleanup_ms);
  t.cleanup_first_unit_ms = env_ms("NODELINK_CLEANUP_FIRST_UNIT_MS", t.cleanup_first_unit_ms);
  t.pipe_retry_sleep_ms = env_ms("NODELINK_PIPE_SLEEP_MS", t.pipe_retry_sleep_ms);
  t.max_unsigned = static_cast<int>(env_ms("NODELINK_MAX_UNSIGNED", t.max_unsigned));
  if (t.max_unsigned < 1) t.max_unsigned = 1;
}

// The node link reads one setting of /nolt/nolt.conf: nodesignonanyaddress=1
// lets a node sign on with an address other than the one its connection
// comes from (nodes behind address translation).
void load_settings() {
  g.signon_any_address =
      rt::ReadInt(rt::host_path("/nolt/nolt.conf"), "nodesignonanyaddress", 0) == 1 ? 1 : 0;
}

namespace {

// In a sandbox root the system log is the file <root>/var/log/syslog (as for
// the other processes), so nothing reaches the host's log.
int sandbox_log_fd() {
  static int fd = -1;
  static std::string path;
  const std::string want = rt::host_path("/var/log/syslog");
  if (fd >= 0 && want == path) return fd;
  if (fd >= 0) ::close(fd);
  path = want;
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  return fd;
}

}  // namespace

void nlk_log(const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (!rt::sandboxed()) {
    syslog(LOG_LOCAL4 | LOG_INFO, "%s", buf);
    return;
  }
  std::string line = std::string("nodelink: ") + buf;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  line += '\n';
  const int fd = sandbox_log_fd();
  if (fd < 0) return;
  const char* p = line.data();
  std::size_t n = line.size();
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void nlk_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

int save_args(const char* const* args, int n) {
  if (g.record_hook) return g.record_hook(args, n);
  std::vector<std::string> argv;
  argv.emplace_back("/nolt/shmem_save");
  for (int i = 0; i < n; ++i) argv.emplace_back(args[i]);
  rt::RunOptions opt;
  opt.timeout_ms = 30000;
  const rt::RunResult r = rt::run_command(argv, opt);
  if (r.ok()) return 0;
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  if (!r.started) {
    nlk_log("NLK - record command failed: %s (not started)", line.c_str());
  } else if (r.timed_out) {
    nlk_log("NLK - record command failed: %s (timed out)", line.c_str());
  } else if (r.term_signal) {
    nlk_log("NLK - record command failed: %s (signal %d)", line.c_str(), r.term_signal);
  } else {
    nlk_log("NLK - record command failed: %s (exit status %d)", line.c_str(), r.status);
  }
  return -1;
}

int save_field(int section, int unit, int index, const char* field) {
  const std::string s = std::to_string(section), u = std::to_string(unit), i = std::to_string(index);
  const char* args[4] = {s.c_str(), u.c_str(), i.c_str(), field};
  return save_args(args, field && *field ? 4 : 3);
}

}  // namespace nl
