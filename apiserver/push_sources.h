// The two sources of change hints that run beside the server: the value
// monitor thread and the local push handler (main thread).
//
// Wait times, in milliseconds. The defaults are the appliance's; tests of
// the running program shorten them through the environment:
//   APISERVER_SCAN_INTERVAL_MS      value monitor scan period (10000)
//   APISERVER_PUSH_START_DELAY_MS   pause before the local push handler
//                                   starts (5000)
//   APISERVER_PUSH_QUIET_MS         quiet period after which a pending change
//                                   of the programming server is reported
//                                   (1000)
//   APISERVER_PUSH_RETRY_MS         pause between two attempts of the local
//                                   push handler (1000)
// A value that is not a whole number from 1 to 3600000 keeps the default.
#pragma once

#include "apiserver/socket_server.h"

namespace qel {
class SystemAPI;
}  // namespace qel

namespace apisrv {

struct PushTimings {
  int scan_interval_ms = 10000;
  int start_delay_ms = 5000;
  int quiet_period_ms = 1000;
  int retry_pause_ms = 1000;
};

// The defaults, overridden by the environment variables above.
PushTimings push_timings();

// Attempts of the local push handler before it is given up.
constexpr int kLocalPushAttempts = 30;

}  // namespace apisrv

// Body of the value monitor thread; does not return in normal operation
// (it returns when the device image cannot be attached).
void run_value_monitor(qel::SystemAPI& api, ws::SocketServer& server);

// The pause before the local push handler starts.
void wait_before_local_push();

// Starts the local push handler and runs it (up to 30 attempts).
void run_local_push_handler(qel::SystemAPI& api, ws::SocketServer& server);
