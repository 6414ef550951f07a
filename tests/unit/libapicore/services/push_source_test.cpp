// The sources of pushed hints: the value monitor's comparison of the image
// with its snapshot, the local push handler's reading of the programming
// server's change lines (pure parsing and over a real loopback socket), and
// the notices derived from replies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/device_image/molvo_def.h"
#include "common/sandbox.h"
#include "libapicore/core/api_processing.h"
#include "libapicore/core/exceptions.h"
#include "libapicore/core/system_api.h"
#include "libapicore/services/device_socket.h"
#include "libapicore/services/local_push_handler.h"
#include "libapicore/services/push_notices.h"
#include "libapicore/services/value_change_monitor.h"
#include "tests/unit/libapicore/schema_fixture.h"
#include "tests/unit/libapicore/services/loopback_listener.h"
#include "tests/unit/sandbox_root.h"

using json = nlohmann::json;
namespace fs = std::filesystem;
using Triple = qel::ValueChangeMonitor::ChangeTriple;

namespace {

// ---------------------------------------------------------------------------
// Value monitor
// ---------------------------------------------------------------------------

TEST(FloatDiff, ReportsOnlyDifferencesAboveOneHundredth) {
  // A difference above 0.01 in either direction is reported. For example, 20.0 vs 20.005 is 0.005,
  // not reported; -0.006 vs 0.006 is 0.012, reported. Near 1e6 a float steps by 0.0625, so
  // 1000000.1f is stored as 1000000.125 and differs by 0.125.
  struct Case {
    float a, b;
    bool expected;
  } cases[] = {
      {20.0f, 20.005f, false}, {20.0f, 20.02f, true},  {20.02f, 20.0f, true},  {-5.0f, -5.009f, false},
      {0.0f, 0.011f, true},    {1e6f, 1e6f, false},    {1e6f, 1000000.1f, true}, {-0.006f, 0.006f, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qel::float_diff(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

class ValueMonitorTest : public ::testing::Test {
 protected:
  // calloc zeroes the whole image. real_value is set to 20.0 before init so the monitor's snapshot
  // starts from 20.0, not zero.
  void SetUp() override {
    image_ = static_cast<dimg::molvo_def*>(std::calloc(1, sizeof(dimg::molvo_def)));
    ASSERT_NE(image_, nullptr);
    image_->units[3].channel[4].real_value = 20.0f;
    monitor_.init(image_);
  }
  void TearDown() override { std::free(image_); }

  dimg::molvo_def* image_ = nullptr;
  qel::ValueChangeMonitor monitor_;
};

TEST_F(ValueMonitorTest, NothingChangedNothingReported) { EXPECT_TRUE(monitor_.getValueDiff().empty()); }

// A monitor never given an image reports nothing, and copying values is a no-op.
TEST_F(ValueMonitorTest, WithoutImageNothingIsReported) {
  qel::ValueChangeMonitor fresh;
  EXPECT_TRUE(fresh.getValueDiff().empty());
  fresh.updateCurrentValues();  // no image: nothing to copy, no crash
}

TEST_F(ValueMonitorTest, FloatThresholdOfRealValue) {
  auto& ch = image_->units[3].channel[4];
  ch.real_value = 20.005f;
  EXPECT_TRUE(monitor_.getValueDiff().empty());
  ch.real_value = 20.02f;
  // The triple is the record kind (2 for a channel), the unit and the channel index. ReadDataHint
  // maps kind 2 to doUpdateInput with unit_id and channel_id.
  EXPECT_EQ(monitor_.getValueDiff(), (std::vector<Triple>{{2, 3, 4}}));
  // The snapshot moved on: the same value is not reported again.
  EXPECT_TRUE(monitor_.getValueDiff().empty());
}

// The snapshot changes only when a difference is reported, so small steps add up against it.
// 20.006 is 0.006 from 20.0 and not reported; 20.012 is 0.012 from 20.0 and reported.
TEST_F(ValueMonitorTest, SmallStepsAddUpAgainstTheUnchangedSnapshot) {
  auto& ch = image_->units[3].channel[4];
  ch.real_value = 20.006f;
  EXPECT_TRUE(monitor_.getValueDiff().empty());
  ch.real_value = 20.012f;  // 0.006 from the last scan, 0.012 from the snapshot
  EXPECT_EQ(monitor_.getValueDiff(), (std::vector<Triple>{{2, 3, 4}}));
}

// Each case changes one field, expects exactly its triple once, then nothing. The changes stay in
// the image, but each one has been absorbed into the snapshot before the next case. Kind 6 is a
// unit with third value 0, kind 2 a channel, kind 3 an ip alarm.
TEST_F(ValueMonitorTest, EachWatchedFieldIsReportedWithItsRecord) {
  struct Case {
    const char* what;
    void (*change)(dimg::molvo_def&);
    Triple expected;
  } cases[] = {
      {"unit status", [](dimg::molvo_def& m) { m.units[7].status = 10; }, {6, 7, 0}},
      {"channel min", [](dimg::molvo_def& m) { m.units[0].channel[0].min = -1.5f; }, {2, 0, 0}},
      {"channel max", [](dimg::molvo_def& m) { m.units[31].channel[10].max = 99.0f; }, {2, 31, 10}},
      {"channel type", [](dimg::molvo_def& m) { m.units[2].channel[1].type = 3; }, {2, 2, 1}},
      {"channel status", [](dimg::molvo_def& m) { m.units[2].channel[9].status = 1; }, {2, 2, 9}},
      {"channel last_alarm", [](dimg::molvo_def& m) { m.units[5].channel[5].last_alarm = 1700000000u; }, {2, 5, 5}},
      {"channel last_ack", [](dimg::molvo_def& m) { m.units[5].channel[6].last_ack = 1u; }, {2, 5, 6}},
      {"ip alarm last_response", [](dimg::molvo_def& m) { m.units[1].ip_alarm[63].last_response = 9u; }, {3, 1, 63}},
      {"ip alarm status", [](dimg::molvo_def& m) { m.units[31].ip_alarm[0].status = 2; }, {3, 31, 0}},
      {"ip alarm last_alarm", [](dimg::molvo_def& m) { m.units[4].ip_alarm[8].last_alarm = 5u; }, {3, 4, 8}},
      {"ip alarm last_ack", [](dimg::molvo_def& m) { m.units[4].ip_alarm[9].last_ack = 6u; }, {3, 4, 9}},
  };
  for (const Case& c : cases) {
    c.change(*image_);
    EXPECT_EQ(monitor_.getValueDiff(), (std::vector<Triple>{c.expected})) << c.what;
    EXPECT_TRUE(monitor_.getValueDiff().empty()) << c.what;
  }
}

TEST_F(ValueMonitorTest, UnwatchedFieldsAreNotReported) {
  std::strcpy(image_->units[3].name, "renamed");
  image_->units[3].needs_update = 1;
  image_->units[3].channel[4].needs_update = 1;
  image_->system.schedule_change = 1;
  image_->profiles[5].in_use = 1;
  EXPECT_TRUE(monitor_.getValueDiff().empty());
}

// Fields are set out of order, but reports come in ascending unit order. Within a unit, the unit
// status (6) comes first, then channels by index, then ip alarms by index.
TEST_F(ValueMonitorTest, ReportsInUnitOrderStatusChannelsAlarms) {
  image_->units[9].ip_alarm[2].status = 1;
  image_->units[9].channel[7].status = 1;
  image_->units[9].status = 1;
  image_->units[1].ip_alarm[0].last_ack = 1;
  image_->units[9].channel[1].last_ack = 1;
  EXPECT_EQ(monitor_.getValueDiff(),
            (std::vector<Triple>{{3, 1, 0}, {6, 9, 0}, {2, 9, 1}, {2, 9, 7}, {3, 9, 2}}));
}

// Reporting the unit status refreshes the whole snapshot, which takes in the unreported 20.008.
// 20.016 is then only 0.008 away, so a total drift of 0.016 from 20.0 is never reported.
TEST_F(ValueMonitorTest, UnreportedSmallChangeIsAbsorbedWhenAnotherChangeRefreshesTheSnapshot) {
  image_->units[3].channel[4].real_value = 20.008f;
  image_->units[0].status = 1;
  EXPECT_EQ(monitor_.getValueDiff(), (std::vector<Triple>{{6, 0, 0}}));
  image_->units[3].channel[4].real_value = 20.016f;  // 0.008 from the refreshed snapshot
  EXPECT_TRUE(monitor_.getValueDiff().empty());
}

// init without an image attaches through an id file, and the sandbox root does not provide one.
// The throw leaves the monitor without an image, so it keeps reporting nothing.
TEST(ValueMonitorInit, MissingIdFileThrowsTheAttachText) {
  testenv::SandboxRoot box;
  qel::ValueChangeMonitor monitor;
  try {
    monitor.init();
    ADD_FAILURE() << "init without an id file succeeded";
  } catch (const qel::GenericException& e) {
    EXPECT_STREQ(e.what(), "shmat failed to assign");
  }
  EXPECT_TRUE(monitor.getValueDiff().empty());
}

// ---------------------------------------------------------------------------
// Local push handler: parsing
// ---------------------------------------------------------------------------

class Recorder {
 public:
  // The lock is needed because the handler's run thread calls this while the test thread reads
  // calls().
  qel::LocalPushNotificationHandler::Callback callback() {
    return [this](int a, int b, int c) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({a, b, c});
    };
  }
  std::vector<std::vector<int>> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<int>> calls_;
};

// Anything up to and including the last \x02 is dropped, and the first three blank-separated
// tokens must all be ints. "OK", fewer than three tokens, a non-number or an int overflow give an
// empty result. "6 3 0" gives a triple even without a field name.
TEST(LocalPushParse, ParseLine) {
  qel::LocalPushNotificationHandler handler;
  struct Case {
    std::string line;
    std::vector<int> expected;
  } cases[] = {
      {"2 0 5 real_value 20.5", {2, 0, 5}},
      {"\x02" "2 0 5 name Boiler room", {2, 0, 5}},
      {"\x07\x02" "4 12 0 username bob", {4, 12, 0}},  // end byte of the last frame, then the next
      {"junk\x02" "3 1 63 status 1", {3, 1, 63}},
      {"OK", {}},
      {"\x02OK", {}},
      {"2 0", {}},
      {"", {}},
      {"2 x 5 name v", {}},      // no number
      {"2  0 5 name", {}},       // two blanks make an empty token
      {"2 0 99999999999 n v", {}},  // does not fit an int
      {"6 3 0", {6, 3, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(handler.parse_line(c.line), c.expected) << c.line;
}

TEST(LocalPushParse, GetLastLine) {
  // Returns the text after the last newline, which is the unfinished line; it is empty when the
  // text ends in a newline.
  EXPECT_EQ(qel::LocalPushNotificationHandler::get_last_line("abc"), "abc");
  EXPECT_EQ(qel::LocalPushNotificationHandler::get_last_line("a\nb\nrest"), "rest");
  EXPECT_EQ(qel::LocalPushNotificationHandler::get_last_line("a\n"), "");
}

// parse_stream returns the still-pending triple. Consecutive lines for one record collapse into
// it, and the callback fires only when a different record or "OK" arrives.
TEST(LocalPushParse, LinesOfOneRecordCollapseIntoOneReport) {
  Recorder rec;
  qel::LocalPushNotificationHandler handler(rec.callback());
  std::vector<int> pending = handler.parse_stream(
      "\x02" "2 0 5 name A\n2 0 5 type 1\n2 0 5 min 0\n2 0 5 max 9\n2 0 5 units C\n", {});
  EXPECT_EQ(pending, (std::vector<int>{2, 0, 5}));
  EXPECT_TRUE(rec.calls().empty());
  // A line for another record reports the pending one and takes its place.
  pending = handler.parse_stream("2 0 6 name B\n", pending);
  EXPECT_EQ(rec.calls(), (std::vector<std::vector<int>>{{2, 0, 5}}));
  EXPECT_EQ(pending, (std::vector<int>{2, 0, 6}));
  // "OK" reports it.
  pending = handler.parse_stream("OK\n\x07", pending);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(rec.calls(), (std::vector<std::vector<int>>{{2, 0, 5}, {2, 0, 6}}));
}

TEST(LocalPushParse, ShortOrBadLinesFlushAndTheUnfinishedLineWaits) {
  Recorder rec;
  qel::LocalPushNotificationHandler handler(rec.callback());
  // The short line "2 0" flushes the pending {3, 1, 2} and leaves nothing pending. In the next
  // call the bad line "x y z" does the same.
  std::vector<int> pending = handler.parse_stream("3 1 2 status 1\n2 0\n", {});
  EXPECT_TRUE(pending.empty());
  pending = handler.parse_stream("3 1 2 status 1\nx y z\n", pending);
  EXPECT_TRUE(pending.empty());
  // Without a line end nothing is taken.
  pending = handler.parse_stream("5 1 2 name", pending);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(rec.calls(), (std::vector<std::vector<int>>{{3, 1, 2}, {3, 1, 2}}));
  // push without a callback or without pending does nothing.
  qel::LocalPushNotificationHandler silent;
  // push clears the pending vector even when there is no callback to call.
  std::vector<int> p{1, 2, 3};
  silent.push(p);
  EXPECT_TRUE(p.empty());
}

// ---------------------------------------------------------------------------
// Local push handler over a loopback socket
// ---------------------------------------------------------------------------

// A socket that connects to a test port instead of the fixed 9000.
class RedirectedSocket : public qel::DeviceSocket {
 public:
  // Records the port the handler asks for but always connects to the test port. It counts reads so
  // a test can bound how often run reads.
  explicit RedirectedSocket(int port) : port_(port) {}
  void set_port(int port) override { asked_port = port; }
  int get_port() override { return asked_port; }
  bool open() override {
    inner_.set_port(port_);
    return inner_.open();
  }
  void close() override { inner_.close(); }
  bool is_open() override { return inner_.is_open(); }
  std::size_t read(std::string& out, unsigned min_bytes, bool& eof, int timeout_ms) override {
    ++reads;
    return inner_.read(out, min_bytes, eof, timeout_ms);
  }
  std::size_t write(const std::string& data) override { return inner_.write(data); }

  int asked_port = -1;
  // Atomic because run's thread increments it while the test thread reads it.
  std::atomic<int> reads{0};

 private:
  int port_;
  qel::DeviceSocketBoost inner_;
};

class TestHandler : public qel::LocalPushNotificationHandler {
 public:
  TestHandler(Callback cb, int port) : qel::LocalPushNotificationHandler(std::move(cb)), port_(port) {}
  // Puts the redirected socket into socket_, which run then opens and reads.
  void start() override {
    redirected = std::make_shared<RedirectedSocket>(port_);
    socket_ = redirected;
  }
  std::shared_ptr<RedirectedSocket> redirected;

 private:
  int port_;
};

// A one-connection server on an ephemeral loopback port.
class FakeProgServer {
 public:
  // Unlike the programming fake, it has no thread: the test itself accepts, sends and closes.
  FakeProgServer() {
    listen_fd_ = listen_loopback(2, &port_);
  }
  ~FakeProgServer() {
    close_client();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  bool accept_client(int timeout_ms = 5000) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    client_fd_ = ::accept(listen_fd_, nullptr, nullptr);
    return client_fd_ >= 0;
  }
  // Asserts that one send call took the whole buffer. On failure ASSERT returns only from this
  // helper, and the test carries on.
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(client_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void close_client() {
    if (client_fd_ >= 0) ::close(client_fd_);
    client_fd_ = -1;
  }

 private:
  int listen_fd_ = -1;
  int client_fd_ = -1;
  int port_ = 0;
};

// Wraps text in the \x02 start and \x07 end bytes that parse_line strips.
std::string frame(const std::string& text) { return "\x02" + text + "\x07"; }

template <typename Pred>
bool eventually(Pred pred, int timeout_ms = 15000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST(LocalPushRun, WithoutSocketOrServerRunFails) {
  qel::LocalPushNotificationHandler no_socket;
  // Without start there is no socket, so run fails at once.
  EXPECT_FALSE(no_socket.run());

  int free_port = 0;
  {
    FakeProgServer probe;
    free_port = probe.port();
  }  // closed: nothing listens there now
  TestHandler handler(nullptr, free_port);
  handler.start();
  EXPECT_FALSE(handler.run());
  // run asked for port 9000, although the redirected socket connected elsewhere.
  EXPECT_EQ(handler.redirected->asked_port, 9000);
}

TEST(LocalPushRun, QuietStreamReportsOnceAndEndOfStreamEndsRun) {
  constexpr int kQuietMs = 600;
  FakeProgServer server;
  Recorder rec;
  TestHandler handler(rec.callback(), server.port());
  // Long enough that a busy machine does not stretch the gap between two
  // writes of one listing (or before the close below) into a quiet period.
  handler.set_quiet_period_ms(kQuietMs);
  handler.start();
  std::atomic<bool> finished{false};
  bool result = false;
  // result is read only after join, which orders the write. finished is atomic so eventually can
  // poll it before the join.
  std::thread runner([&] {
    result = handler.run();
    finished = true;
  });
  ASSERT_TRUE(server.accept_client());

  // An init-style listing: five lines of one record, no "OK"; reported once
  // the stream has been quiet.
  server.send(frame("2 0 5 name A\n2 0 5 type 1\n2 0 5 min 0\n"));
  server.send(frame("2 0 5 max 9\n2 0 5 units C\n"));
  EXPECT_TRUE(eventually([&] { return rec.calls().size() == 1; }));
  EXPECT_EQ(rec.calls(), (std::vector<std::vector<int>>{{2, 0, 5}}));

  // A set echo: the key line and "OK" in one frame, split across reads.
  server.send(frame("3 1 7 status 1\nOK\n"));
  // A line for another record flushes the pending one at once.
  server.send(frame("4 2 0 name x\n") + frame("5 2 1 name y\n"));
  EXPECT_TRUE(eventually([&] { return rec.calls().size() == 4; }));
  EXPECT_EQ(rec.calls(), (std::vector<std::vector<int>>{{2, 0, 5}, {3, 1, 7}, {4, 2, 0}, {5, 2, 1}}));
  // Waits past a full quiet period to show that the timer does not report the already flushed
  // changes a second time.
  std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs + 300));
  EXPECT_EQ(rec.calls().size(), 4u);  // each change once

  // A change still pending at the end of the stream is not reported, and
  // run returns instead of reading on.
  server.send("\x02" "6 4 0 status 10\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server.close_client();
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
  runner.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(rec.calls().size(), 4u);
  // Fewer than 50 reads over the whole stream shows that run waits inside reads rather than
  // spinning.
  EXPECT_LT(handler.redirected->reads.load(), 50);
  EXPECT_FALSE(handler.redirected->is_open());
}

TEST(LocalPushRun, RunAgainReconnects) {
  FakeProgServer server;
  Recorder rec;
  TestHandler handler(rec.callback(), server.port());
  handler.set_quiet_period_ms(50);
  handler.start();
  // Each round needs a fresh connection from run. The round number as the first field makes the
  // two reports distinct: {0, 0, 0} and {1, 0, 0}.
  for (int round = 0; round < 2; ++round) {
    bool result = false;
    std::thread runner([&] { result = handler.run(); });
    ASSERT_TRUE(server.accept_client());
    server.send(frame(std::to_string(round) + " 0 0 name v\nOK\n"));
    EXPECT_TRUE(eventually([&] { return rec.calls().size() == static_cast<std::size_t>(round + 1); }));
    server.close_client();
    runner.join();
    EXPECT_TRUE(result);
  }
  EXPECT_EQ(rec.calls(), (std::vector<std::vector<int>>{{0, 0, 0}, {1, 0, 0}}));
}

// ---------------------------------------------------------------------------
// Notices derived from replies
// ---------------------------------------------------------------------------

class ReplyNoticeTest : public SchemaDirTest {
 protected:

  // A full reply that includes an auth token and non-key fields, so the tests can check that
  // notices leave them out.
  static json update_input_reply(const std::string& mode = "write", int code = 0) {
    return json{
        {"Request", {{"command", "doUpdateInput"}, {"mode", mode}, {"sequence", 12}, {"requestId", "r-1"},
                     {"version", 1}}},
        {"Auth", {{"auth", "secret-token"}, {"profile_id", 4}, {"access_level", json::array({3, 3})}}},
        {"Result", {{"error_code", code}, {"message", "OK"}, {"detail", ""}}},
        {"Data", {{"unit_id", {{"value", 0}}}, {"channel_id", {{"value", 5}}}, {"name", {{"value", "Boiler"}}},
                  {"low_limit", {{"value", 1.5}}}}},
    };
  }
};

TEST_F(ReplyNoticeTest, SuccessfulChangeYieldsRequestWithProfileAndPrimaryKeysOnly) {
  const auto texts = qel::formRequestForPushNotification(update_input_reply().dump());
  ASSERT_EQ(texts.size(), 1u);
  // Auth's profile_id moves into Request, while sequence and requestId are dropped. Data keeps
  // only the schema's primary keys, and keys come out sorted as nlohmann's default object dumps
  // them.
  EXPECT_EQ(texts[0],
            R"({"Data":{"channel_id":{"value":5},"unit_id":{"value":0}},)"
            R"("Request":{"command":"doUpdateInput","mode":"write","profile_id":4,"version":1}})");
  EXPECT_EQ(texts[0].find("secret-token"), std::string::npos);
  EXPECT_EQ(texts[0].find("Boiler"), std::string::npos);
}

TEST_F(ReplyNoticeTest, RequesterProfileFromThePipelineReplacesTheReplys) {
  // A handler's reply carries no "Auth": the profile the pipeline knows is used.
  json reply = update_input_reply();
  reply.erase("Auth");
  json array = json::array({reply, update_input_reply("read"), reply});
  // Profiles are matched by position in the reply array. The read element yields no notice but
  // still uses up 8, so the third element gets null.
  const std::vector<json> profiles = {7, 8, nullptr};
  const auto texts = qel::formRequestForPushNotification(array, &profiles);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(json::parse(texts[0])["Request"]["profile_id"], 7);
  EXPECT_TRUE(json::parse(texts[1])["Request"]["profile_id"].is_null());
  // Without the pipeline's ids the reply's own "Auth" still counts.
  EXPECT_EQ(json::parse(qel::formRequestForPushNotification(update_input_reply(), nullptr)[0])["Request"]
                ["profile_id"], 4);
}

TEST_F(ReplyNoticeTest, ModesAndFailuresWithoutNotice) {
  // Only write mode with error_code 0 gives a notice. doUpdateProgramming and doUpdateNodeFlash
  // give none even when they succeed.
  for (const char* mode : {"read", "edit", "info", "auth"}) {
    EXPECT_TRUE(qel::formRequestForPushNotification(update_input_reply(mode).dump()).empty()) << mode;
  }
  EXPECT_TRUE(qel::formRequestForPushNotification(update_input_reply("write", 6).dump()).empty());
  json programming = update_input_reply();
  programming["Request"]["command"] = "doUpdateProgramming";
  EXPECT_TRUE(qel::formRequestForPushNotification(programming.dump()).empty());
  programming["Request"]["command"] = "doUpdateNodeFlash";
  EXPECT_TRUE(qel::formRequestForPushNotification(programming.dump()).empty());
  // A command the schema does not know has no primary key list: logged, no
  // notice.
  json unknown = update_input_reply();
  unknown["Request"]["command"] = "doSomethingElse";
  EXPECT_TRUE(qel::formRequestForPushNotification(unknown.dump()).empty());
  // An authentication failure has no request to speak of.
  EXPECT_TRUE(qel::formRequestForPushNotification(
                  R"({"Result":{"detail":"","error_code":4,"message":"Error: Invalid Authentication"}})")
                  .empty());
}

TEST_F(ReplyNoticeTest, ArrayReplyYieldsOneNoticePerSuccessfulElementInOrder) {
  json second = update_input_reply();
  second["Data"]["channel_id"]["value"] = 6;
  // doLogout has no primary keys in the schema, so its notice has no "Data" member.
  json logout = {{"Request", {{"command", "doLogout"}, {"mode", "write"}, {"sequence", 1}}},
                 {"Auth", {{"profile_id", 2}}},
                 {"Result", {{"error_code", 0}}},
                 {"Data", json::object()}};
  const json reply = json::array({update_input_reply(), update_input_reply("read"), second, logout});
  const auto texts = qel::formRequestForPushNotification(reply.dump());
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(json::parse(texts[0])["Data"]["channel_id"]["value"], 5);
  EXPECT_EQ(json::parse(texts[1])["Data"]["channel_id"]["value"], 6);
  // No primary keys: no "Data" at all.
  EXPECT_EQ(texts[2], R"({"Request":{"command":"doLogout","mode":"write","profile_id":2}})");
}

TEST_F(ReplyNoticeTest, FailureTexts) {
  // Text that is not JSON gives one error text with code 10 instead of an empty list.
  auto texts = qel::formRequestForPushNotification("{not json");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0],
            R"({"Result":{"detail":"Could not process the request as it is not valid JSON.","error_code":10,)"
            R"("message":"Error: Invalid JSON"}})")
      << texts[0];

  // A "Request" that is not an object: the JSON library refuses to index it.
  texts = qel::formRequestForPushNotification(R"({"Request":"doUpdateInput","Result":{"error_code":0}})");
  ASSERT_EQ(texts.size(), 1u);
  const json failure = json::parse(texts[0]);
  EXPECT_EQ(failure["Result"]["error_code"], 2);
  EXPECT_EQ(failure["Result"]["detail"].get<std::string>().rfind("Exception: ", 0), 0u);
}

TEST(ReadDataHint, ChangeTriplesBecomeReadHints) {
  // The working directory is switched to the schema directory and APIProcessing is reset before
  // and after. A failed EXPECT does not return, so the directory is still restored. Kind 6 takes
  // only unit_id and ignores the third value.
  const fs::path previous = fs::current_path();
  fs::current_path(fs::path(APPLIANCE_SOURCE_DIR) / "libapicore" / "schema");
  qel::APIProcessing::reset();
  qel::SystemAPI api(true);
  EXPECT_EQ(api.readData(2, 3, 4),
            R"({"Data":{"channel_id":{"value":4},"unit_id":{"value":3}},"Request":{"command":"doUpdateInput"}})");
  EXPECT_EQ(api.readData(3, 1, 63),
            R"({"Data":{"alarm_id":{"value":63},"unit_id":{"value":1}},"Request":{"command":"doUpdateIPAlarm"}})");
  EXPECT_EQ(api.readData(6, 7, 0), R"({"Data":{"unit_id":{"value":7}},"Request":{"command":"doUpdateNodeSetup"}})");
  fs::current_path(previous);
  qel::APIProcessing::reset();
}

}  // namespace
