#include "apiserver/push_sources.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "libapicore/core/logger.h"

// The value monitor (ValueChangeMonitor) and the local push handler
// (LocalPushNotificationHandler) are not part of this build yet. Until they
// are, the monitor thread idles and the local push handler is skipped; the
// server answers requests as usual.

void run_value_monitor(SystemAPI&, ws::SocketServer&) {
  qel::Logger(std::cout) << "Value change monitor not available; no value pushes";
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(10));
}

void run_local_push_handler(SystemAPI&, ws::SocketServer&) {
  qel::Logger(std::cout) << "Local push handler not available; no local push notifications";
}
