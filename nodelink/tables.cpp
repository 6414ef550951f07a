// The act table (live connections) and the stt table (known nodes and their
// store file), connection removal, the per-pass connection, dead-node,
// deletion and clean-up steps, and the transmit step of the one outstanding
// host command.
#include "nodelink/tables.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/files.h"
#include "common/sandbox.h"
#include "nodelink/connections.h"
#include "nodelink/dispatcher.h"
#include "nodelink/frame.h"
#include "nodelink/log.h"
#include "nodelink/record_command.h"
#include "nodelink/state.h"

namespace nl {

namespace {

// Pause between attempts to write a store file that could not be written.
constexpr int64_t kStoreRetryMs = 1000;

// Zeroes every field, ip included (ip 0 marks an empty slot), then sets the empty unit mark.
void clear_entry(tbl_entry& e) {
  e = tbl_entry{};
  e.unit = kUnitEmpty;
}

// Removes entry i (1..tot_sk) of a table, shifting later entries down.
void remove_entry(tbl_entry* t, int i) {
  const int n = static_cast<int>(t[0].tot_sk);
  // The whole tail up to slot 31 shifts, not just up to tot_sk, and the last slot is cleared.
  // Example: tot_sk 3, i 2: slot 3 moves to 2, the empty slot 4 moves to 3, and the count becomes
  // 2.
  for (int k = i; k < kMaxUnits - 1; ++k) t[k] = t[k + 1];
  clear_entry(t[kMaxUnits - 1]);
  t[0].tot_sk = n > 0 ? static_cast<uint32_t>(n - 1) : 0;
}

// Appends (ip, fd, unit); -1 when the table already holds 31 entries.
int append_entry(tbl_entry* t, uint32_t ip, int fd, uint8_t unit) {
  const int n = static_cast<int>(t[0].tot_sk);
  // Slots 1..31 hold entries, so a count of 31 means the table is full.
  if (n >= kMaxUnits - 1) return -1;
  tbl_entry& e = t[n + 1];
  clear_entry(e);
  e.ip = ip;
  e.fd = fd;
  e.unit = unit;
  t[0].tot_sk = static_cast<uint32_t>(n + 1);
  // Returns the slot index of the new entry.
  return n + 1;
}

}  // namespace

void set_ip_in_image(int unit, uint32_t ip_host) {
  // The unit record holds the address in network byte order.
  uint8_t b[4];
  coding::store_be32(b, ip_host);
  unit_rec(unit).ip = coding::load_host32(b);
}

std::string store_file_path() { return common::host_path("/nolt/conf/stt_table_file"); }

bool unit_connected(uint8_t unit) {
  // These lookups stop at both tot_sk and kMaxUnits, so a corrupt count cannot read past the
  // array.
  for (uint32_t i = 1; i <= g.act[0].tot_sk && i < kMaxUnits; ++i)
    if (g.act[i].unit == unit) return true;
  return false;
}

uint8_t known_unit_of_ip(uint32_t ip) {
  // Address 0 marks empty slots, so it is never looked up; an unknown address also gives 0.
  if (ip == 0) return 0;
  for (uint32_t i = 1; i <= g.stt[0].tot_sk && i < kMaxUnits; ++i)
    if (g.stt[i].ip == ip) return g.stt[i].unit;
  NLK_SCREEN("NLK -- log no match in stt");
  return 0;
}

uint8_t unit_of_fd(int fd) {
  for (uint32_t i = 1; i <= g.act[0].tot_sk && i < kMaxUnits; ++i)
    if (g.act[i].fd == fd) return g.act[i].unit;
  return 0;
}

int fd_of_unit(uint8_t unit) {
  for (uint32_t i = 1; i <= g.act[0].tot_sk && i < kMaxUnits; ++i)
    if (g.act[i].unit == unit) return g.act[i].fd;
  // 0 stands for no connection, and check_connections() reads it that way.
  return 0;
}

// The store file is written to a temporary file, synced and renamed over
// the old one (the directory synced after it), so neither a crash nor a power
// cut leaves half a table or an old one behind. A write that fails is not
// waited for: the loop goes on and store_retry_step() writes the table again
// on a later pass.
int write_store_file() {
  common::ReplaceOptions opt;
  opt.sync = true;
  const bool ok = common::replace_file(
      store_file_path(), std::string_view(reinterpret_cast<const char*>(g.stt), kStoreFileSize), opt);
  if (!ok) {
    // Only the first failure is logged, so a lasting failure does not log on every retry.
    if (!g.store_unwritten) nlk_log("NLK - file cannot be opened for update\n");
    g.store_unwritten = 1;
    g.store_retry_ms = now_ms() + kStoreRetryMs;
    return -1;
  }
  if (g.store_unwritten) nlk_log("NLK - store file written again");
  g.store_unwritten = 0;
  return 0;
}

void store_retry_step() {
  if (g.store_unwritten && now_ms() >= g.store_retry_ms) write_store_file();
}

void forget_known_unit(uint8_t unit) {
  // Searches every slot 1..31, not only up to the count, and removes only the first match.
  for (int i = 1; i < kMaxUnits; ++i) {
    if (g.stt[i].unit != unit) continue;
    const uint32_t n = g.stt[0].tot_sk;
    for (int k = i; k < kMaxUnits - 1; ++k) g.stt[k] = g.stt[k + 1];
    clear_entry(g.stt[kMaxUnits - 1]);
    // Blank-slot entries (253) were never counted, so the count drops only for real units.
    if (unit != kUnitBlankSlot && n > 0) g.stt[0].tot_sk = n - 1;
    NLK_SCREEN("NLK - removed unit %d from store file (in memory)", unit);
    break;
  }
  // The file is rewritten even when the unit was not found.
  write_store_file();
}

// Loads the store file. A missing file becomes a blank table; a short file
// loads as blank entries past its end; every blank slot is packed away,
// entries with a unit outside 1..31 (or a unit already seen) are dropped and
// the count is taken from what remains.
void read_store_file() {
  const std::string path = store_file_path();
  tbl_entry file[kMaxUnits];
  for (auto& e : file) clear_entry(e);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  bool changed = false;
  // A file that cannot be opened leaves a blank table in memory and an attempt to create the file.
  if (fd < 0) {
    for (int i = 0; i < kMaxUnits; ++i) clear_entry(g.stt[i]);
    NLK_SCREEN("NLK - creating blank stt table");
    if (write_store_file() != 0) nlk_log("NLK - blank fd table file cannot be created\n");
    return;
  }
  {
    auto* p = reinterpret_cast<uint8_t*>(file);
    std::size_t got = 0;
    // Reads until the full 640 bytes arrive, retrying on EINTR and stopping at end of file or on
    // an error.
    while (got < kStoreFileSize) {
      ssize_t r = ::read(fd, p + got, kStoreFileSize - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    if (got < kStoreFileSize) {
      // Whole entries past the end are blank; a cut entry is blank too.
      for (std::size_t i = got / sizeof(tbl_entry); i < kMaxUnits; ++i) clear_entry(file[i]);
      changed = true;
    }
  }
  const uint32_t recorded = file[0].tot_sk;
  int used = 0, blanks = 0;
  bool seen[kMaxUnits] = {};
  for (int i = 0; i < kMaxUnits; ++i) clear_entry(g.stt[i]);
  bool prev_blank = false;
  for (int i = 1; i < kMaxUnits; ++i) {
    const tbl_entry& e = file[i];
    // A run of blank slots before a used entry counts as one gap, logged at the run's last blank
    // index.
    if (e.ip == 0) {
      prev_blank = true;
      continue;
    }
    if (prev_blank) {
      nlk_log("NLK - store file had a blank slot, %d", i - 1);
      ++blanks;
    }
    prev_blank = false;
    // For a repeated unit, the first entry read is kept and later ones are dropped.
    if (e.unit == 0 || e.unit > kLastNode || seen[e.unit]) {
      if (e.unit == 0) NLK_SCREEN("NLK - read_store_file: stt[%d].unit==0", i);
      else nlk_log("NLK - read_store_file: stt[%d].unit==%d dropped", i, e.unit);
      changed = true;
      continue;
    }
    seen[e.unit] = true;
    ++used;
    // Valid entries are packed into slots 1..used in file order; the header fields are cleared so
    // only slot 0 carries the count.
    g.stt[used] = e;
    g.stt[used].zero = 0;
    g.stt[used].tot_sk = 0;
    std::memset(g.stt[used].pad, 0, sizeof g.stt[used].pad);
    NLK_SCREEN("NLK - slot %d is unit %d", used, e.unit);
  }
  if (static_cast<uint32_t>(used) != recorded) {
    nlk_log("NLK - read_store_file: stt[0].tot_sk mismatch, was %u should be %d", recorded, used);
    changed = true;
  }
  if (blanks > 0) {
    nlk_log("NLK - There were %d empty slots in the store file, going to remove them", blanks);
    changed = true;
  }
  g.stt[0].tot_sk = static_cast<uint32_t>(used);
  // The file is rewritten after a short read, a dropped entry, a count mismatch or a gap.
  if (changed) write_store_file();

  const int64_t t = now_ms();
  for (int i = 1; i <= used; ++i) {
    const uint8_t u = g.stt[i].unit;
    unit_rec(u).in_use = 1;
    save_field(dimg::kSecUnits, u, 0, "in_use");
    // Each known unit starts as disconnected with grace set, so check_node_dead() waits
    // dead_grace_ms rather than dead_ms before declaring it dead; status 10 (set when declared
    // dead) is kept.
    g.dead[u].disc_ms = t;
    g.dead[u].disconnected = 1;
    g.dead[u].declared = 0;
    g.dead[u].grace = 1;
    if (unit_rec(u).status != 10) unit_rec(u).status = 1;
  }
}

uint8_t assign_new_unit(int fd, uint32_t ip, const char* name) {
  if (g.stt[0].tot_sk >= 32) {
    nlk_log("NLK - Exceeded 32 units (%u)", g.stt[0].tot_sk);
    return 0;
  }
  bool taken[kMaxUnits] = {};
  for (uint32_t i = 1; i <= g.stt[0].tot_sk && i < kMaxUnits; ++i)
    if (g.stt[i].unit >= 1 && g.stt[i].unit <= kLastNode) taken[g.stt[i].unit] = true;
  uint8_t unit = 0;
  // Takes the lowest unit number from kFirstNode upward that stt does not hold; with 1, 2 and 4
  // known, it picks 3.
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    if (!taken[u]) {
      unit = static_cast<uint8_t>(u);
      break;
    }
  }
  if (unit == 0) {
    nlk_log("NLK - Error, g_next_stt_unit returned 0");
    return 0;
  }
  // Checked before either append, so a full act table leaves both tables unchanged.
  if (g.act[0].tot_sk >= kMaxUnits - 1) {
    nlk_log("act[0].tot_sk=%u, exceeded %d\n", g.act[0].tot_sk, kLastNode);
    return 0;
  }
  g.get_node_sets[unit] = 1;
  g.new_unit_flag = 1;
  append_entry(g.stt, ip, fd, unit);
  append_entry(g.act, ip, fd, unit);

  dimg::unit_def& u = unit_rec(unit);
  u.in_use = 1;
  save_field(dimg::kSecUnits, unit, 0, "in_use");
  std::memset(u.name, 0, sizeof u.name);
  // After the memset, copying at most size - 1 keeps a terminator; longer names are cut.
  std::strncpy(u.name, name, sizeof u.name - 1);
  set_ip_in_image(unit, ip);
  u.status = 0;
  // A new unit starts neither disconnected nor declared dead.
  g.dead[unit] = dead_rec_t{};
  write_store_file();
  return unit;
}

void end_status_poll() {
  g.consecutive_cmds = 0;
  std::memset(g.poll_queue, 0, sizeof g.poll_queue);
  g.poll_pos = 0;
}

void remove_connection(int fd, const char* reason) {
  conn_close(fd);
  NLK_SCREEN("rem_from_act closed fd %d", fd);
  // When the outstanding command was on this connection, the slot is freed for the scheduler, and
  // resends start again from zero.
  if (g.tx.filedescriptor == fd) {
    g.tx.send = 1;
    g.tx.has_been_ack = 1;
    g.tx.resnd_no = 0;
    g.tx.filedescriptor = -1;
  }
  if (g.consecutive_cmds) end_status_poll();
  const int64_t t = now_ms();
  // Walks backwards so that remove_entry()'s shift does not skip entries still to check; every
  // entry on this fd is removed.
  for (int i = static_cast<int>(g.act[0].tot_sk); i >= 1; --i) {
    if (i >= kMaxUnits || g.act[i].fd != fd) continue;
    const uint8_t unit = g.act[i].unit;
    if (unit >= kFirstNode && unit <= kLastNode) {
      g.deferred_prog[unit] = 0;  // the sign-on reply carries the programming
      g.dead[unit].disc_ms = t;
      g.dead[unit].disconnected = 1;
      g.dead[unit].grace = 0;
      send_node_state(g.act[i].ip, unit, 1, reason);
      nlk_log("Removing unit %d (%s) on fd %d from act cause-- %s", unit,
              std::string(unit_rec(unit).name, strnlen(unit_rec(unit).name, sizeof unit_rec(unit).name)).c_str(),
              fd, reason);
      if (unit_rec(unit).status != 10) unit_rec(unit).status = 1;
    }
    remove_entry(g.act, i);
  }
}

void check_connections() {
  const int64_t t = now_ms();
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    if (unit_rec(u).in_use != 1 || g.dead[u].disconnected) continue;
    const sync_rec_t& s = g.sync[u];
    // Times out only a unit whose last sync started more than sync_timeout_ms ago, is still
    // unanswered (ack 0) and not idle; by default with last_ms 0, at 239001 ms and sync_tx 1, the
    // connection is closed.
    if (t - s.last_ms <= g.timers.sync_timeout_ms || s.sync_ack != 0 || s.sync_tx == 5) continue;
    // Setting the flags back to idle keeps the same timeout from firing again.
    g.sync[u].sync_tx = 5;
    g.sync[u].sync_ack = 5;
    const int fd = fd_of_unit(static_cast<uint8_t>(u));
    if (fd != 0) remove_connection(fd, "ck cnect");
    g.dead[u].disc_ms = t;
    g.dead[u].disconnected = 1;
    g.dead[u].grace = 0;
    nlk_log("check_connect closed fd %d", fd);
    // At most one unit is handled per call.
    return;
  }
}

void check_node_dead() {
  // No dead-node alarm is formed while dispatcher_waiting() is true.
  if (dispatcher_waiting()) return;
  const int64_t t = now_ms();
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    dead_rec_t& d = g.dead[u];
    if (!d.disconnected || d.declared) continue;
    // The longer grace limit applies only to units loaded from the store file; a disconnect seen
    // while running clears grace in remove_connection().
    const int64_t limit = d.grace ? g.timers.dead_grace_ms : g.timers.dead_ms;
    if (t - d.disc_ms <= limit) continue;
    if (unit_connected(static_cast<uint8_t>(u))) continue;
    d.grace = 0;
    // in_use 0 means the user deleted the unit, so only a log line is written.
    if (unit_rec(u).in_use != 0) {
      unit_rec(u).status = 10;
      form_dead_node_alarm(static_cast<uint8_t>(u));
      nlk_log("Node %d declared dead, alarm sent", u);
    } else {
      nlk_log("Node %d declared dead, NO alarm sent (deleted by user)", u);
    }
    // Marked as declared so each disconnection raises at most one alarm.
    d.declared = 1;
    d.disc_ms = t;
    return;
  }
}

