// Frames from nodes: validation, reply matching, sign-on and the effects of
// the node's messages on the device image.
#include <cmath>
#include <regex>

#include "nodelink/convert.h"
#include "nodelink/protocol.h"
#include "nodelink/record_command.h"
#include "tests/unit/nodelink/nl_fixture.h"

namespace nltest {
namespace {

class Protocol : public NodeLinkTest {};

// A unit signed on, then a command outstanding in the slot: frames that
// must be refused leave the slot busy; the well-formed reply releases it.
TEST_F(Protocol, FrameValidationTable) {
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 5), "N", &node);
  struct Case {
    const char* what;
    Bytes bytes;
    bool accepted;
  };
  auto ack = [](uint16_t id) { return frame(id, 0x13); };
  auto with = [](Bytes b, std::size_t i, uint8_t v) {
    b[i] = v;
    return b;
  };
  auto longer = [](Bytes b) {
    b.push_back(0);
    return b;
  };
  const std::vector<Case> cases = {
      {"fewer than 9 bytes", Bytes{0, 9, 0, 1, 0x13, 0, 0, 0}, false},
      {"9 bytes, wrong trailer", with(ack(1), 8, 0x00), false},
      {"declared length below 9", with(ack(1), 1, 8), false},
      {"declared length above the bytes", with(ack(1), 1, 10), false},
      {"declared length below the bytes", longer(ack(1)), false},
      {"payload without trailer", with(frame(1, 0x13, Bytes{1, 2, 3}), 11, 0x00), false},
      {"unknown command", frame(1, 0x7E), false},
      {"9 bytes with trailer, empty payload", ack(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nl::build_host_command(fd, 1, 0x03, Bytes(20, 0).data(), 20, 0);
    nl::transmit_step();
    ASSERT_EQ(coding::load_be16(nl::g.tx.frame + 2), 1u);  // first 0x03 of the run has id 1
    const int r = nl::process_message(c.bytes.data(), static_cast<int>(c.bytes.size()), fd);
    EXPECT_EQ(r == 0, c.accepted);
    EXPECT_EQ(nl::tx_slot_free(), c.accepted);
    // Free the slot for the next case (same id again).
    nl::g.tx.send = nl::g.tx.has_been_ack = 1;
    nl::g.mes_id_counter[0x03] = 0;
  }
}

TEST_F(Protocol, PayloadShorterThanCatalogueIsDropped) {
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 5), "N", &node);
  unit(1).channel[0].real_value = 7.0f;
  const Bytes p = input_payload(1, 0, 42.0f, 1.0f, 50.0f);
  feed(fd, frame(3, 0x20, Bytes(p.begin(), p.begin() + 100)));
  EXPECT_EQ(unit(1).channel[0].real_value, 7.0f);
  EXPECT_TRUE(drain(node).empty());  // no 0x30 either
  feed(fd, frame(4, 0x20, p));
  EXPECT_EQ(unit(1).channel[0].real_value, 42.0f);
  const auto f = frames(drain(node));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0], (Bytes{0, 9, 0, 4, 0x30, 1, 2, 3, 0xA5}));
}

// Reply matching: the reply must come on the slot's connection, carry its
// id and answer its command; otherwise nothing is applied or released.
TEST_F(Protocol, ReplyMatching) {
  int na, nb;
  const int a = signed_on_node(ip(10, 0, 0, 5), "A", &na);
  const int b = signed_on_node(ip(10, 0, 0, 6), "B", &nb);
  ASSERT_EQ(nl::build_host_command(a, 1, 0x00, nullptr, 0, 0), 0);
  nl::transmit_step();
  const uint16_t id = coding::load_be16(nl::g.tx.frame + 2);
  const auto sent = frames(drain(na));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Bytes{0, 9, uint8_t(id >> 8), uint8_t(id), 0x00, 0xAA, 0xBB, 0xCC, 0xA5}));

  const Bytes data = input_payload(1, 0, 33.0f, 30.0f, 35.0f);
  feed(b, frame(id, 0x10, data));                      // other connection
  feed(a, frame(static_cast<uint16_t>(id + 1), 0x10, data));  // other id
  feed(a, frame(id, 0x11, Bytes(512, 0)));             // answers another command
  EXPECT_FALSE(nl::tx_slot_free());
  EXPECT_EQ(unit(1).channel[0].real_value, 0.0f);
  EXPECT_EQ(unit(2).channel[0].real_value, 0.0f);

  feed(a, frame(id, 0x10, data));
  EXPECT_TRUE(nl::tx_slot_free());
  EXPECT_EQ(unit(1).channel[0].real_value, 33.0f);
  EXPECT_EQ(unit(1).channel[0].min, 30.0f);
  EXPECT_EQ(unit(1).channel[0].max, 35.0f);
}

