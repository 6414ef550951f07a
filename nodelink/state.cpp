// The global state, its start-up values, the timers and settings, and the
// clock of the node link.
#include "nodelink/state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/env_setting.h"
#include "common/clock.h"
#include "common/sandbox.h"
#include "common/settings_file.h"
#include "nodelink/dispatcher.h"

namespace nl {

// The one process-wide state; init_state() resets it to start-up values, and every step of the
// node link reads and writes it directly.
nl_state g;

int64_t now_ms() { return common::clock().monotonic_ms(); }
int64_t now_s() { return common::clock().now(); }
uint32_t wire_time() { return static_cast<uint32_t>(now_s()); }

std::string time_of_day() {
  const std::time_t t = static_cast<std::time_t>(now_s());
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[16];
  // The tm fields are in range, so "HH:MM:SS" takes 8 characters plus the terminator and fits the
  // 16-byte buffer.
  std::snprintf(b, sizeof b, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return b;
}

void init_state(dimg::molvo_def* img) {
  g.img = img;
  // The slot starts free: with send and has_been_ack both 1, transmit_step() neither writes nor
  // retransmits, and fd -1 matches no connection, so remove_connection() cannot free it by chance.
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
    // Both sync flags start at 5 (idle), so check_connections() skips the unit until a 0x0A is
    // outstanding.
    g.sync[i] = sync_rec_t{kLongAgo, 5, 5};
    g.get_node_sets[i] = 1;
    g.wireless_list_initial_check[i] = 0;
    std::memset(g.last_sent_state[i], 0, sizeof g.last_sent_state[i]);
    // Setting these to kLongAgo makes every per-unit period count as already elapsed at start-up.
    g.poll_last_ms[i] = g.wlist_last_ms[i] = g.wdiag_last_ms[i] = kLongAgo;
  }
  // Entry 0 of each table is the header whose tot_sk counts the entries in slots 1..31, so its
  // unit is 0 and not the empty mark.
  g.act[0].unit = 0;
  g.stt[0].unit = 0;
  g.new_unit_flag = 0;
  g.store_unwritten = 0;
  g.store_retry_ms = 0;
  std::memset(g.mes_id_counter, 0, sizeof g.mes_id_counter);
  g.rx_mes_id = g.node_mes_id = 0;
  g.consecutive_cmds = 0;
  g.output_wait_unit = 0;
  g.output_wait_until_ms = 0;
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
  // store_cleanup() measures its first pass from start_ms, waiting cleanup_first_unit_ms times
  // (known units + 1) while first_cleanup is set.
  g.start_ms = now_ms();
  g.first_cleanup = 1;
  g.last_cleanup_ms = g.start_ms;
}

namespace {

// Each field's current value is passed as the default, so a variable that is not set leaves the
// field as it was.
int64_t env_ms(const char* name, int64_t dflt) { return common::env_number(name, dflt, 0); }

// The limits on connections that have not signed on: outside a sandbox root
// the environment may only tighten them.
int64_t env_limit(const char* name, int64_t dflt, int64_t max = INT64_MAX) {
  return common::env_defence_limit(name, dflt, common::Tighter::kLower, 1, max);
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
  // Unlike the other timers, the sign-on limit goes through env_limit(), the limit on connections
  // that have not signed on.
  t.signon_limit_ms = env_limit("NODELINK_SIGNON_LIMIT_MS", t.signon_limit_ms);
  t.start_sleep_ms = env_ms("NODELINK_START_SLEEP_MS", t.start_sleep_ms);
  t.cleanup_ms = env_ms("NODELINK_CLEANUP_MS", t.cleanup_ms);
  t.cleanup_first_unit_ms = env_ms("NODELINK_CLEANUP_FIRST_UNIT_MS", t.cleanup_first_unit_ms);
  t.pipe_retry_sleep_ms = env_ms("NODELINK_PIPE_SLEEP_MS", t.pipe_retry_sleep_ms);
  // 1 << 20 is passed as the upper bound, which keeps the value within int before the cast.
  t.max_unsigned = static_cast<int>(env_limit("NODELINK_MAX_UNSIGNED", t.max_unsigned, 1 << 20));
}

// The node link reads one setting of /nolt/nolt.conf: nodesignonanyaddress=1
// lets a node sign on with an address other than the one its connection
// comes from (nodes behind address translation).
void load_settings() {
  // Only the value 1 turns the setting on; a missing key reads as the default 0.
  g.signon_any_address =
      common::ReadInt(common::host_path("/nolt/nolt.conf"), "nodesignonanyaddress", 0) == 1 ? 1 : 0;
}

}  // namespace nl
