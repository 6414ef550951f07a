// The scheduler of host-initiated commands: which request flags in the image
// become which commands to the node, in which order, one at a time.
#include "nodelink/protocol.h"
#include "nodelink/scheduler.h"
#include "tests/unit/nodelink/nl_fixture.h"

namespace nltest {
namespace {

class Scheduler : public NodeLinkTest {
 protected:
  void SetUp() override {
    NodeLinkTest::SetUp();
    nl::g.timers.flash_pause_ms = 0;
    nl::g.timers.output_wait_ms = 0;
  }

  // One scheduler pass; returns the frame the node received (empty if none).
  Bytes pass(int node) {
    nl::host_command_step();
    nl::transmit_step();
    const auto fs = frames(drain(node));
    EXPECT_LE(fs.size(), 1u);
    return fs.empty() ? Bytes{} : fs[0];
  }
  // The node answers the outstanding command.
  void answer(int fd, const Bytes& f) {
    ASSERT_EQ(nl::release_tx_slot(fd, coding::load_be16(f.data() + 2), static_cast<uint8_t>(f[4] | 0x10)), 0);
  }
  // Commands received over `n` passes, each answered.
  std::vector<int> commands(int fd, int node, int n) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) {
      const Bytes f = pass(node);
      if (f.empty()) continue;
      out.push_back(f[4]);
      answer(fd, f);
    }
    return out;
  }
};

// Every flag of a wired node set at once: the commands come one per pass in
// the fixed order, and each flag is cleared when served.
TEST_F(Scheduler, OrderOfRequestsWired) {
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 5), "W", &node, 2);
  const uint8_t u = nl::unit_of_fd(fd);
  dimg::unit_def& r = unit(u);
  r.in_use = 1;
  r.flash_request = 1;
  r.pgate_in_use = 1;
  r.pgate_outlet[0].state = 1;
  r.needs_update = 1;
  r.Network.needs_update = 1;
  r.Network.allow_remote_config = 1;
  r.Network.ip = ip(10, 0, 0, 99);
  for (int c = 0; c < 4; ++c) r.channel[c].in_use = 1;
  r.channel[0].needs_update = 1;
  r.channel[2].needs_update = 1;  // served with channel 0
  r.channel[1].needs_update = 2;
  r.channel[2].alarm_ack = 1;
  r.channel[2].type = 7;
  r.ip_alarm[5].in_use = 1;
  r.ip_alarm[5].alarm_ack = 1;
  r.channel[3].minmax_reset = 1;
  r.ip_alarm[6].in_use = 1;
  r.ip_alarm[6].needs_update = 1;
  r.auto_status_enable = 1;
  r.interval = 0;
  r.pgate_version = 1;
  const std::vector<int> want = {0x0C, 0x03, 0x03, 0x0E, 0x0F, 0x04, 0x0B, 0x06, 0x06, 0x09,
                                 0x05, 0x00, 0x01, 0x0D, 0x00, 0x01, 0x0D};
  EXPECT_EQ(commands(fd, node, 21), want);
  EXPECT_EQ(r.flash_request, 0);
  EXPECT_EQ(r.needs_update, 0);
  EXPECT_EQ(r.Network.needs_update, 0);
  EXPECT_EQ(r.channel[2].needs_update, 0);
  EXPECT_EQ(r.channel[1].status, 0);
  EXPECT_EQ(r.ip_alarm[6].needs_update, 0);
}

