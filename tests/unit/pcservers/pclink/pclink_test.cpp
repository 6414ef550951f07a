/*
 * Checks the PC link's byte-stream handling and login dialogue without sockets. Reads are joined
 * in one buffer, next_packet takes out whole STX…BEL packets with a blank in place of the STX, and
 * enforce_receive_cap bounds what stays behind. frame and frame_lines wrap replies, and
 * parse_request splits a request into command, three indices, name and data or frequency.
 * LoginDialogue is fed bytes against a zeroed device image whose profiles each test fills in, and
 * it reports a Step, its output, the bytes after the password line and its deadlines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/device_image/molvo_def.h"
#include "runtime/debuglog.h"
#include "pcservers/pclink/login.h"
#include "pcservers/pclink/packet.h"

namespace {

using pclink::LoginDialogue;
using Step = LoginDialogue::Step;

// Turns debug logging off for the whole test program before any test runs.
class Quiet : public ::testing::Environment {
 public:
  void SetUp() override { runtime::set_debug_level(-1); }
};
const auto* const kQuiet = ::testing::AddGlobalTestEnvironment(new Quiet);

// All the packets a sequence of reads yields, and what stays buffered.
struct Extracted {
  std::vector<std::string> requests;
  std::string left;
};

// After each read, every complete packet is taken out first and the cap is applied only to what
// remains, so a packet split across reads is joined before the cap can cut it.
Extracted extract(const std::vector<std::string>& reads) {
  Extracted e;
  std::string buffer;
  std::string request;
  for (const std::string& r : reads) {
    buffer += r;
    while (pclink::next_packet(buffer, request)) e.requests.push_back(request);
    pclink::enforce_receive_cap(buffer, 5);
  }
  e.left = buffer;
  return e;
}

TEST(PacketExtraction, Table) {
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    std::vector<std::string> requests;
    std::string left;
  };
  const std::string big(pclink::kReceiveCap, 'j');
  const Case cases[] = {
      {"one packet", {"\x02get 2 0 1 name\x07"}, {" get 2 0 1 name"}, ""},
      {"two packets in one read", {"\x02one\x07\x02two\x07"}, {" one", " two"}, ""},
      {"split packet", {"\x02ver", "sion\x07"}, {" version"}, ""},
      {"split at the STX", {"\x02", "a\x07\x02", "b\x07"}, {" a", " b"}, ""},
      {"junk before STX", {"junk\x02x\x07"}, {" x"}, ""},
      {"junk between packets", {"\x02x\x07zz\x02y\x07tail"}, {" x", " y"}, "tail"},
      {"no STX at all stays", {"no stx here\x07"}, {}, "no stx here\x07"},
      {"incomplete packet stays", {"\x02partial"}, {}, "\x02partial"},
      {"empty packet", {"\x02\x07"}, {" "}, ""},
      {"a second STX inside", {"\x02" "a\x02" "b\x07"}, {" a\x02" "b"}, ""},
      {"over the cap without STX", {big, "x"}, {}, ""},
      {"over the cap, then a packet", {big + "x", "\x02ok\x07"}, {" ok"}, ""},
      {"over-long packet dropped", {"\x02" + big, "\x07\x02next\x07"}, {" next"}, ""},
  };
  // Junk before an STX is dropped once a packet is found. Bytes with no STX at all are kept until
  // the cap is passed. A packet that grows past the cap is dropped whole, and scanning resumes at
  // the next STX.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Extracted e = extract(c.reads);
    EXPECT_EQ(e.requests, c.requests);
    EXPECT_EQ(e.left, c.left);
  }
}

// frame wraps text in a single STX…BEL packet. frame_lines gives each newline-ended line its own
// packet, frames a final line without a newline as it is, and turns empty text into one empty
// packet.
TEST(PacketFraming, RepliesAndLines) {
  EXPECT_EQ(pclink::frame("OK\n"), "\x02OK\n\x07");
  EXPECT_EQ(pclink::frame_lines("a\nb\nc\n"), "\x02" "a\n\x07\x02" "b\n\x07\x02" "c\n\x07");
  EXPECT_EQ(pclink::frame_lines("a\nb"), "\x02" "a\n\x07\x02" "b\x07");
  EXPECT_EQ(pclink::frame_lines(""), "\x02\x07");
}

TEST(RequestParsing, Table) {
  struct Case {
    const char* text;
    pclink::RequestForm form;
    std::string command;
    int group, slave, channel;
    std::string name, data;
    int frequency;
  };
  using F = pclink::RequestForm;
  // In " get 2 1234 1 x" the slave takes 123 and the channel 4, so the next words, 1 and x, become
  // name and data. In " get 123 0 0 x" the group stops at 12 and 3 becomes the slave. When the
  // word after the command is no number, the indices stay -1 and name and data stay empty. Data
  // keeps its inner and trailing blanks. In the frequency form, a number after the name goes to
  // frequency instead of data.
  const Case cases[] = {
      {" version", F::kData, "version", -1, -1, -1, "", "", -1},
      {" SETUP 0 0 0 rings 3", F::kData, "SETUP", 0, 0, 0, "rings", "3", -1},
      {" set 2 31 10 name Boiler  room ", F::kData, "set", 2, 31, 10, "name", "Boiler  room ", -1},
      {" get 2 1234 1 x", F::kData, "get", 2, 123, 4, "1", "x", -1},  // widths: 2, 3, 2 digits
      {" get 123 0 0 x", F::kData, "get", 12, 3, 0, "0", "x", -1},
      {" list 20", F::kData, "list", 20, -1, -1, "", "", -1},
      {" get -1 0 0 x", F::kData, "get", -1, 0, 0, "x", "", -1},
      {" poll 2 0 1 real_value 4", F::kFrequency, "poll", 2, 0, 1, "real_value", "", 4},
      {" poll 2 0 1 real_value", F::kFrequency, "poll", 2, 0, 1, "real_value", "", -1},
      {" diag uptime", F::kFrequency, "diag", -1, -1, -1, "", "", -1},
      {"", F::kData, "", -1, -1, -1, "", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const pclink::Request r = pclink::parse_request(c.text, c.form);
    EXPECT_FALSE(r.overlong);
    EXPECT_EQ(r.command, c.command);
    EXPECT_EQ(r.group, c.group);
    EXPECT_EQ(r.slave, c.slave);
    EXPECT_EQ(r.channel, c.channel);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(r.frequency, c.frequency);
  }
  // Data is cut at 256 characters.
  const pclink::Request longdata = pclink::parse_request(" set 0 0 0 name " + std::string(300, 'd'));
  EXPECT_EQ(longdata.data, std::string(256, 'd'));
  // Words over 4095 characters are refused, at the limit they are taken.
  const std::string w4095(4095, 'w');
  const std::string w4096(4096, 'w');
  EXPECT_FALSE(pclink::parse_request(" " + w4095 + " 0 0 0 n").overlong);
  EXPECT_EQ(pclink::parse_request(" " + w4095 + " 0 0 0 n").command, w4095);
  EXPECT_TRUE(pclink::parse_request(" " + w4096 + " 0 0 0 n").overlong);
  EXPECT_EQ(pclink::parse_request(" get 0 0 0 " + w4095 + " v").name, w4095);
  EXPECT_TRUE(pclink::parse_request(" get 0 0 0 " + w4096 + " v").overlong);
}

// An image with a few profiles for the login tests.
class LoginTest : public ::testing::Test {
 protected:
  // Every test, and every row of EligibilityAndLevels, starts from an all-zero image, so profiles
  // that were not set up are empty.
  void SetUp() override {
    image_ = std::make_unique<dimg::molvo_def>();
    std::memset(image_.get(), 0, sizeof(dimg::molvo_def));
  }
  // Copies name and password into the fixed fields with no terminator, so a value as long as its
  // field fills it entirely; only the first access level is set.
  dimg::profile_def& profile(int i, const char* user, const char* pass, uint8_t in_use, uint8_t valid,
                             uint8_t level) {
    dimg::profile_def& p = image_->profiles[i];
    std::memcpy(p.username, user, std::min(std::strlen(user), sizeof p.username));
    std::memcpy(p.data_password, pass, std::min(std::strlen(pass), sizeof p.data_password));
    p.in_use = in_use;
    p.valid = valid;
    p.access_level[0] = level;
    return p;
  }
  // Runs a dialogue fed with `input` in pieces of `chunk` bytes; returns the
  // step and everything the server said.
  Step run(const std::string& input, std::size_t chunk, std::string* said, std::string* leftover = nullptr,
           LoginDialogue* keep = nullptr) {
    // The dialogue starts at time 0 and every piece is fed at time 1, so no deadline runs out;
    // feeding stops at the first piece that ends the dialogue.
    LoginDialogue d(image_.get(), 0);
    std::string out = d.take_output();
    Step s = Step::kWaiting;
    for (std::size_t i = 0; i < input.size() && s == Step::kWaiting; i += chunk) {
      const std::string piece = input.substr(i, chunk);
      s = d.feed(piece.data(), piece.size(), 1);
      out += d.take_output();
    }
    if (said != nullptr) *said = out;
    if (leftover != nullptr) *leftover = d.take_leftover();
    if (keep != nullptr) *keep = d;
    return s;
  }
  std::unique_ptr<dimg::molvo_def> image_;
};

TEST_F(LoginTest, EligibilityAndLevels) {
  struct Case {
    uint8_t in_use, valid, level;
    bool ok;
    const char* reply;
  };
  // Accepted here are in_use 1 with valid 1, in_use 0 with valid 3 or 4, and in_use 2 with valid
  // 3. The level's top bit is ignored (0x83 acts as 3, 0x80 as 0), and 9 is taken as 3. The reply
  // gives the level and then the profile number, each right-aligned in three characters.
  const Case cases[] = {
      {1, 1, 3, true, "  3  5"},   {1, 0, 3, false, ""},        {0, 3, 2, true, "  2  5"},
      {0, 4, 1, true, "  1  5"},   {0, 2, 3, false, ""},        {0, 5, 3, false, ""},
      {2, 1, 3, false, ""},        {2, 3, 3, true, "  3  5"},   {1, 1, 0, false, ""},  // No Access
      {1, 1, 0x83, true, "  3  5"}, {1, 1, 0x80, false, ""},    {1, 1, 9, true, "  3  5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.in_use) << "/" << int(c.valid) << "/" << int(c.level));
    SetUp();
    profile(5, "alice", "pw", c.in_use, c.valid, c.level);
    std::string said;
    const Step s = run("alice\npw\n", 100, &said);
    EXPECT_EQ(s, c.ok ? Step::kSucceeded : Step::kFailed);
    EXPECT_EQ(said, std::string("login: password: ") + c.reply);
  }
}

TEST_F(LoginTest, NamesPasswordsAndLines) {
  profile(0, "ghost", "pw", 1, 0, 3);          // not eligible: skipped
  profile(3, "ghost", "other", 1, 1, 2);       // the first eligible one with the name
  profile(7, std::string(32, 'n').c_str(), "secret", 1, 1, 1);
  struct Case {
    const char* what;
    std::string input;
    Step step;
    int profile;
  };
  const Case cases[] = {
      {"plain", "ghost\nother\n", Step::kSucceeded, 3},
      {"CR LF lines", "ghost\r\nother\r\n", Step::kSucceeded, 3},
      {"wrong password", "ghost\nwrong\n", Step::kFailed, 3},
      {"unknown user", "nobody\nx\n", Step::kFailed, -1},
      {"empty user", "\npw\n", Step::kFailed, -1},
      {"name compared on 32 characters", std::string(32, 'n') + "\nsecret\n", Step::kSucceeded, 7},
      {"name line cut at 34 characters", std::string(32, 'n') + "ZZZZ\nsecret\n", Step::kFailed, 7},
  };
  // Pieces of 1, 3 and 100 bytes must give the same result wherever a line is split; profile()
  // names the profile the name matched even when the password is wrong, and -1 when no name
  // matched.
  for (const Case& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{100}}) {
      SCOPED_TRACE(testing::Message() << c.what << " chunk " << chunk);
      LoginDialogue d(image_.get(), 0);
      const Step s = run(c.input, chunk, nullptr, nullptr, &d);
      EXPECT_EQ(s, c.step);
      EXPECT_EQ(d.profile(), c.profile);
    }
  }
}

TEST_F(LoginTest, BytesAfterThePasswordLineAreKept) {
  profile(2, "bob", "pw", 1, 1, 2);
  std::string said;
  std::string left;
  // The password line ends the dialogue, and the two packets after it in the same read are handed
  // back untouched as leftover.
  EXPECT_EQ(run("bob\npw\n\x02version\x07\x02groups\x07", 100, &said, &left), Step::kSucceeded);
  EXPECT_EQ(said, "login: password:   2  2");
  EXPECT_EQ(left, "\x02version\x07\x02groups\x07");
}

TEST_F(LoginTest, WaitsAndClosedPeers) {
  profile(1, "carol", "", 1, 1, 1);
  {
    LoginDialogue d(image_.get(), 1000);
    // The login deadline counts from the start time, and tick fails exactly at the deadline, not
    // one millisecond before it.
    EXPECT_EQ(d.deadline_ms(), 1000 + pclink::login_wait_ms());
    EXPECT_EQ(d.tick(1000 + pclink::login_wait_ms() - 1), Step::kWaiting);
    EXPECT_EQ(d.tick(1000 + pclink::login_wait_ms()), Step::kFailed);
  }
  {
    LoginDialogue d(image_.get(), 0);
    // A user line received at time 50 replaces the deadline with 50 plus the password wait.
    d.feed("carol\n", 6, 50);
    EXPECT_EQ(d.deadline_ms(), 50 + pclink::password_wait_ms());
    EXPECT_EQ(d.tick(50 + pclink::password_wait_ms()), Step::kFailed);
  }
  {
    // A peer closing at the password prompt logs in with a blank password.
    LoginDialogue d(image_.get(), 0);
    d.feed("carol\n", 6, 0);
    EXPECT_EQ(d.peer_closed(1), Step::kSucceeded);
  }
  {
    LoginDialogue d(image_.get(), 0);
    EXPECT_EQ(d.peer_closed(1), Step::kFailed);
  }
}

}  // namespace
