// The PC link server's loop over real loopback sockets on a fake clock: what
// a pass calls and logs, when the idle wait counts as a time-out, the login
// prompts' own deadlines, shutdown, and the supervisor's read pipe.
#include "pcservers/pclink/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/device_image/molvo_def.h"
#include "runtime/debuglog.h"
#include "runtime/signals.h"
#include "runtime/supervisor_pipes.h"
#include "tests/unit/sandbox_root.h"

namespace {

using Calls = std::vector<std::string>;

class Recorder : public pclink::CommandHandler {
 public:
  pclink::Reply handle(pclink::Server&, int, const std::string& request) override {
    calls.push_back("handle" + request);
    pclink::Reply r;
    r.text = "echo:" + request;
    return r;
  }
  int wait_ms(pclink::Server&) override {
    if (stop_in_wait) runtime::request_shutdown();
    return wait;
  }
  void after_wait(pclink::Server&) override { calls.push_back("after_wait"); }
  void on_idle(pclink::Server&) override { calls.push_back("idle"); }
  void on_data(pclink::Server&, int) override { calls.push_back("data"); }

  int wait = 0;
  bool stop_in_wait = false;
  Calls calls;
};

class ServerLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(image_.get(), 0, sizeof(dimg::molvo_def));
    const std::vector<const char*> argv{"pclink", "-d", "3", "-l", log_.c_str()};
    runtime::debug_setup(static_cast<int>(argv.size()), argv.data(), "pclink");
    runtime::clear_shutdown();
  }
  void TearDown() override {
    server_.reset();
    for (int fd : peers_) ::close(fd);
    runtime::debug_close();
    runtime::clear_shutdown();
  }

  pclink::Server& start(runtime::SupervisorPipes* pipes = nullptr) {
    pclink::ServerOptions opt;
    opt.port = 0;
    opt.image = image_.get();
    opt.pipes = pipes;
    opt.pipe_in_poll_set = true;
    server_ = std::make_unique<pclink::Server>(opt, handler_);
    EXPECT_TRUE(server_->listen());
    return *server_;
  }

  // A connection to the server from `source` (127.0.0.1 skips the login).
  int connect_from(const char* source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a.sin_port = htons(static_cast<uint16_t>(server_->bound_port()));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    peers_.push_back(fd);
    return fd;
  }
  // What the server sent so far; "<closed>" at the end once it closed.
  static std::string received(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || errno == ECONNRESET) out += "<closed>";
      return out;
    }
  }
  Calls pass() {
    handler_.calls.clear();
    EXPECT_TRUE(server_->run_once());
    return handler_.calls;
  }
  std::string log_since(std::size_t& mark) const {
    const std::string all = testenv::read_file(log_);
    const std::string added = all.substr(mark);
    mark = all.size();
    return added;
  }

  testenv::SandboxRoot box_{{"/var/log", "/var/tmp/molvopipes"}};
  const std::string log_ = box_.path("/var/log/pclink.log");
  common::FakeClock clock_;
  common::ScopedClock scoped_clock_{&clock_};
  std::unique_ptr<dimg::molvo_def> image_ = std::make_unique<dimg::molvo_def>();
  Recorder handler_;
  std::unique_ptr<pclink::Server> server_;
  std::vector<int> peers_;
};

constexpr const char* kTimeOut = "socket returned 0:  TIME OUT";
constexpr const char* kOneReady = "socket returned 1:  Data available on 1 socket(s)!";

TEST_F(ServerLoopTest, APassTimesOutOnlyWhenItsWholeWaitRanOutWithNothingReady) {
  start();
  std::size_t mark = 0;
  const int c = connect_from("127.0.0.1");
  // The connection: after_wait comes first, and a wake with something ready
  // is no time-out although the idle wait (0) ran out as well.
  EXPECT_EQ(pass(), (Calls{"after_wait"}));
  EXPECT_EQ(server_->client_count(), 1);
  std::string log = log_since(mark);
  EXPECT_NE(log.find(kOneReady), std::string::npos) << log;
  EXPECT_EQ(log.find(kTimeOut), std::string::npos) << log;

  // Nothing ready and the wait ran out: the time-out line and on_idle.
  EXPECT_EQ(pass(), (Calls{"after_wait", "idle"}));
  EXPECT_NE(log_since(mark).find(kTimeOut), std::string::npos);

  // A request: handled after after_wait, replied to, no time-out.
  ASSERT_EQ(::send(c, "\x02version\x07", 9, 0), 9);
  EXPECT_EQ(pass(), (Calls{"after_wait", "data", "handle version"}));
  EXPECT_EQ(received(c), "\x02" "echo: version\x07");
  log = log_since(mark);
  EXPECT_NE(log.find(kOneReady), std::string::npos) << log;
  EXPECT_EQ(log.find(kTimeOut), std::string::npos) << log;

  // A wake before the wait ran out (here: the real wait of 30 ms passes
  // while the clock stands still) is no time-out either; the next pass
  // waits a whole wait again from its own start.
  handler_.wait = 30;
  EXPECT_EQ(pass(), (Calls{"after_wait"}));
  clock_.advance_ms(29);
  EXPECT_EQ(pass(), (Calls{"after_wait"}));
  EXPECT_EQ(log_since(mark).find(kTimeOut), std::string::npos);
}

