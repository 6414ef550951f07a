// The state of the node link: the act table of live connections and the stt
// table of known nodes (address -> unit number, also kept in the store file
// /nolt/conf/stt_table_file), the one outstanding host command, the per-unit
// timelines, the alarms waiting for the dispatcher, the timers and settings.
//
// The process state lives in one global structure `g` of plain fixed-size
// tables; functions return integer status codes (0 = done, negative =
// refused or failed) and log what went wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/device_image/molvo_def.h"
#include "nodelink/frame.h"
#include "runtime/log.h"

namespace nl {

// Unit number marks in the tables.
constexpr uint8_t kUnitEmpty = 255;
constexpr uint8_t kUnitBlankSlot = 253;

// One entry of the act and stt tables; also the store file's record.
struct tbl_entry {
  uint32_t zero;
  uint32_t ip;      // host byte order (first octet most significant); 0 empty
  int32_t fd;
  uint32_t tot_sk;  // entry 0 only: entries in use
  uint8_t unit;     // 1..31; 255 empty; 253 blank slot while loading
  uint8_t pad[3];
};
static_assert(sizeof(tbl_entry) == 20, "table entry is 20 bytes");
constexpr std::size_t kStoreFileSize = sizeof(tbl_entry) * kMaxUnits;  // 640

// The single outstanding host-initiated command.
struct tx_slot_t {
  uint8_t frame[kMaxFrame];
  int len;
  int64_t ini_time_ms;  // monotonic milliseconds when the command was built
  int filedescriptor;
  uint8_t unit;
  uint8_t send;
  uint8_t has_been_ack;
  uint8_t resnd_no;
  uint8_t chann;
};

// Per unit: when it lost its connection and whether it was declared dead.
struct dead_rec_t {
  int64_t disc_ms;
  uint8_t disconnected;
  uint8_t declared;
  uint8_t grace;
};

// A time long past on the monotonic clock.
constexpr int64_t kLongAgo = -(int64_t(1) << 40);

// Per unit: clock synchronisation state (0x0A / 0x1A).
struct sync_rec_t {
  int64_t last_ms;
  uint8_t sync_tx;   // 1 outstanding, 0 answered, 5 idle
  uint8_t sync_ack;  // 1 answered, 0 not yet, 5 idle
};

// Queued node alarm (0x22), forwarded to the dispatcher by the forwarder.
struct alarm_entry_t {
  uint8_t data[16];
  uint8_t unit;
  int fd;
  uint16_t mesid;
};
constexpr int kAlarmQueueLen = 33;

// The one message towards the alarm dispatcher (100 bytes + trailer) and the
// state of its delivery.
constexpr int kDispMsgLen = 100;
struct disp_state_t {
  uint8_t buf[kDispMsgLen + 1];
  uint16_t disp_id;
  uint8_t sent;         // written at least once
  uint8_t idle;         // nothing outstanding
  uint8_t resend_count; // 0..4
  uint8_t reply_due;    // a node still needs its 0x32
  uint8_t gate;         // queued node alarms may be formed
  int64_t formed_ms;
  int fd;
  uint16_t mesid;
  uint8_t unit;         // the alarm's unit (0x32 only goes to its connection)
  int log_unit;
};

// Timers; defaults as the system specifies them, settable through the
// environment for tests (see load_timers()).
struct timers_t {
  int64_t retx_ms = 30000;          // NODELINK_RETX_MS: first retransmission
  int64_t dead_ms = 360000;         // NODELINK_DEAD_MS
  int64_t dead_grace_ms = 600000;   // NODELINK_DEAD_GRACE_MS (loaded from store file)
  int64_t sync_timeout_ms = 239000; // NODELINK_SYNC_TIMEOUT_MS (connection check)
  int64_t sync_interval_ms = 180000; // NODELINK_SYNC_INTERVAL_MS (0x0A period)
  int64_t signon_limit_ms = 60000;  // NODELINK_SIGNON_LIMIT_MS (unsigned connection)
  int64_t start_sleep_ms = 10000;   // NODELINK_START_SLEEP_MS
  int64_t cleanup_ms = 50000;       // NODELINK_CLEANUP_MS; first after 10 s * (N + 1)
  int64_t cleanup_first_unit_ms = 10000;
  int64_t pipe_retry_sleep_ms = 1000;  // NODELINK_PIPE_SLEEP_MS
  int64_t disp_resend_ms = 300000;  // NODELINK_DISP_RESEND_MS: dispatcher resend step
  int max_unsigned = 256;           // NODELINK_MAX_UNSIGNED unsigned connections kept
  int64_t flash_pause_ms = 10;      // NODELINK_FLASH_PAUSE_MS: pause per unit in the flash scan
  int64_t output_wait_ms = 3000;    // NODELINK_OUTPUT_WAIT_MS: wait before sending output changes
  int64_t wlist_ms = 90000;         // NODELINK_WLIST_MS: wireless list period
  int64_t wdiag_ms = 120000;        // NODELINK_WDIAG_MS: wireless diagnostics period
};

// A debug switch of the runtime log (runtime/log.h) under the name of the
// flag it replaces: it reads as 0 or 1, and assigning to it sets the switch.
template <bool (*Get)(), void (*Set)(bool)>
struct debug_switch_t {
  operator int() const { return Get() ? 1 : 0; }
  debug_switch_t& operator=(int on) {
    Set(on != 0);
    return *this;
  }
  debug_switch_t& operator=(const debug_switch_t& other) { return *this = static_cast<int>(other); }
};

struct nl_state {
  dimg::molvo_def* img = nullptr;

