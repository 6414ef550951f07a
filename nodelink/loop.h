// The node link's event loop (runtime::EventLoop) and what drives each of
// its steps. Nothing sleeps and nothing polls on a short timeout; every step
// runs when what it waits for happens or falls due:
//
//   watches   the listening socket and every node connection
//             (nodelink/connections.cpp), the supervisor's and the
//             dispatcher's read pipes (nodelink/process.cpp);
//   after_io  after the descriptor handlers of a pass (once per pass) and
//             after every step timer: a command built outside a pass goes
//             out (transmit step), an alarm for an idle dispatcher is formed
//             and written (forward step), a new scheduler pass begins when
//             the slot became free, and the timers below are re-armed from
//             the state;
//   timers    the scheduler's pass at the end of its flash scan (or of its
//             wait before output changes), retransmission of the one
//             outstanding command, the connection check of unanswered 0x0A
//             requests, the dead-node check, the dispatcher's resends, the
//             store clean-up, the store file retry and the sign-on limit of
//             connections, each at the time its own check first passes.
//
// Until start_steps() (the program calls it once the start pause is over and
// port 9002 listens) after_io() does nothing, so tests and benchmarks that
// drive the connections through net_poll() get the bare socket handling.
#pragma once

#include <cstdint>

#include "runtime/event_loop.h"

namespace nl {

// The one loop of the process (made on first use).
runtime::EventLoop& node_loop();

// Runs the steps that wait for what an event changed and re-arms the step
// timers, once the handlers of the current pass are done. Every descriptor
// handler calls it at its end.
void after_io();

// Starts (and stops) the step timers.
void start_steps();
void stop_steps();

// The rest of an idle pass around the scheduler's flash scan: the next pass
// begins this long after the previous one ended (the scheduler's look at the
// request flags every flash scan + this).
constexpr int64_t kPassRestMs = 16;

}  // namespace nl
