/*
 * Tests the fixed-layout event bodies and how they pass through System V message queues. Each
 * encoder test compares the encoded body byte for byte against a zero-filled expected body built
 * by body_of, so any byte an encoder sets beyond those listed fails the test. The queue tests give
 * each test its own private queue through the fixture, send with send_event_to_queue or
 * send_event_key, and read back either raw with msgrcv or with receive_event. They check the
 * message type, the body size, the order of messages, nonblocking failures and the mode of a keyed
 * queue.
 */
#include "common/event_queue.h"

#include <arpa/inet.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace {

using common::EventBody;

// Starts from a zero-filled body, so every byte not listed is expected to be zero; a repeated
// offset keeps its last value.
EventBody body_of(std::initializer_list<std::pair<int, uint8_t>> bytes) {
  EventBody b{};
  for (const auto& [at, v] : bytes) b[static_cast<std::size_t>(at)] = v;
  return b;
}

// time 0x5F5E1234 little-endian at 4..7
constexpr uint32_t kTime = 0x5F5E1234;

TEST(EventEncode, LoginEventFromProgrammingServer) {
  // 192.168.1.10 as a number, first octet most significant, stored little-endian.
  EventBody b = common::encode_login_event(kTime, common::kLoginFailed, 99, 0xC0A8010A);
  // Expected layout: 2 at bytes 0 and 20, the time at 4..7, the address 0xC0A8010A low byte first
  // at 16..19, the state at 21 (kLoginFailed gives 1) and the 99 at 22, with nothing at 28 for the
  // default origin.
  EventBody want = body_of({{0, 2}, {4, 0x34}, {5, 0x12}, {6, 0x5E}, {7, 0x5F},
                            {16, 0x0A}, {17, 0x01}, {18, 0xA8}, {19, 0xC0},
                            {20, 2}, {21, 1}, {22, 99}});
  EXPECT_EQ(b, want);
}

TEST(EventEncode, LoginEventFromApiLibraryCarriesOneAtByte28) {
  EventBody b = common::encode_login_event(kTime, common::kLoggedOut, 7, 0x7F000001, common::LoginEventOrigin::kApiLibrary);
  // Same layout as the previous test, with kLoggedOut giving 3 at byte 21; the only byte the
  // API-library origin adds is the 1 at 28.
  EventBody want = body_of({{0, 2}, {4, 0x34}, {5, 0x12}, {6, 0x5E}, {7, 0x5F},
                            {16, 0x01}, {17, 0x00}, {18, 0x00}, {19, 0x7F},
                            {20, 2}, {21, 3}, {22, 7}, {28, 1}});
  EXPECT_EQ(b, want);
}

TEST(EventEncode, NodeStateEvent) {
  const uint32_t ip = htonl(0xC0A8010A);  // 192.168.1.10 in network byte order
  // The three values after the address land at bytes 23, 27 and 25 in that order (5 at 23, 1 at
  // 27, 4 at 25), and the network-order address appears at 16..19 as 192, 168, 1, 10.
  EventBody b = common::encode_node_state_event(kTime, ip, 5, 1, 4);
  EventBody want = body_of({{0, 7}, {4, 0x34}, {5, 0x12}, {6, 0x5E}, {7, 0x5F},
                            {16, 192}, {17, 168}, {18, 1}, {19, 10},
                            {20, 7}, {23, 5}, {25, 4}, {27, 1},
                            {29, 0xB1}, {30, 0xB2}, {31, 0xB3}});
  EXPECT_EQ(b, want);

  // Checks the same three positions with different values (31 at 23, 0 at 25, 2 at 27), so swapped
  // argument positions would be caught.
  EventBody connected = common::encode_node_state_event(0, ip, 31, 2, 0);
  EXPECT_EQ(connected[23], 31);
  EXPECT_EQ(connected[25], 0);
  EXPECT_EQ(connected[27], 2);
}

TEST(EventEncode, PowergateEvent) {
  // The four values after the time go to bytes 21, 23, 24 and 28 (1, 12, 7 and 1); like the
  // node-state body, this body carries 0xB1, 0xB2 and 0xB3 at 29..31.
  EventBody b = common::encode_pgate_event(kTime, 1, 12, 7, 1);
  EventBody want = body_of({{0, 9}, {4, 0x34}, {5, 0x12}, {6, 0x5E}, {7, 0x5F},
                            {20, 9}, {21, 1}, {23, 12}, {24, 7}, {28, 1},
                            {29, 0xB1}, {30, 0xB2}, {31, 0xB3}});
  EXPECT_EQ(b, want);
}

// A private queue, removed at the end of each test.
class EventQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own private queue, usable only by this user, so no test sees another's
    // messages.
    qid_ = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(qid_, 0) << std::strerror(errno);
  }
  void TearDown() override {
    // qid_ is negative when msgget failed in SetUp, and then there is no queue to remove.
    if (qid_ >= 0) ::msgctl(qid_, IPC_RMID, nullptr);
  }
  int qid_ = -1;
};

