// Secret fields of the device image: passwords and SNMP communities, the
// rows of the field table (common/device_image/layout.h) marked secret.
//
// No log line, reply or echo shows their values in the clear; wherever a
// value of the image would be shown, callers check is_secret_field() and
// show kSecretMask instead.
#pragma once

#include <string>
#include <string_view>

namespace common {

constexpr const char* kSecretMask = "********";

// True when `name` (registry or API name) is a secret field of `section`
// (section numbers of the device image: 0 system, 4 profiles, 9 security,
// 12 cameras).
bool is_secret_field(int section, std::string_view name);

// True when `name` is a secret field of any section.
bool is_secret_name(std::string_view name);

// True when a word of `text` (letters, digits, '_') is a secret field name.
bool names_secret(std::string_view text);

// `text` (log lines, replies, echoes) with the value of every secret field
// replaced by kSecretMask. A secret field name introduces a value where it
// follows a variable key's three numbers ("4 1 0 data_password x"; in that
// key the name counts in its section without regard to case, as the
// registry looks names up) or where '=' follows it ("smtp_password=x");
// the blanks and '=' after it stay and the rest of its line (up to LF, CR,
// 0x07, 0x02 or NUL) becomes the mask. A record line, one that starts with
// the key, shows the mask even for an empty value. Other mentions of a
// name ("Incorrect password for user bob") stay as they are.
std::string mask_secret_values(const std::string& text);

}  // namespace common
