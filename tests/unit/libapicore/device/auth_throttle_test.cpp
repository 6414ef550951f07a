// Throttling of failed logins: limits per profile, per port and overall, the
// hour and minute windows, and the order in which the texts are joined.
#include "tests/unit/libapicore/device/auth_fixture.h"

namespace authtest {
namespace {

const std::string kMinute = "Too many login attempts in the last minute. ";
const std::string kHour = "Too many login attempts in the last hour. ";
const std::string kInvalid = "Invalid Username or Password.";

class Throttle : public AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    add_user(0, "ann", "pw");
    add_user(1, "bob", "pw");
  }

  // n attempts (good or bad password) of `user`, `step` seconds apart,
  // starting now; port = first_port + i * port_step. Returns the last answer.
  json attempts(int n, const std::string& user, bool good, long step, uint32_t first_port, uint32_t port_step) {
    json last;
    for (int i = 0; i < n; ++i) {
      if (i > 0) clock_.set(clock_.now() + step);
      last = login(user, good ? "pw" : "bad", 0x0A000001, first_port + static_cast<uint32_t>(i) * port_step);
      events();  // keep the private queue from filling up
    }
    return last;
  }

  json failed(uint32_t port) {
    json out = login("ann", "bad", 0x0A000001, port);
    events();
    return out;
  }

  static std::string denied(const std::string& text) { return "Access Denied: " + text; }
};

TEST_F(Throttle, PerProfileMinute) {
  // Ten logins of one profile within a minute leave failed attempts alone.
  EXPECT_EQ(code(attempts(10, "ann", true, 5, 100, 1)), 0);
  EXPECT_EQ(detail(failed(9000)), kInvalid);
  // The eleventh still logs in; a failed attempt right after is throttled.
  EXPECT_EQ(code(attempts(1, "ann", true, 0, 200, 1)), 0);
  EXPECT_EQ(detail(failed(9001)), denied(kMinute));
  // The correct password still logs in, for this profile and for others.
  EXPECT_EQ(code(login("ann", "pw")), 0);
  EXPECT_EQ(code(login("bob", "pw")), 0);
}

TEST_F(Throttle, PerProfileHour) {
  // 61 logins spread over the hour (at most 2 per minute).
  attempts(60, "bob", true, 30, 100, 1);
  EXPECT_EQ(detail(failed(9000)), kInvalid);
  attempts(1, "bob", true, 0, 300, 1);
  EXPECT_EQ(detail(failed(9001)), denied(kHour));
}

TEST_F(Throttle, PerPortMinuteAndItsWindowEdge) {
  // Failed attempts belong to no profile; the port groups them.
  EXPECT_EQ(detail(attempts(30, "ann", false, 0, 7, 0)), kInvalid);  // all at kT0
  EXPECT_EQ(detail(failed(7)), denied(kMinute));  // 31st
  EXPECT_EQ(detail(failed(8)), denied(kMinute));  // any port: the throttle looks at all groups

  // An attempt exactly 60 seconds old still counts, one 61 seconds old does not.
  clock_.set(kT0 + 60);
  EXPECT_EQ(detail(failed(1)), denied(kMinute));
  clock_.set(kT0 + 61);
  EXPECT_EQ(detail(failed(1)), kInvalid);
}

TEST_F(Throttle, PerPortHour) {
  // 120 attempts on one port spread over the hour, 2 per minute at most.
  EXPECT_EQ(detail(attempts(120, "ann", false, 29, 7, 0)), kInvalid);
  EXPECT_EQ(detail(failed(7)), denied(kHour));
}

TEST_F(Throttle, OverallMinute) {
  // 99 attempts from as many ports: no group is over its limit.
  EXPECT_EQ(detail(attempts(99, "ann", false, 0, 1000, 1)), kInvalid);
  EXPECT_EQ(detail(failed(5000)), denied(kMinute));  // the 100th
  EXPECT_EQ(code(login("ann", "pw", 1, 5001)), 0);   // a correct login still succeeds
  // A minute later the window is clear again.
  clock_.set(clock_.now() + 61);
  EXPECT_EQ(detail(failed(5002)), kInvalid);
}

TEST_F(Throttle, OverallHour) {
  // 999 attempts, 3 seconds apart (about 20 per minute), each from its own port.
  EXPECT_EQ(detail(attempts(999, "ann", false, 3, 1000, 1)), kInvalid);
  EXPECT_EQ(detail(failed(5000)), denied(kHour));
  // 610 seconds on, the two oldest attempts (2994 and 2991 seconds old at
  // the 1000th) are over an hour old: the list holds 999 with this one.
  clock_.set(clock_.now() + 610);
  EXPECT_EQ(detail(failed(5001)), kInvalid);
}

TEST_F(Throttle, TextsJoinInOrderOverallProfilePort) {
  // Port 7: 121 attempts over the last hour (hour rule).
  attempts(121, "ann", false, 25, 7, 0);
  clock_.set(clock_.now() + 25);
  // Profile 1: 11 logins in the last minute (minute rule), each its own port.
  attempts(11, "bob", true, 0, 20000, 1);
  // Enough further attempts in the last minute for the overall minute rule.
  const json out = attempts(88, "ann", false, 0, 30000, 1);
  EXPECT_EQ(detail(out), denied(kMinute + kMinute + kHour));
  EXPECT_EQ(handler_.throttle_general_connections(clock_.now()), kMinute);
  EXPECT_EQ(handler_.throttle_profile_connections(clock_.now()), kMinute);
  EXPECT_EQ(handler_.throttle_port_connections(clock_.now()), kHour);
}

