// The node link's loop on the fake clock: each step runs when its own time
// check first passes, the scheduler's pass follows its flash scan and its
// wait before output changes, and an idle loop has nothing to wake for but
// the store clean-up.
#include "nodelink/loop.h"
#include "nodelink/protocol.h"
#include "nodelink/scheduler.h"
#include "tests/unit/nodelink/nl_fixture.h"

namespace nltest {
namespace {

class Loop : public NodeLinkTest {
 protected:
  void TearDown() override {
    nl::stop_steps();
    NodeLinkTest::TearDown();
  }

  // Moves the fake clock and runs what is due (two passes: handlers of a
  // pass hand their follow-up to the next one).
  void advance(int64_t ms) {
    clock_->advance_ms(ms);
    nl::node_loop().run_once(0);
    nl::node_loop().run_once(0);
  }

  // A signed-on node whose sign-on commands are done: no network settings
  // fetch, its clock synchronised just now.
  int quiet_node(int* node) {
    const int fd = signed_on_node(ip(10, 0, 0, 5), "N", node);
    const uint8_t u = nl::unit_of_fd(fd);
    nl::g.get_node_sets[u] = 0;
    nl::g.sync[u] = nl::sync_rec_t{nl::now_ms(), 0, 1};
    return fd;
  }

  std::vector<int> commands(int node) {
    std::vector<int> out;
    for (const Bytes& f : frames(drain(node))) out.push_back(f[4]);
    return out;
  }
};

// Nothing connected and nothing known: the loop sleeps until the first
// store clean-up (10 s with no known node), with no pass in between.
TEST_F(Loop, IdleLoopWaitsForTheCleanUpOnly) {
  nl::start_steps();
  EXPECT_EQ(nl::node_loop().next_wait_ms(), 10001);
  advance(10001);
  EXPECT_EQ(nl::g.first_cleanup, 0);
  EXPECT_EQ(nl::node_loop().next_wait_ms(), 50001);
}

// An output change goes out the output wait after the pass that found it,
// and that pass comes a flash scan and the rest of a pass after the start.
TEST_F(Loop, OutputChangeWaitsThreeSeconds) {
  int node;
  const int fd = quiet_node(&node);
  const uint8_t u = nl::unit_of_fd(fd);
  unit(u).pgate_in_use = 1;
  unit(u).pgate_outlet[2].state = 1;
  nl::start_steps();
  const int64_t pass = 32 * nl::g.timers.flash_pause_ms + nl::kPassRestMs;
  EXPECT_EQ(nl::node_loop().next_wait_ms(), pass);
  advance(pass);
  EXPECT_TRUE(nl::output_wait_pending());
  advance(2999);
  EXPECT_TRUE(commands(node).empty());
  advance(1);
  EXPECT_EQ(commands(node), std::vector<int>{0x03});
  EXPECT_FALSE(nl::output_wait_pending());
}

// A reply that frees the slot begins a pass: the scheduler's next command
// follows one flash scan later (10 ms for each unit and one more).
TEST_F(Loop, NextCommandFollowsTheFlashScan) {
  int node;
  const int fd = quiet_node(&node);
  const uint8_t u = nl::unit_of_fd(fd);
  nl::start_steps();
  ASSERT_EQ(nl::build_host_command(fd, u, 0x00, nullptr, 0, 0), 0);
  nl::after_io();
  advance(0);
  const auto sent = frames(drain(node));
  ASSERT_EQ(sent.size(), 1u);
  unit(u).needs_update = 1;
  const Bytes reply = frame(coding::load_be16(sent[0].data() + 2), 0x10, input_payload(1, 0, 1.0f, 0, 2.0f));
  ASSERT_EQ(::send(node, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
  advance(0);
  ASSERT_TRUE(nl::tx_slot_free());
  advance(319);
  EXPECT_TRUE(commands(node).empty());
  advance(1);
  EXPECT_EQ(commands(node), std::vector<int>{0x03});
}

// The transmit step retransmits after more than the retransmission time and
// gives up after twice that; a connection without a sign-on is closed after
// more than the sign-on limit. Each happens on its timer, not before.
TEST_F(Loop, RetransmissionAndSignOnLimitOnTheirTimers) {
  nl::g.timers.retx_ms = 30000;
  nl::g.timers.signon_limit_ms = 45000;
  int node;
  const int fd = quiet_node(&node);
  const uint8_t u = nl::unit_of_fd(fd);
  int idle;
  const int silent = connect_node(ip(10, 0, 0, 6), &idle);
  nl::start_steps();
  ASSERT_EQ(nl::build_host_command(fd, u, 0x01, nullptr, 0, 0), 0);
  nl::after_io();
  advance(0);
  EXPECT_EQ(commands(node), std::vector<int>{0x01});
  advance(30000);
  EXPECT_TRUE(commands(node).empty());
  advance(1);  // 30001
  EXPECT_EQ(commands(node), std::vector<int>{0x01});
  advance(14999);  // 45000
  EXPECT_TRUE(nl::conn_exists(silent));
  advance(1);
  EXPECT_FALSE(nl::conn_exists(silent));
  EXPECT_TRUE(nl::conn_exists(fd));
  advance(14999);  // 60000
  EXPECT_TRUE(commands(node).empty());
  advance(1);
  EXPECT_EQ(commands(node), std::vector<int>{0x01});
  EXPECT_FALSE(nl::conn_exists(fd));  // given up: "sock retx"
  EXPECT_TRUE(nl::tx_slot_free());
}

}  // namespace
}  // namespace nltest