int write_to_node(int fd, const uint8_t* p, int n) {
  const int w = conn_send(fd, p, n);
  if (w == 0) NLK_SCREEN("NLK - host_node_w: data write problem\n");
  if (w < 0) {
    NLK_SCREEN("NLK - sendpkt: data write error %d\n", errno);
    nlk_log("sock_tx_writer called rem_from_act for fd %d", fd);
    // A negative result removes the connection, so callers must not use fd afterwards.
    remove_connection(fd, "data write error");
  }
  return w;
}

void transmit_step() {
  tx_slot_t& s = g.tx;
  // send 0 marks a freshly built command; it flips to 1 before the first write.
  if (s.send == 0) {
    s.send = 1;
    NLK_FILE("- TX1 init sock , unit- %d, messid- %xh, fd %d, command %xh\n", s.unit,
             coding::load_be16(s.frame + kOffId), s.filedescriptor, s.frame[kOffCommand]);
    write_to_node(s.filedescriptor, s.frame, s.len);
  }
  if (!(s.send == 1 && s.has_been_ack == 0)) return;
  const int64_t elapsed = now_ms() - s.ini_time_ms;
  const int id = coding::load_be16(s.frame + kOffId);
  // Timed from the build time: with retx_ms 30000, the first resend goes after 30 s and the second
  // after 60 s.
  if (s.resnd_no == 0 && elapsed > g.timers.retx_ms) {
    NLK_SCREEN(" - first socket reTX, unit- %d, socketmessid- %x\n", s.unit, id);
    s.resnd_no = 1;
    write_to_node(s.filedescriptor, s.frame, s.len);
  } else if (s.resnd_no == 1 && elapsed > 2 * g.timers.retx_ms) {
    NLK_SCREEN(" - second socket reTX, unit- %d, socketmessid- %x\n", s.unit, id);
    s.resnd_no = 2;
    write_to_node(s.filedescriptor, s.frame, s.len);
  }
  // The write above may have removed the connection and freed the slot.
  if (s.resnd_no == 2 && s.has_been_ack == 0) {
    // Given up: the slot is freed and the silent connection removed.
    const int fd = s.filedescriptor;
    const uint8_t unit = s.unit;
    s.send = 1;
    s.has_been_ack = 1;
    s.resnd_no = 0;
    if (g.consecutive_cmds) {
      end_status_poll();
      NLK_SCREEN("last resend clear");
    }
    remove_connection(fd, "sock retx");
    NLK_SCREEN("NLK - gave up after 2 retry");
    if (g.debug_screen) nlk_print("NLK - gave up after 2 retry\n");
    nlk_log("NLK - socket for Unit %d on fd %d is not responding", unit, fd);
  }
}