  tx_slot_t tx{};
  tbl_entry act[kMaxUnits]{};
  tbl_entry stt[kMaxUnits]{};
  dead_rec_t dead[kMaxUnits]{};
  sync_rec_t sync[kMaxUnits]{};
  uint8_t new_unit_flag = 0;
  uint8_t get_node_sets[kMaxUnits]{};
  uint8_t wireless_list_initial_check[kMaxUnits]{};
  uint8_t last_sent_state[kMaxUnits][dimg::kOutletsPerUnit]{};

  uint16_t mes_id_counter[256]{};
  uint16_t rx_mes_id = 0;
  uint16_t node_mes_id = 0;

  // Status-poll sequence (filled by the scheduler of host commands).
  uint8_t consecutive_cmds = 0;
  uint8_t poll_queue[5][2]{};
  int poll_pos = 0;
  // Per unit: last status-poll start, wireless list and diagnostics request.
  int64_t poll_last_ms[kMaxUnits]{};
  int64_t wlist_last_ms[kMaxUnits]{};
  int64_t wdiag_last_ms[kMaxUnits]{};
  // Rotating unit positions, so that units take turns.
  int poll_rot = 1;
  int wlist_rot = 1;
  int wdiag_rot = 1;

  // Deferred 0x04 (new input programming) while the slot was busy: one
  // pending flag per unit, sent on the unit's connection once the slot is free.
  uint8_t deferred_prog[kMaxUnits]{};

  // Node alarms waiting for the dispatcher.
  alarm_entry_t alarm_q[kAlarmQueueLen]{};
  int alarm_count = 0;
  disp_state_t disp{};

  int64_t start_ms = 0;
  // The store file could not be written: the table in memory is newer than
  // the file, and a later pass writes it again from this time on.
  uint8_t store_unwritten = 0;
  int64_t store_retry_ms = 0;
  uint8_t first_cleanup = 1;
  int64_t last_cleanup_ms = 0;

  debug_switch_t<runtime::log_screen_on, runtime::set_log_screen> debug_screen;
  debug_switch_t<runtime::log_file_on, runtime::set_log_file> debug_file;

  // The scheduler's wait before an output change goes out: the unit it is
  // for (0: none) and when the wait ends.
  uint8_t output_wait_unit = 0;
  int64_t output_wait_until_ms = 0;

  // Settings.
  uint8_t signon_any_address = 0;  // nolt.conf nodesignonanyaddress=1 (NAT)
  int event_queue_id = -1;         // >= 0: post events on this queue id (tests)
  // When set, events are handed to it instead of being posted (fuzzing).
  void (*event_hook)(const uint8_t* body, std::size_t size) = nullptr;
  // When set, record commands are handed to it instead of being run
  // (fuzzing and benchmarks, where a process per save would dominate).
  int (*record_hook)(const char* const* args, int n) = nullptr;
  // When set, packets for the alarm dispatcher are handed to it instead of
  // the pipe (tests and fuzzing).
  int (*dispatcher_hook)(const uint8_t* pkt) = nullptr;
  timers_t timers;
};

extern nl_state g;

// The image record of a unit.
inline dimg::unit_def& unit_rec(int u) { return g.img->units[u]; }

// Resets the whole state to start-up values (tables empty, slot free, ...).
void init_state(dimg::molvo_def* img);
// Reads the NODELINK_* timer variables and the nolt.conf settings.
void load_timers(timers_t& t);
void load_settings();

int64_t now_ms();   // monotonic milliseconds (common::clock)
int64_t now_s();    // wall seconds since 1970 (common::clock)
// The clock as the node protocol (sign-on reply, settings block, 0x0A) and
// the dispatcher's messages carry it: unsigned 32-bit seconds. It holds every
// time until 2106-02-07 06:28:15 UTC, past the signed limit of 2038-01-19;
// the clock is narrowed through uint32_t, never through a signed 32-bit
// number.
uint32_t wire_time();
// The local time of day for debug lines, "%02d:%02d:%02d".
std::string time_of_day();

}  // namespace nl
