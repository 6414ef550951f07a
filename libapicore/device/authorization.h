// The caller's rights per unit.
//
// After a request element has been authenticated, its "Auth" object names a
// profile ("profile_id"). addAuthToRequest turns that profile into the level
// (0 No Access, 1 User, 2 Site Admin, 3 Master Admin) with which the caller
// may act on each of the 32 units, read afresh from the device image for
// every request, so a change of rights, of a unit's presence or of the web
// programming switch applies to the next request of an open session.
#pragma once

#include <nlohmann/json.hpp>

namespace dimg {
struct molvo_def;
}

namespace qel {

class AuthorizationHandler {
 public:
  // Writes request["Auth"]["access_level"] (32 levels, index = unit) and
  // request["Auth"]["access_levels"] (the names of SystemAPI::access_level_kvp keyed "0".."3"). A request
  // without an integer "Auth"."profile_id" in 0..63 is left unchanged.
  static void addAuthToRequest(nlohmann::json& request, const dimg::molvo_def* image);

  // Level of `profile` on `unit` (0..31): the stored byte without its top
  // bit, at most 3, at most 1 while programming over the web is off; 0 for
  // an inactive profile or a unit that is not in use.
  static int unit_level(const dimg::molvo_def* image, int profile, int unit);
  // True when `profile` has, on some unit, a level that reaches an upload
  // command (lowest_upload_level, command_table.h).
  static bool may_upload(const dimg::molvo_def* image, int profile);
};

}  // namespace qel
