// Host-initiated commands: the deferred input programming, clock
// synchronisation, and the scheduler of requests.
#include "nodelink/scheduler.h"

#include <cstring>
#include <string>

#include "nodelink/connections.h"
#include "nodelink/dispatcher.h"
#include "nodelink/frame.h"
#include "nodelink/log.h"
#include "nodelink/protocol.h"
#include "nodelink/record_command.h"
#include "nodelink/state.h"
#include "nodelink/tables.h"

namespace nl {

// Main loop: a 0x04 that found the slot busy goes out once it is free, one
// unit per pass, on the unit's current connection.
void deferred_programming_step() {
  // Nothing is sent while the transmit slot is busy or a status-poll sequence is running, because
  // `consecutive_cmds` is set for the whole sequence.
  if (!tx_slot_free() || g.consecutive_cmds) return;
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    if (!g.deferred_prog[u]) continue;
    const int fd = fd_of_unit(static_cast<uint8_t>(u));
    // A unit with no connection (`fd` 0) or a closed one loses its remembered request, so it
    // cannot hold back the units after it.
    if (fd == 0 || !conn_exists(fd)) {
      g.deferred_prog[u] = 0;
      continue;
    }
    // At most one unit is served per pass. The slot was just found free, so the 0x04 is built now
    // rather than remembered again.
    send_input_programming(fd, static_cast<uint8_t>(u));
    return;
  }
}

// Clock synchronisation (0x0A): one unit per pass whose last request is old
// enough and was answered (or that is idle after its sign-on).
void clock_sync_step() {
  // Like the deferred programming, clock sync yields to a busy slot and to a running status-poll
  // sequence.
  if (!tx_slot_free() || g.consecutive_cmds) return;
  const int64_t t = now_ms();
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    if (g.img->units[u].in_use != 1 || g.dead[u].disconnected) continue;
    sync_rec_t& s = g.sync[u];
    // A unit is due only when `sync_interval_ms` has passed since its last request, `sync_ack` is
    // nonzero, and `sync_tx` is 0 or 5.
    if (t - s.last_ms < g.timers.sync_interval_ms || s.sync_ack == 0 || (s.sync_tx != 0 && s.sync_tx != 5)) continue;
    const int fd = fd_of_unit(static_cast<uint8_t>(u));
    if (fd == 0) continue;
    uint8_t p[4];
    coding::store_be32(p, wire_time());
    // A failed build ends the pass without touching the record, so the same unit is tried again on
    // the next pass.
    if (build_host_command(fd, static_cast<uint8_t>(u), 0x0A, p, 4, 0) != 0) return;
    NLK_SCREEN("synctime for unit %d is", u);
    // Setting `sync_tx` to 1 and `sync_ack` to 0 makes the check above skip this unit until
    // `sync_ack` becomes nonzero again.
    s.last_ms = t;
    s.sync_tx = 1;
    s.sync_ack = 0;
    return;
  }
}

namespace {

// A unit counts only when `in_use` is exactly 1, it is connected, and it is not marked
// disconnected.
bool reachable(int u) {
  return unit_rec(u).in_use == 1 && unit_connected(static_cast<uint8_t>(u)) && !g.dead[u].disconnected;
}

// Builds the command for the unit's connection; false when the unit has
// none or the slot is busy.
bool send_to_unit(int u, uint8_t command, const uint8_t* payload, int n, uint8_t chann = 0) {
  // A zero descriptor means the unit has no connection, and nothing is built.
  const int fd = fd_of_unit(static_cast<uint8_t>(u));
  if (fd == 0) return false;
  return build_host_command(fd, static_cast<uint8_t>(u), command, payload, n, chann) == 0;
}

// Compares each outlet with `last_sent_state`, which `send_programming_update` rewrites after each
// successful 0x03.
bool outputs_changed(int u) {
  for (int o = 0; o < dimg::kOutletsPerUnit; ++o)
    if (unit_rec(u).pgate_outlet[o].state != g.last_sent_state[u][o]) return true;
  return false;
}

// Unlike `reachable`, any nonzero `in_use` qualifies here and the disconnected mark is not
// checked.
bool flash_candidate(int u) {
  return unit_rec(u).in_use != 0 && unit_rec(u).flash_request && unit_connected(static_cast<uint8_t>(u));
}

// Flash requests: from unit 1 on every pass. The pause the scan takes per
// unit is the loop's wait before the pass (flash_scan_ms()).
bool flash_step() {
  // The scan starts at the first node every pass, so lower units are always served first. The flag
  // is cleared only when the command was built, so a failed build is retried.
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    if (flash_candidate(u) && send_to_unit(u, 0x0C, nullptr, 0)) {
      unit_rec(u).flash_request = 0;
      NLK_SCREEN("NLK - flash request sent to unit %d", u);
      return true;
    }
  }
  return false;
}