// The payloads of the channel commands and the network settings.
TEST_F(Scheduler, CommandPayloads) {
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 5), "W", &node, 2);
  const uint8_t u = nl::unit_of_fd(fd);
  dimg::unit_def& r = unit(u);
  r.in_use = 1;
  nl::g.get_node_sets[u] = 0;
  struct Case {
    const char* what;
    void (*set)(dimg::unit_def&);
    Bytes payload;
  };
  const Case cases[] = {
      {"alarm ack", [](dimg::unit_def& x) { x.channel[4].in_use = 1; x.channel[4].type = 12; x.channel[4].alarm_ack = 1; },
       Bytes{12, 4, u, 0x55}},
      {"IP alarm ack", [](dimg::unit_def& x) { x.ip_alarm[63].in_use = 1; x.ip_alarm[63].alarm_ack = 2; },
       Bytes{20, 63, u, 0x55}},
      {"min/max reset", [](dimg::unit_def& x) { x.channel[10].in_use = 1; x.channel[10].minmax_reset = 1; },
       Bytes{10, 0xA1, 0xA2, 0xA3}},
      {"delete wired sensor", [](dimg::unit_def& x) { x.channel[9].in_use = 1; x.channel[9].needs_update = 2; },
       Bytes{9, 0xCC, 0xBB, 0xAA}},
      {"network settings",
       [](dimg::unit_def& x) {
         x.Network = dimg::network_def{ip(10, 0, 0, 7), ip(10, 0, 0, 1), ip(255, 255, 255, 0), ip(10, 0, 0, 254),
                                       ip(10, 0, 0, 53), 1, 1, {0, 0}};
       },
       Bytes{10, 0, 0, 1, 10, 0, 0, 7, 255, 255, 255, 0, 10, 0, 0, 254, 10, 0, 0, 53}},
  };
  for (const Case& c : cases) {
    c.set(r);
    const Bytes f = pass(node);
    ASSERT_GE(f.size(), 9u) << c.what;
    EXPECT_EQ(Bytes(f.begin() + 8, f.end() - 1), c.payload) << c.what;
    EXPECT_EQ(Bytes(f.begin() + 5, f.begin() + 8), (Bytes{0x55, 0xAA, 0xBB})) << c.what;
    answer(fd, f);
    EXPECT_TRUE(pass(node).empty()) << c.what << ": served twice";
  }
  // A node below support level 2 gets no network settings; the flag stays.
  r.node_support_level = 1;
  r.Network.needs_update = 1;
  EXPECT_TRUE(pass(node).empty());
  EXPECT_EQ(r.Network.needs_update, 1);
}

// A wireless node: additions (waiting for a serial), deletion with the
// serial zeroed, the wireless list and diagnostics, the channel change.
TEST_F(Scheduler, WirelessRequests) {
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 8), "R", &node, 3);
  const uint8_t u = nl::unit_of_fd(fd);
  dimg::unit_def& r = unit(u);
  r.in_use = 1;
  nl::g.get_node_sets[u] = 0;
  // The sign-on asked for the sensor list at once; its type check is done.
  if (!nl::tx_slot_free()) answer(fd, Bytes(nl::g.tx.frame, nl::g.tx.frame + nl::g.tx.len));
  nl::g.wireless_list_initial_check[u] = 0;
  drain(node);
  clock_->advance_ms(1);
  // List and diagnostics first run now (their periods are long past).
  EXPECT_EQ(commands(fd, node, 3), (std::vector<int>{0x42, 0x43}));

  r.channel[2].wireless_adding = 2;  // serial not known yet
  r.channel[5].wireless_adding = 1;
  r.channel[5].wireless_sn = 0x12345678;
  r.channel[5].wireless_end = 3;
  r.channel[5].wireless_rate = 4;
  r.channel[5].wireless_type = 12;
  std::memcpy(r.channel[5].name, "Freezer", 7);
  Bytes f = pass(node);
  ASSERT_EQ(f.size(), 49u);
  EXPECT_EQ(f[4], 0x40);
  EXPECT_EQ(Bytes(f.begin() + 8, f.begin() + 23), (Bytes{0, 0, 0x56, 0x78, 5, 3, 4, 12, 'F', 'r', 'e', 'e', 'z', 'e', 'r'}));
  answer(fd, f);
  EXPECT_EQ(r.channel[5].wireless_adding, 0);
  EXPECT_TRUE(pass(node).empty());
  EXPECT_EQ(r.channel[2].wireless_adding, 2);
  r.channel[2].wireless_sn = 0x0101;
  f = pass(node);
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[4], 0x40);
  EXPECT_EQ(f[12], 2);
  answer(fd, f);

  // Deletion: no in_use needed on a wireless unit.
  r.channel[5].needs_update = 2;
  f = pass(node);
  ASSERT_EQ(f.size(), 17u);
  EXPECT_EQ(f[4], 0x41);
  EXPECT_EQ(Bytes(f.begin() + 8, f.end() - 1), (Bytes{0, 0, 0x56, 0x78, 5, 0, 0, 0}));
  EXPECT_EQ(r.channel[5].wireless_sn, 0u);
  const auto rec = records();
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec.back(), "inp " + std::to_string(u) + " 5 wireless_sn 0");
  answer(fd, f);

  r.wireless_channel = 14;
  r.wireless_channelchange = 1;
  f = pass(node);
  ASSERT_EQ(f.size(), 49u);
  EXPECT_EQ(Bytes(f.begin() + 8, f.begin() + 14), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 14, 0}));
  answer(fd, f);
  EXPECT_EQ(r.wireless_channelchange, 0);

  // The periodic requests come back after their periods.
  clock_->advance_ms(90000);
  EXPECT_EQ(commands(fd, node, 2), (std::vector<int>{0x42}));
  clock_->advance_ms(30000);
  EXPECT_EQ(commands(fd, node, 2), (std::vector<int>{0x43}));
}

