// The node link's event loop and the timers of its steps.
#include "nodelink/loop.h"

#include <cstdio>
#include <string>

#include "nodelink/connections.h"
#include "nodelink/dispatcher.h"
#include "nodelink/log.h"
#include "nodelink/protocol.h"
#include "nodelink/scheduler.h"
#include "nodelink/state.h"
#include "nodelink/tables.h"

namespace nl {

runtime::EventLoop& node_loop() {
  static runtime::EventLoop loop;
  return loop;
}

namespace {

using TimerId = runtime::EventLoop::TimerId;

void settle();

// A step that runs when its own time check first passes. due() tells when
// that is from the state (monotonic ms; -1: the step has nothing to wait
// for); the timer is re-armed after every event.
struct Deadline {
  int64_t (*due)();
  void (*step)();
  TimerId id;
  int64_t armed;  // the due time the timer is set for
  int64_t ran;    // when the step last ran
};

// The retransmission of the outstanding command: more than one, then two
// retransmission times after it was built.
int64_t retransmit_due() {
  const tx_slot_t& s = g.tx;
  if (s.send != 1 || s.has_been_ack != 0) return -1;
  if (s.resnd_no == 0) return s.ini_time_ms + g.timers.retx_ms + 1;
  if (s.resnd_no == 1) return s.ini_time_ms + 2 * g.timers.retx_ms + 1;
  return -1;
}

// The connection check: a live unit whose 0x0A has been unanswered for more
// than the limit. (Its in_use, which other programs change in the image, is
// looked at by the check itself.)
int64_t connection_check_due() {
  int64_t next = -1;
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    const sync_rec_t& s = g.sync[u];
    if (g.dead[u].disconnected || s.sync_ack != 0 || s.sync_tx == 5) continue;
    const int64_t due = s.last_ms + g.timers.sync_timeout_ms + 1;
    if (next < 0 || due < next) next = due;
  }
  return next;
}

// The dead-node check: a unit without a connection for more than the dead
// time (the grace time after a start); not while the dispatcher has a
// message to acknowledge (its acknowledgement or give-up is an event).
int64_t dead_node_due() {
  if (dispatcher_waiting()) return -1;
  int64_t next = -1;
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    const dead_rec_t& d = g.dead[u];
    if (!d.disconnected || d.declared || unit_connected(static_cast<uint8_t>(u))) continue;
    const int64_t due = d.disc_ms + (d.grace ? g.timers.dead_grace_ms : g.timers.dead_ms) + 1;
    if (next < 0 || due < next) next = due;
  }
  return next;
}

// The dispatcher's next resend of an unacknowledged message.
int64_t dispatcher_resend_due() {
  const disp_state_t& d = g.disp;
  if (d.idle || !d.sent || d.resend_count >= 4) return -1;
  return d.formed_ms + g.timers.disp_resend_ms * (d.resend_count + 1) + 1;
}

// The store clean-up: the first one after 10 s for each known node and one
// more, then every 50 s.
int64_t store_cleanup_due() {
  if (g.first_cleanup)
    return g.start_ms + g.timers.cleanup_first_unit_ms * (static_cast<int64_t>(g.stt[0].tot_sk) + 1) + 1;
  return g.last_cleanup_ms + g.timers.cleanup_ms + 1;
}

int64_t store_retry_due() { return g.store_unwritten ? g.store_retry_ms : -1; }

Deadline deadlines[] = {
    {retransmit_due, transmit_step, runtime::EventLoop::kNoTimer, -1, kLongAgo},
    {connection_check_due, check_connections, runtime::EventLoop::kNoTimer, -1, kLongAgo},
    {dead_node_due, check_node_dead, runtime::EventLoop::kNoTimer, -1, kLongAgo},
    {dispatcher_resend_due, forward_step, runtime::EventLoop::kNoTimer, -1, kLongAgo},
    {store_cleanup_due, store_cleanup, runtime::EventLoop::kNoTimer, -1, kLongAgo},
    {store_retry_due, store_retry_step, runtime::EventLoop::kNoTimer, -1, kLongAgo},
    {net_next_expiry_ms, net_expire_unsigned, runtime::EventLoop::kNoTimer, -1, kLongAgo},
};

bool running = false;
bool settling = false;
bool was_ready = false;
TimerId settle_timer = runtime::EventLoop::kNoTimer;
TimerId pass_timer = runtime::EventLoop::kNoTimer;
int64_t pass_due = -1;

// The scheduler may start a pass of its own: the slot is free and no
// status-poll sequence is in progress.
bool scheduler_ready() { return tx_slot_free() && !g.consecutive_cmds; }

// The scheduler's passes go on while there is a node to send to or to
// delete (and while screen debug shows them).
bool passes_wanted() { return g.act[0].tot_sk > 0 || g.stt[0].tot_sk > 0 || g.debug_screen; }

