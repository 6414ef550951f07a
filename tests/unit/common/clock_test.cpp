#include "common/clock.h"

#include "common/sandbox.h"
#include "tests/unit/sandbox_root.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

namespace {

TEST(Clock, SystemClockByDefault) {
  common::set_clock(nullptr);
  const int64_t before = static_cast<int64_t>(::time(nullptr));
  const int64_t now = common::clock().now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 2);

  const int64_t m1 = common::clock().monotonic_ms();
  common::clock().sleep_ms(20);
  const int64_t m2 = common::clock().monotonic_ms();
  EXPECT_GE(m2 - m1, 20);
  common::clock().sleep_ms(0);
  common::clock().sleep_ms(-5);  // nothing to do
}

// The system clock of a sandbox may run in another year (2040 here) for the
// programs of a test; outside a sandbox, or with a value that is not a whole
// number in range, it is the host's clock.
TEST(Clock, SandboxClockOffset) {
  common::set_clock(nullptr);
  const int64_t to_2040 = int64_t{2208988800} - static_cast<int64_t>(::time(nullptr));
  struct Case {
    bool sandbox;
    std::string value;
    int64_t offset;
  } cases[] = {
      {true, std::to_string(to_2040), to_2040}, {true, "-3600", -3600},       {true, "", 0},
      {true, "12x", 0},                         {true, "1099511627777", 0},   {false, "3600", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + (c.sandbox ? " in a sandbox" : " outside"));
    testenv::ScopedEnv offset("APPLIANCE_CLOCK_OFFSET", c.value);
    testenv::ScopedEnv root("APPLIANCE_ROOT", c.sandbox ? "/tmp/clock-test-root" : "");
    EXPECT_EQ(common::sandbox_clock_offset(), c.offset);
    EXPECT_EQ(common::from_host_time(1700000000), 1700000000 + c.offset);
    const int64_t before = static_cast<int64_t>(::time(nullptr));
    const int64_t now = common::clock().now();
    EXPECT_GE(now, before + c.offset);
    EXPECT_LE(now, before + c.offset + 2);
  }
  EXPECT_EQ(common::sandbox_clock_offset(), 0);
}

TEST(Clock, FakeClockMovesOnlyWhenTold) {
  common::FakeClock fake(1000, 50);
  EXPECT_EQ(fake.now(), 1000);
  EXPECT_EQ(fake.monotonic_ms(), 50);

  fake.advance_ms(999);
  EXPECT_EQ(fake.now(), 1000);  // not a whole second yet
  EXPECT_EQ(fake.monotonic_ms(), 1049);
  fake.advance_ms(1);
  EXPECT_EQ(fake.now(), 1001);

  fake.sleep_ms(60000);  // returns at once, a minute later
  EXPECT_EQ(fake.now(), 1061);
  EXPECT_EQ(fake.monotonic_ms(), 61050);

  fake.set(5);  // the wall clock jumps back; the monotonic one does not
  EXPECT_EQ(fake.now(), 5);
  EXPECT_EQ(fake.monotonic_ms(), 61050);
}

TEST(Clock, SetClockInstallsAndRestores) {
  common::FakeClock fake(42);
  {
    common::ScopedClock scoped(&fake);
    EXPECT_EQ(common::clock().now(), 42);
    common::clock().sleep_ms(3000);
    EXPECT_EQ(fake.now(), 45);
  }
  EXPECT_GT(common::clock().now(), 1000000000);

  common::set_clock(&fake);
  EXPECT_EQ(&common::clock(), &fake);
  common::set_clock(nullptr);
  EXPECT_NE(&common::clock(), &fake);
}

TEST(Clock, ConcurrentAdvancesAreNotLost) {
  common::FakeClock fake(0, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&fake] {
      for (int i = 0; i < 10000; ++i) fake.sleep_ms(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(fake.monotonic_ms(), 40000);
  EXPECT_EQ(fake.now(), 40);
}

}  // namespace
