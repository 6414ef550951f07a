// Events on the dispatcher's queue, powergate in-use changes and the queue
// of node alarms waiting to be forwarded to the alarm dispatcher.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "common/event_queue.h"
#include "nodelink/nodelink.h"

namespace nl {

namespace {

void post(const rt::EventBody& body) {
  int err = 0;
  const rt::EventSend r =
      g.event_queue_id >= 0 ? rt::send_event_to_queue(g.event_queue_id, body, &err) : rt::send_event(body, &err);
  switch (r) {
    case rt::EventSend::kOk:
      return;
    case rt::EventSend::kNoQueue:
      std::fprintf(stderr, "msgget failed with with error: %d\n", err);
      nlk_log("NLK - msgget failed\n");
      return;
    case rt::EventSend::kSendFailed:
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
  return 1;
}

void send_node_state(uint32_t ip_host_order, uint8_t unit, uint8_t state, const char* reason) {
  const uint8_t cause = state == 1 ? static_cast<uint8_t>(cause_code(reason)) : 0;
  post(rt::encode_node_state_event(static_cast<uint32_t>(now_s()), htonl(ip_host_order), unit, state, cause));
}

void send_pgate_event(uint8_t unit, uint8_t outlet_state, uint8_t outlet, uint8_t in_use) {
  post(rt::encode_pgate_event(static_cast<uint32_t>(now_s()), outlet_state, unit, outlet, in_use));
}

void set_pgate_in_use(uint8_t unit, uint8_t value) {
  if (value == 1) send_pgate_event(unit, 0, 0, 1);
  g.img->units[unit].pgate_in_use = value;
  const int st = save_field(dimg::kSecUnits, unit, 0, "pgate_in_use");
  if (g.debug_screen) nlk_print("NLK - shmem_saveall pg = %d\n", st & 0xFF);
}

void reset_outlet_states(uint8_t unit) {
  for (int o = 0; o < dimg::kOutletsPerUnit; ++o) {
    if (g.last_sent_state[unit][o] == 0) continue;
    send_pgate_event(unit, 0, static_cast<uint8_t>(o), 0);
    const int st = save_field(dimg::kSecOutlets, unit, o, "state");
    if (g.debug_screen) nlk_print("NLK - shmem_save pg = %d\n", st & 0xFF);
    g.last_sent_state[unit][o] = 0;
  }
}

// A node alarm joins the queue unless the same unit's alarm with the same
// message id is already waiting. A full queue refuses the alarm (no reply),
// so the node sends it again later.
int queue_node_alarm(const uint8_t* data, int fd, uint16_t mesid) {
  const uint8_t unit = act_unit_of_fd(fd);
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

// The dispatcher side of the forwarding (messages, acknowledgements and
// resending) is not connected yet: nothing is outstanding towards it.
bool dispatcher_waiting() { return false; }
void form_dead_node_alarm(uint8_t) {}
void forward_step() {}
void disp_ack(const uint8_t*, int) {}

}  // namespace nl
