// The start-up steps' failures: the usage line, the attach failure lines
// (the PC servers' default and a program's own), and required pipes that do
// not open, each with its plan's exit code.
#include "runtime/daemon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/sandbox_root.h"

namespace {

class DaemonTest : public ::testing::Test {
 protected:
  void TearDown() override { runtime::log_close(); }
  runtime::Daemon make(runtime::DaemonPlan plan, std::vector<const char*> args) {
    args_ = std::move(args);
    args_.push_back(nullptr);
    return runtime::Daemon(std::move(plan), static_cast<int>(args_.size()) - 1, const_cast<char**>(args_.data()));
  }
  testenv::SandboxRoot box_{{"/var/log", "/var/tmp/molvopipes"}};
  std::vector<const char*> args_;
};

TEST_F(DaemonTest, UsageAndAttachFailuresSayWhatThePlanSays) {
  runtime::DaemonPlan plan;
  plan.name = "nodelink";
  plan.min_args = plan.max_args = 2;
  plan.usage = "usage: nodelink <shared memory id in hex>";
  std::vector<std::string> said;
  plan.on_attach_failure = [&said](const std::string& arg, const std::string& why) { said.push_back(arg + "|" + why); };
  for (const auto& args : {std::vector<const char*>{"nodelink"}, std::vector<const char*>{"nodelink", "1", "2"}}) {
    runtime::Daemon d(plan, static_cast<int>(args.size()), const_cast<char**>(args.data()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(d.check_usage());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "usage: nodelink <shared memory id in hex>\n");
    EXPECT_EQ(d.failure_code(), 2);
  }
  // A bad id is refused before anything is attached.
  const char* bad[] = {"nodelink", "xyz", nullptr};
  runtime::Daemon d(plan, 2, const_cast<char**>(bad));
  EXPECT_TRUE(d.check_usage());
  EXPECT_FALSE(d.attach());
  EXPECT_EQ(d.failure_code(), 1);
  EXPECT_EQ(said, std::vector<std::string>{"xyz|bad identifier"});
}

TEST_F(DaemonTest, ThePcServersLogTheAttachFailureAndDetachAtTheEnd) {
  const char* argv[] = {"pcstatus", "zz", "-d", "3", nullptr};  // no valid id
  runtime::Daemon d(runtime::pc_server_daemon("pcstatus", "pcstatussocket"), 4, const_cast<char**>(argv));
  d.open_log();
  EXPECT_EQ(runtime::log_level(), 3);
  bool detached = false;
  std::optional<int> asked = 7;
  EXPECT_FALSE(d.attach(
      [&asked](std::optional<int> id, std::string*) -> void* {
        asked = id;
        return nullptr;
      },
      [&detached] { detached = true; }));
  EXPECT_EQ(asked, std::nullopt);  // called without an id too (the PC servers then use a private block)
  EXPECT_EQ(d.finish_failed(d.failure_code()), 1);
  EXPECT_TRUE(detached);
  const std::string sys = testenv::read_file(box_.path("/var/log/syslog"));
  EXPECT_NE(sys.find("pcstatus: Starting up\n"), std::string::npos) << sys;
  EXPECT_NE(sys.find("pcstatus: Could not attach shared memory id zz, shutting down\n"), std::string::npos) << sys;
  EXPECT_EQ(sys.find("Shutting Down"), std::string::npos) << sys;
}

TEST_F(DaemonTest, RequiredPipesThatDoNotOpenEndTheStart) {
  runtime::DaemonPlan plan;
  plan.name = "pubsite";
  plan.pipes.name = "pubsite";
  plan.pipes.nonblocking = true;  // nobody at the other end: the write end does not open
  plan.pipes.log = [](int, const std::string&) {};
  plan.pipes_required = true;
  plan.pipe_exit = 255;
  int failures = 0;
  plan.on_pipe_failure = [&failures] { ++failures; };
  runtime::Daemon required = make(plan, {"pubsite", "1"});
  EXPECT_FALSE(required.open_pipes());
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(required.failure_code(), 255);
  // Not required: the process runs unsupervised.
  plan.pipes_required = false;
  runtime::Daemon optional = make(plan, {"pubsite", "1"});
  EXPECT_TRUE(optional.open_pipes());
  EXPECT_FALSE(optional.pipes().in_use());
  EXPECT_EQ(failures, 1);
}

}  // namespace
