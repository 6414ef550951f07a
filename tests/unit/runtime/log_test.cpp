// The runtime log under the plans of its users: which numbered messages go
// where as the switches change, and the signal toggles' lines.
#include "runtime/log.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "runtime/signals.h"
#include "tests/unit/sandbox_root.h"

namespace {

class RuntimeLogTest : public ::testing::Test {
 protected:
  void TearDown() override { runtime::log_close(); }
  // What the system log gained since the last call.
  std::string new_system_lines() {
    const std::string all = testenv::read_file(box_.path("/var/log/syslog"));
    std::string got = all.substr(seen_);
    seen_ = all.size();
    return got;
  }
  testenv::SandboxRoot box_{{"/var/log"}};
  std::size_t seen_ = 0;
};

// The node link's pipe lines: level 0 always, up to 4 with the screen
// switch, everything with the file switch, always to the system log.
TEST_F(RuntimeLogTest, SwitchesRaiseTheThresholdWithoutMovingTheLines) {
  runtime::LogPlan plan;
  plan.level = 0;
  plan.screen_level = 4;
  plan.file_level = runtime::kAllLevels;
  plan.screen_replaces_system = false;
  plan.prefix = "nodelink: ";
  runtime::log_init("nodelink", LOG_LOCAL4, plan);
  auto levels = [] {
    for (int level : {0, 1, 4, 5, 7}) runtime::log_message(level, "level %d", level);
  };
  struct Case {
    bool screen, file;
    std::string lines;
  };
  const Case cases[] = {
      {false, false, "nodelink: nodelink: level 0\n"},
      {true, false, "nodelink: nodelink: level 0\nnodelink: nodelink: level 1\nnodelink: nodelink: level 4\n"},
      {false, true,
       "nodelink: nodelink: level 0\nnodelink: nodelink: level 1\nnodelink: nodelink: level 4\n"
       "nodelink: nodelink: level 5\nnodelink: nodelink: level 7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.screen ? "screen " : "") + (c.file ? "file" : ""));
    runtime::set_log_screen(c.screen);
    runtime::set_log_file(c.file);
    testing::internal::CaptureStdout();
    levels();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the screen switch does not move them
    EXPECT_EQ(new_system_lines(), c.lines);
  }
  // Plain lines ignore levels and switches.
  runtime::set_log_file(false);
  runtime::log_system_linef("NLK - ver %s", "3.32");
  runtime::log_system_line("FTP - version 0.2.38\n");
  EXPECT_EQ(new_system_lines(), "nodelink: NLK - ver 3.32\nnodelink: FTP - version 0.2.38\n");
  testing::internal::CaptureStdout();
  runtime::log_screen_textf("%02x ", 0xA5);
  runtime::log_screen_line("FTP - application exiting");
  runtime::log_screen_line("kept\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "a5 FTP - application exiting\nkept\n");
}

// The PC servers' console mode: the screen switch moves the messages from
// the system log to standard output; the debug file gets them either way.
TEST_F(RuntimeLogTest, ScreenSwitchReplacesTheSystemLogForThePcServers) {
  runtime::LogPlan plan;
  plan.level = 3;
  plan.line_limit = 400;
  plan.file_name = box_.path("/debug.log");
  ASSERT_TRUE(runtime::log_init("pcprog", LOG_LOCAL4, plan));
  EXPECT_TRUE(runtime::log_file_on());
  runtime::log_line(3, "to the system log");
  runtime::set_log_screen(true);
  testing::internal::CaptureStdout();
  runtime::log_line(3, "on the screen");
  runtime::log_line(4, "too detailed");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "on the screen\n");
  EXPECT_EQ(new_system_lines(), "pcprog: to the system log\n");
  EXPECT_EQ(testenv::read_file(box_.path("/debug.log")), "to the system log\non the screen\n");
  // Closed: nothing more, anywhere.
  runtime::log_close();
  runtime::log_line(0, "after close");
  EXPECT_EQ(new_system_lines(), "");
  EXPECT_EQ(runtime::log_level(), -1);
}

// The toggles from a signal handler: in a child with the node link's plan
// (its toggles on USR1 and USR2) whose standard output is a pipe.
TEST(RuntimeLogToggles, SignalsFlipTheSwitchesAndSayWhatTheyDid) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(ready[0]);
    runtime::LogPlan plan;
    plan.toggle_prefix = "NLK - ";
    runtime::log_init("nodelink", LOG_LOCAL4, plan);
    runtime::install_signals(runtime::own_toggle_signals(runtime::log_toggle_screen, runtime::log_toggle_file, nullptr));
    if (::write(ready[1], "R", 1) != 1) _exit(4);
    while (!runtime::shutdown_requested()) ::pause();
    _exit((runtime::log_screen_on() ? 1 : 0) + (runtime::log_file_on() ? 2 : 0) + 8);
  }
  ::close(out[1]);
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  std::string said;
  auto next_line = [&] {
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.empty() || line.back() != '\n') {
      if (::poll(&p, 1, 5000) != 1 || ::read(out[0], &c, 1) != 1) break;
      line += c;
    }
    return line;
  };
  ::kill(pid, SIGUSR1);
  EXPECT_EQ(next_line(), "NLK - debug_screen on\n");
  ::kill(pid, SIGUSR2);
  EXPECT_EQ(next_line(), "NLK - debug_file on\n");
  ::kill(pid, SIGUSR1);
  EXPECT_EQ(next_line(), "NLK - debug_screen off\n");
  ::kill(pid, SIGTERM);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ::close(out[0]);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 8 + 2);  // screen off, file on
}

TEST(RuntimeLogToggles, WithoutAPrefixTheTogglesAreSilent) {
  runtime::LogPlan plan;
  runtime::log_init("pcstatus", LOG_LOCAL4, plan);
  testing::internal::CaptureStdout();
  runtime::log_toggle_screen();
  runtime::log_toggle_file();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(runtime::log_screen_on());
  EXPECT_TRUE(runtime::log_file_on());
  runtime::log_close();
}

}  // namespace