// Output changes of a powergate. They go out once the output wait has
// passed since the scheduler first found them; until then the scheduler
// sends nothing else. The wait is the loop's timer (nodelink/loop.cpp);
// without a wait they go out at once.
bool outputs_step() {
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    if (!reachable(u) || unit_rec(u).pgate_in_use != 1 || !outputs_changed(u)) continue;
    // Example: with a 500 ms wait, unit 3 first found changed at t=1000 is held until t=1500. If a
    // different unit is found first on a later pass, its own wait starts from that pass.
    if (g.timers.output_wait_ms > 0) {
      const int64_t t = now_ms();
      if (g.output_wait_unit != u) {
        g.output_wait_unit = static_cast<uint8_t>(u);
        g.output_wait_until_ms = t + g.timers.output_wait_ms;
      }
      // Returning true while waiting ends the scheduler's pass, so no lower-priority command is
      // built during the wait.
      if (t < g.output_wait_until_ms) return true;
    }
    // Clearing the waiting unit before sending means the next change starts a fresh wait.
    g.output_wait_unit = 0;
    return send_programming_update(fd_of_unit(static_cast<uint8_t>(u)), static_cast<uint8_t>(u)) == 0;
  }
  // When no output change remains, any wait that was under way is dropped.
  g.output_wait_unit = 0;
  return false;
}

// Programming requests.
bool update_step() {
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    if (!reachable(u) || unit_rec(u).needs_update != 1) continue;
    // The flag is cleared before the command is built.
    unit_rec(u).needs_update = 0;
    NLK_SCREEN("0x03 Unit %d needs update (flag set)", u);
    NLK_SCREEN("Sending programming update to Unit %d", u);
    return send_programming_update(fd_of_unit(static_cast<uint8_t>(u)), static_cast<uint8_t>(u)) == 0;
  }
  return false;
}

// Fetch of the node's network settings.
bool fetch_network_step() {
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    if (!reachable(u) || g.get_node_sets[u] != 1) continue;
    g.get_node_sets[u] = 0;
    if (g.debug_screen) nlk_print("NLK - check_for_host_initiated() set get_node_sets[%d] = 0\n", u);
    // Below support level 2 the request is consumed and only logged, and the scan moves on to the
    // next unit.
    if (unit_rec(u).node_support_level < 2) {
      nlk_print("NLK - node %d node_support_level = %d, cannot reprogram network settings\n", u,
                unit_rec(u).node_support_level);
      continue;
    }
    nlk_print("NLK - getting network settings from node %d fd = %d\n", u, fd_of_unit(static_cast<uint8_t>(u)));
    return send_to_unit(u, 0x0E, nullptr, 0);
  }
  return false;
}

// New network settings (the node reboots).
bool new_network_step() {
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    dimg::network_def& n = unit_rec(u).Network;
    // Remote configuration must be allowed, and the node must be at support level 2 or higher.
    if (!reachable(u) || n.needs_update != 1 || n.allow_remote_config != 1 || unit_rec(u).node_support_level < 2)
      continue;
    n.needs_update = 0;
    if (g.debug_screen)
      nlk_print("NLK - send new network settings to node %d fd %d and reboot\n", u,
                fd_of_unit(static_cast<uint8_t>(u)));
    // The payload is five big-endian 32-bit values in this order: host parent, IP, netmask,
    // gateway and DNS.
    uint8_t p[20];
    coding::store_be32(p, n.hostparent);
    coding::store_be32(p + 4, n.ip);
    coding::store_be32(p + 8, n.netmask);
    coding::store_be32(p + 12, n.gateway);
    coding::store_be32(p + 16, n.dns);
    return send_to_unit(u, 0x0F, p, sizeof p);
  }
  return false;
}

