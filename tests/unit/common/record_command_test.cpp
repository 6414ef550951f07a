// The record command runner that the API library and the node link share:
// its command line, its failure lines and the caller's wait hook, on fake
// record commands in a private sandbox root.
#include "common/record_command.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/unit/sandbox_root.h"

namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

class RecordCommandTest : public ::testing::Test {
 protected:
  // A fake record command at `absolute` (inside the root) running `body`.
  void fake(const std::string& absolute, const std::string& body) {
    testenv::write_file(root_.path(absolute), "#!/bin/sh\n" + body + "\n", 0755);
  }

  bool run(const std::string& program, const std::vector<std::string>& args,
           common::RunOptions options = common::RunOptions()) {
    return common::run_record_command(program, args, options, [this](const std::string& line) {
      logged_.push_back(line);
    });
  }

  testenv::SandboxRoot root_{{"/nolt"}};
  Lines logged_;
};

TEST_F(RecordCommandTest, EmptyArgumentsAreLeftOutAndSuccessLogsNothing) {
  fake("/nolt/shmem_save", "echo \"$# $*\" > \"$APPLIANCE_ROOT/args\"");
  EXPECT_TRUE(run("/nolt/shmem_save", {"6", "4", "0", "", ""}));
  EXPECT_EQ(testenv::read_file(root_.path("/args")), "3 6 4 0\n");
  EXPECT_TRUE(logged_.empty());

  EXPECT_TRUE(run("/nolt/shmem_save", {"inp", "2", "5", "wireless_sn", "0"}));
  EXPECT_EQ(testenv::read_file(root_.path("/args")), "5 inp 2 5 wireless_sn 0\n");
}

// Each failure is one line naming the command line as the caller wrote it
// (the path outside the sandbox root, no empty arguments) and how it ended.
TEST_F(RecordCommandTest, FailuresAreOneLineForTheCallersLog) {
  fake("/nolt/shmem_default", "exit 3");
  fake("/nolt/shmem_save", "kill -9 $$");
  EXPECT_FALSE(run("/nolt/shmem_default", {"2", "1", "0", "name"}));
  EXPECT_FALSE(run("/nolt/shmem_save", {"6", "4", "0", "", ""}));
  EXPECT_FALSE(run("/nolt/shmem_init", {"4", "63", "0"}));
  EXPECT_EQ(logged_, (Lines{"record command failed: /nolt/shmem_default 2 1 0 name (exit status 3)",
                            "record command failed: /nolt/shmem_save 6 4 0 (signal 9)",
                            "record command failed: /nolt/shmem_init 4 63 0 (not started)"}));

  common::RunResult timed_out;
  timed_out.started = true;
  timed_out.timed_out = true;
  timed_out.term_signal = 9;
  EXPECT_EQ(common::record_command_failure({"/nolt/shmem_save", "3", "1", "2"}, timed_out),
            "record command failed: /nolt/shmem_save 3 1 2 (timed out)");
}

// The caller's wait hook runs while the command runs (the node link answers
// its supervisor's watchdog there); a hook that gives up ends the command.
TEST_F(RecordCommandTest, TheCallersWaitHookRunsWhileTheCommandRuns) {
  fake("/nolt/shmem_save", "sleep 20");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "w", 1), 1);
  int calls = 0;
  common::RunOptions options;
  options.watch_fd = fds[0];
  options.on_wait = [&](bool ready) {
    ++calls;
    return !ready;
  };
  EXPECT_FALSE(run("/nolt/shmem_save", {"1", "0", "0"}, options));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_GE(calls, 1);
  EXPECT_EQ(logged_, (Lines{"record command failed: /nolt/shmem_save 1 0 0 (signal 9)"}));
}

}  // namespace