TEST_F(Throttle, FirstBrokenGroupDecides) {
  // Port 5 breaks the minute rule, port 9 the hour rule: port 5 comes first.
  attempts(121, "ann", false, 29, 9, 0);
  attempts(31, "ann", false, 0, 5, 0);
  EXPECT_EQ(handler_.throttle_port_connections(clock_.now()), kMinute);
  // Profile 0 breaks the minute rule, profile 1 the hour rule: profile 0 first.
  attempts(61, "bob", true, 29, 100, 1);
  attempts(11, "ann", true, 0, 200, 1);
  EXPECT_EQ(handler_.throttle_profile_connections(clock_.now()), kMinute);
}

TEST_F(Throttle, HourRuleBeforeMinuteRuleWithinAGroup) {
  // Port 9 breaks both rules: 121 attempts in the hour, 31 of them in the last minute.
  attempts(90, "ann", false, 35, 9, 0);
  attempts(31, "ann", false, 0, 9, 0);
  EXPECT_EQ(handler_.throttle_port_connections(clock_.now()), kHour);
  // Profile 1 breaks both rules: 61 logins in the hour, 11 in the last minute.
  attempts(50, "bob", true, 61, 100, 1);
  attempts(11, "bob", true, 0, 200, 1);
  EXPECT_EQ(handler_.throttle_profile_connections(clock_.now()), kHour);
}

TEST_F(Throttle, WindowEdgesOfEveryGroup) {
  // Port 7 at kT0: 31 attempts (its minute rule), then 90 more spread out
  // so that at kT0 + 3600 the hour holds 121 of them.
  attempts(31, "ann", false, 0, 7, 0);
  EXPECT_EQ(handler_.throttle_port_connections(kT0), kMinute);
  EXPECT_EQ(handler_.throttle_port_connections(kT0 + 60), kMinute);  // exactly 60 s old: still in
  EXPECT_EQ(handler_.throttle_port_connections(kT0 + 61), "");
  clock_.set(kT0 + 100);
  attempts(89, "ann", false, 39, 7, 0);  // the last at kT0 + 100 + 88 * 39 = kT0 + 3532
  clock_.set(kT0 + 3600);
  EXPECT_EQ(detail(failed(7)), denied(kHour));  // 121 within the hour, the oldest exactly 3600 s old
  EXPECT_EQ(handler_.throttle_port_connections(kT0 + 3600), kHour);
  clock_.set(kT0 + 3601);
  // The 31 at kT0 are gone: 90 in the hour, this one included.
  EXPECT_EQ(detail(failed(7)), kInvalid);
  EXPECT_EQ(handler_.attempt_count(), 91u);

  // Profile 1: 11 logins at one second, then the minute's edge.
  clock_.set(kT0 + 10000);
  attempts(11, "bob", true, 0, 100, 1);
  EXPECT_EQ(handler_.throttle_profile_connections(kT0 + 10060), kMinute);
  EXPECT_EQ(handler_.throttle_profile_connections(kT0 + 10061), "");
}

// A flood of failed logins on one connection (one port): the counters hold
// one entry per second and group, whatever the number of attempts, and the
// window forgets them after the hour.
TEST_F(Throttle, FloodKeepsBoundedCounters) {
  for (int i = 0; i < 20000; ++i) {
    if (i % 100 == 0) clock_.set(kT0 + i / 100);  // 100 attempts a second
    login("ann", "bad", 0x0A000001, 40000);
    if (i % 100 == 0) events();
  }
  events();
  EXPECT_EQ(handler_.attempt_count(), 20000u);
  // All attempts: one entry per second; port 40000: the seconds of its
  // newest 121 attempts, all its hour rule needs.
  EXPECT_EQ(handler_.attempt_buckets(), 200u + 2u);
  EXPECT_EQ(handler_.attempt_name_bytes(), 0u);
  clock_.set(kT0 + 199 + 3601);
  EXPECT_EQ(detail(failed(40000)), kInvalid);
  EXPECT_EQ(handler_.attempt_count(), 1u);
  EXPECT_EQ(handler_.attempt_buckets(), 2u);
}

// Attempts from thousands of ports, one a second each: the ports kept are
// bounded and each keeps no more than its hour rule needs, and the port
// rules still read as they would over every attempt.
TEST_F(Throttle, ManyPortsKeepBoundedCounters) {
  for (int i = 0; i < 3000; ++i) {
    clock_.set(kT0 + i);
    login("ann", "bad", 0x0A000001, 1000 + static_cast<uint32_t>(i));
    if (i % 100 == 0) events();
  }
  events();
  EXPECT_EQ(handler_.attempt_buckets(), 3000u + qel::AuthenticationHandler::kMaxPortGroups);
  // One port, 200 attempts over 200 seconds: 121 entries kept, the hour
  // rule holds; at the minute's edge only 60 are in the last minute.
  for (int i = 0; i < 200; ++i) {
    clock_.set(kT0 + 3000 + i);
    login("ann", "bad", 0x0A000001, 9);
  }
  events();
  EXPECT_EQ(handler_.throttle_port_connections(clock_.now()), kHour);
  EXPECT_LE(handler_.attempt_buckets(), 3200u + qel::AuthenticationHandler::kMaxPortGroups + 121u);
}

// A clock set back leaves later attempts in the windows; they are counted
// until they fall out of the hour, as the stamps they carry say.
TEST_F(Throttle, ClockSetBackKeepsLaterAttempts) {
  clock_.set(kT0 + 1000);
  attempts(31, "ann", false, 0, 7, 0);
  clock_.set(kT0);
  EXPECT_EQ(detail(failed(8)), denied(kMinute));
  handler_.purge_connections(kT0 + 1000 + 3600);
  EXPECT_EQ(handler_.attempt_count(), 31u);
  handler_.purge_connections(kT0 + 1000 + 3601);
  EXPECT_EQ(handler_.attempt_count(), 0u);
}

}  // namespace
}  // namespace authtest