// Channel requests: wireless additions, programming, sensor deletion.
bool channel_step() {
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    if (!reachable(u)) continue;
    // Support level 3 is the wireless case, used both for additions and for the form of sensor
    // deletion.
    const bool wireless = unit_rec(u).node_support_level == 3;
    for (int c = 0; c < dimg::kChannelsPerUnit; ++c) {
      dimg::channel_def& ch = unit_rec(u).channel[c];
      if (wireless && ch.wireless_adding != 0) {
        // A re-add (`wireless_adding` >= 2) with a zero serial is skipped but keeps its flag, so
        // it is skipped on every pass until the serial is set.
        if (ch.wireless_adding >= 2 && ch.wireless_sn == 0) {
          NLK_SCREEN("SKIPPING request to add wireless sensor %d on unit %d, wireless_adding=%d, sn=%d", c, u,
                     ch.wireless_adding, ch.wireless_sn);
          continue;
        }
        if (ch.wireless_adding >= 2)
          NLK_SCREEN("OK to re-add wireless sensor %d on unit %d, wireless_adding=%d (setting to 1), sn=%d", c, u,
                     ch.wireless_adding, ch.wireless_sn);
        ch.wireless_adding = 0;
        NLK_FILE("NLK - in inp_needs_updt, unit %d, chan %d, wireless_adding==1", u, c);
        // Payload layout: bytes 0–1 are zero, bytes 2–3 hold the serial (big-endian), byte 4 the
        // channel, bytes 5–7 end, rate and type, and the name starts at byte 8 within the 40
        // bytes.
        uint8_t p[40] = {};
        coding::store_be16(p + 2, static_cast<uint16_t>(ch.wireless_sn));
        p[4] = static_cast<uint8_t>(c);
        p[5] = ch.wireless_end;
        p[6] = ch.wireless_rate;
        p[7] = ch.wireless_type;
        std::memcpy(p + 8, ch.name, sizeof ch.name);
        return send_to_unit(u, 0x40, p, sizeof p, static_cast<uint8_t>(c));
      }
      // One programming request clears every channel's `needs_update` == 1, because the single
      // 0x04 carries them all.
      if (ch.needs_update == 1 && ch.in_use == 1) {
        // The 0x04 carries every channel's programming; sensor deletions
        // (2) still waiting are served on their own.
        for (auto& other : unit_rec(u).channel)
          if (other.needs_update == 1) other.needs_update = 0;
        NLK_FILE("NLK - in inp_needs_updt: Update Programming, unit %d", u);
        // True is returned whether the 0x04 was built now or remembered for
        // `deferred_programming_step`.
        send_input_programming(fd_of_unit(static_cast<uint8_t>(u)), static_cast<uint8_t>(u));
        return true;
      }
      // A deletion applies to an in-use channel, or to any channel of a wireless unit.
      if (ch.needs_update == 2 && (ch.in_use == 1 || wireless)) {
        ch.needs_update = 0;
        NLK_FILE("NLK - in inp_needs_updt: Delete Sensor, unit %d channel %d", u, c);
        ch.status = 0;
        if (!wireless) {
          // A wired deletion payload is the channel number followed by three constant bytes.
          const uint8_t p[4] = {static_cast<uint8_t>(c), 0xCC, 0xBB, 0xAA};
          return send_to_unit(u, 0x0B, p, sizeof p, static_cast<uint8_t>(c));
        }
        // A wireless deletion puts the serial in bytes 2–3 (big-endian) and the channel in byte 4.
        uint8_t p[8] = {};
        coding::store_be16(p + 2, static_cast<uint16_t>(ch.wireless_sn));
        p[4] = static_cast<uint8_t>(c);  // channel number, little-endian 32 bits
        const bool built = send_to_unit(u, 0x41, p, sizeof p, static_cast<uint8_t>(c));
        // The serial is zeroed and persisted in section "inp" only after the 0x41 was built.
        if (built) {
          NLK_SCREEN("In 0x41, resetting wireless_sn on chan %d, unit %d to 0", c, u);
          ch.wireless_sn = 0;
          const std::string us = std::to_string(u), cs = std::to_string(c);
          const char* args[5] = {"inp", us.c_str(), cs.c_str(), "wireless_sn", "0"};
          save_args(args, 5);
        }
        return built;
      }
    }
  }
  return false;
}