TEST_F(ServerLoopTest, EachLoginPromptRunsOutOnItsOwnDeadline) {
  start();
  std::size_t mark = 0;
  const int c = connect_from("127.0.0.2");
  pass();
  EXPECT_EQ(received(c), "login: ");

  clock_.advance_ms(pclink::login_wait_ms() - 1);
  pass();
  EXPECT_EQ(received(c), "");
  ASSERT_EQ(::send(c, "someone\n", 8, 0), 8);
  pass();
  EXPECT_EQ(received(c), "password: ");

  // The password prompt has its own wait from the user line: the login
  // prompt's deadline (passed below) no longer counts.
  clock_.advance_ms(pclink::password_wait_ms() - 1);
  pass();
  EXPECT_EQ(received(c), "");
  EXPECT_EQ(log_since(mark).find("failed."), std::string::npos);

  // At the deadline the pass does not wait for the idle wait (2 s of real
  // time here): the dialogue's timer ends it at once.
  clock_.advance_ms(1);
  handler_.wait = 2000;
  EXPECT_EQ(pass(), (Calls{"after_wait"}));
  EXPECT_EQ(received(c), "<closed>");
  EXPECT_NE(log_since(mark).find("Client login from 127.0.0.2 on fd"), std::string::npos);
}

TEST_F(ServerLoopTest, AShutdownEndsThePassBeforeAnythingIsHandled) {
  start();
  std::size_t mark = 0;
  const int c = connect_from("127.0.0.1");
  pass();
  ASSERT_EQ(::send(c, "\x02version\x07", 9, 0), 9);
  // The stop signal comes while the pass is about to wait: the request
  // stays unhandled.
  handler_.stop_in_wait = true;
  handler_.calls.clear();
  EXPECT_FALSE(server_->run_once());
  EXPECT_EQ(handler_.calls, (Calls{"after_wait"}));
  EXPECT_EQ(received(c), "");
  EXPECT_NE(log_since(mark).find("Received shutdown_signal!"), std::string::npos);
  // And every later pass ends at once.
  handler_.calls.clear();
  EXPECT_FALSE(server_->run_once());
  EXPECT_EQ(handler_.calls, Calls{});
}

TEST_F(ServerLoopTest, TheReadPipeIsWatchedUntilTheControllerClosesIt) {
  runtime::SupervisorPipes::Options po;
  po.name = "pclinktest";
  po.nonblocking = true;
  po.wait_ms = 0;
  runtime::SupervisorPipes pipes(po);
  // The controller's ends: its reader must exist before the process opens
  // the write pipe without blocking.
  ASSERT_EQ(::mkfifo(pipes.read_path().c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(pipes.write_path().c_str(), 0600), 0);
  const int answers = ::open(pipes.write_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(answers, 0);
  peers_.push_back(answers);
  ASSERT_EQ(pipes.open(), 1);
  int polls = ::open(pipes.read_path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(polls, 0);

  start(&pipes);
  std::size_t mark = 0;
  // A watchdog poll ends a long wait at once and is answered; it is a wake
  // with something ready, no time-out.
  handler_.wait = 2000;
  const uint8_t poll[] = {0x03, 0xFF, 0x07, 0xA5};
  ASSERT_EQ(::write(polls, poll, sizeof poll), static_cast<ssize_t>(sizeof poll));
  EXPECT_EQ(pass(), (Calls{"after_wait"}));
  uint8_t answer[16] = {};
  EXPECT_EQ(::read(answers, answer, sizeof answer), static_cast<ssize_t>(sizeof poll));
  EXPECT_EQ(std::memcmp(answer, poll, sizeof poll), 0);
  EXPECT_NE(log_since(mark).find(kOneReady), std::string::npos);

  // The controller closes the pipe: the end of file is seen once through
  // the watch; from then on each pass serves the pipe plainly and the loop
  // does not spin on the pipe, which stays readable.
  ::close(polls);
  EXPECT_EQ(pass(), (Calls{"after_wait"}));
  EXPECT_TRUE(pipes.read_closed());
  handler_.wait = 0;
  EXPECT_EQ(pass(), (Calls{"after_wait", "idle"}));
  EXPECT_EQ(pass(), (Calls{"after_wait", "idle"}));
  EXPECT_NE(log_since(mark).find(kTimeOut), std::string::npos);
}

}  // namespace
