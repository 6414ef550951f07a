// Host-initiated commands: default input templates, the deferred input
// programming, clock synchronisation, and the scheduler of requests.
#include <cstring>
#include <string>

#include "nodelink/nodelink.h"

namespace nl {

// Fills channel chan of unit from input template type, or with zeros when type is out of range. It
// then records the channel with save_args and raises schedule_change. On a support-level-3 unit it
// also sets wireless_adding to 2.
void load_template(int unit, int chan, int type) {
  dimg::unit_def& u = g.img->units[unit];
  dimg::channel_def& ch = u.channel[chan];
  NLK_SCREEN("Loading default template type %d for unit %d channel %i", type, unit, chan);
  // Any type outside 0 to kNumInputTemplates-1, negative ones included, zeros the channel instead
  // of indexing past the template table.
  if (type < 0 || type >= dimg::kNumInputTemplates) {
    nlk_log("Attempted to load invalid input_template for type %d, slave %d channel %d. Setting values 0 instead",
            type, unit, chan);
    ch.calibration = ch.alarm_low = ch.alarm_high = 0.0f;
    ch.rec_time = ch.reset_time = 0;
    ch.alarm_on_clear = ch.io_class = ch.datalog = 0;
    std::memset(ch.schedule, 0, sizeof ch.schedule);
    ch.priority = 0;
    std::memset(ch.response, 0, sizeof ch.response);
    ch.name[0] = 0;
    ch.custom_voice[0] = 0;
  } else {
    const dimg::input_template_def& t = g.img->input_templates[type];
    ch.calibration = t.calibration;
    ch.alarm_low = t.alarm_low;
    ch.alarm_high = t.alarm_high;
    ch.rec_time = t.rec_time;
    ch.reset_time = t.reset_time;
    ch.alarm_on_clear = t.alarm_on_clear;
    ch.io_class = t.io_class;
    ch.datalog = t.datalog;
    std::memcpy(ch.schedule, t.schedule, sizeof ch.schedule);
    ch.priority = t.priority;
    std::memcpy(ch.custom_voice, t.custom_voice, sizeof ch.custom_voice);
    std::memcpy(ch.response, t.response, sizeof ch.response);
    // Units below level 3 always take the template name. Wireless units keep a name already set,
    // unless it is empty or begins with the 12 characters "Unconfigured"; "Unconfigured 3"
    // therefore also counts as unset.
    if (u.node_support_level != 3) {
      std::memcpy(ch.name, t.name, sizeof ch.name);
    } else if (ch.name[0] == 0 || std::strncmp(ch.name, "Unconfigured", 12) == 0) {
      std::memcpy(ch.name, t.name, sizeof ch.name);
      NLK_SCREEN(" Overwriting wireless ch %d on unit %d name with %s", chan, unit,
                 std::string(ch.name, strnlen(ch.name, sizeof ch.name)).c_str());
    } else {
      NLK_SCREEN(" NOT changing wireless ch %d on unit %d name, already set to: %s", chan, unit,
                 std::string(ch.name, strnlen(ch.name, sizeof ch.name)).c_str());
    }
  }
  // The saved entry is the word "inp" followed by the unit and channel numbers as decimal text,
  // for example "inp", "5", "2".
  const std::string u_s = std::to_string(unit), c_s = std::to_string(chan);
  const char* args[3] = {"inp", u_s.c_str(), c_s.c_str()};
  save_args(args, 3);
  if (u.node_support_level == 3) {
    ch.wireless_adding = 2;
    NLK_SCREEN("Requesting wireless channel %d for unit %d get re-added to node.", chan, unit);
  }
  g.img->system.schedule_change = 1;
  NLK_SCREEN("Set schedule_change flag because template loaded.");
}

// Main loop: a 0x04 that found the slot busy goes out once it is free.
void deferred_programming_step() {
  // While the slot is busy or consecutive_cmds is nonzero, the flag stays set, so a later pass
  // tries again.
  if (!g.deferred_prog || !tx_free() || g.consecutive_cmds) return;
  // The request is dropped when its connection is gone or now carries a different unit, so
  // programming never goes to the wrong node.
  if (!conn_exists(g.deferred_fd) || act_unit_of_fd(g.deferred_fd) != g.deferred_unit) {
    g.deferred_prog = 0;
    return;
  }
  send_input_programming(g.deferred_fd, g.deferred_unit);
}

// Clock synchronisation (0x0A): one unit per pass whose last request is old
// enough and was answered (or that is idle after its sign-on).
void clock_sync_step() {
  // Waits for a free slot and no consecutive commands, like the deferred programming step.
  if (!tx_free() || g.consecutive_cmds) return;
  const int64_t t = now_ms();
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    if (g.img->units[u].in_use != 1 || g.dead[u].disconnected) continue;
    sync_rec_t& s = g.sync[u];
    // A unit is skipped when its last request is younger than sync_interval_ms, is unanswered
    // (sync_ack 0), or is still in flight (sync_tx neither 0 nor 5). reset_sync sets 5/5 with an
    // old last_ms, so a unit that just signed on is due at once. apply_diag sets 0/1 once an
    // answer arrives.
    if (t - s.last_ms < g.timers.sync_interval_ms || s.sync_ack == 0 || (s.sync_tx != 0 && s.sync_tx != 5)) continue;
    const int fd = act_fd_of_unit(static_cast<uint8_t>(u));
    // An fd of 0 means the unit has no live connection.
    if (fd == 0) continue;
    uint8_t p[4];
    // The payload is the current time in seconds, as 4 bytes big-endian.
    put_be32(p, static_cast<uint32_t>(now_s()));
    // When the frame cannot be built, the unit is not marked, so it is tried again on a later
    // pass.
    if (tx_build(fd, static_cast<uint8_t>(u), 0x0A, p, 4, 0) != 0) return;
    NLK_SCREEN("synctime for unit %d is", u);
    s.last_ms = t;
    s.sync_tx = 1;
    s.sync_ack = 0;
    // At most one request per pass, since the transmit slot holds a single frame.
    return;
  }
}

// The scheduler of flag-driven requests is not connected yet.
void inp_needs_updt() {}

}  // namespace nl
