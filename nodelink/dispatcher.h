// Everything towards the alarm dispatcher: events on its queue (node states,
// powergate changes) and the node alarms forwarded over its pipe, one
// message at a time, resent until it is acknowledged.
#pragma once

#include <cstdint>

#include "nodelink/state.h"

namespace nl {

int cause_code(const char* reason);
void send_node_state(uint32_t ip_host_order, uint8_t unit, uint8_t state, const char* reason);
void send_pgate_event(uint8_t unit, uint8_t outlet_state, uint8_t outlet, uint8_t in_use);
void set_pgate_in_use(uint8_t unit, uint8_t value);
void reset_outlet_states(uint8_t unit);
int queue_node_alarm(const uint8_t* data, int fd, uint16_t mesid);
void form_dead_node_alarm(uint8_t unit);
bool dispatcher_waiting();  // a dispatcher message awaits acknowledgement
void forward_step();
void handle_dispatcher_ack(const uint8_t* pkt, int n);
void init_forwarding();
// Builds the dispatcher message of an alarm queue entry into buf (the
// message only; no state changes).
void build_alarm_message(const alarm_entry_t& e, uint16_t disp_id, uint8_t* buf);

}  // namespace nl
