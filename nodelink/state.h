// nodelink: the link between the host and its remote nodes.
//
// One single-threaded process keeps TCP connections with up to 31 nodes on
// port 9002, speaks their binary frame protocol, stores what they report in
// the device image, and keeps two tables: the act table of live connections
// and the stt table of known nodes (address -> unit number), which is also
// kept in the store file /nolt/conf/stt_table_file.
//
// The process state lives in one global structure `g` of plain fixed-size
// tables; functions return integer status codes (0 = done, negative =
// refused or failed) and log what went wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/device_image/molvo_def.h"

namespace nl {

// ---------------------------------------------------------------------------
// Frame
// ---------------------------------------------------------------------------
constexpr int kPort = 9002;
constexpr int HD_MESS_LEN = 9;          // header (8) + trailer (1)
constexpr int kMaxFrame = 2000;         // largest frame accepted or sent
constexpr uint8_t kTrailer = 0xA5;
constexpr int kSignonReplyLen = 1573;   // 0x33
constexpr int kMaxUnits = 32;           // table entries; units 1..31
constexpr int kFirstNode = 1;
constexpr int kLastNode = 31;

// Unit number marks in the tables.
constexpr uint8_t kUnitEmpty = 255;
constexpr uint8_t kUnitBlankSlot = 253;

// Offsets inside a frame.
constexpr int kOffLength = 0;
constexpr int kOffId = 2;
constexpr int kOffCommand = 4;
constexpr int kOffFiller = 5;
constexpr int kOffData = 8;

// Payload sizes of the records carried by several messages.
constexpr int kChanDataRec = 16;
constexpr int kChanProgRec = 24;
constexpr int kIpProgRec = 20;
constexpr int kIpStateRec = 8;
constexpr int kSettingsBlock = 20;
constexpr int kWirelessEntry = 38;

// Big-endian helpers (network order on the wire).
inline uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
// Floats travel in the host's own (little-endian) byte order.
float get_float(const uint8_t* p);
void put_float(uint8_t* p, float f);

// Smallest payload a received command must carry to be applied (0 for the
// acknowledgement-only codes). Codes the host does not accept give -1.
int payload_min_length(uint8_t command);

// Fills bytes 0..7 and the trailer of a host frame with `n` payload bytes
// already at out + 8 (or copied from `payload` when it is not null).
// Returns the frame length (n + 9), or -1 when it would exceed 2000 bytes.
int build_frame(uint8_t* out, uint16_t mes_id, uint8_t command, const uint8_t* payload, int n);

// The three filler bytes the host writes for a command.
void host_filler(uint8_t command, uint8_t filler[3]);

// Next message id of a host command code (first id after start is 1).
uint16_t next_mes_id(uint8_t command);

// "NLK buff stream- ..." text of up to `n` bytes: two upper-case hex digits a
// byte, '-' after every fifth and a line feed after every 25th byte. Long
// dumps are cut (the text ends with "...") so it stays a bounded line.
std::string hex_dump(const uint8_t* p, int n);

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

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
  uint8_t first_cleanup = 1;
  int64_t last_cleanup_ms = 0;

  volatile uint8_t debug_screen = 0;
  volatile uint8_t debug_file = 0;

  // Settings.
  uint8_t signon_any_address = 0;  // nolt.conf nodesignonanyaddress=1 (NAT)
  int event_queue_id = -1;         // >= 0: post events on this queue id (tests)
  // When set, record commands are handed to it instead of being run
  // (fuzzing and benchmarks, where a process per save would dominate).
  int (*record_hook)(const char* const* args, int n) = nullptr;
  // When set, packets for the alarm dispatcher are handed to it instead of
  // the pipe (tests and fuzzing).
  int (*dispatcher_hook)(const uint8_t* pkt) = nullptr;
  timers_t timers;
};

extern nl_state g;

// Resets the whole state to start-up values (tables empty, slot free, ...).
void init_state(dimg::molvo_def* img);
// Reads the NODELINK_* timer variables and the nolt.conf settings.
void load_timers(timers_t& t);
void load_settings();

int64_t now_ms();   // monotonic milliseconds (rt::clock)
int64_t now_s();    // wall seconds since 1970 (rt::clock)
// The local time of day for debug lines, "%02d:%02d:%02d".
std::string time_of_day();

// ---------------------------------------------------------------------------
// Logging: syslog LOCAL4/INFO, mirrored to standard error in a sandbox root.
// ---------------------------------------------------------------------------
void nlk_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void nlk_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));  // standard output
#define NLK_SCREEN(...) \
  do {                  \
    if (::nl::g.debug_screen) ::nl::nlk_log(__VA_ARGS__); \
  } while (0)
#define NLK_FILE(...) \
  do {                \
    if (::nl::g.debug_file) ::nl::nlk_log(__VA_ARGS__); \
  } while (0)

// ---------------------------------------------------------------------------
// Persisting fields through the record command (argument vector, no shell).
// Returns 0 when the command ran and succeeded; a failure is logged.
// ---------------------------------------------------------------------------
int save_field(int section, int unit, int index, const char* field);
int save_args(const char* const* args, int n);