TEST_F(Protocol, HexDumpForm) {
  Bytes b(27);
  for (int i = 0; i < 27; ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(nl::hex_dump(b.data(), 6), "A0A1A2A3A4-A5");
  EXPECT_EQ(nl::hex_dump(b.data(), 27),
            "A0A1A2A3A4-A5A6A7A8A9-AAABACADAE-AFB0B1B2B3-B4B5B6B7B8-\nB9BA");
  const Bytes big(1573, 0x0F);
  const std::string d = nl::hex_dump(big.data(), static_cast<int>(big.size()));
  EXPECT_LT(d.size(), 2000u);
  EXPECT_EQ(d.substr(d.size() - 3), "...");
}

TEST_F(Protocol, MessageIdsCountPerCommandAndWrap) {
  EXPECT_EQ(nl::next_mes_id(0x00), 1);
  EXPECT_EQ(nl::next_mes_id(0x00), 2);
  EXPECT_EQ(nl::next_mes_id(0x01), 1);
  nl::g.mes_id_counter[0x0A] = 65535;
  EXPECT_EQ(nl::next_mes_id(0x0A), 0);
}

// Sign-on of a new node: unit 1, image fields, templates for its typed
// channels, store file, event, and the 1573-byte reply.
TEST_F(Protocol, SignOnOfNewNode) {
  dimg::input_template_def& t = img_->input_templates[1];
  std::strcpy(t.name, "Temp template");
  t.alarm_low = 5.0f;
  t.alarm_high = 30.0f;
  t.rec_time = 60;
  t.reset_time = 600;
  t.alarm_on_clear = 1;
  unit(1).percent_change = 2.5f;
  unit(1).on_change_enable = 1;
  unit(1).pgate_outlet[3].state = 1;
  unit(1).ip_alarm[2].ip_address = ip(192, 168, 1, 9);
  unit(1).ip_alarm[2].port = 80;
  unit(1).ip_alarm[2].timeout = 5;
  unit(1).ip_alarm[2].in_use = 1;
  unit(1).ip_alarm[2].valid = 1;
  unit(1).ip_alarm[3].in_use = 1;  // not valid: sent as not in use
  clock_->set(1800000000);

  int node;
  const int fd = connect_node(ip(10, 1, 2, 3), &node);
  Bytes types = {1, 15, 15, 15, 15, 15, 15, 15};
  feed(fd, frame(0x1234, 0x23, signon_payload(ip(10, 1, 2, 3), "Boiler room", 0, types), 2));

  EXPECT_EQ(nl::unit_of_fd(fd), 1);
  EXPECT_EQ(unit(1).in_use, 1);
  EXPECT_EQ(unit(1).status, 0);
  EXPECT_EQ(unit(1).node_support_level, 2);
  EXPECT_STREQ(unit(1).name, "Boiler room");
  const uint8_t* ipb = reinterpret_cast<const uint8_t*>(&unit(1).ip);
  EXPECT_EQ(Bytes(ipb, ipb + 4), (Bytes{10, 1, 2, 3}));
  EXPECT_EQ(unit(1).channel[0].type, 1);
  EXPECT_STREQ(unit(1).channel[0].name, "Temp template");
  EXPECT_EQ(unit(1).channel[0].alarm_high, 30.0f);
  EXPECT_EQ(img_->system.schedule_change, 1);

  const auto out = frames(drain(node));
  ASSERT_EQ(out.size(), 1u);
  const Bytes& r = out[0];
  ASSERT_EQ(r.size(), 1573u);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), (Bytes{0x06, 0x25, 0x12, 0x34, 0x33, 1, 2, 3}));
  EXPECT_EQ(r.back(), 0xA5);
  const uint8_t* p = r.data() + 8;
  EXPECT_EQ(coding::load_be32(p), 1800000000u);
  EXPECT_EQ(p[4], 1);
  EXPECT_EQ(p[5], 1);
  EXPECT_EQ(p[7], 2);
  EXPECT_EQ(coding::load_le_f32(p + 8), 2.5f);
  EXPECT_EQ(p[12 + 3], 1);
  const uint8_t* ch0 = p + 20;
  EXPECT_EQ(coding::load_le_f32(ch0 + 4), 5.0f);
  EXPECT_EQ(coding::load_le_f32(ch0 + 8), 30.0f);
  EXPECT_EQ(coding::load_be32(ch0 + 12), 60u);
  EXPECT_EQ(coding::load_be32(ch0 + 16), 600u);
  EXPECT_EQ(ch0[20], 1);
  EXPECT_EQ(Bytes(ch0 + 21, ch0 + 24), (Bytes{0x55, 0xAA, 0xCC}));
  const uint8_t* ipa = p + 20 + 264 + 2 * 20;
  EXPECT_EQ(coding::load_be32(ipa), ip(192, 168, 1, 9));
  EXPECT_EQ(coding::load_be16(ipa + 12), 5);
  EXPECT_EQ(coding::load_be16(ipa + 14), 80);
  EXPECT_EQ(ipa[18], 1);
  EXPECT_EQ(ipa[19], 0x55);
  EXPECT_EQ((ipa + 20)[18], 0);

  // Store file: 640 bytes, entry 0 counts one, entry 1 holds the node.
  const Bytes sf = store_file();
  ASSERT_EQ(sf.size(), 640u);
  uint32_t tot, addr;
  int32_t sfd;
  std::memcpy(&tot, sf.data() + 12, 4);
  std::memcpy(&addr, sf.data() + 24, 4);
  std::memcpy(&sfd, sf.data() + 28, 4);
  EXPECT_EQ(tot, 1u);
  EXPECT_EQ(addr, ip(10, 1, 2, 3));
  EXPECT_EQ(sfd, fd);
  EXPECT_EQ(sf[36], 1);
  EXPECT_EQ(sf[56], 255);

  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0][0], 7);
  EXPECT_EQ(Bytes(ev[0].begin() + 16, ev[0].begin() + 20), (Bytes{10, 1, 2, 3}));
  EXPECT_EQ(ev[0][23], 1);
  EXPECT_EQ(ev[0][25], 0);
  EXPECT_EQ(ev[0][27], 2);

  const auto rec = records();
  EXPECT_NE(std::find(rec.begin(), rec.end(), "6 1 0 in_use"), rec.end());
  EXPECT_NE(std::find(rec.begin(), rec.end(), "6 1 0 name"), rec.end());
  EXPECT_NE(std::find(rec.begin(), rec.end(), "inp 1 0"), rec.end());
  EXPECT_EQ(std::find(rec.begin(), rec.end(), "inp 1 1"), rec.end());  // type 15 loads nothing
}

