#include "common/api_status.h"

#include <gtest/gtest.h>

#include "common/sandbox.h"
#include "tests/unit/sandbox_root.h"

namespace {

TEST(ApiStatus, SessionCountText) {
  EXPECT_EQ(rt::format_session_count(0), "0\n");
  EXPECT_EQ(rt::parse_session_count("0\n"), 0u);
  EXPECT_EQ(rt::parse_session_count("42"), 42u);
  EXPECT_EQ(rt::parse_session_count("999999999\n"), 999999999u);
  for (const char* bad : {"", "\n", "-1\n", "1 \n", "12\n\n", "1e3", "1234567890", " 7"}) {
    EXPECT_FALSE(rt::parse_session_count(bad)) << bad;
  }
}

TEST(ApiStatus, WrittenAndReadThroughTheSandbox) {
  testenv::SandboxRoot box;
  EXPECT_FALSE(rt::read_session_count());
  ASSERT_TRUE(rt::write_session_count(3));
  EXPECT_EQ(testenv::read_file(box.path(rt::kApiSessionsFile)), "3\n");
  ASSERT_TRUE(rt::write_session_count(0));
  EXPECT_EQ(rt::read_session_count(), 0u);
  testenv::write_file(box.path(rt::kApiSessionsFile), "lots\n");
  EXPECT_FALSE(rt::read_session_count());
}

}  // namespace
