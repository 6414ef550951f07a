#include "libapicore/device/login_event.h"

#include <atomic>
#include <cstdint>
#include <iostream>

#include "common/clock.h"
#include "common/event_queue.h"
#include "libapicore/core/logger.h"

namespace qel {

namespace {
std::atomic<int> g_queue_override{-1};
}  // namespace

void set_login_event_queue(int msqid) { g_queue_override.store(msqid); }

void SendLoginEvent(LoginEventType type, unsigned char profile, unsigned long address) {
  const common::EventBody body = common::encode_login_event(
      static_cast<uint32_t>(common::clock().now()), static_cast<uint8_t>(type), profile,
      static_cast<uint32_t>(address), common::LoginEventOrigin::kApiLibrary);
  int err = 0;
  const int queue = g_queue_override.load();
  const common::EventSend sent =
      queue >= 0 ? common::send_event_to_queue(queue, body, &err) : common::send_event(body, &err);
  switch (sent) {
    case common::EventSend::kOk:
      break;
    case common::EventSend::kNoQueue:
      Logger(std::cerr) << "msgget failed with error: " << err;
      break;
    case common::EventSend::kSendFailed:
      Logger(std::cerr) << "msgsnd failed with error: " << err;
      break;
  }
}

}  // namespace qel
