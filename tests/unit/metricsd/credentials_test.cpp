/*
 * Checks the exporter's password credentials from end to end. make_credential salts a password and
 * derives a key from it, and check_credential tests a user and password against that key.
 * format_credential and parse_credential turn a credential into one line of file text and back,
 * and store_credential_file and load_credential_file keep that line in a file. The tests use only
 * these functions, so the accepted text shapes and limits below are the ones the parser and the
 * maker enforce.
 */
#include "metricsd/credentials.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/sandbox_root.h"

namespace {

using metrics::Credential;

TEST(Credentials, MadeCredentialChecksOnlyItsUserAndPassword) {
  auto c = metrics::make_credential("prometheus", "s3cret pass", 1000);
  ASSERT_TRUE(c);
  // These are byte counts; in the file text they appear as 32 and 64 hex digits.
  EXPECT_EQ(c->salt.size(), 16u);
  EXPECT_EQ(c->key.size(), 32u);
  EXPECT_TRUE(metrics::check_credential(*c, "prometheus", "s3cret pass"));
  const struct {
    const char* user;
    const char* password;
  } wrong[] = {{"prometheus", "s3cret pas"}, {"prometheus", "s3cret pass "}, {"prometheus", ""},
               {"Prometheus", "s3cret pass"}, {"prometheu", "s3cret pass"}, {"", ""}};
  // Each row differs from the right pair by one character, by letter case or by an empty field, so
  // a prefix match or a case-blind compare would fail here.
  for (const auto& w : wrong) EXPECT_FALSE(metrics::check_credential(*c, w.user, w.password)) << w.user;
  // A second credential of the same password has its own salt and key.
  auto d = metrics::make_credential("prometheus", "s3cret pass", 1000);
  ASSERT_TRUE(d);
  // The salt is drawn anew on each call, so equal inputs still give different keys.
  EXPECT_NE(c->salt, d->salt);
  EXPECT_NE(c->key, d->key);
}

TEST(Credentials, FileTextRoundTripsAndMalformedTextIsRefused) {
  auto c = metrics::make_credential("scraper", "pw", 1000);
  ASSERT_TRUE(c);
  const std::string text = metrics::format_credential(*c);
  // The formatted line must not carry the password itself.
  EXPECT_EQ(text.find("pw"), std::string::npos);
  auto back = metrics::parse_credential(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->user, "scraper");
  EXPECT_EQ(back->iterations, 1000u);
  EXPECT_TRUE(metrics::check_credential(*back, "scraper", "pw"));

  // 32 and 64 characters are the hex forms of a 16-byte salt and a 32-byte key; 'a' and 'b' are
  // hex digits, so only the shape is under test.
  const std::string salt(32, 'a'), key(64, 'b');
  const std::string good = "u:pbkdf2-sha256$1000$" + salt + "$" + key;
  ASSERT_TRUE(metrics::parse_credential(good));
  // One trailing line feed is accepted, since a file line ends with one; two are refused below.
  ASSERT_TRUE(metrics::parse_credential(good + "\n"));
  // Iterations must lie from 1000 up to at most 10000000, so 999 and 10000001 are refused. The
  // salt must be an even number of hex digits ('g' is none) and at least 8 bytes, and 14 digits
  // give only 7.
  const std::string bad[] = {
      "",
      good + "\n\n",
      good + "$",
      ":pbkdf2-sha256$1000$" + salt + "$" + key,             // no user
      "a b:pbkdf2-sha256$1000$" + salt + "$" + key,          // blank in the user
      "u:sha256$1000$" + salt + "$" + key,                   // other scheme
      "u:pbkdf2-sha256$999$" + salt + "$" + key,             // too few iterations
      "u:pbkdf2-sha256$10000001$" + salt + "$" + key,        // too many
      "u:pbkdf2-sha256$99999999999$" + salt + "$" + key,     // would overflow
      "u:pbkdf2-sha256$-1000$" + salt + "$" + key,
      "u:pbkdf2-sha256$1000$" + salt + "$" + key.substr(2),  // short key
      "u:pbkdf2-sha256$1000$" + salt + "$" + key + "00",     // long key
      "u:pbkdf2-sha256$1000$abc$" + key,                     // odd salt
      "u:pbkdf2-sha256$1000$" + std::string(32, 'g') + "$" + key,
      "u:pbkdf2-sha256$1000$" + std::string(14, 'a') + "$" + key,  // salt below 8 bytes
      "u:pbkdf2-sha256$1000",
  };
  for (const std::string& b : bad) EXPECT_FALSE(metrics::parse_credential(b)) << b;
}

TEST(Credentials, StoredFileIsPrivateAndReplaced) {
  testenv::SandboxRoot box({"/nolt/etc"});
  const std::string path = box.path(metrics::kCredentialFile);
  // Nothing has been stored yet, so loading finds no credential.
  EXPECT_FALSE(metrics::load_credential_file(path));
  auto first = metrics::make_credential("a", "one", 1000);
  auto second = metrics::make_credential("b", "two", 1000);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(metrics::store_credential_file(path, *first));
  // The second store replaces the whole file, so only "b" checks out afterwards.
  ASSERT_TRUE(metrics::store_credential_file(path, *second));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = metrics::load_credential_file(path);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(metrics::check_credential(*loaded, "b", "two"));
  EXPECT_FALSE(metrics::check_credential(*loaded, "a", "one"));
}

TEST(Credentials, NamesThatCannotBeStored) {
  // The colon separates user from scheme in the file text. Users may have at most 64 characters,
  // and passwords 1 to 1024 bytes without a line feed, which would break the one-line record.
  EXPECT_FALSE(metrics::make_credential("a:b", "pw"));
  EXPECT_FALSE(metrics::make_credential(std::string(65, 'u'), "pw"));
  EXPECT_FALSE(metrics::make_credential("u", ""));
  EXPECT_FALSE(metrics::make_credential("u", "two\nlines"));
  EXPECT_FALSE(metrics::make_credential("u", std::string(1025, 'p')));
  EXPECT_TRUE(metrics::valid_password(std::string(1024, 'p')));
}

}  // namespace
