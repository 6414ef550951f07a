// Secret fields of the device image: passwords and SNMP communities.
//
// No log line, reply or echo shows their values in the clear; wherever a
// value of the image would be shown, callers check is_secret_field() and
// show kSecretMask instead.
#pragma once

#include <string>
#include <string_view>

namespace rt {

constexpr const char* kSecretMask = "********";

// True when `name` (registry or API name) is a secret field of `section`
// (section numbers of the device image: 0 system, 4 profiles, 9 security,
// 12 cameras).
bool is_secret_field(int section, std::string_view name);

// True when `name` is a secret field of any section.
bool is_secret_name(std::string_view name);

// `text` with everything from the first secret field name on replaced by
// the mask.
std::string mask_secret_values(const std::string& text);

}  // namespace rt
