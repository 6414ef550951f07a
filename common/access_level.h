// Access levels of the profiles: 0 No Access, 1 User, 2 Site Admin,
// 3 Master Admin. The stored byte per unit may carry a flag in bit 7 and
// values above 3; every reader of the level goes through this normaliser.
#pragma once

#include <cstdint>

namespace common {

constexpr int kLevelNoAccess = 0;
constexpr int kLevelUser = 1;
constexpr int kLevelSiteAdmin = 2;
constexpr int kLevelMasterAdmin = 3;

// byte & 127, capped at Master Admin.
inline int normalize_access_level(uint8_t stored) {
  const int level = stored & 127;
  return level > kLevelMasterAdmin ? kLevelMasterAdmin : level;
}

}  // namespace common