// Channel alarm acknowledgements.
bool channel_ack_step() {
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    if (!reachable(u)) continue;
    for (int c = 0; c < dimg::kChannelsPerUnit; ++c) {
      dimg::channel_def& ch = unit_rec(u).channel[c];
      if (ch.alarm_ack == 0 || ch.in_use != 1) continue;
      if (g.debug_screen)
        nlk_print("NLK - needs_ack = %d unit = %d chan = %d io_type = %d\n", ch.alarm_ack, u, c, ch.type);
      ch.alarm_ack = 0;
      // Payload: the channel's I/O type, the channel, the unit, then 0x55.
      const uint8_t p[4] = {ch.type, static_cast<uint8_t>(c), static_cast<uint8_t>(u), 0x55};
      return send_to_unit(u, 0x06, p, sizeof p, static_cast<uint8_t>(c));
    }
  }
  return false;
}

// IP-alarm acknowledgements.
bool ip_ack_step() {
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    if (!reachable(u)) continue;
    for (int k = 0; k < dimg::kIpAlarmsPerUnit; ++k) {
      dimg::ip_alarm_def& a = unit_rec(u).ip_alarm[k];
      if (a.alarm_ack == 0 || a.in_use != 1) continue;
      a.alarm_ack = 0;
      if (g.debug_screen)
        nlk_print("NLK - host initiated ip ack uses fd %d \n", fd_of_unit(static_cast<uint8_t>(u)));
      // An IP alarm uses 20 in the first byte, where a channel acknowledgement carries the
      // channel's I/O type.
      const uint8_t p[4] = {20, static_cast<uint8_t>(k), static_cast<uint8_t>(u), 0x55};
      return send_to_unit(u, 0x06, p, sizeof p, static_cast<uint8_t>(k));
    }
  }
  return false;
}

// Minimum/maximum resets.
bool minmax_step() {
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    if (!reachable(u)) continue;
    for (int c = 0; c < dimg::kChannelsPerUnit; ++c) {
      dimg::channel_def& ch = unit_rec(u).channel[c];
      if (ch.minmax_reset != 1 || ch.in_use != 1) continue;
      ch.minmax_reset = 0;
      if (g.debug_screen)
        nlk_print("NLK - host initiated minmax reset uses fd %d \n", fd_of_unit(static_cast<uint8_t>(u)));
      // Payload: the channel number followed by three constant bytes.
      const uint8_t p[4] = {static_cast<uint8_t>(c), 0xA1, 0xA2, 0xA3};
      return send_to_unit(u, 0x09, p, sizeof p, static_cast<uint8_t>(c));
    }
  }
  return false;
}

// IP-alarm programming.
bool ip_prog_step() {
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    if (!reachable(u)) continue;
    bool due = false;
    // The unit is due when any in-use IP alarm needs an update. Then all flags are cleared,
    // because the 0x05 carries every record.
    for (const auto& a : unit_rec(u).ip_alarm) due = due || (a.needs_update == 1 && a.in_use == 1);
    if (!due) continue;
    for (auto& a : unit_rec(u).ip_alarm) a.needs_update = 0;
    // The payload holds one `kIpProgRec`-byte record per IP alarm.
    uint8_t p[dimg::kIpAlarmsPerUnit * kIpProgRec];
    fill_ip_alarm_programming(p, u);
    return send_to_unit(u, 0x05, p, sizeof p);
  }
  return false;
}

// Status polls: starts a sequence of three requests for the next due unit.
bool status_poll_step() {
  const int64_t t = now_ms();
  // The scan starts at `poll_rot` so units take turns. `interval` is in seconds: with an interval
  // of 30 and a last poll at 10000 ms, a unit at t=35000 is skipped, since 25000 < 30000.
  for (int u = g.poll_rot; u <= kLastNode; ++u) {
    const dimg::unit_def& r = unit_rec(u);
    if (r.auto_status_enable == 0 || r.in_use == 0 || !unit_connected(static_cast<uint8_t>(u))) continue;
    if (t - g.poll_last_ms[u] < int64_t(r.interval) * 1000) continue;
    const uint8_t uu = static_cast<uint8_t>(u);
    // The queue holds 0x00, 0x01, 0x08 and two end marks; `status_sequence_step` sends one entry
    // per pass.
    const uint8_t q[5][2] = {{0x00, uu}, {0x01, uu}, {0x08, uu}, {kPollEnd, uu}, {kPollEnd, uu}};
    std::memcpy(g.poll_queue, q, sizeof q);
    g.poll_pos = 0;
    // This flag makes the later passes, and both other steps, serve only the sequence until
    // `end_status_poll`.
    g.consecutive_cmds = 1;
    g.poll_last_ms[u] = t;
    g.poll_rot = u < kLastNode ? u + 1 : kFirstNode;
    // Returning false lets the remaining lower-priority steps still run in this pass.
    return false;  // its first request goes out in the next pass
  }
  // When no unit from `poll_rot` onward is due, the rotation restarts, so the lower units are
  // examined on the next pass.
  g.poll_rot = kFirstNode;
  return false;
}

