// Events on the dispatcher's queue, powergate in-use changes and the queue
// of node alarms waiting to be forwarded to the alarm dispatcher.
#include "nodelink/dispatcher.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/coding.h"
#include "common/event_queue.h"
#include "nodelink/connections.h"
#include "nodelink/convert.h"
#include "nodelink/frame.h"
#include "nodelink/log.h"
#include "nodelink/process.h"
#include "nodelink/protocol.h"
#include "nodelink/record_command.h"
#include "nodelink/state.h"
#include "nodelink/tables.h"

namespace nl {

namespace {

void post(const common::EventBody& body) {
  // With a hook set, the event goes only to the hook and never to a queue.
  if (g.event_hook) {
    g.event_hook(body.data(), body.size());
    return;
  }
  int err = 0;
  const common::EventSend r =
      g.event_queue_id >= 0 ? common::send_event_to_queue(g.event_queue_id, body, &err) : common::send_event(body, &err);
  // Failures are printed and logged but not returned, so callers carry on either way.
  switch (r) {
    case common::EventSend::kOk:
      return;
    case common::EventSend::kNoQueue:
      std::fprintf(stderr, "msgget failed with with error: %d\n", err);
      nlk_log("NLK - msgget failed\n");
      return;
    case common::EventSend::kSendFailed:
      std::fprintf(stderr, "msgsnd failed \n");
      nlk_log("NLK - msgsnd failed\n");
      return;
  }
}

}  // namespace

int cause_code(const char* reason) {
  if (std::strcmp(reason, "ck cnect") == 0) return 2;
  if (std::strcmp(reason, "by slave") == 0) return 3;
  if (std::strcmp(reason, "sock retx") == 0) return 4;
  // Any unlisted reason maps to cause 1.
  return 1;
}

void send_node_state(uint32_t ip_host_order, uint8_t unit, uint8_t state, const char* reason) {
  // Only state 1 carries a cause; every other state sends 0. The address goes into the event in
  // network byte order.
  const uint8_t cause = state == 1 ? static_cast<uint8_t>(cause_code(reason)) : 0;
  post(common::encode_node_state_event(wire_time(), htonl(ip_host_order), unit, state, cause));
}

void send_pgate_event(uint8_t unit, uint8_t outlet_state, uint8_t outlet, uint8_t in_use) {
  post(common::encode_pgate_event(wire_time(), outlet_state, unit, outlet, in_use));
}

void set_pgate_in_use(uint8_t unit, uint8_t value) {
  // Only a change to 1 posts an event (outlet 0, outlet state 0, in use 1); the image field is
  // saved for any value.
  if (value == 1) send_pgate_event(unit, 0, 0, 1);
  g.img->units[unit].pgate_in_use = value;
  const int st = save_field(dimg::kSecUnits, unit, 0, "pgate_in_use");
  if (g.debug_screen) nlk_print("NLK - shmem_saveall pg = %d\n", st & 0xFF);
}

void reset_outlet_states(uint8_t unit) {
  for (int o = 0; o < dimg::kOutletsPerUnit; ++o) {
    // Only outlets whose last sent state is non-zero get an event and a save. They are then set to
    // 0, so a repeated call posts nothing.
    if (g.last_sent_state[unit][o] == 0) continue;
    send_pgate_event(unit, 0, static_cast<uint8_t>(o), 0);
    const int st = save_field(dimg::kSecOutlets, unit, o, "state");
    if (g.debug_screen) nlk_print("NLK - shmem_save pg = %d\n", st & 0xFF);
    g.last_sent_state[unit][o] = 0;
  }
}

// A node alarm joins the queue unless the same unit's alarm with the same
// message id is already waiting. Alarms from a connection that never signed
// on, or naming another unit or a channel out of range, are dropped with a
// log line and get no reply. A full queue refuses the alarm (no reply), so
// the node sends it again later.
int queue_node_alarm(const uint8_t* data, int fd, uint16_t mesid) {
  const uint8_t unit = unit_of_fd(fd);
  if (unit == 0 || unit == kUnitEmpty) {
    NLK_SCREEN("NLK - alarm %d on fd %d ignored, the connection has not signed on", mesid, fd);
    return -7;
  }
  const uint8_t chan = data[0], node = data[1], type = data[2];
  // Type 20 alarms index the unit's IP-alarm table and all others its channel table, so the bound
  // differs.
  const int chan_limit = type == 20 ? dimg::kIpAlarmsPerUnit : dimg::kChannelsPerUnit;
  if (node != unit || chan >= chan_limit) {
    nlk_log("NLK - alarm %d from unit %d dropped: names unit %d channel %d type %d", mesid, unit, node, chan, type);
    return -9;
  }
  for (int i = 0; i < g.alarm_count; ++i)
    if (g.alarm_q[i].mesid == mesid && g.alarm_q[i].unit == unit) return 1;
  if (g.alarm_count >= kAlarmQueueLen) {
    nlk_log("NLK - alarm queue full, alarm %d of unit %d refused", mesid, unit);
    return -8;
  }
  alarm_entry_t& e = g.alarm_q[g.alarm_count++];
  std::memcpy(e.data, data, sizeof e.data);
  e.unit = unit;
  e.fd = fd;
  e.mesid = mesid;
  return 0;
}

namespace {

void fill_message(uint8_t* buf, uint16_t id, uint8_t chan, uint8_t unit, uint8_t inp_type, uint8_t al_type,
                  float limit, float value, uint32_t time, uint16_t priority) {
  // kDispMsgLen + 1 bytes are zeroed, so bytes 20-23 and any unset field stay 0. Byte 0 holds the
  // length and byte 1 the command 11; multi-byte fields are little-endian.
  std::memset(buf, 0, kDispMsgLen + 1);
  buf[0] = kDispMsgLen;
  buf[1] = 11;
  coding::store_le16(buf + 2, id);
  buf[4] = chan;
  buf[5] = unit;
  buf[6] = inp_type;
  buf[7] = al_type;
  coding::store_le_f32(buf + 8, limit);
  coding::store_le_f32(buf + 12, value);
  coding::store_le32(buf + 16, time);
  coding::store_le16(buf + 24, priority);
}

void debug_time_line(const char* what) {
  if (!g.debug_screen) return;
  const std::string tod = time_of_day();
  nlk_print("%s at %s\n", what, tod.c_str());
  nlk_log("%s at %s", what, tod.c_str());
}

int last_unit_of_fd(int fd) {
  int unit = 0;
  for (int i = 0; i < kMaxUnits; ++i)
    if (fd != 0 && g.act[i].fd == fd && g.act[i].unit != kUnitEmpty) unit = g.act[i].unit;
  return unit;
}

// A repetition of the outstanding message; `nth` is "first" ... "fourth".
void write_message(const char* nth) {
  disp_state_t& d = g.disp;
  send_to_dispatcher(d.buf);
  if (g.debug_screen) {
    nlk_print("NLK - %s disp resending, unit- %d, dispmess- %d, ormess- %d\n", nth, d.log_unit, d.disp_id, d.mesid);
    nlk_log("NLK - %s disp resending, unit- %d, dispmess- %d, ormess- %d", nth, d.log_unit, d.disp_id, d.mesid);
  }
}

void resend_step() {
  disp_state_t& d = g.disp;
  if (d.idle) return;
  // The first call after forming sends the message and returns; the resend timing starts from
  // formed_ms.
  if (!d.sent) {
    send_to_dispatcher(d.buf);
    d.sent = 1;
    if (g.debug_screen) {
      nlk_print("NLK - initial disp mes has, unit- %d, dispmess- %d, ormess- %d %s\n", d.log_unit, d.disp_id,
                d.mesid, time_of_day().c_str());
      nlk_log("NLK -  initial disp mes has, unit- %d, dispmess- %d, ormess- %d", d.log_unit, d.disp_id, d.mesid);
    }
    return;
  }
  const int64_t e = now_ms() - d.formed_ms;
  static const char* const kWhat[4] = {"first", "second", "third", "fourth"};
  // The k-th resend is due once more than (k+1) × disp_resend_ms has passed since forming. With
  // 2000 ms and 5000 ms elapsed at resend_count 0, one call sends the first and second
  // repetitions.
  for (int k = 0; k < 4; ++k) {
    if (d.resend_count == k && e > g.timers.disp_resend_ms * (k + 1)) {
      write_message(kWhat[k]);
      d.resend_count = static_cast<uint8_t>(k + 1);
    }
  }
  // After four repetitions the message is dropped: the state goes idle and no node reply is sent.
  if (d.resend_count == 4) {
    d.sent = 0;
    d.idle = 1;
    d.resend_count = 0;
    if (g.debug_screen) {
      nlk_print("NLK - gave up after 4 to disp -- buff cleared\n");
      nlk_log("NLK - gave up after 4 to disp -- buff cleared");
    }
    nlk_log("NLK - Unit %d not getting response from dispatcher", d.log_unit);
    // Queued node alarms are served again; the given-up alarm's node keeps
    // it and repeats it.
    g.disp.gate = 1;
  }
}

}  // namespace

void init_forwarding() {
  g.disp = disp_state_t{};
  // idle and gate both start at 1, so the first queued alarm can be formed.
  g.disp.idle = 1;
  g.disp.gate = 1;
}

void build_alarm_message(const alarm_entry_t& e, uint16_t disp_id, uint8_t* buf) {
  // Alarm bytes: 0 channel, 1 unit, 2 input type, 3 alarm type, 4-7 limit and 8-11 value as
  // little-endian floats, 12-15 big-endian time.
  const uint8_t c = e.data[0], u = e.data[1], received_type = e.data[3];
  uint8_t t = e.data[2], a = e.data[3];
  float limit = coding::load_le_f32(e.data + 4), value = coding::load_le_f32(e.data + 8);
  const uint32_t when = coding::load_be32(e.data + 12);
  const bool unit_ok = u < kMaxUnits;
  const bool chan_ok = unit_ok && c < dimg::kChannelsPerUnit;
  if (t == 12 && chan_ok) {
    const dimg::channel_def& ch = g.img->units[u].channel[c];
    const uint8_t s = ch.sub_type;
    if (g.debug_screen)
      nlk_print("NLK - 0X22 type 12 TRANSDUCER detected u:%i ch:%i, modifying data for sub_type %i\n", u, c, s);
    // For temperature sub_types only the value is converted. The limit becomes the host's own
    // configured limit, with the high and low alarm types (4, 5) swapped because the curve runs
    // opposite to the raw scale. The type becomes 20 + sub_type, e.g. 6 gives 26.
    if (s == 1 || s == 2 || s == 6 || s == 7) {
      value = alarm_node_to_host(ch, value);
      if (a == 4) {
        limit = ch.alarm_high;
        a = 5;
      } else if (a == 5) {
        limit = ch.alarm_low;
        a = 4;
      }
      t = static_cast<uint8_t>(20 + s);
    } else if (s != 0) {
      value = alarm_node_to_host(ch, value);
      limit = alarm_node_to_host(ch, limit);
      t = static_cast<uint8_t>(20 + s);
    }
  } else if (t == 4 && (a == 2 || a == 3)) {
    const uint8_t old = a;
    a = static_cast<uint8_t>(a + 2);
    nlk_log("** Corrected alarm type for Ext Power Sensor Alarm: Node, unit %d, ch %d, alarm type changed from %d to %d **",
            u, c, old, a);
  } else if (t == 7 && a == 4) {
    a = 3;
    nlk_log("** Corrected alarm type for Smoke Alarm: Node, unit %d, ch %d, alarm type changed from %d to %d **", u, c,
            4, 3);
  } else if (t == 20 && a == 2) {
    a = 6;
    nlk_log("** Corrected alarm type for IPAlarm: Node, unit %d, ch %d, alarm type changed from %d to %d **", u, c, 2,
            6);
  }
  uint16_t priority = 0;
  // t is tested after the changes above. An input type of 12 has already become 21-27 (or stayed
  // 12), so only alarms received as type 20 read the IP-alarm priority. A received alarm type of
  // 11 always gets priority 3.
  if (t == 20) {
    if (unit_ok && c < dimg::kIpAlarmsPerUnit) priority = g.img->units[u].ip_alarm[c].priority;
  } else if (received_type == 11) {
    priority = 3;
  } else if (chan_ok) {
    priority = g.img->units[u].channel[c].priority;
  }
  fill_message(buf, disp_id, c, u, t, a, limit, value, when, priority);
}

// The alarm dispatcher has a message that it has not acknowledged yet.
bool dispatcher_waiting() { return g.disp.idle == 0; }

void form_dead_node_alarm(uint8_t unit) {
  disp_state_t& d = g.disp;
  // Nothing is formed while another message is outstanding, and the dead-node alarm is not kept
  // for later.
  if (d.idle == 0 || d.sent == 1) return;
  ++d.disp_id;
  d.fd = fd_of_unit(unit);
  // Channel 255, input type 15, alarm type 10, priority 3. mesid 0 and reply_due 0 below mean its
  // acknowledgement sends no reply to any node.
  fill_message(d.buf, d.disp_id, 255, unit, 15, 10, 0.0f, 0.0f, wire_time(), 3);
  d.mesid = 0;
  d.unit = unit;
  d.log_unit = unit;
  d.formed_ms = now_ms();
  d.reply_due = 0;
  d.sent = 0;
  d.idle = 0;
  d.resend_count = 0;
  if (g.debug_screen) {
    char line[96];
    std::snprintf(line, sizeof line, "NLK - dead node %d disp mes %d", unit, d.disp_id);
    debug_time_line(line);
  }
}

void forward_step() {
  disp_state_t& d = g.disp;
  // gate closes when an alarm is formed and reopens only on its acknowledgement or when
  // resend_step gives up, so one node alarm is in flight at a time.
  if (d.gate == 1 && g.alarm_count > 0 && d.idle == 1) {
    d.gate = 0;
    const alarm_entry_t e = g.alarm_q[0];
    ++d.disp_id;
    build_alarm_message(e, d.disp_id, d.buf);
    d.fd = e.fd;
    d.mesid = e.mesid;
    d.unit = e.unit;
    // The logged unit comes from the connection table and may differ from the unit stored with the
    // alarm.
    d.log_unit = last_unit_of_fd(e.fd);
    d.formed_ms = now_ms();
    d.reply_due = 1;
    d.sent = 0;
    d.idle = 0;
    d.resend_count = 0;
    // The queue is first in, first out: the remaining entries shift down one place.
    for (int i = 1; i < g.alarm_count; ++i) g.alarm_q[i - 1] = g.alarm_q[i];
    --g.alarm_count;
    if (g.debug_screen) {
      char line[96];
      std::snprintf(line, sizeof line, "NLK - alarm disp mes %d formed", d.disp_id);
      debug_time_line(line);
    }
  }
  // Runs on every call, so a just-formed message is sent in the same step.
  resend_step();
}

// An acknowledgement from the dispatcher: `n` bytes follow the length byte
// (the trailer included).
void handle_dispatcher_ack(const uint8_t* pkt, int n) {
  disp_state_t& d = g.disp;
  // n counts the bytes after the length byte, and the trailer sits at pkt[n]. The shortest ack is
  // 04 1B, then the id low and high bytes, then A5.
  if (n < 4 || pkt[0] != n || pkt[1] != 0x1B || pkt[n] != 0xA5) return;
  // An ack for any id other than the outstanding one is ignored.
  if (coding::load_le16(pkt + 2) != d.disp_id) return;
  if (g.debug_screen) {
    nlk_print("nodelink: disp ack, cmd-%xh, ormess- %d \n", 0x1B, d.mesid);
    char line[64];
    std::snprintf(line, sizeof line, "dmesgid %d- unit-%d", d.disp_id, d.log_unit);
    debug_time_line(line);
  }
  // Only node alarms are answered with 0x22 and reopen the gate; a dead-node message just becomes
  // idle.
  if (d.reply_due == 1) {
    // The node's connection may have gone or been given to another unit.
    if (d.fd != 0 && conn_exists(d.fd) && unit_of_fd(d.fd) == d.unit) {
      send_reply(d.fd, d.mesid, 0x22);
    } else {
      NLK_SCREEN("NLK - alarm %d of unit %d acknowledged, its connection is gone", d.mesid, d.unit);
    }
    d.gate = 1;
  }
  // Becoming idle lets the next forward_step form the next message.
  d.idle = 1;
  d.sent = 0;
}

}  // namespace nl