// A known node (in the store file) keeps its unit; only channels flagged
// as changed get a template; the old connection is replaced by the new.
TEST_F(Protocol, SignOnOfKnownNodeAndReconnect) {
  write_store(store_bytes({{ip(10, 0, 0, 9), 4}}, 1));
  nl::read_store_file();
  std::strcpy(unit(4).channel[0].name, "Kept");
  std::strcpy(unit(4).channel[2].name, "Replaced");
  img_->input_templates[9].alarm_low = 1.0f;
  std::strcpy(img_->input_templates[9].name, "Humidity");

  int n1;
  const int fd1 = connect_node(ip(10, 0, 0, 9), &n1);
  feed(fd1, frame(1, 0x23, signon_payload(ip(10, 0, 0, 9), "Known", 0x04, {1, 1, 9, 15, 15, 15, 15, 15}), 1));
  EXPECT_EQ(nl::unit_of_fd(fd1), 4);
  EXPECT_STREQ(unit(4).channel[0].name, "Kept");
  EXPECT_STREQ(unit(4).channel[2].name, "Humidity");
  EXPECT_EQ(unit(4).channel[2].type, 9);
  ASSERT_EQ(frames(drain(n1)).size(), 1u);

  // A command outstanding on the old connection follows the node.
  ASSERT_EQ(nl::build_host_command(fd1, 4, 0x00, nullptr, 0, 0), 0);
  int n2;
  const int fd2 = connect_node(ip(10, 0, 0, 9), &n2);
  feed(fd2, frame(2, 0x23, signon_payload(ip(10, 0, 0, 9), "Known"), 1));
  EXPECT_FALSE(nl::conn_exists(fd1));
  EXPECT_EQ(nl::g.tx.filedescriptor, fd2);
  EXPECT_EQ(nl::unit_of_fd(fd2), 4);
  EXPECT_EQ(nl::g.act[0].tot_sk, 1u);
  uint8_t probe;
  EXPECT_EQ(::recv(n1, &probe, 1, MSG_DONTWAIT), 0);  // old connection closed
}