bool wireless_unit_with_act(int u) {
  return unit_rec(u).node_support_level == 3 && unit_rec(u).in_use != 0 && unit_connected(static_cast<uint8_t>(u));
}

// Wireless sensor list.
bool wireless_list_step() {
  const int64_t t = now_ms();
  for (int u = g.wlist_rot; u <= kLastNode; ++u) {
    if (!wireless_unit_with_act(u)) continue;
    const uint8_t check = g.wireless_list_initial_check[u];
    // Due when `wlist_ms` has passed and the initial check is 0, or at once when the check is 2.
    if (!((t - g.wlist_last_ms[u] >= g.timers.wlist_ms && check == 0) || check == 2)) continue;
    // The rotation advances before the build, so a failed build makes the next pass start at the
    // following unit.
    g.wlist_rot = u < kLastNode ? u + 1 : kFirstNode;
    if (!send_to_unit(u, 0x42, nullptr, 0)) return false;
    g.wlist_last_ms[u] = t;
    if (check != 0) {
      g.wireless_list_initial_check[u] = 0;
      NLK_SCREEN("Setting wireless_list_initial_check[%d] to 0", u);
    }
    return true;
  }
  g.wlist_rot = kFirstNode;
  return false;
}

// Wireless diagnostics.
bool wireless_diag_step() {
  const int64_t t = now_ms();
  for (int u = g.wdiag_rot; u <= kLastNode; ++u) {
    if (!wireless_unit_with_act(u)) continue;
    // Diagnostics are due on their own timer, or at once while the initial check is 1.
    if (!(t - g.wdiag_last_ms[u] >= g.timers.wdiag_ms || g.wireless_list_initial_check[u] == 1)) continue;
    g.wdiag_rot = u < kLastNode ? u + 1 : kFirstNode;
    if (!send_to_unit(u, 0x43, nullptr, 0)) return false;
    g.wdiag_last_ms[u] = t;
    return true;
  }
  g.wdiag_rot = kFirstNode;
  return false;
}

// Wireless channel change.
bool wireless_channel_step() {
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    if (!reachable(u) || unit_rec(u).node_support_level != 3 || unit_rec(u).wireless_channelchange != 1) continue;
    unit_rec(u).wireless_channelchange = 0;
    NLK_SCREEN("Unit %d needs wireless channel change (flag set)", u);
    NLK_SCREEN("Setting wireless-channel on Unit %d to %d", u, unit_rec(u).wireless_channel);
    // This reuses code 0x40. The first four bytes are 0xFF, byte 4 is the new channel, and the
    // rest are zero.
    uint8_t p[40] = {0xFF, 0xFF, 0xFF, 0xFF};
    p[4] = unit_rec(u).wireless_channel;
    return send_to_unit(u, 0x40, p, sizeof p);
  }
  return false;
}

// The status-poll sequence: one request per pass, then the end mark.
void status_sequence_step() {
  // Reading past the five queued entries ends the sequence.
  if (g.poll_pos >= 5) {
    end_status_poll();
    return;
  }
  const uint8_t cmd = g.poll_queue[g.poll_pos][0], u = g.poll_queue[g.poll_pos][1];
  // An end mark or a unit outside the node range ends the sequence early.
  if (cmd == kPollEnd || u < kFirstNode || u > kLastNode) {
    end_status_poll();
    return;
  }
  // A unit marked disconnected gets no request, but the position still advances.
  if (!g.dead[u].disconnected) {
    uint8_t c = cmd;
    bool skip = false;
    // The 0x08 request becomes 0x0D for powergate version 1, goes out unchanged for versions 0 and
    // 2, and is skipped for any other version.
    if (cmd == 0x08) {
      if (unit_rec(u).pgate_version == 1) c = 0x0D;
      else if (unit_rec(u).pgate_version != 0 && unit_rec(u).pgate_version != 2) skip = true;
    }
    // The build result is ignored: the sequence moves on either way.
    if (!skip) send_to_unit(u, c, nullptr, 0);
  }
  ++g.poll_pos;
}

}  // namespace