// An output switched on "to be confirmed" is sent once as 2 and then reads 1.
TEST_F(Scheduler, OutputStateTwoIsConfirmed) {
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 5), "P", &node, 2);
  const uint8_t u = nl::unit_of_fd(fd);
  dimg::unit_def& r = unit(u);
  r.in_use = 1;
  nl::g.get_node_sets[u] = 0;
  r.pgate_in_use = 1;
  r.pgate_outlet[2].state = 2;
  r.pgate_outlet[6].state = 1;
  events();
  const Bytes f = pass(node);
  ASSERT_EQ(f.size(), 29u);
  EXPECT_EQ(f[4], 0x03);
  EXPECT_EQ(f[8 + 4], u);
  EXPECT_EQ(f[8 + 7], 0xBB);
  EXPECT_EQ(Bytes(f.begin() + 20, f.begin() + 28), (Bytes{0, 0, 2, 0, 0, 0, 1, 0}));
  EXPECT_EQ(r.pgate_outlet[2].state, 1);
  const auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0][0], 9);
  EXPECT_EQ(ev[0][21], 2);
  EXPECT_EQ(ev[0][24], 2);
  EXPECT_EQ(ev[1][21], 1);
  EXPECT_EQ(ev[1][24], 6);
  const auto rec = records();
  ASSERT_GE(rec.size(), 2u);
  EXPECT_EQ(rec[rec.size() - 2], "10 " + std::to_string(u) + " 2 state");
  answer(fd, f);
  EXPECT_TRUE(pass(node).empty());
}

// Two units ask for new input programming while the slot is busy: both get
// their 0x04, one after the other.
TEST_F(Scheduler, DeferredProgrammingForTwoUnits) {
  int n1, n2;
  const int fd1 = signed_on_node(ip(10, 0, 0, 5), "A", &n1, 2);
  const int fd2 = signed_on_node(ip(10, 0, 0, 6), "B", &n2, 2);
  const uint8_t u1 = nl::unit_of_fd(fd1), u2 = nl::unit_of_fd(fd2);
  ASSERT_EQ(nl::build_host_command(fd1, u1, 0x00, nullptr, 0, 0), 0);
  nl::transmit_step();
  const Bytes busy = frames(drain(n1)).at(0);
  EXPECT_EQ(nl::send_input_programming(fd2, u2), 1);
  EXPECT_EQ(nl::send_input_programming(fd1, u1), 1);
  nl::deferred_programming_step();
  nl::transmit_step();
  EXPECT_TRUE(drain(n2).empty());
  answer(fd1, busy);
  for (int node : {n1, n2}) {
    nl::deferred_programming_step();
    nl::transmit_step();
    const auto fs = frames(drain(node));
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0][4], 0x04);
    EXPECT_EQ(fs[0].size(), 273u);
    answer(node == n1 ? fd1 : fd2, fs[0]);
  }
  nl::deferred_programming_step();
  EXPECT_TRUE(nl::tx_slot_free());
}

}  // namespace
}  // namespace nltest