// A node signs on again from a new connection while the reply to a host
// command is still on its old one, and both arrive before the loop looks:
// the old connection (the lower descriptor) is read first, so the reply
// releases the slot before the sign-on closes that connection. epoll reports
// the new connection first here, because its bytes came first.
TEST_F(Protocol, ReplyOnOldConnectionIsReadBeforeSignOnOnNewOne) {
  const uint32_t addr = ip(10, 0, 0, 9);
  int n1;
  const int fd1 = signed_on_node(addr, "Node", &n1);
  ASSERT_EQ(nl::unit_of_fd(fd1), 1);
  ASSERT_EQ(nl::build_host_command(fd1, 1, 0x00, nullptr, 0, 0), 0);
  nl::transmit_step();
  const auto sent = frames(drain(n1));
  ASSERT_EQ(sent.size(), 1u);
  const uint16_t id = coding::load_be16(sent[0].data() + 2);

  int n2;
  const int fd2 = connect_node(addr, &n2);
  ASSERT_LT(fd1, fd2);
  const Bytes signon = frame(2, 0x23, signon_payload(addr, "Node"), 2);
  const Bytes reply = frame(id, 0x10, input_payload(1, 0, 33.0f, 30.0f, 35.0f));
  ASSERT_EQ(::send(n2, signon.data(), signon.size(), 0), static_cast<ssize_t>(signon.size()));
  ASSERT_EQ(::send(n1, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
  ASSERT_EQ(nl::net_poll(1000), 2);

  EXPECT_TRUE(nl::tx_slot_free());
  EXPECT_EQ(unit(1).channel[0].real_value, 33.0f);
  EXPECT_FALSE(nl::conn_exists(fd1));
  EXPECT_EQ(nl::unit_of_fd(fd2), 1);
  const auto answered = frames(drain(n2));
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0][4], 0x33);
}

TEST_F(Protocol, SignOnAddressMustMatchPeerUnlessAllowed) {
  int node;
  const int fd = connect_node(ip(10, 0, 0, 7), &node);
  feed(fd, frame(1, 0x23, signon_payload(ip(10, 0, 0, 8), "Spoof")));
  EXPECT_EQ(nl::unit_of_fd(fd), 0);
  EXPECT_EQ(nl::g.stt[0].tot_sk, 0u);
  EXPECT_TRUE(drain(node).empty());
  EXPECT_EQ(unit(1).in_use, 0);

  {
    std::ofstream conf(root_ + "/nolt/nolt.conf");
    conf << "progport=9000\nnodesignonanyaddress=1\n";
  }
  nl::load_settings();
  feed(fd, frame(2, 0x23, signon_payload(ip(10, 0, 0, 8), "Behind NAT")));
  EXPECT_EQ(nl::unit_of_fd(fd), 1);
  EXPECT_EQ(frames(drain(node)).size(), 1u);
}

