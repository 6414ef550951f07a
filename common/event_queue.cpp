/*
 * Builds the 36-byte alarm-dispatcher event bodies and posts or reads them on a System V message
 * queue. Each encoder starts from header(), which sets kind, time and the repeated kind byte, then
 * sets its own bytes. Node and powergate events add the B1 B2 B3 marks. send_event resolves the
 * key through msgget and hands the queue id to send_event_to_queue, and receive_event reads
 * messages back.
 */
#include "common/event_queue.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstring>

#include "common/coding.h"
#include "common/logfiles.h"

namespace common {
namespace {

// The message as msgsnd/msgrcv see it: the native long type, then the body.
struct EventMessage {
  // mtype must come first as a native long. The sizes passed to msgsnd and msgrcv count only the
  // body.
  long mtype;
  uint8_t body[kEventBodySize];
};

constexpr long kEventMessageType = 1;
constexpr int kQueueMode = 0660;

EventBody header(uint8_t kind, uint32_t time) {
  // The body is zero-initialised so every byte an encoder leaves unset is zero, as the layout
  // requires.
  EventBody b{};
  coding::store_le32(&b[0], kind);
  coding::store_le32(&b[4], time);
  b[20] = kind;
  return b;
}

void put_marks(EventBody& b) {
  b[29] = 0xB1;
  b[30] = 0xB2;
  b[31] = 0xB3;
}

}  // namespace

EventBody encode_login_event(uint32_t time, uint8_t event_type, uint8_t profile, uint32_t address,
                             LoginEventOrigin origin) {
  EventBody b = header(logs::kEventLogin, time);
  coding::store_le32(&b[16], address);
  b[21] = event_type;
  b[22] = profile;
  if (origin == LoginEventOrigin::kApiLibrary) b[28] = 1;
  return b;
}

EventBody encode_node_state_event(uint32_t time, uint32_t ip_network_order, uint8_t unit, uint8_t state,
                                  uint8_t cause) {
  EventBody b = header(logs::kEventNode, time);
  // store_host32 keeps memory order, so a.b.c.d lands in bytes 16..19 in that order, unlike the
  // little-endian login address.
  coding::store_host32(&b[16], ip_network_order);
  b[23] = unit;
  b[25] = cause;
  b[27] = state;
  put_marks(b);
  return b;
}

EventBody encode_pgate_event(uint32_t time, uint8_t outlet_state, uint8_t unit, uint8_t outlet, uint8_t in_use) {
  EventBody b = header(logs::kEventPowergate, time);
  b[21] = outlet_state;
  b[23] = unit;
  b[24] = outlet;
  b[28] = in_use;
  put_marks(b);
  return b;
}

EventSend send_event_to_queue(int msqid, const EventBody& body, int* err) {
  EventMessage m{};
  m.mtype = kEventMessageType;
  std::memcpy(m.body, body.data(), kEventBodySize);
  int rc;
  // EINTR is retried. With IPC_NOWAIT a full queue fails with EAGAIN, which becomes kSendFailed.
  do {
    rc = ::msgsnd(msqid, &m, kEventBodySize, IPC_NOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (err != nullptr) *err = errno;
    return EventSend::kSendFailed;
  }
  if (err != nullptr) *err = 0;
  return EventSend::kOk;
}

EventSend send_event_key(int key, const EventBody& body, int* err) {
  // msgget runs on every send and creates the queue if it is absent.
  int q = ::msgget(static_cast<key_t>(key), IPC_CREAT | kQueueMode);
  if (q < 0) {
    if (err != nullptr) *err = errno;
    return EventSend::kNoQueue;
  }
  return send_event_to_queue(q, body, err);
}

EventSend send_event(const EventBody& body, int* err) { return send_event_key(kEventQueueKey, body, err); }

bool receive_event(int msqid, EventBody* body, int* err) {
  EventMessage m{};
  ssize_t n;
  do {
    // Only type-1 messages are taken. An empty queue fails with ENOMSG.
    n = ::msgrcv(msqid, &m, kEventBodySize, kEventMessageType, IPC_NOWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (err != nullptr) *err = errno;
    return false;
  }
  if (err != nullptr) *err = 0;
  if (body != nullptr) {
    // The body is zeroed first so that a shorter message leaves the tail zero.
    body->fill(0);
    std::memcpy(body->data(), m.body, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace common
