// Connection tables: the store file, retransmission and dead-node timelines
// on the fake clock, the connection check, deletion and clean-up.
#include "nodelink/dispatcher.h"
#include "nodelink/protocol.h"
#include "nodelink/scheduler.h"
#include "tests/unit/nodelink/nl_fixture.h"

namespace nltest {
namespace {

class Tables : public NodeLinkTest {
 protected:
  std::vector<std::pair<uint32_t, uint8_t>> loaded() const {
    std::vector<std::pair<uint32_t, uint8_t>> out;
    for (uint32_t i = 1; i <= nl::g.stt[0].tot_sk; ++i) out.push_back({nl::g.stt[i].ip, nl::g.stt[i].unit});
    return out;
  }
};

TEST_F(Tables, StoreFileLoadTable) {
  using Slots = std::vector<std::pair<uint32_t, uint8_t>>;
  const uint32_t A = ip(10, 0, 0, 1), B = ip(10, 0, 0, 2), C = ip(10, 0, 0, 3);
  struct Case {
    const char* what;
    Bytes file;
    Slots expect;
  };
  Bytes short_file = store_bytes({{A, 3}, {B, 5}}, 2);
  short_file.resize(20 * 2 + 7);  // the second node's entry is cut
  const std::vector<Case> cases = {
      {"packed entries", store_bytes({{A, 3}, {B, 5}}, 2), Slots{{A, 3}, {B, 5}}},
      {"blank slot between", store_bytes({{A, 3}, {0, 255}, {B, 5}}, 2), Slots{{A, 3}, {B, 5}}},
      {"two blank slots", store_bytes({{0, 255}, {A, 3}, {0, 0}, {0, 255}, {B, 5}}, 2), Slots{{A, 3}, {B, 5}}},
      {"unit 0 dropped", store_bytes({{A, 0}, {B, 5}}, 2), Slots{{B, 5}}},
      {"unit above 31 dropped", store_bytes({{A, 77}, {B, 5}}, 2), Slots{{B, 5}}},
      {"repeated unit dropped", store_bytes({{A, 5}, {B, 5}, {C, 6}}, 3), Slots{{A, 5}, {C, 6}}},
      {"wrong count corrected", store_bytes({{A, 3}}, 9), Slots{{A, 3}}},
      {"short file", short_file, Slots{{A, 3}}},
      {"empty file", Bytes{}, Slots{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nl::init_state(img_.get());
    std::memset(img_.get(), 0, sizeof(dimg::molvo_def));
    write_store(c.file);
    nl::read_store_file();
    EXPECT_EQ(loaded(), c.expect);
    for (const auto& [addr, u] : c.expect) {
      EXPECT_EQ(unit(u).in_use, 1);
      EXPECT_EQ(unit(u).status, 1);
      EXPECT_TRUE(nl::g.dead[u].disconnected);
      EXPECT_TRUE(nl::g.dead[u].grace);
    }
    // What is on disk afterwards loads to the same table.
    const Bytes now = store_file();
    ASSERT_EQ(now.size(), 640u);
    nl::init_state(img_.get());
    nl::read_store_file();
    EXPECT_EQ(loaded(), c.expect);
  }
}

TEST_F(Tables, MissingStoreFileIsCreatedBlank) {
  nl::read_store_file();
  const Bytes f = store_file();
  ASSERT_EQ(f.size(), 640u);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(f[20 * i + 16], 255) << i;
    EXPECT_EQ(f[20 * i + 4], 0) << i;
  }
  EXPECT_FALSE(std::ifstream(nl::store_file_path() + ".tmp").good());
}

// A store file that cannot be replaced (its name is taken by a directory)
// holds up nothing: the sign-on is answered at once, no time passes on the
// clock, and a later pass writes the table once the name is free again.
TEST_F(Tables, UnwritableStoreFileIsRetriedOnALaterPass) {
  const std::string path = nl::store_file_path();
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  const int64_t t0 = clock_->monotonic_ms();
  int node;
  const int fd = connect_node(ip(10, 0, 0, 7), &node);
  feed(fd, frame(7, 0x23, signon_payload(ip(10, 0, 0, 7), "Shed"), 2));
  const auto replies = frames(drain(node));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0][4], 0x33);
  EXPECT_EQ(clock_->monotonic_ms(), t0);
  EXPECT_TRUE(nl::g.store_unwritten);