// Returns the flash pause times the index of the first candidate unit. For example, a 20 ms pause
// with unit 3 waiting gives 60 ms; with no candidate it gives 20 × (`kLastNode` + 1).
int64_t flash_scan_ms() {
  for (int u = kFirstNode; u <= kLastNode; ++u)
    if (flash_candidate(u)) return g.timers.flash_pause_ms * u;
  return g.timers.flash_pause_ms * (kLastNode + 1);
}

// A nonzero `output_wait_unit` means an output change is being held.
bool output_wait_pending() { return g.output_wait_unit != 0; }

int send_programming_update(int fd, uint8_t unit) {
  // Returns -1 when the slot is busy; otherwise it returns the status of `build_host_command`.
  if (!tx_slot_free()) return -1;
  dimg::unit_def& u = unit_rec(unit);
  // Layout: the time (big-endian 32 bits), the unit, on-change enable, powergate in use, 0xBB,
  // percent change as a little-endian float at byte 8, and the outlet states from byte 12.
  uint8_t p[kSettingsBlock];
  coding::store_be32(p, wire_time());
  p[4] = unit;
  p[5] = u.on_change_enable;
  p[6] = u.pgate_in_use;
  p[7] = 0xBB;
  coding::store_le_f32(p + 8, u.percent_change);
  for (int o = 0; o < dimg::kOutletsPerUnit; ++o) p[12 + o] = u.pgate_outlet[o].state;
  const int st = build_host_command(fd, unit, 0x03, p, sizeof p, 0);
  // If the build failed, the last-sent states are left alone, so `outputs_changed` still reports
  // the change.
  if (st != 0) return st;
  // The outputs now reported to the node become the last-sent states; an
  // output switched on "to be confirmed" (2) is on from now on.
  for (int o = 0; o < dimg::kOutletsPerUnit; ++o) {
    uint8_t& state = u.pgate_outlet[o].state;
    if (state == g.last_sent_state[unit][o]) continue;
    // The event carries the state as it was, before a 2 becomes 1.
    send_pgate_event(unit, state, static_cast<uint8_t>(o), 0);
    if (state == 2) state = 1;
    // The state is saved and recorded after the conversion. Example: state 2 against a last-sent 0
    // sends an event with 2, is saved as 1, and `last_sent_state` becomes 1, so the next
    // comparison finds no change.
    save_field(dimg::kSecOutlets, unit, o, "state");
    g.last_sent_state[unit][o] = state;
  }
  return 0;
}

void host_command_step() {
  // A busy slot ends the pass without building anything.
  if (!tx_slot_free()) {
    if (g.debug_screen)
      nlk_print("Did not request any node status, sock_tx_pack_info.has_been_ack==%d  consecutive_cmds==%d\n",
                g.tx.has_been_ack, g.consecutive_cmds);
    return;
  }
  // A running status-poll sequence takes the whole pass.
  if (g.consecutive_cmds) {
    status_sequence_step();
    return;
  }
  // An output change the scheduler waits for comes first: nothing else goes
  // out during its wait.
  if (g.output_wait_unit != 0 && outputs_step()) return;
  // The requests in order of priority: the first step that builds a command
  // ends the pass.
  using step_fn = bool (*)();
  // The array order is the priority. `outputs_step` is also listed here so that a change seen for
  // the first time starts its wait.
  static const step_fn kSteps[] = {flash_step,      outputs_step,      update_step,        fetch_network_step,
                                   new_network_step, channel_step,     channel_ack_step,   ip_ack_step,
                                   minmax_step,     ip_prog_step,      status_poll_step,   wireless_list_step,
                                   wireless_diag_step, wireless_channel_step};
  // `status_poll_step` always returns false, so the wireless steps after it may still build in the
  // same pass.
  for (step_fn s : kSteps)
    if (s()) return;
}

}  // namespace nl
