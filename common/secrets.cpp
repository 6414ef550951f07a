#include "common/secrets.h"

#include <array>

namespace rt {
namespace {

struct SecretField {
  int section;
  std::string_view name;
};

// Every password and community field of the device image. The API library's
// location map uses the same names for these fields.
constexpr std::array<SecretField, 16> kSecretFields = {{
    {0, "smtp_password"},
    {0, "mail_password"},
    {0, "web_ftp_password"},
    {0, "twitter_pw"},
    {0, "fb_pw"},
    {0, "snmp_rocommunity"},
    {0, "snmp_rwcommunity"},
    {0, "snmp_ropass"},
    {0, "snmp_rwpass"},
    {0, "snmp_roprivpass"},
    {0, "snmp_rwprivpass"},
    {0, "snmp_trappass"},
    {0, "snmp_trapprivpass"},
    {4, "data_password"},
    {9, "super_pass"},
    {12, "password"},
}};

}  // namespace

bool is_secret_field(int section, std::string_view name) {
  for (const auto& f : kSecretFields) {
    if (f.section == section && f.name == name) return true;
  }
  return false;
}

bool is_secret_name(std::string_view name) {
  for (const auto& f : kSecretFields) {
    if (f.name == name) return true;
  }
  return false;
}

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string mask_secret_values(const std::string& text) {
  // Scan the words of the text; the first one that is a secret field name
  // ends the visible part.
  std::size_t i = 0;
  while (i < text.size()) {
    if (!name_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && name_char(text[j])) ++j;
    if (is_secret_name(std::string_view(text).substr(i, j - i))) {
      return text.substr(0, j) + " " + kSecretMask;
    }
    i = j;
  }
  return text;
}

}  // namespace rt