  // Still taken: the retry fails again, quietly and without waiting.
  clock_->advance_ms(2000);
  nl::store_retry_step();
  EXPECT_EQ(clock_->monotonic_ms(), t0 + 2000);
  EXPECT_TRUE(nl::g.store_unwritten);

  ASSERT_EQ(::rmdir(path.c_str()), 0);
  nl::store_retry_step();  // not yet due
  EXPECT_FALSE(std::ifstream(path).good());
  clock_->advance_ms(1000);
  nl::store_retry_step();
  EXPECT_FALSE(nl::g.store_unwritten);
  const Bytes f = store_file();
  ASSERT_EQ(f.size(), 640u);
  uint32_t tot, addr;
  std::memcpy(&tot, f.data() + 12, 4);
  std::memcpy(&addr, f.data() + 24, 4);
  EXPECT_EQ(tot, 1u);
  EXPECT_EQ(addr, ip(10, 0, 0, 7));
  EXPECT_EQ(f[36], 1);
}

// Written at 0 s, again after 30 s and 60 s, then the connection is removed
// with "sock retx" (cause 4) and the slot is free.
TEST_F(Tables, RetransmissionTimeline) {
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 5), "N", &node);
  events();
  ASSERT_EQ(nl::build_host_command(fd, 1, 0x01, nullptr, 0, 0), 0);
  auto writes = [&] { return frames(drain(node)).size(); };
  nl::transmit_step();
  EXPECT_EQ(writes(), 1u);
  clock_->advance_ms(30000);
  nl::transmit_step();
  EXPECT_EQ(writes(), 0u);  // not more than 30 s yet
  clock_->advance_ms(1);
  nl::transmit_step();
  EXPECT_EQ(writes(), 1u);
  clock_->advance_ms(29999);
  nl::transmit_step();
  EXPECT_EQ(writes(), 0u);
  EXPECT_TRUE(nl::conn_exists(fd));
  clock_->advance_ms(1);
  nl::transmit_step();
  EXPECT_EQ(writes(), 1u);
  EXPECT_FALSE(nl::conn_exists(fd));
  EXPECT_TRUE(nl::tx_slot_free());
  EXPECT_EQ(unit(1).status, 1);
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0][27], 1);
  EXPECT_EQ(ev[0][25], 4);
}

// A late pass (more than 90 s) still frees the slot.
TEST_F(Tables, LatePassStillGivesUp) {
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 5), "N", &node);
  ASSERT_EQ(nl::build_host_command(fd, 1, 0x01, nullptr, 0, 0), 0);
  nl::transmit_step();
  clock_->advance_ms(31000);
  nl::transmit_step();
  clock_->advance_ms(120000);
  nl::transmit_step();
  EXPECT_TRUE(nl::tx_slot_free());
  EXPECT_FALSE(nl::conn_exists(fd));
}

TEST_F(Tables, RetransmissionTimerIsSettable) {
  ::setenv("NODELINK_RETX_MS", "50", 1);
  nl::load_timers(nl::g.timers);
  ::unsetenv("NODELINK_RETX_MS");
  EXPECT_EQ(nl::g.timers.retx_ms, 50);
  EXPECT_EQ(nl::g.timers.dead_ms, 360000);
}

