#include "apiserver/push_sources.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "apiserver/push_delivery.h"
#include "common/env_setting.h"
#include "common/clock.h"
#include "libapicore/core/logger.h"
#include "libapicore/core/system_api.h"
#include "libapicore/core/value_change_monitor.h"
#include "libapicore/services/local_push_handler.h"

namespace apisrv {

namespace {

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
  const apisrv::PushTimings timings = apisrv::push_timings();
  qel::ValueChangeMonitor monitor;
  // The API object's attachment: the image is attached once per process.
  monitor.init(api.getSharedMem());
  for (;;) {
    for (const auto& change : monitor.getValueDiff()) push_change(api, server, change[0], change[1], change[2]);
    common::clock().sleep_ms(timings.scan_interval_ms);
  }
}

void wait_before_local_push() { common::clock().sleep_ms(apisrv::push_timings().start_delay_ms); }

void run_local_push_handler(qel::SystemAPI& api, ws::SocketServer& server) {
  const apisrv::PushTimings timings = apisrv::push_timings();
  qel::LocalPushNotificationHandler handler(
      [&api, &server](int code, int key1, int key2) { push_change(api, server, code, key1, key2); });
  handler.set_quiet_period_ms(timings.quiet_period_ms);
  handler.start();
  // Every attempt counts, whether the connection failed or the programming
  // server ended its stream (it is restarted by its supervisor, and the
  // handler follows it to the new one).
  for (int attempt = 0; attempt < apisrv::kLocalPushAttempts; ++attempt) {
    qel::Logger(std::cerr) << "Running local_push_handler ...";
    if (handler.run()) {
      qel::Logger(std::cout) << "local_push_handler.run finished";
    } else {
      qel::Logger(std::cerr) << "local_push_handler.run failed";
    }
    if (attempt + 1 < apisrv::kLocalPushAttempts) common::clock().sleep_ms(timings.retry_pause_ms);
  }
}
