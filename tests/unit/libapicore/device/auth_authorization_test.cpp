// The caller's access level per unit, written into the request's "Auth".
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/device_image/molvo_def.h"
#include "libapicore/device/authorization.h"

namespace {

using nlohmann::json;
using qel::AuthorizationHandler;

// The name table is expected in the request after every call, alongside the numeric levels.
const json kNames = {{"0", "No Access"}, {"1", "User"}, {"2", "Site Admin"}, {"3", "Master Admin"}};

class Authorization : public ::testing::Test {
 protected:
  Authorization() : image_(new dimg::molvo_def()) {}

  // Builds a request for the given profile, lets addAuthToRequest write access_level and
  // access_levels into it in place, and returns it.
  json levels_for(int profile) {
    json req = {{"Auth", {{"auth", "t"}, {"profile_id", profile}}}};
    AuthorizationHandler::addAuthToRequest(req, image_.get());
    return req;
  }

  std::unique_ptr<dimg::molvo_def> image_;
};

TEST_F(Authorization, LevelTable) {
  struct Case {
    const char* what;
    uint8_t in_use, valid, stored, unit_in_use, web_prog;
    int expected;
  } cases[] = {
      {"master admin, web programming on", 1, 1, 3, 1, 1, 3},
      {"master admin, web programming off", 1, 1, 3, 1, 0, 1},
      {"site admin, web programming on", 1, 1, 2, 1, 1, 2},
      {"site admin, web programming off", 1, 1, 2, 1, 0, 1},
      {"user, web programming off", 1, 1, 1, 1, 0, 1},
      {"no access stays no access", 1, 1, 0, 1, 0, 0},
      {"top bit is not part of the level", 1, 1, 131, 1, 1, 3},
      {"top bit alone", 1, 1, 128, 1, 1, 0},
      {"top bit with user", 1, 1, 129, 1, 1, 1},
      {"stored 5 caps at 3", 1, 1, 5, 1, 1, 3},
      {"stored 127 caps at 3", 1, 1, 127, 1, 1, 3},
      {"stored 5, web programming off", 1, 1, 5, 1, 0, 1},
      {"unit not in use", 1, 1, 3, 0, 1, 0},
      {"factory default profile (not in use, valid 3)", 0, 3, 3, 1, 1, 3},
      {"not in use, valid 2", 0, 2, 3, 1, 1, 0},
      {"in use, not valid", 1, 0, 3, 1, 1, 0},
      {"not in use, not valid", 0, 0, 3, 1, 1, 0},
      {"in use, valid 7", 1, 7, 2, 1, 1, 2},
  };
  // From the table: the level is the stored byte without its top bit, capped at 3 (131→3, 128→0,
  // 5→3). With web_prog 0, any non-zero level becomes 1. A unit not in use gives 0. The profile
  // counts when it is in use with a non-zero valid, or when it is not in use with valid 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh image for each case keeps the fields of one case from leaking into the next.
    image_.reset(new dimg::molvo_def());
    dimg::profile_def& p = image_->profiles[9];
    p.in_use = c.in_use;
    p.valid = c.valid;
    image_->security.web_prog = c.web_prog;
    for (int u = 0; u < 32; ++u) {
      p.access_level[u] = c.stored;
      // Only even units are in use, so every odd unit must read 0 whatever the stored level.
      image_->units[u].in_use = u % 2 == 0 ? c.unit_in_use : 0;
    }
    const json req = levels_for(9);
    const json& levels = req["Auth"]["access_level"];
    ASSERT_TRUE(levels.is_array());
    ASSERT_EQ(levels.size(), 32u);
    for (int u = 0; u < 32; ++u) EXPECT_EQ(levels[u], u % 2 == 0 ? c.expected : 0) << "unit " << u;
    EXPECT_EQ(req["Auth"]["access_levels"], kNames);
  }
}

TEST_F(Authorization, LevelsPerUnitAndOtherMembersKept) {
  dimg::profile_def& p = image_->profiles[63];
  p.in_use = 1;
  p.valid = 1;
  image_->security.web_prog = 1;
  const uint8_t stored[4] = {3, 2, 1, 0};
  for (int u = 0; u < 4; ++u) {
    p.access_level[u] = stored[u];
    image_->units[u].in_use = 1;
  }
  json req = levels_for(63);
  json expected = json::array({3, 2, 1, 0});
  for (int u = 4; u < 32; ++u) expected.push_back(0);
  EXPECT_EQ(req["Auth"]["access_level"], expected);
  EXPECT_EQ(req["Auth"]["auth"], "t");
  EXPECT_EQ(req["Auth"]["profile_id"], 63);

  // Rights follow the image with the next call.
  image_->units[1].in_use = 0;
  image_->security.web_prog = 0;
  req = levels_for(63);
  EXPECT_EQ(req["Auth"]["access_level"][0], 1);
  EXPECT_EQ(req["Auth"]["access_level"][1], 0);

  // A profile id held as an unsigned number works the same.
  json unsigned_req = {{"Auth", {{"profile_id", 63u}}}};
  AuthorizationHandler::addAuthToRequest(unsigned_req, image_.get());
  EXPECT_EQ(unsigned_req["Auth"]["access_level"][0], 1);
}

TEST_F(Authorization, NoProfileNoRights) {
  // Profile 0 is made usable, so an invalid id that got converted to 0 would add levels and fail
  // the check. For example, 4294967296 cut to 32 bits would be 0.
  image_->profiles[0].in_use = image_->profiles[0].valid = 1;
  const json untouched[] = {
      json::array(),
      json{{"Request", json::object()}},
      json{{"Auth", "x"}},
      json{{"Auth", json::object()}},
      json{{"Auth", {{"profile_id", nullptr}}}},
      json{{"Auth", {{"profile_id", "0"}}}},
      json{{"Auth", {{"profile_id", 0.0}}}},
      json{{"Auth", {{"profile_id", -1}}}},
      json{{"Auth", {{"profile_id", 64}}}},
      json{{"Auth", {{"profile_id", 4294967296LL}}}},
  };
  for (const json& before : untouched) {
    json req = before;
    AuthorizationHandler::addAuthToRequest(req, image_.get());
    // Each malformed or out-of-range request must come back identical, with no Auth members added.
    EXPECT_EQ(req, before) << before.dump();
  }
}

}  // namespace
