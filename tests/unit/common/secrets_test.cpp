/*
 * Tests for the secret-field helpers. is_secret_field decides per pair of section and name,
 * is_secret_name ignores the section, names_secret looks for a secret name as a whole word in a
 * string, and mask_secret_values replaces secret values in log text with kSecretMask. Each test is
 * a table of inputs with the expected result.
 */
#include "common/secrets.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One expected verdict for a pair of section number and field name.
struct Case {
  int section;
  const char* name;
  bool secret;
};

TEST(Secrets, EveryPasswordAndCommunityFieldIsSecret) {
  // Matching is exact and case-sensitive ("SMTP_PASSWORD" and a trailing "_x" fail). A name counts
  // only in its own section: "password" is secret in section 12 but not in 0. Sections -1 and 16
  // match nothing.
  const Case cases[] = {
      {0, "smtp_password", true},      {0, "mail_password", true},     {0, "web_ftp_password", true},
      {0, "twitter_pw", true},         {0, "fb_pw", true},             {0, "snmp_rocommunity", true},
      {0, "snmp_rwcommunity", true},   {0, "snmp_ropass", true},       {0, "snmp_rwpass", true},
      {0, "snmp_roprivpass", true},    {0, "snmp_rwprivpass", true},   {0, "snmp_trappass", true},
      {0, "snmp_trapprivpass", true},  {4, "data_password", true},     {9, "super_pass", true},
      {12, "password", true},
      // Neighbours that are not secrets.
      {0, "smtp_username", false},     {0, "smtp", false},             {4, "username", false},
      {9, "web_pass", false},          {9, "web_progpass", false},     {0, "snmp_rocommunity_x", false},
      {0, "SMTP_PASSWORD", false},     {0, "", false},
      // A secret name in another section is not that section's secret.
      {0, "password", false},          {12, "data_password", false},   {4, "super_pass", false},
      {-1, "smtp_password", false},    {16, "password", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::is_secret_field(c.section, c.name), c.secret) << c.section << " " << c.name;
  }
}

TEST(Secrets, NameInAnySection) {
  // The section is ignored here, so names from sections 12, 9 and 0 all match; web_pass is not a
  // secret in any section.
  EXPECT_TRUE(common::is_secret_name("password"));
  EXPECT_TRUE(common::is_secret_name("super_pass"));
  EXPECT_TRUE(common::is_secret_name("snmp_trapprivpass"));
  EXPECT_FALSE(common::is_secret_name("web_pass"));
  EXPECT_FALSE(common::is_secret_name("name"));
}

TEST(Secrets, MaskHidesEverything) { EXPECT_EQ(std::string(common::kSecretMask), "********"); }

TEST(MaskSecrets, ValuesAfterSecretNamesAreMasked) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The value after a secret name, following a space or '=', is hidden up to the end of the line
  // or a control byte. So "two words" becomes one mask, and the next line or the "\x02next\x07"
  // packet is kept. A secret name in value position, or inside a sentence, is left as is.
  const Case cases[] = {
      {" SET 4 1 0 data_password hunter2", " SET 4 1 0 data_password ********"},
      {"4 1 0 data_password two words\n4 1 0 username bob", "4 1 0 data_password ********\n4 1 0 username bob"},
      {"\x02SET 0 0 0 smtp_password s3cret\x07\x02next\x07", "\x02SET 0 0 0 smtp_password ********\x07\x02next\x07"},
      {"web_ftp_password=abc def", "web_ftp_password=********"},
      {"12 0 1 password camera pw", "12 0 1 password ********"},
      {"SET 4 1 0 data_password ", "SET 4 1 0 data_password "},  // nothing to mask
      // Words that merely are secret names stay readable.
      {"Incorrect password for user bob", "Incorrect password for user bob"},
      {"SET 4 1 0 username data_password", "SET 4 1 0 username data_password"},
      {"4 1 0 username bob", "4 1 0 username bob"},
  };
  for (const Case& c : cases) EXPECT_EQ(common::mask_secret_values(c.in), c.out) << c.in;
}

TEST(MaskSecrets, RecordLinesAndKeyedNames) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // A record line hides even an empty value.
      {"4 1 0 data_password\nOK\n", "4 1 0 data_password ********\nOK\n"},
      {"4 1 0 data_password \n", "4 1 0 data_password ********\n"},
      // Packets of a reply: each one starts a line.
      {"4 1 0 name a\n\x07\x02" "4 1 0 data_password pw\n", "4 1 0 name a\n\x07\x02" "4 1 0 data_password ********\n"},
      // After a key the name counts in its section whatever its case.
      {"4 1 0 DATA_PASSWORD pw", "4 1 0 DATA_PASSWORD ********"},
      {"setvalue: 12 3 0 Password pw", "setvalue: 12 3 0 Password ********"},
      {"0 1 0 DATA_PASSWORD pw", "0 1 0 DATA_PASSWORD pw"},
      // A settings line with blanks around '='.
      {"smtp_password = pw", "smtp_password = ********"},
  };
  for (const Case& c : cases) EXPECT_EQ(common::mask_secret_values(c.in), c.out) << c.in;
}

TEST(MaskSecrets, NamesSecretSeesAnyWord) {
  EXPECT_TRUE(common::names_secret("smtp_password"));
  // names_secret finds a secret name as a whole word in text such as "-name=super_pass", but not
  // as part of a longer word such as smtp_password_old.
  EXPECT_TRUE(common::names_secret("-name=super_pass"));
  EXPECT_FALSE(common::names_secret("smtp_password_old"));
  EXPECT_FALSE(common::names_secret("smtp_username"));
  EXPECT_FALSE(common::names_secret(""));
}

}  // namespace
