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
  const rt::EventBody body = rt::encode_login_event(
      static_cast<uint32_t>(rt::clock().now()), static_cast<uint8_t>(type), profile,
      static_cast<uint32_t>(address), rt::LoginEventOrigin::kApiLibrary);
  int err = 0;
  const int queue = g_queue_override.load();
  const rt::EventSend sent =
      queue >= 0 ? rt::send_event_to_queue(queue, body, &err) : rt::send_event(body, &err);
  switch (sent) {
    case rt::EventSend::kOk:
      break;
    case rt::EventSend::kNoQueue:
      Logger(std::cerr) << "msgget failed with error: " << err;
      break;
    case rt::EventSend::kSendFailed:
      Logger(std::cerr) << "msgsnd failed with error: " << err;
      break;
  }
}

}  // namespace qel