void node_deletion() {
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    if (unit_rec(u).in_use != 0) continue;
    // All act entries of a deleted unit are closed, walking backwards because removal shifts the
    // table; forgetting its stt entry then rewrites the store file.
    for (int i = static_cast<int>(g.act[0].tot_sk); i >= 1; --i) {
      if (i < kMaxUnits && g.act[i].unit == u) {
        const int fd = g.act[i].fd;
        if (g.debug_screen) {
          nlk_print(" -- act delete unit=%d--fd%d\n", u, fd);
          nlk_log(" -- act delete unit=%d--fd%d\n", u, fd);
        }
        remove_connection(fd, "Node delete");
      }
    }
    for (int i = 1; i < kMaxUnits; ++i) {
      if (g.stt[i].unit == u) {
        NLK_SCREEN(" -- stt delete unit=%d\n", u);
        forget_known_unit(static_cast<uint8_t>(u));
        break;
      }
    }
  }
}

void store_cleanup() {
  const int64_t t = now_ms();
  if (g.first_cleanup) {
    const int64_t n = g.stt[0].tot_sk;
    // The first pass waits for cleanup_first_unit_ms times (known units + 1): with 3 units and
    // 10000 ms, 40 s after start. Later passes run every cleanup_ms.
    if (t - g.start_ms <= g.timers.cleanup_first_unit_ms * (n + 1)) return;
    g.first_cleanup = 0;
  } else if (t - g.last_cleanup_ms <= g.timers.cleanup_ms) {
    return;
  }
  g.last_cleanup_ms = t;
  // Unlike node_deletion(), this only drops deleted units from stt and leaves their connections
  // alone.
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    if (unit_rec(u).in_use != 0) continue;
    for (int i = 1; i < kMaxUnits; ++i) {
      if (g.stt[i].unit == u) {
        forget_known_unit(static_cast<uint8_t>(u));
        break;
      }
    }
  }
}

}  // namespace nl
