/*
 * Checks how a scrape's Authorization header is parsed and judged against a stored credential
 * file. A local encoder builds Basic headers, and the parser tests feed them to
 * parse_basic_authorization. The fixture then stores a credential, builds a ScrapeAuth over that
 * file with a clock it controls, and counts derivations to show which checks cost one. Changes to
 * the file and to the clock between calls drive the cases.
 */
#include "metricsd/scrape_auth.h"

#include <gtest/gtest.h>

#include <string>

#include "metricsd/credentials.h"
#include "tests/unit/sandbox_root.h"

namespace {

using metrics::AuthVerdict;

// Base64-encodes user_password with the standard alphabet and prefixes the Basic scheme. For
// example, "prometheus:pw" has 13 bytes: four full groups give 16 digits, and the one leftover
// byte gives two digits and "==", 20 in all.
std::string basic(const std::string& user_password) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Only whole three-byte groups are taken here; the comparison is written as i + 2 < size so that
  // it cannot wrap below zero on short input.
  for (; i + 2 < user_password.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(user_password[i]) << 16) |
                 (static_cast<unsigned char>(user_password[i + 1]) << 8) |
                 static_cast<unsigned char>(user_password[i + 2]);
    // Splits the 24 bits into four 6-bit digits, high bits first.
    for (int s = 18; s >= 0; s -= 6) out.push_back(digits[(v >> s) & 63]);
  }
  // rest is 0, 1 or 2; a rest of 0 adds no padding.
  const std::size_t rest = user_password.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(user_password[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(user_password[i + 1]) << 8;
    out.push_back(digits[(v >> 18) & 63]);
    out.push_back(digits[(v >> 12) & 63]);
    // Two leftover bytes give three digits and one '='; one leftover byte gives two digits and
    // "==".
    out.push_back(rest == 2 ? digits[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return "Basic " + out;
}

TEST(ScrapeAuth, BasicHeaderParsing) {
  const struct {
    std::string header;
    bool ok;
    const char* user;
    const char* password;
  } cases[] = {
      {basic("prometheus:pw"), true, "prometheus", "pw"},
      {basic("u:pass:with:colons"), true, "u", "pass:with:colons"},
      {basic("u:"), true, "u", ""},
      {"basic " + basic("a:bc").substr(6), true, "a", "bc"},
      {basic("no colon"), false, "", ""},
      {"Bearer abc", false, "", ""},
      {"Basic", false, "", ""},
      {"Basic !!!!", false, "", ""},
      {"Basic YWJj=ZGVm", false, "", ""},  // padding inside
      {"Basic YWJ", false, "", ""},        // not a multiple of 4
      {"Basic " + std::string(5000, 'A'), false, "", ""},
  };
  // user and password are compared only for accepted headers, so the expected strings of refused
  // rows are never read.
  for (const auto& c : cases) {
    std::string user, password;
    EXPECT_EQ(metrics::parse_basic_authorization(c.header, &user, &password), c.ok) << c.header;
    if (c.ok) {
      EXPECT_EQ(user, c.user);
      EXPECT_EQ(password, c.password);
    }
  }
}

struct ScrapeAuthTest : ::testing::Test {
  testenv::TempDir dir;
  // The credential lives in a fresh temporary directory per test, so store() and the unlink below
  // affect only this test.
  std::string path = dir.path() + "/metricsd.credential";
  // The clock read by ScrapeAuth, in milliseconds judging by the rate test. It is captured through
  // this, so changing now between checks moves ScrapeAuth's time.
  int64_t now = 1000000;

  void store(const std::string& user, const std::string& password) {
    auto c = metrics::make_credential(user, password, 1000);
    ASSERT_TRUE(c);
    ASSERT_TRUE(metrics::store_credential_file(path, *c));
  }
  // The default {2, 3} is read by the rate test as two derivations a second with a burst of three.
  metrics::ScrapeAuth make(metrics::DerivationLimit limit = {2, 3}) {
    return metrics::ScrapeAuth(path, limit, [this] { return now; });
  }
};

TEST_F(ScrapeAuthTest, TheLastGoodCredentialCostsNoDerivation) {
  store("prometheus", "right");
  auto auth = make();
  const std::string good = basic("prometheus:right");
  EXPECT_EQ(auth.check(good.c_str()), AuthVerdict::kAllowed);
  // The first good check costs one derivation; the 50 repeats below are answered without another.
  EXPECT_EQ(auth.derivations(), 1u);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(auth.check(good.c_str()), AuthVerdict::kAllowed);
  EXPECT_EQ(auth.derivations(), 1u);
  // Missing and malformed headers are refused without a derivation.
  EXPECT_EQ(auth.check(nullptr), AuthVerdict::kRefused);
  EXPECT_EQ(auth.check("Basic ????"), AuthVerdict::kRefused);
  // An empty password is a valid parse, yet the check refuses it before any derivation.
  EXPECT_EQ(auth.check(basic("prometheus:").c_str()), AuthVerdict::kRefused);
  EXPECT_EQ(auth.derivations(), 1u);

  // A new credential: the old password no longer passes, from the first
  // scrape after the change; the new one does.
  store("prometheus", "new");
  EXPECT_EQ(auth.check(good.c_str()), AuthVerdict::kRefused);
  EXPECT_EQ(auth.check(basic("prometheus:new").c_str()), AuthVerdict::kAllowed);
  // The file removed: everything is refused.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(auth.check(basic("prometheus:new").c_str()), AuthVerdict::kRefused);
}

TEST_F(ScrapeAuthTest, DerivationsAreHeldToTheGlobalRate) {
  store("prometheus", "right");
  auto auth = make({2, 3});
  const std::string good = basic("prometheus:right");
  const std::string wrong = basic("prometheus:guess");
  EXPECT_EQ(auth.check(good.c_str()), AuthVerdict::kAllowed);  // the burst's first token
  EXPECT_EQ(auth.check(wrong.c_str()), AuthVerdict::kRefused);
  EXPECT_EQ(auth.check(wrong.c_str()), AuthVerdict::kRefused);
  // The burst is spent: guesses are turned away without a derivation ...
  for (int i = 0; i < 20; ++i) ASSERT_EQ(auth.check(wrong.c_str()), AuthVerdict::kBusy);
  // Trace: good, wrong and wrong used the three burst tokens; the twenty Busy answers added none.
  EXPECT_EQ(auth.derivations(), 3u);
  // ... while the remembered scraper is still served.
  EXPECT_EQ(auth.check(good.c_str()), AuthVerdict::kAllowed);
  // Half a second gives one more try at 2 a second.
  now += 499;
  EXPECT_EQ(auth.check(wrong.c_str()), AuthVerdict::kBusy);
  now += 1;
  // At 2 a second, 499 ms refill less than one token and 500 ms refill exactly one, so this try is
  // derived (the fourth) and the next is Busy.
  EXPECT_EQ(auth.check(wrong.c_str()), AuthVerdict::kRefused);
  EXPECT_EQ(auth.check(wrong.c_str()), AuthVerdict::kBusy);
  // A long pause refills no more than the burst.
  now += 60000;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(auth.check(wrong.c_str()), AuthVerdict::kRefused);
  EXPECT_EQ(auth.check(wrong.c_str()), AuthVerdict::kBusy);
  // 60000 ms would refill 120 tokens, but only 3 are kept: derivations five to seven, then Busy,
  // giving 7.
  EXPECT_EQ(auth.derivations(), 7u);
}

}  // namespace
