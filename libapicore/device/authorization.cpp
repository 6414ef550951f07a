/*
 * Turns a profile slot of the device image into per-unit access levels and writes them into a
 * request's "Auth" object. unit_level is where every level is worked out: addAuthToRequest calls
 * it once per unit, and may_upload goes through the units until one reaches lowest_upload_level.
 * Nothing is cached, so each call reads the image as it stands at that moment.
 */
#include "libapicore/device/authorization.h"

#include "libapicore/core/command_table.h"

#include <cstdint>

#include "common/access_level.h"
#include "common/device_image/molvo_def.h"
#include "libapicore/core/system_api.h"

namespace qel {

namespace {

constexpr int kMasterAdmin = 3;
constexpr int kUser = 1;

// A profile acts when it is in use and valid, or when it is the factory
// default profile (not in use, valid above 2).
bool profile_active(const dimg::profile_def& p) {
  return (p.in_use != 0 && p.valid != 0) || (p.in_use == 0 && p.valid > 2);
}

}  // namespace

int AuthorizationHandler::unit_level(const dimg::molvo_def* image, int profile, int unit) {
  if (image == nullptr || profile < 0 || profile >= static_cast<int>(dimg::kNumProfiles) || unit < 0 ||
      unit >= static_cast<int>(dimg::kNumUnits))
    return 0;
  const dimg::profile_def& p = image->profiles[profile];
  if (!profile_active(p) || image->units[unit].in_use == 0) return 0;
  // With web programming off, every level is cut down to User. For example, a stored Master Admin
  // byte of 3 reads as 1, while a stored 0 stays 0.
  const int cap = image->security.web_prog != 0 ? kMasterAdmin : kUser;
  int level = common::normalize_access_level(p.access_level[unit]);
  if (level > cap) level = cap;
  return level;
}

bool AuthorizationHandler::may_upload(const dimg::molvo_def* image, int profile) {
  // The needed level is looked up once, before the loop. A null image or an out-of-range profile
  // gives level 0 on every unit, so the answer then depends only on how high that needed level is.
  const int needed = lowest_upload_level();
  for (int u = 0; u < static_cast<int>(dimg::kNumUnits); ++u) {
    if (unit_level(image, profile, u) >= needed) return true;
  }
  return false;
}

void AuthorizationHandler::addAuthToRequest(nlohmann::json& request, const dimg::molvo_def* image) {
  if (!request.is_object()) return;
  auto auth_it = request.find("Auth");
  if (auth_it == request.end() || !auth_it->is_object()) return;
  nlohmann::json& auth = *auth_it;
  auto id_it = auth.find("profile_id");
  if (id_it == auth.end() || !id_it->is_number_integer()) return;
  // Only a slot number can name a profile; anything else gets no rights.
  int64_t profile = 0;
  // The two branches check the bound in the JSON number's own type. An unsigned value above the
  // int64 range is never turned into a negative number that could look like it is in range.
  if (id_it->is_number_unsigned()) {
    const uint64_t u = id_it->get<uint64_t>();
    if (u >= dimg::kNumProfiles) return;
    profile = static_cast<int64_t>(u);
  } else {
    profile = id_it->get<int64_t>();
    if (profile < 0 || profile >= static_cast<int64_t>(dimg::kNumProfiles)) return;
  }
  // A null image leaves the request just as it does for a bad id: no level or name key is added.
  if (image == nullptr) return;

  nlohmann::json& levels = auth["access_level"];
  // operator[] created the key as null when it was absent, so a fresh array of 32 levels is built.
  // An existing array instead has indices 0..31 overwritten: a shorter array is extended, and
  // entries past 31 stay.
  if (levels.is_null()) {
    nlohmann::json::array_t fresh;
    fresh.reserve(dimg::kNumUnits);
    for (int u = 0; u < static_cast<int>(dimg::kNumUnits); ++u)
      fresh.emplace_back(unit_level(image, static_cast<int>(profile), u));
    levels = std::move(fresh);
  } else {
    for (int u = 0; u < static_cast<int>(dimg::kNumUnits); ++u)
      levels[static_cast<std::size_t>(u)] = unit_level(image, static_cast<int>(profile), u);
  }

  // Each key of access_level_kvp is written as a decimal string next to its name. Any other keys
  // already in "access_levels" are kept.
  nlohmann::json& names = auth["access_levels"];
  for (const auto& entry : SystemAPI::access_level_kvp) names[std::to_string(entry.first)] = entry.second;
}

}  // namespace qel