TEST_F(Protocol, FullTableGivesNoUnit) {
  std::vector<std::pair<uint32_t, uint8_t>> slots;
  for (int u = 1; u <= 31; ++u) slots.push_back({ip(10, 0, 1, u), static_cast<uint8_t>(u)});
  write_store(store_bytes(slots, 31));
  nl::read_store_file();
  int node;
  const int fd = connect_node(ip(10, 0, 2, 1), &node);
  feed(fd, frame(1, 0x23, signon_payload(ip(10, 0, 2, 1), "One too many")));
  EXPECT_EQ(nl::unit_of_fd(fd), 0);
  EXPECT_TRUE(drain(node).empty());
  EXPECT_TRUE(nl::conn_exists(fd));  // kept until the sign-on limit
}

TEST_F(Protocol, NodeSuppliedNameIsBounded) {
  int node;
  const int fd = connect_node(ip(10, 0, 0, 5), &node);
  Bytes p = signon_payload(ip(10, 0, 0, 5), "");
  std::fill(p.begin() + 16, p.end(), 'x');  // 32 bytes, no NUL
  feed(fd, frame(1, 0x23, p));
  EXPECT_EQ(strnlen(unit(1).name, sizeof unit(1).name), 31u);
  EXPECT_EQ(unit(1).name[31], 0);
}

// A frame split by TCP is processed once it is whole; two frames in one
// read are both processed.
TEST_F(Protocol, SplitAndJoinedFrames) {
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 5), "N", &node);
  const Bytes f = frame(9, 0x20, input_payload(1, 0, 12.5f, 12.0f, 13.0f));
  nl::conn_feed(fd, f.data(), 1);
  nl::conn_feed(fd, f.data() + 1, 100);
  EXPECT_EQ(unit(1).channel[0].real_value, 0.0f);
  EXPECT_TRUE(drain(node).empty());
  nl::conn_feed(fd, f.data() + 101, static_cast<int>(f.size()) - 101);
  EXPECT_EQ(unit(1).channel[0].real_value, 12.5f);
  EXPECT_EQ(frames(drain(node)).size(), 1u);

  Bytes two = frame(10, 0x20, input_payload(1, 0, 1.0f, 1.0f, 1.0f));
  const Bytes second = frame(11, 0x20, input_payload(1, 0, 2.0f, 2.0f, 2.0f));
  two.insert(two.end(), second.begin(), second.end());
  feed(fd, two);
  EXPECT_EQ(unit(1).channel[0].real_value, 2.0f);
  EXPECT_EQ(frames(drain(node)).size(), 2u);
}

TEST_F(Protocol, GarbageLengthFlushesAndTooMuchCloses) {
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 5), "N", &node);
  Bytes small(200, 0xFF);  // declared length 65535
  feed(fd, small);
  EXPECT_TRUE(nl::conn_exists(fd));
  Bytes big(1500, 0xFF);
  feed(fd, big);
  EXPECT_FALSE(nl::conn_exists(fd));
  EXPECT_EQ(nl::unit_of_fd(fd), 0);
  const auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()[27], 1);
  EXPECT_EQ(ev.back()[25], 1);  // "too many bytes flushed."
}