// The limits on connections without a sign-on: any value in a sandbox
// root (this fixture's), outside one only stricter than the defaults.
TEST_F(Tables, ConnectionLimitsLoosenOnlyInASandbox) {
  testenv::ScopedEnv a("NODELINK_MAX_UNSIGNED", "100000"), b("NODELINK_SIGNON_LIMIT_MS", "900000");
  nl::load_timers(nl::g.timers);
  EXPECT_EQ(nl::g.timers.max_unsigned, 100000);
  EXPECT_EQ(nl::g.timers.signon_limit_ms, 900000);
  {
    testenv::ScopedEnv outside("APPLIANCE_ROOT", "");
    nl::timers_t t;
    nl::load_timers(t);
    EXPECT_EQ(t.max_unsigned, 256);
    EXPECT_EQ(t.signon_limit_ms, 60000);
    testenv::ScopedEnv c("NODELINK_MAX_UNSIGNED", "16"), d("NODELINK_SIGNON_LIMIT_MS", "5000");
    nl::load_timers(t);
    EXPECT_EQ(t.max_unsigned, 16);
    EXPECT_EQ(t.signon_limit_ms, 5000);
  }
}

TEST_F(Tables, DeadNodeTimeline) {
  // Unit 2 loaded from the store file (600 s grace); unit 1 signs on and
  // drops its connection (360 s).
  write_store(store_bytes({{ip(10, 0, 0, 9), 2}}, 1));
  nl::read_store_file();
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 5), "N", &node);
  ASSERT_EQ(nl::unit_of_fd(fd), 1);
  nl::remove_connection(fd, "by slave");
  EXPECT_EQ(unit(1).status, 1);

  clock_->advance_ms(360000);
  nl::check_node_dead();
  EXPECT_EQ(unit(1).status, 1);
  clock_->advance_ms(1000);
  nl::check_node_dead();
  EXPECT_EQ(unit(1).status, 10);
  EXPECT_TRUE(nl::g.dead[1].declared);
  EXPECT_EQ(unit(2).status, 1);  // at most one unit per pass, and 2 has grace
  nl::forward_step();  // unit 1's dead-node message goes to the dispatcher

  clock_->advance_ms(600000 - 361000);
  nl::check_node_dead();
  EXPECT_EQ(unit(2).status, 1);
  clock_->advance_ms(1000);
  // No further node is declared while the dispatcher has not taken unit 1's
  // dead-node message.
  nl::check_node_dead();
  EXPECT_EQ(unit(2).status, 1);
  const uint8_t ack[] = {5, 0x1B, 1, 0, 0, 0xA5};
  nl::handle_dispatcher_ack(ack, 5);
  nl::check_node_dead();
  EXPECT_EQ(unit(2).status, 10);

  // Declared once only; a sign-on resets the record.
  clock_->advance_ms(1000000);
  nl::check_node_dead();
  int n2;
  const int fd2 = connect_node(ip(10, 0, 0, 5), &n2);
  feed(fd2, frame(1, 0x23, signon_payload(ip(10, 0, 0, 5), "N")));
  EXPECT_EQ(unit(1).status, 0);
  EXPECT_FALSE(nl::g.dead[1].disconnected);
  EXPECT_FALSE(nl::g.dead[1].declared);
}

TEST_F(Tables, DeletedUnitIsDeclaredWithoutAlarm) {
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 5), "N", &node);
  nl::remove_connection(fd, "by slave");
  unit(1).in_use = 0;
  clock_->advance_ms(361000);
  nl::check_node_dead();
  EXPECT_TRUE(nl::g.dead[1].declared);
  EXPECT_EQ(unit(1).status, 1);
}

// 0x0A goes out; no 0x1A within 240 s closes the connection ("ck cnect").
TEST_F(Tables, ConnectionCheckClosesSilentNode) {
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 5), "N", &node);
  events();
  unit(1).in_use = 1;
  nl::clock_sync_step();
  ASSERT_FALSE(nl::tx_slot_free());
  EXPECT_EQ(nl::g.tx.frame[4], 0x0A);
  nl::transmit_step();
  const uint16_t id = coding::load_be16(nl::g.tx.frame + 2);
  // Answered in time: nothing happens.
  feed(fd, frame(id, 0x1A, Bytes(40, 0)));
  EXPECT_TRUE(nl::tx_slot_free());
  EXPECT_EQ(nl::g.sync[1].sync_ack, 1);
  clock_->advance_ms(300000);
  nl::check_connections();
  EXPECT_TRUE(nl::conn_exists(fd));

  // Next request 180 s later goes unanswered (reply lost, slot freed by hand).
  nl::clock_sync_step();
  ASSERT_EQ(nl::g.tx.frame[4], 0x0A);
  nl::g.tx.send = nl::g.tx.has_been_ack = 1;
  clock_->advance_ms(239000);
  nl::check_connections();
  EXPECT_TRUE(nl::conn_exists(fd));
  clock_->advance_ms(1000);
  nl::check_connections();
  EXPECT_FALSE(nl::conn_exists(fd));
  EXPECT_EQ(nl::g.sync[1].sync_tx, 5);
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0][25], 2);
}

