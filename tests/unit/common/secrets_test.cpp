#include "common/secrets.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  int section;
  const char* name;
  bool secret;
};

TEST(Secrets, EveryPasswordAndCommunityFieldIsSecret) {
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
    EXPECT_EQ(rt::is_secret_field(c.section, c.name), c.secret) << c.section << " " << c.name;
  }
}

TEST(Secrets, NameInAnySection) {
  EXPECT_TRUE(rt::is_secret_name("password"));
  EXPECT_TRUE(rt::is_secret_name("super_pass"));
  EXPECT_TRUE(rt::is_secret_name("snmp_trapprivpass"));
  EXPECT_FALSE(rt::is_secret_name("web_pass"));
  EXPECT_FALSE(rt::is_secret_name("name"));
}

TEST(Secrets, MaskHidesEverything) { EXPECT_EQ(std::string(rt::kSecretMask), "********"); }

}  // namespace
