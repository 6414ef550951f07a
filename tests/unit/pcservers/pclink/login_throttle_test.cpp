// Failed logins per address: the gate of an address's next login outcome,
// its growth and cap, and what clears or forgets it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "pcservers/pclink/login.h"
#include "tests/unit/sandbox_root.h"

namespace {

// Fills only the free-failure count and the first and largest delay.
pclink::LoginLimits limits(int free_failures, int first, int max) {
  pclink::LoginLimits l;
  l.free_failures = free_failures;
  l.first_delay_ms = first;
  l.max_delay_ms = max;
  return l;
}

TEST(LoginThrottle, DelaysGrowAfterTheFreeFailuresUpToTheCap) {
  pclink::LoginThrottle t(limits(3, 1000, 60000));
  // With 3 free failures and a first delay of 1000 ms, each failure past the free ones doubles the
  // delay: 4 failures give 2000, 8 give 1000·2^5 = 32000, and 9 would give 64000 but stop at the
  // 60000 cap.
  const struct {
    int failures;
    int delay;
  } table[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1000}, {4, 2000}, {5, 4000}, {8, 32000}, {9, 60000}, {1000, 60000}};
  for (const auto& row : table) EXPECT_EQ(t.delay_after(row.failures), row.delay) << row.failures;

  const uint32_t a = 0x0A000001, b = 0x0A000002;
  int64_t now = 5000;
  // Five failures 10 ms apart: the gate is the time of the latest failure plus the delay for the
  // count so far, so the third failure, at 5020, gives 6020.
  for (int i = 1; i <= 5; ++i) {
    t.record(a, false, now);
    EXPECT_EQ(t.failures(a), i);
    EXPECT_EQ(t.gate_ms(a), now + t.delay_after(i));
    now += 10;
  }
  // Other addresses are not held back; a success clears the address.
  EXPECT_EQ(t.gate_ms(b), 0);
  t.record(a, true, now);
  EXPECT_EQ(t.failures(a), 0);
  EXPECT_EQ(t.gate_ms(a), 0);
}

TEST(LoginThrottle, QuietAddressesAreForgottenAndTheTableIsBounded) {
  // No free failures, so every failure counts toward the delay.
  pclink::LoginThrottle t(limits(0, 100, 100));
  t.record(1, false, 0);
  t.record(1, false, 10);
  EXPECT_EQ(t.failures(1), 2);
  // Ten minutes without a failure: the next failure counts as the first.
  t.record(2, false, 10 + pclink::LoginThrottle::kForgetMs + 1);
  // A failure recorded for address 2 more than kForgetMs after address 1's last failure drops
  // address 1, although address 1 itself was not touched.
  EXPECT_EQ(t.failures(1), 0);
  t.record(1, false, 20 + pclink::LoginThrottle::kForgetMs);
  EXPECT_EQ(t.failures(1), 1);

  // Each address fails 1 ms after the one before, so one address past kMaxAddresses evicts the one
  // with the oldest failure, address 100 at time 1000.
  pclink::LoginThrottle full(limits(0, 100, 100));
  for (uint32_t i = 0; i < pclink::LoginThrottle::kMaxAddresses; ++i) full.record(100 + i, false, 1000 + i);
  full.record(1, false, 1000 + pclink::LoginThrottle::kMaxAddresses);
  EXPECT_EQ(full.failures(100), 0);  // the oldest went
  EXPECT_EQ(full.failures(101), 1);
  EXPECT_EQ(full.failures(1), 1);
}

// Outside a sandbox root the environment may only make the limits
// stricter; inside one (tests) any value holds.
TEST(LoginThrottle, LimitsFromTheEnvironment) {
  // The clamping below applies only if the test starts outside any sandbox root.
  ASSERT_EQ(::getenv("APPLIANCE_ROOT"), nullptr);
  const pclink::LoginLimits d = pclink::LoginLimits::from_env();
  EXPECT_EQ(d.max_logins, 10);
  EXPECT_EQ(d.per_address, 2);
  EXPECT_EQ(d.free_failures, 3);
  EXPECT_EQ(d.first_delay_ms, 1000);
  EXPECT_EQ(d.max_delay_ms, 60000);
  {
    testenv::ScopedEnv a("PCLINK_MAX_LOGINS", "4"), b("PCLINK_LOGINS_PER_ADDRESS", "1"),
        c("PCLINK_LOGIN_FREE_FAILURES", "1"), e("PCLINK_LOGIN_DELAY_MS", "2000"),
        f("PCLINK_LOGIN_DELAY_MAX_MS", "90000"), g("PCLINK_LOGIN_WAIT_MS", "3000");
    const pclink::LoginLimits l = pclink::LoginLimits::from_env();
    EXPECT_EQ(l.max_logins, 4);
    EXPECT_EQ(l.per_address, 1);
    EXPECT_EQ(l.free_failures, 1);
    EXPECT_EQ(l.first_delay_ms, 2000);
    EXPECT_EQ(l.max_delay_ms, 90000);
    EXPECT_EQ(pclink::login_wait_ms(), 3000);
  }
  // Looser values fall back to the defaults above: more free failures, a shorter first or largest
  // delay, and a longer wait, which falls back to 10000.
  testenv::ScopedEnv a("PCLINK_MAX_LOGINS", "40"), b("PCLINK_LOGINS_PER_ADDRESS", "9"),
      c("PCLINK_LOGIN_FREE_FAILURES", "100"), e("PCLINK_LOGIN_DELAY_MS", "250"),
      f("PCLINK_LOGIN_DELAY_MAX_MS", "900"), g("PCLINK_LOGIN_WAIT_MS", "120000");
  const pclink::LoginLimits loose = pclink::LoginLimits::from_env();
  EXPECT_EQ(loose.max_logins, 10);
  EXPECT_EQ(loose.per_address, 2);
  EXPECT_EQ(loose.free_failures, 3);
  EXPECT_EQ(loose.first_delay_ms, 1000);
  EXPECT_EQ(loose.max_delay_ms, 60000);
  EXPECT_EQ(pclink::login_wait_ms(), 10000);

  // from_env reads both the root and the variables at each call, so the same loose values now come
  // through unchanged.
  testenv::SandboxRoot root;
  const pclink::LoginLimits test = pclink::LoginLimits::from_env();
  EXPECT_EQ(test.max_logins, 40);
  EXPECT_EQ(test.per_address, 9);
  EXPECT_EQ(test.free_failures, 100);
  EXPECT_EQ(test.first_delay_ms, 250);
  EXPECT_EQ(test.max_delay_ms, 900);
  EXPECT_EQ(pclink::login_wait_ms(), 120000);
}

}  // namespace