TEST_F(Protocol, InputDataEffects) {
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 5), "N", &node);
  dimg::channel_def& c0 = unit(1).channel[0];
  c0.sub_type = 1;
  c0.in_use = 0;
  unit(1).channel[1].in_use = 1;
  unit(1).channel[1].last_alarm = 5;
  Bytes p = input_payload(12, 5, 1.0f, 2.0f, 3.0f);
  p[16 + 12] = 15;  // channel 1: no sensor
  img_->system.schedule_change = 0;
  feed(fd, frame(1, 0x20, p));
  EXPECT_EQ(c0.type, 12);
  EXPECT_EQ(c0.status, 4);      // 4 and 5 exchanged for decreasing sub_types
  // Converted on the low temperature range; minimum and maximum exchanged.
  EXPECT_EQ(c0.real_value, nl::input_to_lowctemp(1.0f));
  EXPECT_EQ(c0.max, nl::input_to_lowctemp(2.0f));  // received minimum
  EXPECT_EQ(c0.min, nl::input_to_lowctemp(3.0f));  // received maximum
  EXPECT_GT(c0.max, c0.min);
  EXPECT_EQ(c0.in_use, 1);
  EXPECT_EQ(unit(1).channel[1].in_use, 0);
  EXPECT_EQ(unit(1).channel[1].last_alarm, 0u);
  EXPECT_EQ(img_->system.schedule_change, 1);
  const auto rec = records();
  EXPECT_NE(std::find(rec.begin(), rec.end(), "2 1 0"), rec.end());
  EXPECT_NE(std::find(rec.begin(), rec.end(), "2 1 1"), rec.end());

  // Input data from a connection without a unit changes nothing, no reply.
  int other;
  const int fd2 = connect_node(ip(10, 0, 0, 6), &other);
  feed(fd2, frame(1, 0x20, input_payload(1, 0, 99.0f, 0, 0)));
  EXPECT_TRUE(drain(other).empty());
}

// With screen debug on, a reply is announced with the received code and the
// time of day.
// A record command that fails is one line of the node link's system log,
// and the save reports it.
TEST_F(Protocol, AFailedRecordCommandIsALineOfTheSystemLog) {
  std::ofstream(root_ + "/nolt/shmem_save") << "#!/bin/sh\nexit 4\n";
  EXPECT_EQ(nl::save_field(6, 3, 0, "name"), -1);
  EXPECT_EQ(nl::save_field(2, 3, 1, nullptr), -1);
  std::ifstream in(root_ + "/var/log/syslog");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find(": NLK - record command failed: /nolt/shmem_save 6 3 0 name (exit status 4)\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find(": NLK - record command failed: /nolt/shmem_save 2 3 1 (exit status 4)\n"), std::string::npos)
      << log;
}

TEST_F(Protocol, ReplyDebugLineHasTheTimeOfDay) {
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 5), "N", &node);
  nl::g.debug_screen = 1;
  testing::internal::CaptureStdout();
  feed(fd, frame(3, 0x20, input_payload(1, 0, 1.0f, 0, 2.0f)));
  const std::string out = testing::internal::GetCapturedStdout();
  nl::g.debug_screen = 0;
  EXPECT_TRUE(std::regex_search(out, std::regex("NLK - replyx_comd\\(\\) REPLY for command 20h [0-2][0-9]:[0-5][0-9]:[0-5][0-9]\n")))
      << out;
  EXPECT_EQ(frames(drain(node)).size(), 1u);
}

TEST_F(Protocol, RepeatedAlarmIsQueuedOnce) {
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 5), "N", &node);
  Bytes a(16, 3);
  a[1] = nl::unit_of_fd(fd);  // the node's own unit number
  feed(fd, frame(44, 0x22, a));
  feed(fd, frame(44, 0x22, a));
  feed(fd, frame(45, 0x22, a));
  EXPECT_EQ(nl::g.alarm_count, 2);
  EXPECT_EQ(nl::g.alarm_q[0].unit, 1);
  EXPECT_EQ(nl::g.alarm_q[1].mesid, 45);
  EXPECT_TRUE(drain(node).empty());  // 0x32 only after the dispatcher took it
}

TEST_F(Protocol, WirelessBatteryLevels) {
  const struct {
    float v;
    int level;
  } cases[] = {{4.5f, 100}, {5.0f, 100}, {3.3f, 0}, {0.0f, 0}, {3.9f, 50}, {-1.0f, 255}, {NAN, 255}};
  for (const auto& c : cases) EXPECT_EQ(nl::battery_level(c.v), c.level) << c.v;
}

