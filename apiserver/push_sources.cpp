/*
 * Connects the two change-hint sources of SystemAPI to the server: the periodic value monitor and
 * the programming-server follower. Each reports a change as a (code, key1, key2) triple.
 * push_change turns the triple into a hint with readData and broadcasts it to the connections that
 * receive notices. Timings are read from the environment each time push_timings is called. A hint
 * that fails to build is logged and skipped.
 */
#include "apiserver/push_sources.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "apiserver/push_delivery.h"
#include "common/clock.h"
#include "common/env_setting.h"
#include "libapicore/api.h"

namespace apisrv {

namespace {

// Bounded to 1 ms through one hour (3600000 ms); the caller passes the struct's default as the
// fallback.
int setting_ms(const char* name, int fallback) { return common::env_int(name, fallback, 1, 3600000); }

}  // namespace

PushTimings push_timings() {
  PushTimings t;
  t.scan_interval_ms = setting_ms("APISERVER_SCAN_INTERVAL_MS", t.scan_interval_ms);
  t.start_delay_ms = setting_ms("APISERVER_PUSH_START_DELAY_MS", t.start_delay_ms);
  t.quiet_period_ms = setting_ms("APISERVER_PUSH_QUIET_MS", t.quiet_period_ms);
  t.retry_pause_ms = setting_ms("APISERVER_PUSH_RETRY_MS", t.retry_pause_ms);
  return t;
}

}  // namespace apisrv

namespace {

// Turns a change triple into its hint and sends it to every connection. A
// failure (for example the schema file gone) costs this hint only.
void push_change(qel::SystemAPI& api, ws::SocketServer& server, int code, int key1, int key2) {
  try {
    push_data_to_active_connections(server, api.readData(code, key1, key2));
  } catch (const std::exception& e) {
    qel::Logger(std::cerr) << "Push notification for " << code << " " << key1 << " " << key2
                           << " not sent: " << e.what();
  }
}

}  // namespace

void run_value_monitor(qel::SystemAPI& api, ws::SocketServer& server) {
  api.run_value_monitor([&api, &server](int code, int key1, int key2) { push_change(api, server, code, key1, key2); },
                        apisrv::push_timings().scan_interval_ms);
}

void wait_before_local_push() { common::clock().sleep_ms(apisrv::push_timings().start_delay_ms); }

void run_local_push_handler(qel::SystemAPI& api, ws::SocketServer& server) {
  // Read once, so all three settings passed below come from the same reading of the environment.
  const apisrv::PushTimings timings = apisrv::push_timings();
  api.follow_programming_server(
      [&api, &server](int code, int key1, int key2) { push_change(api, server, code, key1, key2); },
      timings.quiet_period_ms, timings.retry_pause_ms, apisrv::kLocalPushAttempts);
}