// ---------------------------------------------------------------------------
// Connections (connections.cpp): non-blocking sockets with input and output
// buffers, watched by epoll.
// ---------------------------------------------------------------------------
int net_listen(int port);             // listening socket, or -1
int conn_add(int fd, uint32_t peer);  // adopts an open socket (accept, tests)
bool conn_exists(int fd);
uint32_t conn_peer(int fd);
void conn_mark_signed(int fd);
// Queues `n` bytes for the connection and writes what the socket takes.
// Returns n, 0 when nothing could be queued, -1 when the write failed (the
// connection is then removed with "data write error").
int conn_send(int fd, const uint8_t* p, int n);
// Closes the descriptor and forgets the connection (no table work).
void conn_close(int fd);
// Feeds bytes that arrived on a connection: complete frames are processed.
void conn_feed(int fd, const uint8_t* p, int n);
// Waits up to `timeout_ms` for socket events and serves them. Returns the
// number of events served, or -1 on a wait error.
int net_poll(int timeout_ms);
// Closes connections that did not sign on within the time limit.
void net_expire_unsigned();
int net_connection_count();
void net_reset();  // forgets every connection (tests)

// ---------------------------------------------------------------------------
// Protocol (protocol.cpp)
// ---------------------------------------------------------------------------
// Processes one received frame of `n` bytes from descriptor `fd`.
// Returns 0 when it was applied, negative when it was dropped.
int process_message(const uint8_t* buf, int n, int fd);
// Releases the transmit slot when (fd, id, reply code) match it. 0 = released.
int release_sock_buf(int fd, uint16_t rx_id, uint8_t reply_code);
// Builds a host command in the transmit slot. 0 built, -1 slot busy.
int tx_build(int fd, uint8_t unit, uint8_t command, const uint8_t* payload, int n, uint8_t chann);
bool tx_free();
// Writes the 9-byte reply (code | 0x10) to a node-initiated message.
int replyx_comd(int fd, uint16_t id, uint8_t received_code);
// Builds the 1573-byte sign-on reply for a unit into out (>= 1573 bytes).
int build_signon_reply(uint8_t* out, uint8_t unit, uint16_t id);
// 11 channel programming records of a unit into out (264 bytes).
void fill_chan_prog(uint8_t* out, int unit, bool for_signon);
void fill_ip_prog(uint8_t* out, int unit);
// 0x04 to a unit now, or remembered when the slot is busy.
int send_input_programming(int fd, uint8_t unit);
// Wireless battery level (0..100, 255 unknown) of a battery voltage.
uint8_t battery_level(float volts);
// Default input template of a channel type.
void load_template(int unit, int chan, int type);

// ---------------------------------------------------------------------------
// Tables (tables.cpp)
// ---------------------------------------------------------------------------
uint8_t assign_new_ip(int fd, uint32_t ip, const char* name);
uint8_t stt_unit_of_ip(uint32_t ip);
uint8_t act_unit_of_fd(int fd);
int act_fd_of_unit(uint8_t unit);
void rem_from_act(int fd, const char* reason);
void stt_remove_unit(uint8_t unit);
int write_store_file();
void read_store_file();
void check_connect();
void check_node_dead();
void transmit_step();
void node_deletion();
void store_cleanup();
int sock_tx_writer(int fd, const uint8_t* p, int n);
void end_status_poll();
bool unit_has_act(uint8_t unit);
std::string store_file_path();

// ---------------------------------------------------------------------------
// Alarm forwarding and events (dispatcher.cpp)
// ---------------------------------------------------------------------------
int cause_code(const char* reason);
void send_node_state(uint32_t ip_host_order, uint8_t unit, uint8_t state, const char* reason);
void send_pgate_event(uint8_t unit, uint8_t outlet_state, uint8_t outlet, uint8_t in_use);
void set_pgate_in_use(uint8_t unit, uint8_t value);
void reset_outlet_states(uint8_t unit);
int queue_node_alarm(const uint8_t* data, int fd, uint16_t mesid);
void form_dead_node_alarm(uint8_t unit);
bool dispatcher_waiting();  // a dispatcher message awaits acknowledgement
void forward_step();
void disp_ack(const uint8_t* pkt, int n);
void init_forwarding();
// Builds the dispatcher message of an alarm queue entry into g.disp.buf
// (the message only; no state changes apart from the disp id).
void build_alarm_message(const alarm_entry_t& e, uint16_t disp_id, uint8_t* buf);

// Scheduler of host-initiated commands (scheduler.cpp).
void inp_needs_updt();
void clock_sync_step();
void deferred_programming_step();
constexpr uint8_t kPollEnd = 0xFF;  // end mark of the status-poll queue
// 0x03 to a unit (node settings), reconciling its output states.
int send_programming_update(int fd, uint8_t unit);

// ---------------------------------------------------------------------------
// Process (process.cpp)
// ---------------------------------------------------------------------------
int nodelink_main(int argc, char** argv);
void service_pipes();
void main_pass();
int sendpkt(int fd, uint8_t* pkt);
// Writes a packet on the pipe to the alarm dispatcher (0 sent).
int send_to_dispatcher(uint8_t* pkt);

}  // namespace nl
