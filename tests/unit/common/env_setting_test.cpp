// Settings from the environment: plain numbers, and the defence limits that
// outside a sandbox root may only be tightened.
#include <gtest/gtest.h>

#include <string>

#include "common/env_setting.h"
#include "tests/unit/sandbox_root.h"

namespace {

using common::Tighter;

TEST(EnvSetting, NumbersOutsideTheirRangeGiveTheFallback) {
  const struct {
    const char* text;
    long long want;
  } rows[] = {{"", 7}, {"12", 12}, {"12x", 7}, {"-1", 7}, {"101", 7}, {"100", 100}, {"0", 0},
              {"99999999999999999999", 7}};
  for (const auto& r : rows) {
    testenv::ScopedEnv v("UNIT_ENV_NUMBER", r.text);
    EXPECT_EQ(common::env_number("UNIT_ENV_NUMBER", 7, 0, 100), r.want) << r.text;
  }
}

// Each row: the default, which way is tighter, the value set, and what is
// read outside and inside a sandbox root.
TEST(EnvSetting, DefenceLimitsOnlyTightenOutsideASandboxRoot) {
  const struct {
    long long fallback;
    Tighter tighter;
    const char* text;
    long long outside, inside;
  } rows[] = {
      {10, Tighter::kLower, "3", 3, 3},          // a smaller cap is kept
      {10, Tighter::kLower, "10", 10, 10},
      {10, Tighter::kLower, "500", 10, 500},     // a larger cap only in a sandbox
      {1000, Tighter::kHigher, "5000", 5000, 5000},  // a longer delay is kept
      {1000, Tighter::kHigher, "0", 1000, 0},    // no delay only in a sandbox
      {1000, Tighter::kHigher, "999", 1000, 999},
      {10, Tighter::kLower, "-1", 10, 10},       // below the minimum: the default
      {10, Tighter::kLower, "junk", 10, 10},
  };
  ASSERT_EQ(::getenv("APPLIANCE_ROOT"), nullptr);
  for (const auto& r : rows) {
    testenv::ScopedEnv v("UNIT_ENV_LIMIT", r.text);
    EXPECT_EQ(common::env_defence_limit("UNIT_ENV_LIMIT", r.fallback, r.tighter, 0, 100000), r.outside) << r.text;
    testenv::SandboxRoot root;
    EXPECT_EQ(common::env_defence_limit("UNIT_ENV_LIMIT", r.fallback, r.tighter, 0, 100000), r.inside) << r.text;
  }
}

}  // namespace
