// Received node frames: validation, reply matching and what each message
// changes in the device image; the replies to node-initiated messages.
#include "nodelink/protocol.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/text_format.h"
#include "nodelink/connections.h"
#include "nodelink/convert.h"
#include "nodelink/dispatcher.h"
#include "nodelink/frame.h"
#include "nodelink/input_template.h"
#include "nodelink/log.h"
#include "nodelink/record_command.h"
#include "nodelink/state.h"
#include "nodelink/tables.h"

namespace nl {

namespace {

// Stops at the first NUL or after n bytes, for fields that may fill their whole width with no NUL.
std::string bounded(const char* p, std::size_t n) { return std::string(p, strnlen(p, n)); }

// Copies a node-supplied name into a fixed field: at most width - 1 bytes,
// NUL padded, so the field always ends with a NUL.
void copy_name(char* dst, std::size_t width, const uint8_t* src, std::size_t src_width) {
  // Counts bytes up to a NUL, src_width, or width - 1, whichever comes first. For example, "ABC"
  // in a 32-byte source copied into width 33 gives n = 3 and a field of "ABC" followed by 30 NULs.
  // width must be at least 1.
  std::size_t n = 0;
  while (n < src_width && n < width - 1 && src[n] != 0) ++n;
  std::memset(dst, 0, width);
  std::memcpy(dst, src, n);
}

// A reply matches when it came on the slot's fd, carries the id of the frame sent, and has a code
// equal to the sent command plus 0x10. A sent 0x04 is matched by reply 0x14, 0x42 by 0x52.
bool slot_matches(int fd, uint16_t rx_id, uint8_t reply_code) {
  return fd == g.tx.filedescriptor && rx_id == coding::load_be16(g.tx.frame + kOffId) &&
         static_cast<uint8_t>(reply_code - 0x10) == g.tx.frame[kOffCommand];
}

// For type 12 channels of these sub-types, apply_input_data swaps the reported min and max after
// conversion and swaps status 4 with 5.
bool decreasing_subtype(uint8_t s) { return s == 1 || s == 2 || s == 6 || s == 7; }

// A failed send removes the connection, so after a negative return the caller must not use fd
// again.
int write_or_remove(int fd, const uint8_t* p, int n) {
  const int w = conn_send(fd, p, n);
  if (w < 0) remove_connection(fd, "data write error");
  return w;
}

// --- input data (0x10, 0x20) -------------------------------------------------
void apply_input_data(uint8_t unit, const uint8_t* d, uint8_t code) {
  // Input data is ignored while the unit's initial wireless check is pending, which means nonzero.
  // Sign-on sets it and apply_wireless_diag clears it.
  if (g.wireless_list_initial_check[unit] != 0) {
    NLK_SCREEN("Skipped processing 0x%x message for unit %d; waiting for initial wireless type check", code, unit);
    return;
  }
  dimg::unit_def& u = unit_rec(unit);
  for (int c = 0; c < dimg::kChannelsPerUnit; ++c) {
    // Each channel record is kChanDataRec bytes: value, min and max as little-endian floats at 0,
    // 4 and 8, the type at 12 and the status at 13.
    const uint8_t* r = d + c * kChanDataRec;
    dimg::channel_def& ch = u.channel[c];
    const uint8_t t = r[12];
    const uint8_t s = r[13];
    const float value = coding::load_le_f32(r), mn = coding::load_le_f32(r + 4), mx = coding::load_le_f32(r + 8);
    // Type 12 readings come in node units and go through node_to_host; every other type is stored
    // as received.
    if (t == 12) {
      ch.real_value = node_to_host(ch, value);
      if (decreasing_subtype(ch.sub_type)) {
        ch.max = node_to_host(ch, mn);
        ch.min = node_to_host(ch, mx);
      } else {
        ch.min = node_to_host(ch, mn);
        ch.max = node_to_host(ch, mx);
      }
    } else {
      ch.real_value = value;
      ch.min = mn;
      ch.max = mx;
    }
    // This only logs; wireless_type is left unchanged here.
    if (u.node_support_level == 3 && t != ch.wireless_type)
      nlk_log("SKIPPED: 0x10 unit %d, ch %d wireless_type set to %d (was %d)", unit, c, t, ch.wireless_type);
    ch.type = t;
    // Type 15 takes the channel out of use. Both transitions raise schedule_change and save the
    // channel, but only when in_use actually changes, so repeated frames cause no further saves.
    if (t == 15) {
      ch.last_alarm = 0;
      ch.last_ack = 0;
      if (ch.in_use == 1) {
        ch.in_use = 0;
        g.img->system.schedule_change = 1;
        save_field(dimg::kSecChannels, unit, c, nullptr);
      }
    } else if (ch.in_use == 0) {
      ch.in_use = 1;
      g.img->system.schedule_change = 1;
      save_field(dimg::kSecChannels, unit, c, nullptr);
    }
    uint8_t st = s;
    // ch.type was just set to t, so the status swap follows the type in this frame.
    if (ch.type == 12 && decreasing_subtype(ch.sub_type)) {
      if (st == 4) st = 5;
      else if (st == 5) st = 4;
    }
    ch.status = st;
  }
}

void apply_ip_states(uint8_t unit, const uint8_t* d) {
  for (int k = 0; k < dimg::kIpAlarmsPerUnit; ++k) {
    const uint8_t* r = d + k * kIpStateRec;
    unit_rec(unit).ip_alarm[k].last_response = coding::load_be32(r);
    unit_rec(unit).ip_alarm[k].status = r[4];
  }
}

// Powergate in-use (U) and status (S), shared by 0x18/0x24 and 0x1D/0x26.
void apply_pgate_use(uint8_t unit, uint8_t use, uint8_t status) {
  // A different in_use is taken directly when the node is level 0 or the stored value is not 2.
  // When the stored value is 2 on a higher level, only a report of 0 is accepted: it also clears
  // every outlet state. Any other report leaves 2 in place.
  dimg::unit_def& u = unit_rec(unit);
  if (u.pgate_in_use != use) {
    if (u.node_support_level == 0 || u.pgate_in_use != 2) {
      set_pgate_in_use(unit, use);
    } else if (use == 0) {
      u.pgate_in_use = 0;
      set_pgate_in_use(unit, 0);
      for (auto& o : u.pgate_outlet) o.state = 0;
      reset_outlet_states(unit);
      set_pgate_in_use(unit, 0);
    }
  }
  // The status is stored whether or not in_use changed.
  u.pgate_status = status;
}

// Payload: volts, amps and watts as little-endian floats at 0, 4 and 8, in_use at 12, status at
// 13, version at 14. A version of 2 is adopted. A version of 1 changes nothing. Any other version
// sets the stored version to 0 unless it is already 0; for example, stored 2 with report 1 stays
// 2.
void apply_pgate(uint8_t unit, const uint8_t* d, uint8_t code) {
  dimg::unit_def& u = unit_rec(unit);
  u.pgate_volts = coding::load_le_f32(d);
  u.pgate_amps = coding::load_le_f32(d + 4);
  u.pgate_watts = coding::load_le_f32(d + 8);
  const uint8_t v = d[14];
  if (u.pgate_version != v) {
    if (v == 2) {
      u.pgate_version = 2;
      save_field(dimg::kSecUnits, unit, 0, "pgate_version");
      nlk_log("NLK - Zezeredud %d version set to 2 in 0x%X\n", unit, code);
    } else if (v != 1 && u.pgate_version != 0) {
      u.pgate_version = 0;
      save_field(dimg::kSecUnits, unit, 0, "pgate_version");
      nlk_log("NLK - Zezeredud %d version set to 0 in 0x%X\n", unit, code);
    }
  }
  apply_pgate_use(unit, d[12], d[13]);
}

void apply_pgate_outputs(uint8_t unit, const uint8_t* d, uint8_t code) {
  dimg::unit_def& u = unit_rec(unit);
  // Per-outlet volts, amps and watts arrays start at 0, 32 and 64, with 4 bytes per outlet. in_use
  // and status follow at 96 and 97.
  for (int o = 0; o < dimg::kOutletsPerUnit; ++o) {
    u.pgate_outlet[o].volts = coding::load_le_f32(d + 4 * o);
    u.pgate_outlet[o].amps = coding::load_le_f32(d + 32 + 4 * o);
    u.pgate_outlet[o].watts = coding::load_le_f32(d + 64 + 4 * o);
  }
  // Receiving this message marks the power unit as version 1.
  if (u.pgate_version != 1) {
    u.pgate_version = 1;
    save_field(dimg::kSecUnits, unit, 0, "pgate_version");
    nlk_log("NLK - Zezeredud %d version set to 1 in 0x%X\n", unit, code);
  }
  apply_pgate_use(unit, d[96], d[97]);
}

// The version words are kept in host byte order as received; the counters are big-endian. The
// message also counts as the answer to a clock sync: sync_tx 0 and sync_ack 1 let clock_sync_step
// send the next one once the interval has passed.
void apply_diag(uint8_t unit, const uint8_t* d) {
  dimg::unit_def& u = unit_rec(unit);
  u.diag_linux_ver = coding::load_host32(d);  // raw, unconverted
  u.diag_firmware_ver = coding::load_host32(d + 4);
  u.diag_diskfree = coding::load_be32(d + 8);
  u.diag_uptime = coding::load_be32(d + 12);
  u.diag_ramused = coding::load_be32(d + 16);
  u.diag_ack_timeouts = coding::load_be32(d + 20);
  u.diag_pack_recv = coding::load_be32(d + 24);
  u.diag_pack_trans = coding::load_be32(d + 28);
  u.diag_pack_errors = coding::load_be32(d + 32);
  u.diag_error_mask = coding::load_be16(d + 36);
  u.diag_clock_timeouts = coding::load_be16(d + 38);
  g.sync[unit].sync_tx = 0;
  g.sync[unit].sync_ack = 1;
}

// Five big-endian addresses at 0 to 16, a 6-byte MAC at 20, and the remote-configuration byte at
// 26.
void apply_network(uint8_t unit, const uint8_t* d) {
  dimg::unit_def& u = unit_rec(unit);
  u.Network.hostparent = coding::load_be32(d);
  u.Network.ip = coding::load_be32(d + 4);
  u.Network.netmask = coding::load_be32(d + 8);
  u.Network.gateway = coding::load_be32(d + 12);
  u.Network.dns = coding::load_be32(d + 16);
  std::memcpy(u.mac, d + 20, 6);
  u.Network.allow_remote_config = d[26];
}

// Copies the address now held in the image into the act and stt entries of this unit, within each
// table's tot_sk only, then rewrites the store file.
void apply_network_confirm(uint8_t unit) {
  const uint32_t ip = unit_rec(unit).Network.ip;
  for (int i = 1; i < kMaxUnits; ++i) {
    if (g.act[i].unit == unit && i <= static_cast<int>(g.act[0].tot_sk)) g.act[i].ip = ip;
    if (g.stt[i].unit == unit && i <= static_cast<int>(g.stt[0].tot_sk)) g.stt[i].ip = ip;
  }
  write_store_file();
}

// The payload has a 4-byte header, then 8 entries of kWirelessEntry bytes. Each entry holds the
// serial in bytes 1 to 3, the name at 4 (32 bytes), the end byte at 36 and the rate at 37.
void apply_wireless_list(uint8_t unit, const uint8_t* d) {
  dimg::unit_def& u = unit_rec(unit);
  for (int i = 0; i < 8; ++i) {
    const uint8_t* e = d + 4 + i * kWirelessEntry;
    dimg::channel_def& ch = u.channel[i];
    // The serial takes the top 3 bits of e[1], then e[2] and e[3]. For example, e[1..3] = E0 12 34
    // gives 0x071234.
    const uint32_t sn = (uint32_t(e[1] >> 5) << 16) | (uint32_t(e[2]) << 8) | e[3];
    if (sn != ch.wireless_sn) {
      ch.wireless_sn = sn;
      save_field(dimg::kSecChannels, unit, i, "wireless_sn");
    }
    char entry_name[33];
    copy_name(entry_name, sizeof entry_name, e + 4, 32);
    // The node's name is taken for an empty slot (serial 0) or when it does not begin with
    // "Unconfigured". A placeholder name from a present sensor leaves the host's name alone.
    if (sn == 0 || std::strncmp(entry_name, "Unconfigured", 12) != 0) {
      char field[32];
      std::memset(field, 0, sizeof field);
      // At most 31 characters, so the 32-byte field ends in a NUL. The whole-width compare means
      // the field is saved only when something differs.
      std::memcpy(field, entry_name, std::min<std::size_t>(strnlen(entry_name, 32), 31));
      if (std::memcmp(ch.name, field, sizeof ch.name) != 0) {
        std::memcpy(ch.name, field, sizeof ch.name);
        save_field(dimg::kSecChannels, unit, i, "name");
        NLK_SCREEN(" 0x42 - Updated unit %d, ch %d name to %s", unit, i, field);
      } else {
        NLK_SCREEN(" 0x42 - Skipped unit %d, ch %d name: %s (Not changed to %s)", unit, i,
                   bounded(ch.name, sizeof ch.name).c_str(), entry_name);
      }
    }
    uint8_t end = e[36];
    // An empty slot gets battery and power 0xFF, the value battery_level uses for unknown, and its
    // end byte is forced to 1.
    if (sn == 0) {
      ch.wireless_battery = 0xFF;
      ch.wireless_power = 0xFF;
      end = 1;
    }
    if (end != ch.wireless_end) {
      ch.wireless_end = end;
      save_field(dimg::kSecChannels, unit, i, "wireless_end");
    }
    if (e[37] != ch.wireless_rate) {
      ch.wireless_rate = e[37];
      save_field(dimg::kSecChannels, unit, i, "wireless_rate");
    }
    // A pending add on a slot the node reports empty is abandoned and logged.
    if (sn == 0 && ch.wireless_adding != 0) {
      nlk_log(" 0x42 - ERROR unit %d, ch %d, something went wrong waiting to add sensor! Resetting wireless_adding "
              "from %d to 0",
              unit, i, ch.wireless_adding);
      ch.wireless_adding = 0;
    }
  }
}

}  // namespace

// Maps a battery voltage to a percentage. NaN or a negative voltage gives 0xFF, 4.5 V or more
// gives 100, and 3.3 V or less gives 0. In between it is linear at 0.012 V per percent, rounded:
// 3.9 V gives 0.6 / 0.012 + 0.5 = 50.5, truncated to 50; 4.49 V gives 99.
uint8_t battery_level(float v) {
  if (std::isnan(v)) return 0xFF;
  if (v >= 4.5f) return 100;
  if (v < 0.0f) return 0xFF;
  if (v <= 3.3f) return 0;
  return static_cast<uint8_t>(static_cast<int>((v - 3.3) / 0.012 + 0.5));
}

namespace {

// Wireless diagnostics (0x53); the payload length is at least 8.
void apply_wireless_diag(uint8_t unit, const uint8_t* d, int n, int fd) {
  NLK_SCREEN("Response to 0x43 received, mes_command %2x, unit %d", 0x53, unit);
  // Four big-endian header words: channel mask, version, header length hl and record length rl.
  const int chmask = coding::load_be16(d), ver = coding::load_be16(d + 2), hl = coding::load_be16(d + 4), rl = coding::load_be16(d + 6);
  NLK_FILE("diag chmask: 0x%04x   ver: %d   len: %d   record len: %d", chmask, ver, hl, rl);
  // Unit 0 means the fd carries no signed-on unit; the caller still releases the slot.
  if (unit == 0) {
    nlk_log("ERROR: No unit not found on fd %d", fd);
    return;
  }
  // The header and the 8 records must lie inside the payload; a record
  // carries at least the voltage and the power byte, the header at least
  // its first two fields.
  if (hl < 2 || rl < 5 || 8 + hl + 8 * rl > n) {
    nlk_log("NLK - wireless diagnostics from unit %d on fd %d ignored: header %d, record %d, payload %d", unit, fd,
            hl, rl, n);
    return;
  }
  NLK_FILE("wireless node diag bytes: %s", hex_dump(d + 8, hl).c_str());
  dimg::unit_def& u = unit_rec(unit);
  // Header byte 0 is the node's radio channel; byte 1 equal to 1 marks a factory-default node.
  const uint8_t wchan = d[8];
  const bool other_channel = wchan != u.wireless_channel;
  if (other_channel) NLK_SCREEN("Unit %d is operating on wireless channel %d", unit, wchan);
  int flagged = 0;
  if (d[9] == 1) {
    nlk_log("Unit %d is factory default, reprogramming wireless sensors", unit);
    // Every channel that has a serial is flagged for re-adding (wireless_adding = 1).
    for (int c = 0; c < 8; ++c) {
      if (u.channel[c].wireless_sn != 0) {
        u.channel[c].wireless_adding = 1;
        ++flagged;
        NLK_SCREEN("Flagging to re-add wireless sensor ch %d on node %d", c, unit);
      }
    }
  }
  // The new radio channel is saved only when no sensor was flagged. Otherwise
  // wireless_channelchange is set and the stored channel is kept.
  if (other_channel && flagged == 0) {
    u.wireless_channel = wchan;
    save_field(dimg::kSecUnits, unit, 0, "wireless_channel");
    NLK_SCREEN("Saving wireless channel (%d) for Unit %d", wchan, unit);
  } else if (flagged > 0) {
    u.wireless_channelchange = 1;
    NLK_SCREEN("NOT Saving wireless channel (%d) for Unit %d (reprogramming instead)", wchan, unit);
  }
  for (int c = 0; c < 8; ++c) {
    // Record c starts at 8 + hl + c * rl: a little-endian float voltage at 0 and the power byte at
    // 4.
    const uint8_t* r = d + 8 + hl + c * rl;
    const float v = coding::load_le_f32(r);
    u.channel[c].wireless_battery = battery_level(v);
    u.channel[c].wireless_power = r[4];
    NLK_FILE("unit %d, ch %d diag data: %s   battlevel %3.2f=%d%%   power %d", unit, c, hex_dump(r, rl).c_str(),
             static_cast<double>(v), u.channel[c].wireless_battery, r[4]);
  }
  // Sign-on sets this to 1 on wireless units. The first diagnostics move it to 2, and the next
  // ones to 0, which lets input data and list messages through again: 1 → 2 → 0.
  uint8_t& chk = g.wireless_list_initial_check[unit];
  if (chk == 1) {
    chk = 2;
    NLK_SCREEN("Initial wireless check for unit %d completed, flagging to update list.", unit);
  } else if (chk != 0) {
    chk = 0;
  }
}

void reset_sync(uint8_t unit) {
  // kLongAgo makes clock_sync_step find the unit due. Values of 5/5 pass its checks, since
  // sync_ack is nonzero and sync_tx is 5.
  g.sync[unit].last_ms = kLongAgo;  // due for its first synchronisation
  g.sync[unit].sync_tx = 5;
  g.sync[unit].sync_ack = 5;
}

// Handles a 0x23 sign-on. The payload holds the address at 0, the channel mask at 4, types at 8 to
// 15 and the name at 16. It returns 0, or -3 for a refused address, -4 for a full act table, and
// -5 when no unit could be assigned.
int sign_on(const uint8_t* d, int fd, uint8_t support_level) {
  const uint32_t a = coding::load_be32(d);
  const uint32_t peer = conn_peer(fd);
  char name[33];
  copy_name(name, sizeof name, d + 16, 32);
  // Address 0 is refused. So is an address different from the connection's peer, unless
  // signon_any_address is set.
  if (a == 0 || (a != peer && !g.signon_any_address)) {
    nlk_log("NLK - sign-on refused on fd %d: node address %s, connection from %s", fd, common::dotted_ipv4(a).c_str(),
            common::dotted_ipv4(peer).c_str());
    return -3;
  }
  uint8_t unit = known_unit_of_ip(a);
  dimg::unit_def* u = nullptr;
  if (unit != 0) {
    g.new_unit_flag = 0;
    g.get_node_sets[unit] = 1;
    bool found = false;
    // Every act entry with this address takes the new fd. An older fd is closed, and the transmit
    // slot is moved to the new fd so a pending reply can still match.
    for (uint32_t i = 1; i <= g.act[0].tot_sk && i < kMaxUnits; ++i) {
      if (g.act[i].ip != a) continue;
      found = true;
      const int old = g.act[i].fd;
      g.act[i].unit = unit;
      g.act[i].fd = fd;
      if (old != fd) {
        nlk_log("fd mismatch!  old %d, new %d", old, fd);
        rlimit rl{};
        if (::getrlimit(RLIMIT_NOFILE, &rl) == 0)
          nlk_log("%d fds in use out of %ld (%ld)", net_connection_count(), static_cast<long>(rl.rlim_cur),
                  static_cast<long>(rl.rlim_max));
        else
          nlk_log("Could not get fd limits using getrlimit");
        nlk_log("Closing old connection for unit act[%u].unit=%d on fd %d since a new one is now on fd %d", i, unit,
                old, fd);
        conn_close(old);
        if (g.tx.filedescriptor == old) {
          g.tx.filedescriptor = fd;
          nlk_log("   updated sock_tx_pack_info.filedescriptor to new fd %d", fd);
        }
      }
    }
    // Index 0 of each table holds the count in tot_sk, so entries run from 1 to kMaxUnits - 1 and
    // a new one goes at tot_sk + 1.
    if (!found) {
      const uint32_t n = g.act[0].tot_sk;
      if (n < kMaxUnits - 1) {
        g.act[n + 1] = tbl_entry{};
        g.act[n + 1].ip = a;
        g.act[n + 1].fd = fd;
        g.act[n + 1].unit = unit;
        g.act[0].tot_sk = n + 1;
      } else {
        nlk_log("act[0].tot_sk=%u, exceeded %d\n", n, kLastNode);
        return -4;
      }
    }
    for (uint32_t i = 1; i <= g.stt[0].tot_sk && i < kMaxUnits; ++i) {
      if (g.stt[i].ip == a) {
        nlk_log("  updating fd for stt[%u] from %d to %d", i, g.stt[i].fd, fd);
        g.stt[i].fd = fd;
      }
    }
    write_store_file();
    u = &unit_rec(unit);
    u->in_use = 1;
    u->node_support_level = support_level;
    std::memset(u->name, 0, sizeof u->name);
    // At most sizeof name - 1 bytes are copied after zero-filling, so the name always ends in a
    // NUL.
    std::memcpy(u->name, name, strnlen(name, sizeof u->name - 1));
    save_field(dimg::kSecUnits, unit, 0, "name");
    save_field(dimg::kSecUnits, unit, 0, "in_use");
    set_ip_in_image(unit, a);
    u->status = 0;
    // A fresh dead record means the unit is no longer counted as disconnected.
    g.dead[unit] = dead_rec_t{};
    reset_sync(unit);
    send_node_state(a, unit, 2, " ");
    nlk_log("NLK - Node %d (%s) connected on fd %d", unit, name, fd);
    // On a wireless unit, input data and list messages wait for the first 0x53 (see
    // apply_wireless_diag).
    if (support_level == 3) g.wireless_list_initial_check[unit] = 1;
  } else {
    unit = assign_new_unit(fd, a, name);
    if (unit == 0) {
      nlk_log("NLK - RX node ip_adr=%s on fd %d IGNORED, not added to list", common::dotted_ipv4(a).c_str(), fd);
      return -5;
    }
    u = &unit_rec(unit);
    u->node_support_level = support_level;
    save_field(dimg::kSecUnits, unit, 0, "name");
    reset_sync(unit);
    send_node_state(a, unit, 2, " ");
    nlk_log("NLK - NEW Node %d (%s) connected on fd %d", unit, name, fd);
    // A new wireless node is asked for its sensor list (0x42) only if the slot is free at this
    // moment; otherwise no request is queued.
    if (support_level == 3 && tx_slot_free()) build_host_command(fd, unit, 0x42, nullptr, 0, 0);
  }
  conn_mark_signed(fd);

  const uint8_t mask = d[4];
  // When new_unit_flag is clear, templates load only for channels whose mask bit is set, and only
  // on units below level 3. When it is set, every channel takes its reported type and each type
  // other than 15 gets its template.
  if (!g.new_unit_flag) {
    nlk_log("Signing on unit (not new) %d", unit);
    for (int i = 0; i < 8; ++i) {
      if (!(mask & (1u << i))) continue;
      if (u->node_support_level < 3) {
        u->channel[i].type = d[8 + i];
        // Type 17 is given template 4.
        load_input_template(unit, i, d[8 + i] == 17 ? 4 : d[8 + i]);
      } else {
        NLK_SCREEN("SKIPPING load of default template for unit %d, ch %d", unit, i);
      }
    }
  } else {
    for (int i = 0; i < 8; ++i) {
      u->channel[i].type = d[8 + i];
      if (d[8 + i] != 15) load_input_template(unit, i, d[8 + i] == 17 ? 4 : d[8 + i]);
    }
  }

  // The 0x33 reply is sent only when the fd now maps to a unit; its id is the sign-on's, kept in
  // node_mes_id.
  if (unit_of_fd(fd) != 0) {
    static uint8_t reply[kSignonReplyLen];
    const int len = build_signon_reply(reply, unit, g.node_mes_id);
    if (g.debug_screen) {
      nlk_print("NLK - replyx_var_comd() REPLY for command %xh\n", 0x23);
      nlk_log("NLK - REPLY for command %xh ", 0x23);
    }
    if (g.debug_file) {
      nlk_log("NLK - data reply from host 0x33\n");
      nlk_log("NLK buff stream- %s", hex_dump(reply, len).c_str());
      nlk_log("NLK - END reply from host 0x33\n");
    }
    write_or_remove(fd, reply, len);
  }
  return 0;
}

// Handles 0x25: one mask bit per channel, types at 4 to 11. On wireless units, a type equal to the
// stored wireless_type skips the template. Elsewhere the type is always applied and the
// wireless_type mismatch is logged.
void new_sensor_info(uint8_t unit, const uint8_t* d) {
  dimg::unit_def& u = unit_rec(unit);
  const uint8_t mask = d[0];
  for (int i = 0; i < 8; ++i) {
    dimg::channel_def& ch = u.channel[i];
    if (!(mask & (1u << i))) {
      NLK_SCREEN("Received new sensor msg from unit %d, ch %d, but Type was the same; SKIPPING template load.", unit,
                 i);
      continue;
    }
    const uint8_t t = d[4 + i];
    if (u.node_support_level == 3) {
      if (ch.wireless_type == t) {
        NLK_SCREEN("Received new sensor msg from unit %d, ch %d, but type was same as wireless_type %d; SKIPPING "
                   "template load",
                   unit, i, t);
        continue;
      }
      ch.type = t;
      ch.wireless_type = t;
    } else {
      ch.type = t;
      if (ch.wireless_type != t) {
        nlk_log("0x25 (non-wireless) unit %d, ch %d wireless_type set to %d (was %d)", unit, i, t, ch.wireless_type);
        ch.wireless_type = t;
      }
    }
    load_input_template(unit, i, t == 17 ? 4 : t);
  }
}

}  // namespace

uint16_t next_mes_id(uint8_t command) {
  // Incremented before use; 65535 wraps to 0.
  return ++g.mes_id_counter[command];
}

// The slot is free only once the last frame was both sent and acknowledged. build_host_command
// clears both flags, and a matching reply sets them again.
bool tx_slot_free() { return g.tx.send == 1 && g.tx.has_been_ack == 1; }

// Builds the frame into the single transmit slot and marks it unsent. It returns -1 while the slot
// is busy and -2 when build_frame fails, leaving the slot as it was.
int build_host_command(int fd, uint8_t unit, uint8_t command, const uint8_t* payload, int n, uint8_t chann) {
  if (!tx_slot_free()) return -1;
  const int len = build_frame(g.tx.frame, next_mes_id(command), command, payload, n);
  if (len < 0) return -2;
  g.tx.len = len;
  g.tx.filedescriptor = fd;
  g.tx.unit = unit;
  g.tx.chann = chann;
  g.tx.send = 0;
  g.tx.has_been_ack = 0;
  g.tx.resnd_no = 0;
  g.tx.ini_time_ms = now_ms();
  return 0;
}

// Frees the slot only on a matching reply. A mismatch is logged and the slot stays busy.
int release_tx_slot(int fd, uint16_t rx_id, uint8_t reply_code) {
  if (slot_matches(fd, rx_id, reply_code)) {
    g.tx.send = 1;
    g.tx.has_been_ack = 1;
    g.tx.resnd_no = 0;
    return 0;
  }
  nlk_log("NLK - release_sock_buf mismatch: mes_id=%d  rx_mes_id=%d  mes_command=%d  rep_mes_command=%d",
          coding::load_be16(g.tx.frame + kOffId), rx_id, g.tx.frame[kOffCommand], reply_code);
  return -1;
}

// Sends an empty frame whose code is the received one with 0x10 set: 0x20 gets 0x30, 0x25 gets
// 0x35. It returns 0 only when the whole frame was written.
int send_reply(int fd, uint16_t id, uint8_t received_code) {
  uint8_t f[kFrameOverhead];
  build_frame(f, id, static_cast<uint8_t>(received_code | 0x10), nullptr, 0);
  if (g.debug_screen) {
    nlk_print("NLK - replyx_comd() REPLY for command %xh %s\n", received_code, time_of_day().c_str());
    nlk_log("NLK - REPLY for command %xh ", received_code);
  }
  NLK_FILE("NLK - outgoing reply message %Xh", f[kOffCommand]);
  return write_or_remove(fd, f, kFrameOverhead) == kFrameOverhead ? 0 : -1;
}

// Each record of kChanProgRec bytes holds calibration, low and high as little-endian floats, rec
// and reset time big-endian, the alarm_on_clear byte, and three marker bytes that differ between
// the sign-on reply and a 0x04 command. Type 12 limits are converted to node units first.
void fill_channel_programming(uint8_t* out, int unit, bool for_signon) {
  const dimg::unit_def& u = unit_rec(unit);
  for (int c = 0; c < dimg::kChannelsPerUnit; ++c) {
    const dimg::channel_def& ch = u.channel[c];
    uint8_t* r = out + c * kChanProgRec;
    float cal = ch.calibration, lo = ch.alarm_low, hi = ch.alarm_high;
    if (ch.type == 12) host_to_node_limits(ch, for_signon, &cal, &lo, &hi);
    coding::store_le_f32(r, cal);
    coding::store_le_f32(r + 4, lo);
    coding::store_le_f32(r + 8, hi);
    coding::store_be32(r + 12, ch.rec_time);
    coding::store_be32(r + 16, ch.reset_time);
    r[20] = ch.alarm_on_clear;
    if (for_signon) {
      r[21] = 0x55; r[22] = 0xAA; r[23] = 0xCC;
    } else {
      r[21] = 0x44; r[22] = 0x55; r[23] = 0x66;
    }
  }
}

void fill_ip_alarm_programming(uint8_t* out, int unit) {
  const dimg::unit_def& u = unit_rec(unit);
  for (int k = 0; k < dimg::kIpAlarmsPerUnit; ++k) {
    const dimg::ip_alarm_def& a = u.ip_alarm[k];
    uint8_t* r = out + k * kIpProgRec;
    coding::store_be32(r, a.ip_address);
    coding::store_be32(r + 4, a.dependency);
    coding::store_be32(r + 8, a.reset_time);
    coding::store_be16(r + 12, a.timeout);
    coding::store_be16(r + 14, a.port);
    r[16] = a.retries;
    r[17] = a.alarm_on_clear;
    // in_use is sent only for an entry marked valid == 1; every other entry goes out as not in
    // use.
    r[18] = a.valid == 1 ? a.in_use : 0;
    r[19] = 0x55;
  }
}

// The payload is written in place after kOffData, then build_frame is given a null payload pointer
// and the payload length. Layout: time, unit, on_change_enable, pgate_in_use, level,
// percent_change as a little-endian float at 8, and outlet states from 12. Channel records follow
// at kSettingsBlock, and IP alarms come after 11 channel records.
int build_signon_reply(uint8_t* out, uint8_t unit, uint16_t id) {
  uint8_t* p = out + kOffData;
  const dimg::unit_def& u = unit_rec(unit);
  coding::store_be32(p, wire_time());
  p[4] = unit;
  p[5] = u.on_change_enable;
  p[6] = u.pgate_in_use;
  p[7] = u.node_support_level;
  coding::store_le_f32(p + 8, u.percent_change);
  for (int o = 0; o < dimg::kOutletsPerUnit; ++o) p[12 + o] = u.pgate_outlet[o].state;
  fill_channel_programming(p + kSettingsBlock, unit, true);
  fill_ip_alarm_programming(p + kSettingsBlock + 11 * kChanProgRec, unit);
  return build_frame(out, id, 0x33, nullptr, kSignonReplyLen - kFrameOverhead);
}

// With a free slot it returns build_host_command's result. Otherwise it returns 1 and sets
// deferred_prog for the unit so a later pass can send it. A unit number of kMaxUnits or more is
// never marked.
int send_input_programming(int fd, uint8_t unit) {
  if (tx_slot_free()) {
    uint8_t payload[11 * kChanProgRec];
    fill_channel_programming(payload, unit, false);
    if (unit < kMaxUnits) g.deferred_prog[unit] = 0;
    return build_host_command(fd, unit, 0x04, payload, sizeof payload, 0);
  }
  if (unit < kMaxUnits) g.deferred_prog[unit] = 1;
  return 1;
}

// Validates the frame, then dispatches on its code. It returns 0 or the handler's result, -1 for a
// malformed frame, -2 for an unknown code, -6 for a reply that does not match the slot, and -7
// when the fd has no unit.
int process_message(const uint8_t* buf, int n, int fd) {
  if (n < kFrameOverhead) {
    NLK_SCREEN("NLK - Invalid message received");
    return -1;
  }
  const int len = coding::load_be16(buf + kOffLength);
  const uint8_t c = buf[kOffCommand];
  const uint16_t id = coding::load_be16(buf + kOffId);
  // Ids of node-initiated messages (0x20 to 0x26) are kept for the sign-on reply. All others are
  // replies, and their id is what slot_matches compares.
  if (c >= 0x20 && c <= 0x26) g.node_mes_id = id;
  else g.rx_mes_id = id;
  const uint8_t early_unit = unit_of_fd(fd);
  // A header-only frame must carry the trailer at byte 8.
  if (len < kFrameOverhead || (len == kFrameOverhead && buf[8] != kTrailer)) {
    if (early_unit) nlk_log("unit %d: INVALID message received, mes_length=%d (HD_MESS_LEN=%d)\n", early_unit, len,
                            kFrameOverhead);
    else nlk_log("INVALID message received, mes_length=%d\n", len);
    return -1;
  }
  // The declared length must be the number of bytes there are before
  // anything past the header is looked at.
  if (len != n) {
    NLK_SCREEN("NLK - Invalid message received");
    return -1;
  }
  if (len == kFrameOverhead) {
    NLK_SCREEN("unit %d: SHORT message received, mes_length=%d (HD_MESS_LEN=%d) - NO DATA IN MSG?\n", early_unit, len,
               kFrameOverhead);
  } else {
    if (g.debug_file) {
      nlk_log("NLK - Display mes_data buffer bytes");
      nlk_log("NLK buff stream- %s", hex_dump(buf + kOffData, len - kFrameOverhead).c_str());
      nlk_log("NLK - End mes_data buffer bytes");
    }
    if (buf[len - 1] != kTrailer) {
      nlk_log("INVALID message received mes_length=%d\n", len);
      return -1;
    }
  }
  const int need = payload_min_length(c);
  if (need < 0) {
    NLK_SCREEN("NLK - Unknown command %d", c);
    return -2;
  }
  const uint8_t* d = buf + kOffData;
  const int dl = len - kFrameOverhead;
  // Dropping a short payload here is what lets the handlers below read their fixed offsets without
  // further checks.
  if (dl < need) {
    nlk_log("NLK - message 0x%X on fd %d dropped: %d payload bytes, %d needed", c, fd, dl, need);
    return -1;
  }
  const uint8_t unit = unit_of_fd(fd);
  const uint16_t rx = g.rx_mes_id;

  switch (c) {
    case 0x10:
      // A 0x1x reply changes the image only when it matches the slot. Its 0x2x counterpart is
      // node-initiated and is answered with send_reply instead.
      if (!slot_matches(fd, rx, c)) return -6;
      if (unit == 0) {
        nlk_print("Invalid unit number selected in process_message \n");
        return -7;
      }
      apply_input_data(unit, d, c);
      return release_tx_slot(fd, rx, c);
    case 0x20:
      if (unit == 0) {
        nlk_print("Invalid unit number selected in process_message \n");
        return -7;
      }
      apply_input_data(unit, d, c);
      return send_reply(fd, id, c);
    case 0x11:
      if (!slot_matches(fd, rx, c)) return -6;
      // With no unit, the data is skipped but the slot is still released.
      if (unit != 0) apply_ip_states(unit, d);
      return release_tx_slot(fd, rx, c);
    case 0x21:
      if (unit == 0) return -7;
      apply_ip_states(unit, d);
      return send_reply(fd, id, c);
    // These two are only logged, and the slot is not released.
    case 0x12:
    case 0x17:
      nlk_log("NLK - Received 0x%X from unit %d", c, unit);
      return 0;
    case 0x1B:
      nlk_log("Received 0x1B, confirm sensor deleted");
      return release_tx_slot(fd, rx, c);
    // These replies carry nothing to store; they only free the slot.
    case 0x13: case 0x14: case 0x15: case 0x16: case 0x19: case 0x1C:
      return release_tx_slot(fd, rx, c);
    case 0x18:
      if (!slot_matches(fd, rx, c)) return -6;
      if (unit != 0) apply_pgate(unit, d, c);
      return release_tx_slot(fd, rx, c);
    case 0x24:
      if (unit == 0) return -7;
      apply_pgate(unit, d, c);
      return send_reply(fd, id, c);
    case 0x1A:
      if (!slot_matches(fd, rx, c)) return -6;
      if (unit != 0) apply_diag(unit, d);
      return release_tx_slot(fd, rx, c);
    case 0x1D:
      if (!slot_matches(fd, rx, c)) return -6;
      if (unit != 0) apply_pgate_outputs(unit, d, c);
      return release_tx_slot(fd, rx, c);
    case 0x26:
      if (unit == 0) return -7;
      apply_pgate_outputs(unit, d, c);
      return send_reply(fd, id, c);
    case 0x1E:
      if (!slot_matches(fd, rx, c)) return -6;
      if (unit != 0) apply_network(unit, d);
      return release_tx_slot(fd, rx, c);
    case 0x1F:
      if (unit != 0) apply_network_confirm(unit);
      return release_tx_slot(fd, rx, c);
    case 0x22:
      return queue_node_alarm(d, fd, id);
    case 0x23:
      // The node's support level is taken from the header's filler byte.
      return sign_on(d, fd, buf[kOffFiller]);
    case 0x25:
      if (unit == 0) return -7;
      new_sensor_info(unit, d);
      // After the reply, the new templates go out as a 0x04, or are deferred while the slot is
      // busy.
      if (send_reply(fd, id, c) != 0) return -1;
      send_input_programming(fd, unit);
      return 0;
    case 0x50:
      if (unit != 0) NLK_SCREEN("Response to 0x40 received for unit %d", unit);
      else nlk_log("Response to 0x40 received, but no unit found on fd %d", fd);
      return release_tx_slot(fd, rx, c);
    // Once the slot is free, the node is asked for its sensor list (0x42).
    case 0x51: {
      const int r = release_tx_slot(fd, rx, c);
      if (tx_slot_free() && unit != 0) build_host_command(fd, unit, 0x42, nullptr, 0, 0);
      return r;
    }
    case 0x52:
      if (unit == 0) {
        NLK_SCREEN(" 0x42 - Unit not found in fd list?");
      } else if (g.wireless_list_initial_check[unit] != 0) {
        NLK_SCREEN("Skipped processing 0x42 for unit %d; waiting for initial wireless type check", unit);
      } else {
        apply_wireless_list(unit, d);
      }
      return release_tx_slot(fd, rx, c);
    // Handled even with unit 0: apply_wireless_diag only logs that case, and the slot is released
    // either way.
    case 0x53:
      apply_wireless_diag(unit, d, dl, fd);
      return release_tx_slot(fd, rx, c);
    default:
      NLK_SCREEN("NLK - Unknown command %d", c);
      return -2;
  }
}

}  // namespace nl