// Mirrors the layout msgrcv fills in: a long type followed by the body, with 64 bytes leaving room
// to notice a body longer than 36.
struct RawMessage {
  long mtype;
  uint8_t body[64];
};

TEST_F(EventQueueTest, MessageIsTypeOneWith36ByteBody) {
  EventBody sent = common::encode_pgate_event(kTime, 0, 3, 2, 0);
  int err = -1;
  ASSERT_EQ(common::send_event_to_queue(qid_, sent, &err), common::EventSend::kOk);
  EXPECT_EQ(err, 0);

  RawMessage m{};
  // Receives any type without waiting, so n gives the true body size and an empty queue fails
  // instead of hanging.
  ssize_t n = ::msgrcv(qid_, &m, sizeof m.body, 0, IPC_NOWAIT);
  ASSERT_EQ(n, 36);
  EXPECT_EQ(m.mtype, 1);
  EXPECT_EQ(std::memcmp(m.body, sent.data(), 36), 0);
}

TEST_F(EventQueueTest, ReceiveEventReadsBackInOrder) {
  EventBody a = common::encode_login_event(1, common::kLoginSucceeded, 0, 1);
  EventBody b = common::encode_node_state_event(2, 0, 1, 2, 0);
  ASSERT_EQ(common::send_event_to_queue(qid_, a), common::EventSend::kOk);
  ASSERT_EQ(common::send_event_to_queue(qid_, b), common::EventSend::kOk);
  EventBody got{};
  ASSERT_TRUE(common::receive_event(qid_, &got));
  EXPECT_EQ(got, a);
  ASSERT_TRUE(common::receive_event(qid_, &got));
  EXPECT_EQ(got, b);
  int err = 0;
  // With the queue drained, receive_event returns false at once with ENOMSG rather than blocking.
  EXPECT_FALSE(common::receive_event(qid_, &got, &err));
  EXPECT_EQ(err, ENOMSG);
}

TEST_F(EventQueueTest, FullQueueFailsAtOnceInsteadOfBlocking) {
  struct msqid_ds ds {};
  ASSERT_EQ(::msgctl(qid_, IPC_STAT, &ds), 0);
  // Lowering a queue's byte limit needs no privilege, and two bodies then fill it exactly.
  ds.msg_qbytes = 2 * common::kEventBodySize;  // room for two messages
  ASSERT_EQ(::msgctl(qid_, IPC_SET, &ds), 0) << std::strerror(errno);

  EventBody e = common::encode_pgate_event(0, 0, 0, 0, 0);
  ASSERT_EQ(common::send_event_to_queue(qid_, e), common::EventSend::kOk);
  ASSERT_EQ(common::send_event_to_queue(qid_, e), common::EventSend::kOk);
  int err = 0;
  EXPECT_EQ(common::send_event_to_queue(qid_, e, &err), common::EventSend::kSendFailed);
  // EAGAIN shows that the send does not wait: a full queue is reported as kSendFailed straight
  // away.
  EXPECT_EQ(err, EAGAIN);
}

TEST(EventQueue, SendToRemovedQueueFails) {
  int q = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  ASSERT_GE(q, 0);
  ASSERT_EQ(::msgctl(q, IPC_RMID, nullptr), 0);
  int err = 0;
  EXPECT_EQ(common::send_event_to_queue(q, common::encode_pgate_event(0, 0, 0, 0, 0), &err), common::EventSend::kSendFailed);
  // The test checks only that some error code was reported.
  EXPECT_NE(err, 0);
}

TEST(EventQueue, KeyedQueueIsCreatedWithMode0660) {
  // Find a key nobody uses, so that only our own queue is removed afterwards.
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  int key = 0;
  for (int i = 0; i < 100; ++i) {
    // Keys fall in 0x41000000..0x410FFFFF; seeding with the pid makes test processes running at
    // the same time likely to try different keys.
    int k = static_cast<int>(0x41000000u + (rng() & 0xFFFFFu));
    // ENOENT from msgget without IPC_CREAT means that no queue has this key yet.
    if (::msgget(k, 0) < 0 && errno == ENOENT) {
      key = k;
      break;
    }
  }
  // Zero is outside the searched range, so it marks that all 100 tries found keys already in use.
  ASSERT_NE(key, 0);

  EventBody e = common::encode_login_event(9, common::kLoginSucceeded, 1, 2);
  // send_event_key must create the queue for an unused key, since the msgget below without
  // IPC_CREAT has to find it.
  ASSERT_EQ(common::send_event_key(key, e), common::EventSend::kOk);
  int q = ::msgget(key, 0);
  ASSERT_GE(q, 0);
  struct msqid_ds ds {};
  ASSERT_EQ(::msgctl(q, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.msg_perm.mode & 0777, 0660u);
  EventBody got{};
  EXPECT_TRUE(common::receive_event(q, &got));
  EXPECT_EQ(got, e);
  ::msgctl(q, IPC_RMID, nullptr);
}

}  // namespace