TEST_F(Tables, NodeDeletedByUserLosesConnectionAndStoreEntry) {
  int na, nb;
  const int a = signed_on_node(ip(10, 0, 0, 5), "A", &na);
  signed_on_node(ip(10, 0, 0, 6), "B", &nb);
  events();
  unit(1).in_use = 0;
  nl::node_deletion();
  EXPECT_FALSE(nl::conn_exists(a));
  EXPECT_EQ(loaded(), (std::vector<std::pair<uint32_t, uint8_t>>{{ip(10, 0, 0, 6), 2}}));
  const Bytes f = store_file();
  uint32_t tot;
  std::memcpy(&tot, f.data() + 12, 4);
  EXPECT_EQ(tot, 1u);
  EXPECT_EQ(f[36], 2);
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0][23], 1);
  EXPECT_EQ(ev[0][25], 1);
  // The unit number is free again.
  int nc;
  const int c = connect_node(ip(10, 0, 0, 7), &nc);
  unit(1).in_use = 0;
  feed(c, frame(1, 0x23, signon_payload(ip(10, 0, 0, 7), "C")));
  EXPECT_EQ(nl::unit_of_fd(c), 1);
}

TEST_F(Tables, PeriodicCleanupRemovesUnusedUnits) {
  write_store(store_bytes({{ip(10, 0, 0, 1), 1}, {ip(10, 0, 0, 2), 2}}, 2));
  nl::read_store_file();
  unit(1).in_use = 0;
  clock_->advance_ms(30000);  // first clean-up after more than 10 * 2 + 10 s
  nl::store_cleanup();
  EXPECT_EQ(nl::g.stt[0].tot_sk, 2u);
  clock_->advance_ms(1);
  nl::store_cleanup();
  EXPECT_EQ(loaded(), (std::vector<std::pair<uint32_t, uint8_t>>{{ip(10, 0, 0, 2), 2}}));
  unit(2).in_use = 0;
  clock_->advance_ms(50000);
  nl::store_cleanup();
  EXPECT_EQ(nl::g.stt[0].tot_sk, 1u);
  clock_->advance_ms(1);
  nl::store_cleanup();
  EXPECT_EQ(nl::g.stt[0].tot_sk, 0u);
}

TEST_F(Tables, RemovalFreesSlotOfThatConnectionOnly) {
  int na, nb;
  const int a = signed_on_node(ip(10, 0, 0, 5), "A", &na);
  const int b = signed_on_node(ip(10, 0, 0, 6), "B", &nb);
  ASSERT_EQ(nl::build_host_command(a, 1, 0x00, nullptr, 0, 0), 0);
  nl::remove_connection(b, "by slave");
  EXPECT_FALSE(nl::tx_slot_free());
  nl::remove_connection(a, "by slave");
  EXPECT_TRUE(nl::tx_slot_free());
  EXPECT_EQ(nl::g.act[0].tot_sk, 0u);
}

TEST_F(Tables, NodeThatStopsReadingDoesNotBlock) {
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 5), "N", &node);
  // The node never reads: replies pile up in the output buffer until the
  // limit, then the connection is dropped as a failed write.
  const Bytes f = frame(1, 0x23, signon_payload(ip(10, 0, 0, 5), "N"));
  for (int i = 0; i < 2000 && nl::conn_exists(fd); ++i) feed(fd, f);
  EXPECT_FALSE(nl::conn_exists(fd));
}

}  // namespace
}  // namespace nltest