// How often a step held by the image is looked at again: an idle pass.
int64_t idle_pass_ms() { return g.timers.flash_pause_ms * (kLastNode + 1) + kPassRestMs; }

// A node alarm can be formed for an idle dispatcher, or a formed message
// waits to be written.
bool forward_ready() {
  const disp_state_t& d = g.disp;
  return (d.gate == 1 && g.alarm_count > 0 && d.idle == 1) || (d.idle == 0 && d.sent == 0);
}

void set_timer(TimerId& id, int64_t& armed, int64_t due, int64_t now, runtime::EventLoop::TimerHandler handler) {
  runtime::EventLoop& loop = node_loop();
  if (due < 0) {
    loop.cancel(id);
    id = runtime::EventLoop::kNoTimer;
    armed = -1;
    return;
  }
  if (loop.pending(id)) {
    if (armed != due) loop.rearm(id, due - now);
  } else {
    id = loop.after(due - now, std::move(handler));
  }
  armed = due;
}

void arm(Deadline& d, int64_t now) {
  int64_t due = d.due();
  // Still due after it ran at that time: what holds it is in the image, so
  // it is looked at again an idle pass later.
  if (due >= 0 && due <= d.ran) due = d.ran + idle_pass_ms();
  Deadline* p = &d;
  set_timer(d.id, d.armed, due, now, [p] {
    p->ran = now_ms();
    p->step();
    settle();
  });
}

void units_responding_line() {
  std::string line = "\nUnits responding at " + time_of_day() + ":";
  for (int u = kFirstNode; u <= kLastNode; ++u) {
    char b[16];
    if (!g.dead[u].disconnected) std::snprintf(b, sizeof b, "%2d ", u);
    else std::snprintf(b, sizeof b, "** ");
    line += b;
  }
  nlk_print("%s", line.c_str());
}

// The scheduler's pass, in the order of the old main loop: the deferred
// 0x04, the request flags, clock synchronisation, the transmit step and
// node deletion. While the scheduler waits before an output change nothing
// else is sent.
void scheduler_pass() {
  if (g.debug_screen) units_responding_line();
  if (!output_wait_pending()) deferred_programming_step();
  host_command_step();
  if (!output_wait_pending()) clock_sync_step();
  transmit_step();
  node_deletion();
}

// When the scheduler's next pass runs:
// - at the end of its wait before an output change;
// - at once while a status-poll sequence goes on and the slot is free;
// - a flash scan after the slot became free or a sequence ended (a new
//   pass began: its deferred 0x04 went out at once);
// - otherwise the rest of an idle pass and a flash scan after the last one.
void arm_pass(int64_t now, bool restart) {
  int64_t due;
  if (output_wait_pending()) {
    due = g.output_wait_until_ms;
  } else if (!passes_wanted()) {
    due = -1;
  } else if (tx_slot_free() && g.consecutive_cmds) {
    due = now;
  } else if (restart) {
    due = now + flash_scan_ms();
  } else if (node_loop().pending(pass_timer)) {
    due = pass_due;
  } else {
    due = now + kPassRestMs + flash_scan_ms();
  }
  set_timer(pass_timer, pass_due, due, now, [] {
    scheduler_pass();
    settle();
  });
}

void settle() {
  if (!running || settling) return;
  settling = true;
  const bool restart = scheduler_ready() && !was_ready && !output_wait_pending();
  if (restart) deferred_programming_step();
  // A command built outside a pass (a wireless sign-on's 0x42, a new
  // sensor's 0x04, the deferred 0x04) goes out at once.
  if (g.tx.send == 0) transmit_step();
  if (forward_ready()) forward_step();
  const int64_t now = now_ms();
  for (Deadline& d : deadlines) arm(d, now);
  arm_pass(now, restart);
  was_ready = scheduler_ready();
  settling = false;
}

}  // namespace

// Once per pass of the loop, after the handlers of everything that was
// ready: a burst of frames costs one settle, like the steps of one pass.
void after_io() {
  if (!running || node_loop().pending(settle_timer)) return;
  settle_timer = node_loop().after(0, settle);
}

void start_steps() {
  running = true;
  was_ready = scheduler_ready();
  settle();
}

void stop_steps() {
  running = false;
  for (Deadline& d : deadlines) {
    node_loop().cancel(d.id);
    d.id = runtime::EventLoop::kNoTimer;
    d.armed = -1;
    d.ran = kLongAgo;
  }
  node_loop().cancel(pass_timer);
  pass_timer = runtime::EventLoop::kNoTimer;
  pass_due = -1;
  node_loop().cancel(settle_timer);
  settle_timer = runtime::EventLoop::kNoTimer;
}

}  // namespace nl
