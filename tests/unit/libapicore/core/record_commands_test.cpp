// The record commands as the API library runs them for its handlers: the
// programs of the sandbox root with their command lines, and a failure as
// one line of the library's log.
#include "libapicore/core/record_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/sandbox_root.h"

namespace {

TEST(ProgramRecordRunner, RunsTheProgramsAndLogsAFailureAsOneLine) {
  testenv::SandboxRoot root({"/nolt"});
  const std::string log_calls = "echo \"$(basename \"$0\") $*\" >> \"$APPLIANCE_ROOT/calls\"\n";
  testenv::write_file(root.path("/nolt/shmem_save"), "#!/bin/sh\n" + log_calls, 0755);
  testenv::write_file(root.path("/nolt/shmem_default"), "#!/bin/sh\n" + log_calls, 0755);
  testenv::write_file(root.path("/nolt/shmem_init"), "#!/bin/sh\n" + log_calls + "exit 5\n", 0755);

  const auto runner = qel::program_record_runner();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(runner->save(4, 2, 0, "", ""));
  EXPECT_TRUE(runner->save(6, 3, 0, "in_use", "0"));
  EXPECT_TRUE(runner->set_default(10, 3, 1, ""));
  EXPECT_TRUE(runner->set_default(6, 3, 0, "pgate_name"));
  EXPECT_FALSE(runner->init(4, 63, 0));
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(testenv::read_file(root.path("/calls")),
            "shmem_save 4 2 0\nshmem_save 6 3 0 in_use 0\nshmem_default 10 3 1\nshmem_default 6 3 0 pgate_name\n"
            "shmem_init 4 63 0\n");
  const std::string line = "record command failed: /nolt/shmem_init 4 63 0 (exit status 5)\n";
  ASSERT_GE(err.size(), line.size()) << err;
  EXPECT_EQ(err.substr(err.size() - line.size()), line) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

}  // namespace
