// The supervisor pipes over real FIFOs in a sandbox root; the test plays the
// controller the way tools/molvosim does (both its ends opened read-write).
#include "runtime/supervisor_pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/unit/sandbox_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct LogLine {
  int level;
  std::string text;
};

class PipeWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("PIPE_SERVE_WAIT_MS", "50", 1); }
  void TearDown() override {
    if (ctl_to_ >= 0) ::close(ctl_to_);
    if (ctl_from_ >= 0) ::close(ctl_from_);
    ::unsetenv("PIPE_SERVE_WAIT_MS");
  }

  runtime::SupervisorPipes::Options options(const std::string& name) {
    runtime::SupervisorPipes::Options o;
    o.name = name;
    o.log = [this](int level, const std::string& text) { lines_.push_back({level, text}); };
    return o;
  }

  // The controller's side: makes the FIFOs and opens both read-write.
  void controller(const std::string& name) {
    const std::string dir = box_.path("/var/tmp/molvopipes/");
    ASSERT_EQ(::mkfifo((dir + "molvo2" + name).c_str(), 0666), 0);
    ASSERT_EQ(::mkfifo((dir + name + "2molvo").c_str(), 0666), 0);
    ctl_to_ = ::open((dir + "molvo2" + name).c_str(), O_RDWR | O_NONBLOCK);
    ctl_from_ = ::open((dir + name + "2molvo").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(ctl_to_, 0);
    ASSERT_GE(ctl_from_, 0);
  }

  void poll_with(const Bytes& b) { ASSERT_EQ(::write(ctl_to_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

  Bytes answers() {
    Bytes out;
    uint8_t buf[512];
    for (;;) {
      ssize_t r = ::read(ctl_from_, buf, sizeof buf);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }

  bool logged(const std::string& text) const {
    for (const auto& l : lines_) {
      if (l.text == text) return true;
    }
    return false;
  }

  testenv::SandboxRoot box_{{"/var/tmp/molvopipes", "/var/log"}};
  int ctl_to_ = -1;
  int ctl_from_ = -1;
  std::vector<LogLine> lines_;
};

TEST_F(PipeWatchdogTest, PollsAreEchoedAndOtherPacketsAreNot) {
  controller("pcprogsocket");
  runtime::SupervisorPipes pipes(options("pcprogsocket"));
  ASSERT_EQ(pipes.open(), 1);
  EXPECT_TRUE(pipes.in_use());
  EXPECT_EQ(pipes.read_short_name(), "molvo2pcprogsocket");
  EXPECT_EQ(pipes.write_short_name(), "pcprogsocket2molvo");
  EXPECT_TRUE(logged("Pipe file already exists: " + pipes.read_path()));
  EXPECT_TRUE(logged("All pipes opened."));

  struct Case {
    const char* what;
    Bytes in;
    Bytes out;
  };
  const Case cases[] = {
      {"short poll", {0x03, 0xFF, 0x07, 0xA5}, {0x03, 0xFF, 0x07, 0xA5}},
      {"simulator poll", {0x05, 0xFF, 0x09, 0x00, 0x09, 0xA5}, {0x05, 0xFF, 0x09, 0x00, 0x09, 0xA5}},
      {"not a poll", {0x03, 0x01, 0x07, 0xA5}, {}},
      {"no trailer", {0x03, 0xFF, 0x07, 0x00}, {}},
      {"N = 1", {0x01, 0xA5}, {}},
      {"poll after junk", {0x02, 0xFF, 0xA5}, {0x02, 0xFF, 0xA5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    poll_with(c.in);
    pipes.serve();
    EXPECT_EQ(answers(), c.out);
  }
  EXPECT_TRUE(logged("molvo2pcprogsocket pipe, unknown signal received"));
  EXPECT_TRUE(logged("molvo2pcprogsocket pipe, WDOG received"));
  EXPECT_TRUE(logged("pcprogsocket2molvo pipe, barking back at molvo"));

  // Nothing waiting: the serve returns after its wait.
  lines_.clear();
  pipes.serve();
  EXPECT_TRUE(logged("molvo2pcprogsocket pipe timed out, OK to run main program..."));
  EXPECT_EQ(answers(), Bytes{});

  pipes.send_startup();
  EXPECT_EQ(answers(), (Bytes{0x04, 0x00, 0xFF, 0xFF, 0xA5}));
}

// The watchdog keeps being answered while a child runs: a poll written
// before the child starts is answered during its run, and keep_waiting
// false gives the child up.
TEST_F(PipeWatchdogTest, WaitOptionsServeTheWatchdogWhileAChildRuns) {
  controller("pubsite");
  runtime::SupervisorPipes pipes(options("pubsite"));
  ASSERT_EQ(pipes.open(), 1);
  poll_with({0x03, 0xFF, 0x2A, 0xA5});
  int asked = 0;
  common::RunOptions o = pipes.wait_options([&asked] { return ++asked < 100; });
  EXPECT_EQ(o.watch_fd, pipes.read_fd());
  common::RunResult r = common::run_command({"sh", "-c", "exec sleep 0.3"}, o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(answers(), (Bytes{0x03, 0xFF, 0x2A, 0xA5}));
  EXPECT_GE(asked, 1);

  o = pipes.wait_options([] { return false; });
  poll_with({0x03, 0xFF, 0x2B, 0xA5});
  r = common::run_command({"sh", "-c", "exec sleep 10"}, o);
  EXPECT_TRUE(r.abandoned);
  EXPECT_EQ(answers(), (Bytes{0x03, 0xFF, 0x2B, 0xA5}));

  // Unsupervised: nothing to watch, the child is simply waited for.
  pipes.close();
  EXPECT_EQ(pipes.wait_options().watch_fd, -1);
}

TEST_F(PipeWatchdogTest, OwnAnswerOfAnotherProcess) {
  controller("nodelink");
  auto o = options("nodelink");
  o.answer = [](const uint8_t* poll, uint8_t* answer) {
    answer[0] = 3;
    answer[1] = 0xFF;
    answer[2] = poll[2];
    return true;
  };
  runtime::SupervisorPipes pipes(std::move(o));
  ASSERT_EQ(pipes.open(), 1);
  poll_with({0x05, 0xFF, 0x21, 0x00, 0x21, 0xA5});
  pipes.serve();
  EXPECT_EQ(answers(), (Bytes{0x03, 0xFF, 0x21, 0xA5}));
}

TEST_F(PipeWatchdogTest, MissingFifosAreCreatedPrivate) {
  // No controller: the FIFOs are made by the process (mode 0600), and a
  // non-blocking open of the write end finds no reader.
  auto o = options("pcstatussocket");
  o.nonblocking = true;
  runtime::SupervisorPipes pipes(std::move(o));
  EXPECT_EQ(pipes.open(), 0);
  EXPECT_FALSE(pipes.in_use());
  EXPECT_TRUE(logged("Pipes are set to NON-BLOCKING"));
  EXPECT_TRUE(logged("Pipes could not be opened!"));
  for (const std::string& p : {pipes.read_path(), pipes.write_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  lines_.clear();
  pipes.serve();  // skipped
  pipes.send_startup();
  EXPECT_TRUE(logged("pipes not in use, skipping pipe_handler"));
}

TEST_F(PipeWatchdogTest, ClosedControllerIsLoggedAtEveryServe) {
  controller("pubsite");
  runtime::SupervisorPipes pipes(options("pubsite"));
  ASSERT_EQ(pipes.open(), 1);
  ::close(ctl_to_);
  ctl_to_ = -1;
  for (int i = 0; i < 2; ++i) {
    lines_.clear();
    pipes.serve();
    EXPECT_TRUE(logged("molvo2pubsite pipe closed from molvo"));
  }
}

TEST_F(PipeWatchdogTest, FifoThatCannotBeMadeIsReported) {
  auto o = options("pcprogsocket");
  o.dir = "/var/tmp/no-such-dir/";
  o.exit_on_fifo_error = false;
  runtime::SupervisorPipes pipes(std::move(o));
  EXPECT_EQ(pipes.open(), -1);
  EXPECT_TRUE(logged("Error Creating pipe: " + pipes.read_path()));
}

TEST_F(PipeWatchdogTest, FifoThatCannotBeMadeEndsTheProcess) {
  auto o = options("pcprogsocket");
  o.dir = "/var/tmp/no-such-dir/";
  EXPECT_EXIT(
      {
        runtime::SupervisorPipes pipes(std::move(o));
        pipes.open();
      },
      ::testing::ExitedWithCode(255), "mkfifo");
}

// The pipe directory lives in world-writable /var/tmp: one that somebody
// else made first (or a symlink in its place) is refused like a FIFO that
// cannot be made, and a FIFO that is a symlink or not ours is not opened.
TEST_F(PipeWatchdogTest, PipesThatAreNotOursAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away (chown)";
  const std::string dir = box_.path("/var/tmp/molvopipes");
  ASSERT_EQ(::chown(dir.c_str(), 4321, 4321), 0);
  {
    auto o = options("pcprogsocket");
    o.exit_on_fifo_error = false;
    runtime::SupervisorPipes pipes(std::move(o));
    EXPECT_EQ(pipes.open(), -1);
    EXPECT_TRUE(logged("Refusing the pipe directory: " + dir + " is owned by uid 4321, not by root or uid 0"));
    EXPECT_FALSE(testenv::exists(pipes.read_path())) << "nothing made in it";
  }
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);

  // A symlink to somebody's FIFO in place of the read pipe, and a FIFO of
  // another user in place of the write pipe: neither is opened (and neither
  // open waits).
  testenv::TempDir elsewhere("pipes_elsewhere");
  const std::string theirs = elsewhere.path() + "/fifo";
  ASSERT_EQ(::mkfifo(theirs.c_str(), 0666), 0);
  ASSERT_EQ(::symlink(theirs.c_str(), (dir + "/molvo2pubsite").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/pubsite2molvo").c_str(), 0666), 0);
  ASSERT_EQ(::chown((dir + "/pubsite2molvo").c_str(), 4321, 4321), 0);
  const int peer = ::open(theirs.c_str(), O_RDWR | O_NONBLOCK);  // a peer is there for both
  const int peer2 = ::open((dir + "/pubsite2molvo").c_str(), O_RDWR | O_NONBLOCK);
  auto o = options("pubsite");
  runtime::SupervisorPipes pipes(std::move(o));
  lines_.clear();
  EXPECT_EQ(pipes.open(), 0);
  EXPECT_FALSE(pipes.in_use());
  EXPECT_TRUE(logged("pipeopen error: " + dir + "/molvo2pubsite is a symlink"));
  EXPECT_TRUE(logged("pipeopen error: " + dir + "/pubsite2molvo is owned by uid 4321, not by root or uid 0"));
  ::close(peer);
  ::close(peer2);
}

}  // namespace
