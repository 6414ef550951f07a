// Node alarms towards the alarm dispatcher: queueing, the message bytes,
// acknowledgements, the resend schedule and dead-node messages.
#include <cmath>

#include "nodelink/dispatcher.h"
#include "tests/unit/nodelink/nl_fixture.h"

namespace nltest {
namespace {

std::vector<Bytes> g_sent;  // packets written to the dispatcher
int capture(const uint8_t* pkt) {
  Bytes b(pkt, pkt + pkt[0]);
  b.push_back(0xA5);
  g_sent.push_back(b);
  return 0;
}

float le_float(const Bytes& b, std::size_t off) {
  float f;
  std::memcpy(&f, b.data() + off, 4);
  return f;
}
uint32_t le32(const Bytes& b, std::size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}
uint16_t le16(const Bytes& b, std::size_t off) { return static_cast<uint16_t>(b[off] | b[off + 1] << 8); }

// The 16 payload bytes of a node alarm.
Bytes alarm_payload(uint8_t chan, uint8_t unit, uint8_t inp_type, uint8_t al_type, float limit = 0,
                    float value = 0, uint32_t when = 0x01020304) {
  Bytes p(16, 0);
  p[0] = chan;
  p[1] = unit;
  p[2] = inp_type;
  p[3] = al_type;
  coding::store_le_f32(p.data() + 4, limit);
  coding::store_le_f32(p.data() + 8, value);
  coding::store_be32(p.data() + 12, when);
  return p;
}

Bytes ack_packet(uint16_t id, uint8_t type = 0x1B, bool trailer = true) {
  Bytes b = {5, type, uint8_t(id), uint8_t(id >> 8), 0, uint8_t(trailer ? 0xA5 : 0x00)};
  return b;
}

class Forward : public NodeLinkTest {
 protected:
  void SetUp() override {
    NodeLinkTest::SetUp();
    g_sent.clear();
    nl::g.dispatcher_hook = capture;
    fd_ = signed_on_node(ip(10, 0, 0, 5), "N", &node_);
    unit_ = nl::unit_of_fd(fd_);
    events();
  }
  void TearDown() override {
    nl::g.dispatcher_hook = nullptr;
    NodeLinkTest::TearDown();
  }
  void alarm(uint16_t id, const Bytes& payload) { feed(fd_, frame(id, 0x22, payload)); }
  void ack(const Bytes& pkt) { nl::handle_dispatcher_ack(pkt.data(), static_cast<int>(pkt.size()) - 1); }
  // The 0x32 replies the node received: their message ids.
  std::vector<uint16_t> replies() {
    std::vector<uint16_t> ids;
    for (const Bytes& f : frames(drain(node_))) {
      EXPECT_EQ(f.size(), 9u);
      EXPECT_EQ(f[4], 0x32);
      ids.push_back(coding::load_be16(f.data() + 2));
    }
    return ids;
  }
  int fd_ = 0, node_ = 0;
  uint8_t unit_ = 0;
};

// Three alarms (one repeated before its reply): each is formed only after
// the previous one was acknowledged, and each node reply follows its ack.
TEST_F(Forward, SequencingWithAcknowledgements) {
  alarm(101, alarm_payload(0, unit_, 1, 2));
  alarm(101, alarm_payload(0, unit_, 1, 2));  // repeated: ignored
  alarm(102, alarm_payload(1, unit_, 1, 2));
  alarm(103, alarm_payload(2, unit_, 1, 2));
  EXPECT_EQ(nl::g.alarm_count, 3);
  EXPECT_TRUE(replies().empty());

  for (uint16_t k = 1; k <= 3; ++k) {
    nl::forward_step();
    ASSERT_EQ(g_sent.size(), 1u) << k;
    const Bytes m = g_sent[0];
    EXPECT_EQ(m.size(), 101u);
    EXPECT_EQ(m[0], 100);
    EXPECT_EQ(m[1], 11);
    EXPECT_EQ(le16(m, 2), k);
    EXPECT_EQ(m[4], k - 1);
    EXPECT_EQ(m[5], unit_);
    EXPECT_EQ(le32(m, 16), 0x01020304u);
    EXPECT_EQ(m[100], 0xA5);
    EXPECT_TRUE(nl::dispatcher_waiting());
    // Nothing more goes out until the dispatcher answers.
    g_sent.clear();
    nl::forward_step();
    nl::forward_step();
    EXPECT_TRUE(g_sent.empty());
    EXPECT_TRUE(replies().empty());
    ack(ack_packet(k));
    EXPECT_EQ(replies(), std::vector<uint16_t>{uint16_t(100 + k)});
    EXPECT_FALSE(nl::dispatcher_waiting());
  }
  nl::forward_step();
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(nl::g.alarm_count, 0);
}

// Alarms whose indices do not fit the connection are dropped without a
// reply; a full queue refuses further alarms.
TEST_F(Forward, QueueAdmission) {
  struct Case {
    const char* what;
    Bytes payload;
    bool queued;
  };
  const Case cases[] = {
      {"another unit's number", alarm_payload(0, uint8_t(unit_ + 1), 1, 2), false},
      {"channel 11", alarm_payload(11, unit_, 1, 2), false},
      {"channel 10", alarm_payload(10, unit_, 1, 2), true},
      {"IP alarm 63", alarm_payload(63, unit_, 20, 2), true},
      {"IP alarm 64", alarm_payload(64, unit_, 20, 2), false},
  };
  uint16_t id = 1;
  for (const Case& c : cases) {
    const int before = nl::g.alarm_count;
    alarm(id++, c.payload);
    EXPECT_EQ(nl::g.alarm_count, before + (c.queued ? 1 : 0)) << c.what;
  }
  // A connection that never signed on.
  int other;
  const int ufd = connect_node(ip(10, 0, 0, 6), &other);
  const int before = nl::g.alarm_count;
  feed(ufd, frame(1, 0x22, alarm_payload(0, unit_, 1, 2)));
  EXPECT_EQ(nl::g.alarm_count, before);
  EXPECT_TRUE(drain(other).empty());

  while (nl::g.alarm_count < nl::kAlarmQueueLen) alarm(id++, alarm_payload(0, unit_, 1, 2));
  alarm(id, alarm_payload(0, unit_, 1, 2));
  EXPECT_EQ(nl::g.alarm_count, nl::kAlarmQueueLen);
  EXPECT_TRUE(replies().empty());
}

// What the dispatcher receives for alarms of the various input types.
TEST_F(Forward, MessageTransformation) {
  dimg::channel_def& ch = unit(unit_).channel[3];
  ch.priority = 7;
  ch.alarm_low = -20;
  ch.alarm_high = 0;
  ch.table_low = 100;
  ch.table_high = 200;
  unit(unit_).ip_alarm[40].priority = 9;
  struct Case {
    const char* what;
    uint8_t sub_type;
    uint8_t chan, inp_type, al_type;
    float limit, value;
    uint8_t want_type, want_alarm;
    float want_limit, want_value;
    uint16_t want_priority;
  };
  const Case cases[] = {
      {"temperature, high alarm", 1, 3, 12, 4, 17.5f, 0, 21, 5, 0, 12.19f, 7},
      {"temperature, low alarm", 1, 3, 12, 5, 3.7f, 0, 21, 4, -20, 12.19f, 7},
      {"temperature, other alarm", 6, 3, 12, 2, 17.5f, 101, 26, 2, 17.5f, -1.18f, 7},
      {"scaled", 3, 3, 12, 4, 50, 40, 23, 4, 10, 8, 7},
      {"as measured", 4, 3, 12, 4, 50, 40, 24, 4, 50, 40, 7},
      {"user range", 5, 3, 12, 4, 50, 25, 25, 4, 150, 125, 7},
      {"sub_type 9 uses the range", 9, 3, 12, 4, 50, 25, 29, 4, 150, 125, 7},
      {"no sub_type", 0, 3, 12, 4, 50, 25, 12, 4, 50, 25, 7},
      {"ext power 2", 0, 3, 4, 2, 1, 2, 4, 4, 1, 2, 7},
      {"ext power 3", 0, 3, 4, 3, 1, 2, 4, 5, 1, 2, 7},
      {"smoke 4", 0, 3, 7, 4, 1, 2, 7, 3, 1, 2, 7},
      {"smoke 5", 0, 3, 7, 5, 1, 2, 7, 5, 1, 2, 7},
      {"IP alarm 2", 0, 40, 20, 2, 0, 0, 20, 6, 0, 0, 9},
      {"alarm type 11", 0, 3, 1, 11, 0, 0, 1, 11, 0, 0, 3},
  };
  for (const Case& c : cases) {
    ch.sub_type = c.sub_type;
    nl::alarm_entry_t e{};
    const Bytes p = alarm_payload(c.chan, unit_, c.inp_type, c.al_type, c.limit, c.value, 1700000000);
    std::copy(p.begin(), p.end(), e.data);
    uint8_t buf[nl::kDispMsgLen + 1];
    nl::build_alarm_message(e, 42, buf);
    const Bytes m(buf, buf + nl::kDispMsgLen);
    EXPECT_EQ(m[6], c.want_type) << c.what;
    EXPECT_EQ(m[7], c.want_alarm) << c.what;
    EXPECT_NEAR(le_float(m, 8), c.want_limit, 1e-4) << c.what;
    EXPECT_NEAR(le_float(m, 12), c.want_value, 1e-4) << c.what;
    EXPECT_EQ(le16(m, 24), c.want_priority) << c.what;
    EXPECT_EQ(le32(m, 16), 1700000000u) << c.what;
    EXPECT_EQ(le32(m, 20), 0u) << c.what;
    for (int i = 26; i < 100; ++i) ASSERT_EQ(m[i], 0) << c.what << " byte " << i;
  }
}

// A silent dispatcher gets the message five times, then the forwarder is
// idle again and the next queued alarm goes out; acks that do not match
// change nothing on the way.
TEST_F(Forward, ResendScheduleAndBadAcks) {
  alarm(201, alarm_payload(0, unit_, 1, 2));
  alarm(202, alarm_payload(1, unit_, 1, 2));
  nl::forward_step();
  ASSERT_EQ(g_sent.size(), 1u);
  const Bytes first = g_sent[0];
  const Bytes bad[] = {ack_packet(2), ack_packet(1, 0x1C), ack_packet(1, 0x1B, false),
                       Bytes{6, 0x1B, 1, 0, 0, 0xA5, 0}};
  for (const Bytes& b : bad) ack(b);
  EXPECT_TRUE(nl::dispatcher_waiting());
  EXPECT_TRUE(replies().empty());

  const std::pair<int64_t, std::size_t> timeline[] = {
      {300000, 1}, {1, 2}, {299999, 2}, {1, 3}, {300000, 4}, {300000, 5}};
  for (const auto& step : timeline) {
    clock_->advance_ms(step.first);
    nl::forward_step();
    ASSERT_EQ(g_sent.size(), step.second);
    EXPECT_EQ(g_sent.back(), first);
    // The fifth write is the last: the message is given up at once.
    EXPECT_EQ(nl::dispatcher_waiting(), step.second < 5);
    ack(bad[0]);
  }
  // The next alarm is formed (the gate opened again).
  nl::forward_step();
  ASSERT_EQ(g_sent.size(), 6u);
  EXPECT_EQ(le16(g_sent.back(), 2), 2);
  EXPECT_EQ(g_sent.back()[4], 1);
  EXPECT_TRUE(replies().empty());
}

// After a long stall the missed resends are written together.
TEST_F(Forward, LongStallWritesMissedResends) {
  alarm(1, alarm_payload(0, unit_, 1, 2));
  nl::forward_step();
  clock_->advance_ms(1300000);
  nl::forward_step();
  EXPECT_EQ(g_sent.size(), 5u);
  EXPECT_FALSE(nl::dispatcher_waiting());
}

// With screen debug on, a transducer alarm is announced, and so are every
// repetition and the give-up, in the forwarder's own words.
TEST_F(Forward, ResendDebugLines) {
  unit(unit_).channel[0].sub_type = 1;
  alarm(9, alarm_payload(0, unit_, 12, 2));
  nl::g.debug_screen = 1;
  testing::internal::CaptureStdout();
  nl::forward_step();
  clock_->advance_ms(1300000);
  nl::forward_step();
  const std::string out = testing::internal::GetCapturedStdout();
  nl::g.debug_screen = 0;
  std::size_t at = out.find("NLK - 0X22 type 12 TRANSDUCER detected u:" + std::to_string(unit_) +
                            " ch:0, modifying data for sub_type 1\n");
  ASSERT_NE(at, std::string::npos) << out;
  at = out.find("NLK - initial disp mes has, unit- " + std::to_string(unit_) + ", dispmess- 1, ormess- 9", at);
  ASSERT_NE(at, std::string::npos) << out;
  for (const char* nth : {"first", "second", "third", "fourth"}) {
    const std::string line = std::string("NLK - ") + nth + " disp resending, unit- " + std::to_string(unit_) +
                             ", dispmess- 1, ormess- 9\n";
    at = out.find(line, at);
    ASSERT_NE(at, std::string::npos) << nth << " missing in:\n" << out;
  }
  EXPECT_NE(out.find("NLK - gave up after 4 to disp -- buff cleared\n", at), std::string::npos) << out;
}

TEST_F(Forward, DeadNodeMessage) {
  nl::form_dead_node_alarm(5);
  nl::forward_step();
  ASSERT_EQ(g_sent.size(), 1u);
  const Bytes m = g_sent[0];
  EXPECT_EQ(m[4], 255);
  EXPECT_EQ(m[5], 5);
  EXPECT_EQ(m[6], 15);
  EXPECT_EQ(m[7], 10);
  EXPECT_EQ(le_float(m, 8), 0.0f);
  EXPECT_EQ(le_float(m, 12), 0.0f);
  EXPECT_EQ(le32(m, 16), static_cast<uint32_t>(nl::now_s()));
  EXPECT_EQ(le16(m, 24), 3);
  // A second one while the first is outstanding is not formed.
  nl::form_dead_node_alarm(6);
  nl::forward_step();
  EXPECT_EQ(g_sent.size(), 1u);
  // A node alarm waits meanwhile; the dead-node ack sends no reply.
  alarm(9, alarm_payload(0, unit_, 1, 2));
  nl::forward_step();
  EXPECT_EQ(g_sent.size(), 1u);
  ack(ack_packet(1));
  EXPECT_TRUE(replies().empty());
  nl::forward_step();
  ASSERT_EQ(g_sent.size(), 2u);
  ack(ack_packet(2));
  EXPECT_EQ(replies(), std::vector<uint16_t>{9});
}

// The reply goes only to the connection that still belongs to the unit.
TEST_F(Forward, AckAfterTheConnectionWentSendsNoReply) {
  alarm(77, alarm_payload(0, unit_, 1, 2));
  alarm(78, alarm_payload(1, unit_, 1, 2));
  nl::forward_step();
  drain(node_);
  nl::remove_connection(fd_, "by slave");
  ack(ack_packet(1));
  EXPECT_TRUE(drain(node_).empty());
  nl::forward_step();  // the gate is open again
  EXPECT_EQ(g_sent.size(), 2u);
}

TEST_F(Forward, NodeStateEventBytes) {
  nl::send_node_state(ip(10, 1, 2, 3), 4, 1, "sock retx");
  nl::send_pgate_event(6, 2, 7, 0);
  const auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  const Bytes a(ev[0].begin(), ev[0].end()), b(ev[1].begin(), ev[1].end());
  EXPECT_EQ(le32(a, 0), 7u);
  EXPECT_EQ(le32(a, 4), static_cast<uint32_t>(nl::now_s()));
  EXPECT_EQ(Bytes(a.begin() + 16, a.begin() + 20), (Bytes{10, 1, 2, 3}));
  EXPECT_EQ(Bytes(a.begin() + 20, a.begin() + 32), (Bytes{7, 0, 0, 4, 0, 4, 0, 1, 0, 0xB1, 0xB2, 0xB3}));
  EXPECT_EQ(le32(b, 0), 9u);
  EXPECT_EQ(Bytes(b.begin() + 16, b.begin() + 32),
            (Bytes{0, 0, 0, 0, 9, 2, 0, 6, 7, 0, 0, 0, 0, 0xB1, 0xB2, 0xB3}));
}

}  // namespace
}  // namespace nltest
