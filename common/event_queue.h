// Event messages to the alarm dispatcher.
//
// Logins (API library and programming server), node connection changes and
// powergate changes are posted as fixed-size messages on the System V message
// queue with key 1234: message type 1, then a 36-byte little-endian body.
//
//   body offset  width  field
//   0            4      event kind: the code of the event log record the
//                       dispatcher makes of it (common/logfiles.h): 2 login
//                       (logs::kEventLogin), 7 node state (logs::kEventNode),
//                       9 powergate (logs::kEventPowergate)
//   4            4      time of sending, seconds since 1970, unsigned 32-bit
//                       (the dispatcher's layout): until 2106-02-07
//   8            8      zero
//   16           4      login: client address; node state: IPv4 address in
//                       network byte order; powergate: zero
//   20           1      event kind again
//   21           11     kind-specific bytes (see the encoders)
//   32           4      zero (carry no value)
//
// The queue is opened with create-if-absent and mode 0660; messages are sent
// with IPC_NOWAIT so a stalled reader never blocks the sender.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace common {

constexpr int kEventQueueKey = 1234;
constexpr std::size_t kEventBodySize = 36;
using EventBody = std::array<uint8_t, 36>;

// Login event types.
constexpr uint8_t kLoginSucceeded = 0;
constexpr uint8_t kLoginFailed = 1;
constexpr uint8_t kLoginRefusedNoRoom = 2;
constexpr uint8_t kLoggedOut = 3;

// Which program posts a login event: the API library marks its login events
// with a 1 in body byte 28, the programming server leaves it 0.
enum class LoginEventOrigin { kProgServer, kApiLibrary };

// Login event (kind 2): byte 21 event type, byte 22 profile index (99 for a
// failed login), bytes 23..31 zero except byte 28 = 1 for kApiLibrary.
// `address` is the client's IPv4 address as a number with the first octet
// most significant; it is stored little-endian like the other fields.
EventBody encode_login_event(uint32_t time, uint8_t event_type, uint8_t profile, uint32_t address,
                             LoginEventOrigin origin = LoginEventOrigin::kProgServer);

// Node state event (kind 7): byte 23 unit, 25 cause, 27 state (2 connected,
// 1 removed), 29..31 = B1 B2 B3. `ip_network_order` is stored as its bytes
// lie in memory (a.b.c.d in bytes 16..19).
EventBody encode_node_state_event(uint32_t time, uint32_t ip_network_order, uint8_t unit, uint8_t state,
                                  uint8_t cause);

// Powergate event (kind 9): byte 21 outlet state, 23 unit, 24 outlet number
// 0-7, 28 in-use flag, 29..31 = B1 B2 B3.
EventBody encode_pgate_event(uint32_t time, uint8_t outlet_state, uint8_t unit, uint8_t outlet, uint8_t in_use);

enum class EventSend { kOk, kNoQueue, kSendFailed };

// Opens (creating if absent, mode 0660) the queue with key 1234 and posts
// the body as a message of type 1 without waiting. On failure *err (when
// given) holds errno.
EventSend send_event(const EventBody& body, int* err = nullptr);

// The same with another queue key (tests, tools).
EventSend send_event_key(int key, const EventBody& body, int* err = nullptr);

// Posts on an already open queue identifier (tests use an IPC_PRIVATE queue).
EventSend send_event_to_queue(int msqid, const EventBody& body, int* err = nullptr);

// Reads one event message of type 1 from the queue without waiting.
// Returns false when none is there. For tests and diagnostics.
bool receive_event(int msqid, EventBody* body, int* err = nullptr);

}  // namespace common