TEST_F(Protocol, WirelessListEntries) {
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 5), "W", &node, 3);
  nl::g.wireless_list_initial_check[1] = 0;
  nl::build_host_command(fd, 1, 0x42, nullptr, 0, 0);
  nl::transmit_step();
  const uint16_t id = coding::load_be16(nl::g.tx.frame + 2);
  std::strcpy(unit(1).channel[0].name, "Freezer");
  std::strcpy(unit(1).channel[1].name, "Old");
  unit(1).channel[1].wireless_adding = 2;
  Bytes p(4 + 8 * 38, 0);
  auto entry = [&](int i, uint32_t sn, const char* name, uint8_t end, uint8_t rate) {
    uint8_t* e = p.data() + 4 + 38 * i;
    e[1] = static_cast<uint8_t>((sn >> 16) << 5);
    e[2] = static_cast<uint8_t>(sn >> 8);
    e[3] = static_cast<uint8_t>(sn);
    std::memcpy(e + 4, name, std::strlen(name));
    e[36] = end;
    e[37] = rate;
  };
  entry(0, 0x31234, "Unconfigured", 0, 2);  // serial set: name kept
  entry(1, 0, "Unconfigured", 0, 0);        // serial 0: name taken
  feed(fd, frame(id, 0x52, p));
  EXPECT_TRUE(nl::tx_slot_free());
  EXPECT_STREQ(unit(1).channel[0].name, "Freezer");
  EXPECT_EQ(unit(1).channel[0].wireless_sn, 0x31234u);
  EXPECT_EQ(unit(1).channel[0].wireless_rate, 2);
  EXPECT_STREQ(unit(1).channel[1].name, "Unconfigured");
  EXPECT_EQ(unit(1).channel[1].wireless_battery, 0xFF);
  EXPECT_EQ(unit(1).channel[1].wireless_power, 0xFF);
  EXPECT_EQ(unit(1).channel[1].wireless_end, 1);
  EXPECT_EQ(unit(1).channel[1].wireless_adding, 0);
}

TEST_F(Protocol, WirelessDiagnosticsOffsetsAreChecked) {
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 5), "W", &node, 3);
  auto diag = [](uint16_t hl, uint16_t rl, int records_bytes, float volts) {
    Bytes p(8, 0);
    coding::store_be16(p.data() + 4, hl);
    coding::store_be16(p.data() + 6, rl);
    Bytes h(hl, 0);
    if (hl > 0) h[0] = 14;
    p.insert(p.end(), h.begin(), h.end());
    for (int i = 0; i < records_bytes; ++i) p.push_back(0);
    for (int c = 0; c < 8 && 8 + hl + (c + 1) * rl <= static_cast<int>(p.size()); ++c) {
      coding::store_le_f32(p.data() + 8 + hl + c * rl, volts);
      p[8 + hl + c * rl + 4] = 33;
    }
    return p;
  };
  // Record length claims more than the payload holds: nothing applied.
  unit(1).channel[0].wireless_battery = 7;
  feed(fd, frame(1, 0x53, diag(2, 200, 8 * 5, 3.9f)));
  EXPECT_EQ(unit(1).channel[0].wireless_battery, 7);
  EXPECT_EQ(unit(1).wireless_channel, 0);
  // Well-formed: batteries, power, channel saved, initial check 1 -> 2
  // (1 as after a known wireless node's sign-on).
  nl::g.wireless_list_initial_check[1] = 1;
  feed(fd, frame(2, 0x53, diag(2, 5, 8 * 5, 3.9f)));
  EXPECT_EQ(unit(1).channel[7].wireless_battery, 50);
  EXPECT_EQ(unit(1).channel[7].wireless_power, 33);
  EXPECT_EQ(unit(1).wireless_channel, 14);
  EXPECT_EQ(nl::g.wireless_list_initial_check[1], 2);
}

TEST_F(Protocol, ReplyToSensorDeleteAsksForTheList) {
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 5), "W", &node, 3);
  nl::g.tx.send = nl::g.tx.has_been_ack = 1;  // the 0x42 after sign-on is done
  ASSERT_EQ(nl::build_host_command(fd, 1, 0x41, Bytes(8, 0).data(), 8, 0), 0);
  nl::transmit_step();
  const uint16_t id = coding::load_be16(nl::g.tx.frame + 2);
  drain(node);
  feed(fd, frame(id, 0x51));
  nl::transmit_step();
  const auto out = frames(drain(node));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][4], 0x42);
  EXPECT_EQ(Bytes(out[0].begin() + 5, out[0].begin() + 8), (Bytes{0, 0, 0}));
}

TEST_F(Protocol, NewSensorInformationReprogramsTheNode) {
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 5), "N", &node);
  nl::g.tx.send = nl::g.tx.has_been_ack = 1;
  std::strcpy(img_->input_templates[4].name, "Power");
  feed(fd, frame(5, 0x25, Bytes{0x02, 0, 0, 0, 1, 17, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(unit(1).channel[1].type, 17);
  EXPECT_STREQ(unit(1).channel[1].name, "Power");  // type 17 loads template 4
  nl::transmit_step();
  const auto out = frames(drain(node));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0][4], 0x35);
  EXPECT_EQ(out[1][4], 0x04);
  EXPECT_EQ(out[1].size(), 273u);
  EXPECT_EQ(Bytes(out[1].begin() + 8 + 21, out[1].begin() + 8 + 24), (Bytes{0x44, 0x55, 0x66}));
}

}  // namespace
}  // namespace nltest

namespace nltest {
namespace {

class Powergate : public NodeLinkTest {};

// Powergate data (0x24): the version byte and the in-use byte against the
// unit's fields and its support level.
TEST_F(Powergate, VersionAndInUse) {
  struct Case {
    uint8_t version_before, version_rx, expect_version;
    uint8_t level, in_use_before, in_use_rx, expect_in_use;
    bool outlets_reset;
  };
  const Case cases[] = {
      {0, 2, 2, 0, 0, 0, 0, false},  // version 2 is taken and saved
      {3, 1, 3, 0, 0, 0, 0, false},  // version 1 changes nothing here
      {3, 7, 0, 0, 0, 0, 0, false},  // anything else resets a known version to 0
      {0, 7, 0, 0, 0, 0, 0, false},
      {2, 2, 2, 0, 0, 1, 1, false},  // in-use change applied
      {2, 2, 2, 2, 2, 1, 2, false},  // level >= 1 keeps 2 while the node reports in use
      {2, 2, 2, 2, 2, 0, 0, true},   // ... and clears outlets when it reports 0
      {2, 2, 2, 0, 2, 1, 1, false},  // level 0 takes the reported value
  };
  int node;
  const int fd = signed_on_node(ip(10, 0, 0, 5), "P", &node);
  uint16_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.version_before) << "/" << int(c.version_rx) << " level "
                                    << int(c.level) << " in_use " << int(c.in_use_before) << "/" << int(c.in_use_rx));
    unit(1).pgate_version = c.version_before;
    unit(1).node_support_level = c.level;
    unit(1).pgate_in_use = c.in_use_before;
    for (auto& o : unit(1).pgate_outlet) o.state = 1;
    Bytes p(15, 0);
    coding::store_le_f32(p.data(), 120.0f);
    p[12] = c.in_use_rx;
    p[13] = 6;
    p[14] = c.version_rx;
    feed(fd, frame(id++, 0x24, p));
    EXPECT_EQ(unit(1).pgate_version, c.expect_version);
    EXPECT_EQ(unit(1).pgate_in_use, c.expect_in_use);
    EXPECT_EQ(unit(1).pgate_status, 6);
    EXPECT_EQ(unit(1).pgate_volts, 120.0f);
    EXPECT_EQ(unit(1).pgate_outlet[0].state, c.outlets_reset ? 0 : 1);
    EXPECT_EQ(frames(drain(node)).size(), 1u);  // 0x34
  }
}

// The node clock is unsigned 32-bit on the wire: times on both sides of
// 2038-01-19 03:14:07, in 2040 and at the last second (2106-02-07) go out
// with every bit.
TEST(WireTime, UnsignedPast2038) {
  for (const int64_t t : {int64_t{0x7FFFFFFF}, int64_t{0x80000000}, int64_t{2208988800}, int64_t{0xFFFFFFFF}}) {
    common::FakeClock clock(t);
    common::ScopedClock scoped(&clock);
    uint8_t b[4];
    coding::store_be32(b, nl::wire_time());
    EXPECT_EQ(coding::load_be32(b), static_cast<uint64_t>(t)) << t;
  }
}

}  // namespace
}  // namespace nltest
