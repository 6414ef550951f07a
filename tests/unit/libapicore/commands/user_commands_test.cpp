// User, contact and class commands: the profile functions on a private
// image, and the handlers through SystemAPI::doRequest with the real schema
// file (authentication stubbed, record commands recorded instead of run).
#include "libapicore/commands/user_commands.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "libapicore/core/api_processing.h"
#include "libapicore/core/command_table.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/pipeline_steps.h"
#include "libapicore/core/record_commands.h"
#include "libapicore/core/system_api.h"
#include "libapicore/device/authentication_handler.h"
#include "libapicore/device/login_event.h"
#include "tests/unit/libapicore/schema_fixture.h"

namespace {

using nlohmann::json;
using qel::user_commands::compute_contact_unique_id;
using qel::user_commands::find_available_profile_id;
using qel::user_commands::find_next_profile_sequence;
using qel::user_commands::find_profile_by_username;
using qel::user_commands::normalize_profile_sequence;

using Image = std::vector<unsigned char>;

// A test SystemAPI whose record commands are recorded ("save 4 1 0").
class RecordingApi : public qel::SystemAPI {
 public:
  // Hands SystemAPI a Runner that writes each record command into calls instead of running it, so
  // tests can check which records a handler saves and in what order.
  RecordingApi() : qel::SystemAPI(true) { set_record_runner(std::make_unique<Runner>(*this)); }
  // Joins the three record numbers with single spaces, e.g. args(4, 1, 0) gives "4 1 0"; every
  // entry in calls uses this form after its verb.
  static std::string args(int a, int b, int c) {
    return std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c);
  }
  // Entries appear in call order, and tests compare the whole vector, so the number and order of
  // saves are part of what they check; tests clear it between steps.
  std::vector<std::string> calls;
  // Only save honours this flag: set_default and init still report success. A failed save is still
  // recorded, so calls lists every attempt.
  bool fail_saves = false;

 private:
  // Holds a reference to its RecordingApi, so it must not outlive the object whose constructor
  // created it and handed it to SystemAPI.
  struct Runner : qel::RecordRunner {
    explicit Runner(RecordingApi& api) : api(api) {}
    // The field and value are appended only when field is non-empty, so a whole-record save reads
    // "save 4 1 0". The entry is pushed before the result is returned, so a failing save still
    // shows up.
    bool save(int location, int id0, int id1, const std::string& field, const std::string& value) override {
      api.calls.push_back("save " + args(location, id0, id1) + (field.empty() ? "" : " " + field + " " + value));
      return !api.fail_saves;
    }
    // The string argument is ignored; only the three record numbers are recorded.
    bool set_default(int location, int id0, int id1, const std::string&) override {
      api.calls.push_back("default " + args(location, id0, id1));
      return true;
    }
    // Recorded as "init location id0 id1"; adding the first profile shows it as "init 4 63 0" when
    // the factory default slot is cleared.
    bool init(int location, int id0, int id1) override {
      api.calls.push_back("init " + args(location, id0, id1));
      return true;
    }
    RecordingApi& api;
  };
};

using Calls = std::vector<std::string>;

// Zeroes the whole slot first, so nothing from an earlier case survives. Then it fills the slot as
// an in-use, valid profile. Every entry of access_level gets host_level, and every class_list
// entry gets 255, the value the tests treat as "no class". The password "pw-" + user is what the
// login and own-password tests type.
void put_profile(dimg::molvo_def* image, int p, const std::string& user, uint8_t host_level, uint8_t sequence = 0) {
  dimg::profile_def& pr = image->profiles[p];
  std::memset(&pr, 0, sizeof pr);
  dimg::write_text(pr.name, "User " + user);
  dimg::write_text(pr.username, user);
  dimg::write_text(pr.data_password, "pw-" + user);
  std::memset(pr.access_level, host_level, sizeof pr.access_level);
  std::memset(pr.class_list, 255, sizeof pr.class_list);
  pr.in_use = 1;
  pr.valid = 1;
  pr.sequence = sequence;
}

// ---------------------------------------------------------------------------
// Profile functions

TEST(ProfileFunctions, SlotsPositionsAndNames) {
  // A fresh image with nothing in use: slot 0 is the first free slot, and the next position is 1.
  auto image = std::make_unique<dimg::molvo_def>();
  EXPECT_EQ(find_available_profile_id(image.get()), 0);
  EXPECT_EQ(find_next_profile_sequence(image.get()), 1);
  // With every slot in use, no slot is free and the lookup answers -1.
  for (int p = 0; p < dimg::kNumProfiles; ++p) image->profiles[p].in_use = 1;
  EXPECT_EQ(find_available_profile_id(image.get()), -1);
  // Slot 17 is neither in use nor valid here, so it is found. Once it is marked valid below, it
  // counts as taken.
  image->profiles[17].in_use = 0;
  EXPECT_EQ(find_available_profile_id(image.get()), 17);
  // A disabled profile (valid, not in use) and the factory default profile
  // are not free slots.
  image->profiles[17].valid = 1;
  // Slot 63 marked with valid 3 stands for the factory default profile. Like slot 17, it is not
  // handed out, so the lookup fails until slot 40 is released.
  image->profiles[63].in_use = 0;
  image->profiles[63].valid = 3;
  EXPECT_EQ(find_available_profile_id(image.get()), -1);
  // Slot 40 has in_use 0 and valid 0, the only combination these cases accept as free.
  image->profiles[40].in_use = 0;
  EXPECT_EQ(find_available_profile_id(image.get()), 40);

  // A new image, so the in_use flags set above do not affect the position search.
  image = std::make_unique<dimg::molvo_def>();
  put_profile(image.get(), 2, "a", 3, 9);
  put_profile(image.get(), 4, "b", 3, 30);
  // The search takes one past the highest position among in-use profiles. Positions 9 and 30 give
  // 31; the 200 of this unused slot is skipped.
  image->profiles[6].sequence = 200;  // not in use: ignored
  EXPECT_EQ(find_next_profile_sequence(image.get()), 31);

  // The user-name lookup sees valid profiles only, over the whole 32 bytes.
  const std::string long_name(32, 'x');
  // A 32-character name fills the username field with no terminator. The match must then cover all
  // 32 bytes: the same name plus "y" is not found.
  put_profile(image.get(), 5, long_name, 1);
  EXPECT_EQ(find_profile_by_username(image.get(), long_name), 5);
  EXPECT_EQ(find_profile_by_username(image.get(), long_name + "y"), -1);
  EXPECT_EQ(find_profile_by_username(image.get(), "b"), 4);
  // A valid value of 3 hides the profile from the user-name lookup, just as it keeps a slot from
  // counting as free.
  image->profiles[4].valid = 3;
  EXPECT_EQ(find_profile_by_username(image.get(), "b"), -1);

  // The values fit profile × 8 + contact: 5 × 8 + 3 = 43 and 0 × 8 + 7 = 7. The contact tests
  // expect the same ids, 43 and 41.
  EXPECT_EQ(compute_contact_unique_id(5, 3), 43);
  EXPECT_EQ(compute_contact_unique_id(0, 7), 7);
}

// Two in-use profiles share position 70, and slot 4 is free but holds a stray position.
TEST(ProfileFunctions, NormalizeKeepsTheEarlierOfEqualPositions) {
  auto image = std::make_unique<dimg::molvo_def>();
  put_profile(image.get(), 0, "a", 1, 70);
  put_profile(image.get(), 1, "b", 1, 70);  // shares 70 with profile 0; the later one is renumbered
  put_profile(image.get(), 2, "c", 1, 64);
  put_profile(image.get(), 3, "d", 1, 200);
  image->profiles[4].sequence = 5;  // free slot: untouched
  // Traced from the expectations: profile 0, the earlier holder of 70, keeps it. The other in-use
  // profiles get 0, 1, 2 in order of their old positions 64, 70 and 200. Free slot 4 keeps its 5.
  normalize_profile_sequence(image.get());
  EXPECT_EQ(image->profiles[2].sequence, 0);
  EXPECT_EQ(image->profiles[1].sequence, 1);
  EXPECT_EQ(image->profiles[3].sequence, 2);
  EXPECT_EQ(image->profiles[0].sequence, 70);
  EXPECT_EQ(image->profiles[4].sequence, 5);
}

// Priorities may come as an object of id → value or as an array. Values must be distinct, must lie
// in 0..255, and there may be at most 64 of them. A plain number such as 5 is refused outright.
TEST(ProfileFunctions, PriorityChecks) {
  struct Case {
    json priorities;
    bool valid;
  };
  json too_many = json::object();
  // Sixty-five entries is one more than the 64 allowed.
  for (int i = 0; i < 65; ++i) too_many[std::to_string(i)] = i;
  json sixty_four = json::object();
  // Values 255 down to 192: exactly 64 distinct values, all in range, so this case passes.
  for (int i = 0; i < 64; ++i) sixty_four[std::to_string(i)] = 255 - i;
  const std::vector<Case> cases = {
      {{{"0", 5}, {"1", 6}}, true},
      {{{"0", 5}, {"1", 5}}, false},
      {{{"0", 0}, {"1", 255}}, true},
      {{{"0", 256}}, false},
      {{{"0", -1}}, false},
      {too_many, false},
      {sixty_four, true},
      {json::array({1, 2, 3}), true},
      {json::array({1, 1}), false},
      {{{"0", "x"}, {"1", "y"}}, true},  // refused later, member by member
      {json(5), false},
  };
  // Streaming the priorities into the failure message shows which case failed.
  for (const Case& c : cases) EXPECT_EQ(qel::ProfileManager::are_priorities_valid(c.priorities), c.valid) << c.priorities;
  // The vector overloads check one rule each: a repeated 1 fails uniqueness, and 256 fails the
  // 0..255 range.
  EXPECT_FALSE(qel::ProfileManager::are_priorities_unique({1, 2, 1}));
  EXPECT_FALSE(qel::ProfileManager::are_priorities_in_range({0, 256}));
  // An empty list breaks no rule and counts as valid.
  EXPECT_TRUE(qel::ProfileManager::are_priorities_valid(std::vector<int>{}));
}

// Uses the api's own image, because init_profile takes the api and saves through its recording
// runner.
TEST(ProfileFunctions, InitProfileAndContact) {
  RecordingApi api;
  dimg::molvo_def* image = api.getSharedMem();
  // Contact 2 gets a name and a comm type so the reset of contacts can be seen.
  put_profile(image, 9, "gone", 3);
  dimg::write_text(image->profiles[9].contact[2].name, "Pager");
  image->profiles[9].contact[2].comm_type = 3;

  // Expected effect: the slot becomes free (in_use and valid 0), the name and password are
  // cleared, classes become 255, and each contact returns to its defaults. The saves are the
  // profile record (4, profile, 0) followed by one record per contact (5, profile, 0..7).
  qel::user_commands::init_profile(api, 9);
  const dimg::profile_def& pr = image->profiles[9];
  EXPECT_EQ(pr.in_use, 0);
  EXPECT_EQ(pr.valid, 0);
  EXPECT_EQ(pr.username[0], 0);
  EXPECT_EQ(pr.data_password[0], 0);
  // 255 means "no class", as put_profile uses it.
  for (uint8_t c : pr.class_list) EXPECT_EQ(c, 255);
  for (const dimg::contact_def& c : pr.contact) {
    EXPECT_EQ(c.name[0], 0);
    EXPECT_EQ(c.comm_type, 0);
    EXPECT_EQ(c.enabled, 1);
    EXPECT_EQ(c.ack_enable, 1);
    EXPECT_EQ(c.inform_enable, 0);
    for (uint8_t s : c.schedule) EXPECT_EQ(s, 255);
  }
  // Exactly nine saves: one profile record and eight contact records. The delete-profile tests
  // expect the same count.
  EXPECT_EQ(api.calls, (Calls{"save 4 9 0", "save 5 9 0", "save 5 9 1", "save 5 9 2", "save 5 9 3", "save 5 9 4",
                              "save 5 9 5", "save 5 9 6", "save 5 9 7"}));

  api.calls.clear();
  // Profile 64 and -1 fall outside 0..63, and contact 8 falls outside 0..7. Each call changes
  // nothing and records nothing.
  qel::user_commands::init_profile(api, 64);
  qel::user_commands::init_profile(api, -1);
  qel::user_commands::init_contact(api, 1, 8);
  qel::user_commands::init_contact(api, 64, 0);
  EXPECT_TRUE(api.calls.empty());
}

// ---------------------------------------------------------------------------
// The handlers through the request pipeline with the real schema file.

class UserCommandsTest : public StubbedAuthTest {
 protected:

  // The stubs read caller_ and caller_level_ at request time, so a test can change the caller
  // before calling ask. Profile 0 is a level-3 master admin, which the master-admin guards rely
  // on.
  void SetUp() override {
    StubbedAuthTest::SetUp();
    stub_auth(api_, [this] { return caller_; }, [this] { return caller_level_; });
    image_ = api_.getSharedMem();
    put_profile(image_, 0, "admin0", 3, 1);
  }

  // Sends a request as a client would, through doRequest, so schema validation runs before the
  // handler. Captured output is discarded to keep test logs quiet. A reply that is not JSON makes
  // json::parse throw and fails the test.
  json ask(const std::string& command, const std::string& mode, const json& data) {
    json element = {{"Request", {{"command", command}, {"mode", mode}, {"sequence", 1}}}, {"Data", data}};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string reply = api_.doRequest(element.dump(), "127.0.0.1", 5000);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return json::parse(reply);
  }

  // A handler called directly with hand-made descriptors (what the schema
  // layer would never let through).
  json call(const std::string& command, const json& data, const json& auth = json()) {
    // Skips the schema layer: the handler from the command table gets the request directly, so a
    // test can pass values the schema would refuse. The command must exist in the table. By
    // default, Auth names caller_ with a one-entry access list holding caller_level_.
    json request = {{"Request", {{"command", command}, {"mode", "write"}}}};
    request["Auth"] =
        auth.is_null() ? json{{"profile_id", caller_}, {"access_level", json::array({caller_level_})}} : auth;
    json validation = {{"Data", json::object()}};
    // Wraps each member as a descriptor with a value, as validation would: {"profile_id": 5}
    // becomes Data.profile_id.value = 5.
    for (auto it = data.begin(); it != data.end(); ++it) validation["Data"][it.key()] = {{"value", it.value()}};
    testing::internal::CaptureStdout();
    json reply = qel::command_entry(command)->handler(api_, request, validation);
    testing::internal::GetCapturedStdout();
    return reply;
  }

  // Copies every byte of the image so that == proves a refused request changed nothing at all.
  Image snapshot() const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(image_);
    return Image(bytes, bytes + sizeof(dimg::molvo_def));
  }

  // A complete profile payload: 32 access levels all set to access, class 4 in the first of 64
  // class entries and 255 in the rest, and the password "secret-" + user.
  static json profile_data(const std::string& name, const std::string& user, int access = 3) {
    json classes = json::array();
    for (int i = 0; i < 64; ++i) classes.push_back(255);
    classes[0] = 4;
    return {{"name", name},
            {"company", "Acme"},
            {"department", "Cold Chain"},
            {"title", "Operator"},
            {"username", user},
            {"password", "secret-" + user},
            {"access", json::array_t(32, access)},
            {"ack_code", "1234"},
            {"allow_ppp", false},
            {"allow_ras", true},
            {"time_zone", 8},
            {"class", classes}};
  }

  // A complete contact payload with 48 schedule entries, all 255.
  static json contact_data(const std::string& name, const std::string& destination, int comm_type) {
    return {
        {"name", name},    {"destination", destination}, {"comm_type", comm_type}, {"schedule", json::array_t(48, 255)},
        {"enabled", true}, {"ack_enable", true},         {"inform_enable", false}, {"report_enable", true},
        {"sequence", 2}};
  }

  // Both helpers expect a reply that has a Result object.
  static std::string detail(const json& reply) { return reply["Result"]["detail"].get<std::string>(); }
  static int code(const json& reply) { return reply["Result"]["error_code"].get<int>(); }

  // Declared before image_, which points into this api's image.
  RecordingApi api_;
  dimg::molvo_def* image_ = nullptr;
  int caller_ = 0;
  // By default the caller is admin0 at level 3.
  int caller_level_ = 3;
};

// Slot 0 is zeroed so that no profile is in use except the factory default.
TEST_F(UserCommandsTest, AddProfileClaimsSlotAndRemovesFactoryDefault) {
  // The private image holds the factory default profile in slot 63; clear
  // slot 0 so that this is the first profile of the device.
  std::memset(&image_->profiles[0], 0, sizeof(dimg::profile_def));
  // Guards the premise: slot 63 must hold the factory default, valid 3.
  ASSERT_EQ(image_->profiles[63].valid, 3);
  const Image before = snapshot();

  json data = profile_data("Ann", "ann", 3);
  // One of the 32 levels set to 2 means the profile is not a master admin on every entry.
  data["access"][5] = 2;
  json reply = ask("doAddProfile", "write", data);
  // Refused with code 2. The snapshot and the empty calls show that nothing was claimed or saved.
  EXPECT_EQ(code(reply), 2);
  EXPECT_EQ(detail(reply),
            "This is the first profile being created for this device. It must be set as a master administrator. "
            "Please change the profile to be a master administrator and submit again.");
  EXPECT_TRUE(snapshot() == before);
  EXPECT_TRUE(api_.calls.empty());

  // With all levels at 3 the add succeeds in slot 0. The reply carries the id and user name but
  // not the password.
  reply = ask("doAddProfile", "write", profile_data("Ann", "ann", 3));
  ASSERT_EQ(code(reply), 0) << reply;
  EXPECT_EQ(reply["Data"]["profile_id"]["value"], 0);
  EXPECT_EQ(reply["Data"]["username"]["value"], "ann");
  EXPECT_FALSE(reply["Data"].contains("password"));
  const dimg::profile_def& pr = image_->profiles[0];
  EXPECT_EQ(pr.in_use, 1);
  EXPECT_EQ(pr.valid, 1);
  // The factory default counts as in use when the next position is chosen, so the new profile sits
  // one past it.
  EXPECT_EQ(pr.sequence, image_->profiles[63].sequence + 1);  // after the default profile (in use)
  EXPECT_EQ(dimg::read_text(pr.data_password), "secret-ann");
  EXPECT_EQ(pr.class_list[0], 4);
  // The new record is saved twice, then the factory default slot is reinitialised.
  EXPECT_EQ(api_.calls, (Calls{"save 4 0 0", "save 4 0 0", "init 4 63 0"}));
}

TEST_F(UserCommandsTest, AddProfileRefusals) {
  // With slot 63 zeroed there is no factory default, so the first-profile rule cannot apply.
  std::memset(&image_->profiles[63], 0, sizeof(dimg::profile_def));  // no factory default
  const Image before = snapshot();
  // Each refusal is checked by its detail text, and together they leave the image untouched.
  json reply = ask("doAddProfile", "write", profile_data("Deleting...", "x"));
  EXPECT_EQ(detail(reply), "Invalid profile name \"Deleting...\"");
  reply = ask("doAddProfile", "write", profile_data("Ann", "admin0"));
  EXPECT_EQ(detail(reply), "Username already exists.");
  EXPECT_TRUE(snapshot() == before);

  // Without the factory default, other access levels are fine.
  reply = ask("doAddProfile", "write", profile_data("Bob", "bob", 1));
  // A level-1 profile is accepted; slot 0 is taken, so it gets slot 1. No init is recorded because
  // there is no default to remove.
  EXPECT_EQ(code(reply), 0) << reply;
  EXPECT_EQ(reply["Data"]["profile_id"]["value"], 1);
  EXPECT_EQ(api_.calls, (Calls{"save 4 1 0", "save 4 1 0"}));

  // Every slot is marked in use, so the next add has nowhere to go.
  for (int p = 0; p < 64; ++p) image_->profiles[p].in_use = 1;
  reply = ask("doAddProfile", "write", profile_data("Cy", "cy", 1));
  EXPECT_EQ(code(reply), 2);
  EXPECT_EQ(detail(reply), "Could not find available profile. All profiles are in use.");
}

TEST_F(UserCommandsTest, AddProfileWhoseWriteFailsReleasesTheSlot) {
  std::memset(&image_->profiles[63], 0, sizeof(dimg::profile_def));
  // Positions are 1 and 100, so the new profile would get 101, which per the comment sets off the
  // renumbering.
  put_profile(image_, 1, "b", 1, 100);
  image_->profiles[2].in_use = 0;
  // Position 101 would be handed out: the renumbering runs and moves others.
  api_.fail_saves = true;
  const Image before = snapshot();
  // Every save fails.
  json reply = ask("doAddProfile", "write", profile_data("Ann", "ann", 3));
  EXPECT_EQ(code(reply), 2);
  // The whole image must match, so the slot claim and the renumbered positions are both rolled
  // back.
  EXPECT_TRUE(snapshot() == before) << "slot 2 and the positions must be as before";
  EXPECT_EQ(image_->profiles[2].in_use, 0);
  // The reply says so and hands out no id of a profile that does not exist.
  EXPECT_EQ(detail(reply), "The profile was not added because it could not be saved (record 4 2 0)");
  EXPECT_FALSE(reply.contains("Data")) << reply;

  // The same add succeeding saves the profiles the renumbering moved.
  api_.fail_saves = false;
  api_.calls.clear();
  reply = ask("doAddProfile", "write", profile_data("Ann", "ann", 3));
  ASSERT_EQ(code(reply), 0) << reply;
  // Renumbering traced: profile 0 (position 1) → 0, profile 1 (position 100) → 1, the new profile
  // 2 → 2.
  EXPECT_EQ(image_->profiles[0].sequence, 0);
  EXPECT_EQ(image_->profiles[1].sequence, 1);
  EXPECT_EQ(image_->profiles[2].sequence, 2);
  // The new record is saved twice, then profiles 0 and 1, whose positions moved.
  EXPECT_EQ(api_.calls, (Calls{"save 4 2 0", "save 4 2 0", "save 4 0 0", "save 4 1 0"}));
}

// Adding a profile never overwrites a disabled one: it stays listed with its
// data, and the new profile takes the next free slot.
TEST_F(UserCommandsTest, AddProfileKeepsDisabledProfiles) {
  std::memset(&image_->profiles[63], 0, sizeof(dimg::profile_def));
  put_profile(image_, 1, "dora", 1, 2);
  // Valid but not in use: a disabled profile, which keeps its data and its slot.
  image_->profiles[1].in_use = 0;  // disabled
  json reply = ask("doAddProfile", "write", profile_data("Ann", "ann", 1));
  ASSERT_EQ(code(reply), 0) << reply;
  EXPECT_EQ(reply["Data"]["profile_id"]["value"], 2);
  EXPECT_EQ(dimg::read_text(image_->profiles[1].username), "dora");
  EXPECT_EQ(dimg::read_text(image_->profiles[1].data_password), "pw-dora");
  // The list has three entries: admin0, the disabled dora (enabled false), and the new profile.
  const json list = ask("doReadProfiles", "read", json::object())["Data"]["profiles"]["value"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]["profile_id"], 1);
  EXPECT_EQ(list[1]["enabled"], false);
  EXPECT_EQ(list[2]["profile_id"], 2);

  // With every other slot taken, neither the disabled profile nor the
  // factory default profile is handed out.
  for (int p = 3; p < 63; ++p) put_profile(image_, p, "u" + std::to_string(p), 1);
  image_->profiles[63].valid = 3;
  const Image before = snapshot();
  api_.calls.clear();
  // Level 3 keeps the first-profile rule out of the way, so the refusal seen is the one for slots.
  // It changes nothing and saves nothing.
  reply = ask("doAddProfile", "write", profile_data("Cy", "cy", 3));
  EXPECT_EQ(detail(reply), "Could not find available profile. All profiles are in use.");
  EXPECT_TRUE(snapshot() == before);
  EXPECT_TRUE(api_.calls.empty());
}

// The last master admin stays one whatever the top bit of its stored level
// (131 reads as level 3), and such a profile counts as another master admin.
TEST_F(UserCommandsTest, MasterAdminGuardUsesTheNormalisedLevel) {
  // The update demotes profile 0's first access level to 2. The password is left out, so the
  // stored one stays.
  json data = profile_data("Admin Zero", "admin0", 3);
  data.erase("password");
  data["profile_id"] = 0;
  data["access"][0] = 2;
  struct Case {
    uint8_t own;       // stored host level of profile 0
    int other;         // stored host level of profile 1, -1 for no profile 1
    bool demoted;
  };
  // Traced: with no second profile, own values 131, 3 and 255 are all refused. A second profile
  // stored as 3 or 131 allows the demotion. Stored 2 or 130 (the top bit over 2) does not.
  const std::vector<Case> cases = {
      {131, -1, false}, {3, -1, false}, {255, -1, false},
      {3, 131, true},   {131, 131, true}, {131, 2, false}, {131, 130, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.own) + " / " + std::to_string(c.other));
    put_profile(image_, 0, "admin0", c.own, 1);
    // Profile 1 is cleared each round so an earlier case cannot lend it a master admin.
    std::memset(&image_->profiles[1], 0, sizeof(dimg::profile_def));
    if (c.other >= 0) put_profile(image_, 1, "admin1", static_cast<uint8_t>(c.other), 2);
    json reply = ask("doUpdateProfile", "write", data);
    if (c.demoted) {
      EXPECT_EQ(code(reply), 0) << reply;
      EXPECT_EQ(image_->profiles[0].access_level[0], 2);
    } else {
      EXPECT_EQ(detail(reply),
                "There must be at least one master admin profile. Please undo your changes to the permissions for "
                "this profile");
      // On refusal the stored byte stays exactly as written, e.g. 131 is not rewritten as 3.
      EXPECT_EQ(image_->profiles[0].access_level[0], c.own);
    }
  }
}

// Every handler that runs record commands itself reports a failed one as
// the generic write does: code 2 naming the first record that failed; the
// change stays made and the remaining commands still run.
TEST_F(UserCommandsTest, FailedRecordCommandsAreReported) {
  struct Case {
    const char* command;
    json data;
    std::string detail;
  };
  // Each detail ends with the first failed record as location, id0 and id1.
  const std::string unsaved = "The change was made but could not be saved (record ";
  const std::vector<Case> cases = {
      {"doDeleteProfile", {{"profile_id", 5}}, unsaved + "4 5 0)"},
      {"doDeleteContact", {{"profile_id", 5}, {"contact_id", 3}}, unsaved + "5 5 3)"},
      {"doDeleteClass", {{"class_id", 7}}, unsaved + "7 7 0)"},
      {"doUpdateProfilePriorities", {{"priorities", {{"5", 4}, {"0", 9}}}}, unsaved + "4 0 0)"},
      {"doUpdateProfileOwnPassword", {{"current_password", "pw-admin0"}, {"new_password", "n"}},
       unsaved + "4 0 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Rebuilt every round because the delete cases remove it. Class 7 is named, and profile 5
    // points at it, so the class delete has entries to clear.
    put_profile(image_, 5, "five", 1, 7);
    image_->profiles[5].class_list[2] = 7;
    dimg::write_text(image_->classes[7].name, "Doors");
    // Saves fail only for this one request. Later rounds and the next assertions see normal saves.
    api_.fail_saves = true;
    json reply = ask(c.command, "write", c.data);
    api_.fail_saves = false;
    EXPECT_EQ(code(reply), 2) << reply;
    EXPECT_EQ(detail(reply), c.detail);
    if (std::string(c.command) == "doDeleteProfile") {
      // The profile record plus the eight contact records, the same count init_profile produces.
      EXPECT_EQ(api_.calls.size(), 9u);  // every command still ran
    }
    api_.calls.clear();
  }
  // The change itself was made.
  EXPECT_EQ(dimg::read_text(image_->profiles[0].data_password), "n");
}

TEST_F(UserCommandsTest, UpdateProfileGuards) {
  // A second profile at level 1, so admin0 is still the only master admin.
  put_profile(image_, 1, "user1", 1);
  json data = profile_data("Admin Zero", "admin0", 3);
  data.erase("password");  // kept unless change_password is set
  data["profile_id"] = 0;
  data["access"][0] = 2;
  // Demoting the only master admin is refused.
  json reply = ask("doUpdateProfile", "write", data);
  EXPECT_EQ(code(reply), 2);
  EXPECT_EQ(detail(reply),
            "There must be at least one master admin profile. Please undo your changes to the permissions for this "
            "profile");
  // A master admin that is not valid (1) does not count.
  put_profile(image_, 2, "admin2", 3);
  // A master admin with valid 3 is not counted, so the demotion is still refused.
  image_->profiles[2].valid = 3;
  reply = ask("doUpdateProfile", "write", data);
  EXPECT_EQ(code(reply), 2);
  image_->profiles[2].valid = 1;
  // Another's user name is refused; one's own is fine.
  data["username"] = "user1";
  // Level 3 restored so the guard passes and the user-name check is the refusal seen.
  data["access"][0] = 3;
  reply = ask("doUpdateProfile", "write", data);
  EXPECT_EQ(detail(reply), "Username already exists.");
  data["name"] = "Deleting...";
  EXPECT_EQ(detail(ask("doUpdateProfile", "write", data)), "Invalid profile name \"Deleting...\"");
  // None of these refusals raised the schedule flag or saved anything.
  EXPECT_EQ(image_->system.schedule_change, 0);
  EXPECT_TRUE(api_.calls.empty());

  // With a second master admin the demotion goes through; the stored
  // password stays unless change_password asks for the new one.
  data["name"] = "Admin Zero";
  data["username"] = "admin0";
  data["access"][0] = 2;
  // admin2 is valid again and counts as a second master admin, so the demotion goes through. The
  // flag is raised and one profile record is saved.
  reply = ask("doUpdateProfile", "write", data);
  ASSERT_EQ(code(reply), 0) << reply;
  EXPECT_EQ(image_->profiles[0].access_level[0], 2);
  EXPECT_EQ(dimg::read_text(image_->profiles[0].name), "Admin Zero");
  EXPECT_EQ(dimg::read_text(image_->profiles[0].data_password), "pw-admin0");
  EXPECT_EQ(image_->system.schedule_change, 1);
  EXPECT_EQ(api_.calls, (Calls{"save 4 0 0"}));

  // Only with change_password set is the given password written.
  data["change_password"] = true;
  data["password"] = "fresh";
  ASSERT_EQ(code(ask("doUpdateProfile", "write", data)), 0);
  EXPECT_EQ(dimg::read_text(image_->profiles[0].data_password), "fresh");
}

TEST_F(UserCommandsTest, DeleteProfile) {
  put_profile(image_, 5, "five", 1);
  const Image before = snapshot();
  // The caller is profile 0, so deleting profile 0 is refused with code 2.
  json reply = ask("doDeleteProfile", "write", {{"profile_id", 0}});
  EXPECT_EQ(code(reply), 2);
  EXPECT_EQ(detail(reply), "Can not delete your own profile");
  // Only a caller who is Master Admin on the host deletes profiles.
  reply = call("doDeleteProfile", {{"profile_id", 5}}, {{"profile_id", 0}, {"access_level", json::array({2, 3, 3})}});
  EXPECT_EQ(code(reply), 3);
  reply = call("doDeleteProfile", {{"profile_id", 5}}, {{"profile_id", 0}});
  EXPECT_EQ(code(reply), 3);
  EXPECT_TRUE(snapshot() == before);
  EXPECT_TRUE(api_.calls.empty());

  // The deleted user's sessions end with the profile.
  int queue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  ASSERT_GE(queue, 0);
  qel::set_login_event_queue(queue);
  auto& auth = api_.component<qel::AuthenticationHandler>();
  // Logs in as five with the password put_profile gave it, opening one session.
  json login = auth.handle_login(
      {{"Auth", {{"username", "five"}, {"password", "pw-five"}, {"ip_address", 1}, {"port", 2}}}}, image_);
  ASSERT_EQ(code(login), 0) << login;
  ASSERT_EQ(auth.session_count(), 1u);

  reply = ask("doDeleteProfile", "write", {{"profile_id", 5}});
  // The queue is released before the following ASSERTs, which would leave the test body on
  // failure.
  qel::set_login_event_queue(-1);
  msgctl(queue, IPC_RMID, nullptr);
  ASSERT_EQ(code(reply), 0) << reply;
  EXPECT_EQ(detail(reply), "Profile deleted");
  EXPECT_EQ(reply["Data"]["profile_id"]["value"], 5);
  // Deleting the profile also ends the sessions of its user.
  EXPECT_EQ(auth.session_count(), 0u);
  EXPECT_EQ(image_->profiles[5].in_use, 0);
  EXPECT_EQ(image_->profiles[5].username[0], 0);
  EXPECT_EQ(api_.calls.front(), "save 4 5 0");
  // As with init_profile: the profile record first, nine saves in all.
  EXPECT_EQ(api_.calls.size(), 9u);
}

TEST_F(UserCommandsTest, PrioritiesAreCheckedBeforeAnyChange) {
  put_profile(image_, 5, "five", 1, 7);
  json too_many = json::object();
  // One entry more than the 64 allowed.
  for (int i = 0; i < 65; ++i) too_many[std::to_string(i)] = i;
  struct Case {
    json priorities;
    std::string detail;
  };
  // Each case fails a different check. "0" is listed before "64" to show that validation finishes
  // before anything is written. Invalid values appear in the detail as JSON: a string quoted, then
  // 1.5 and null.
  const std::vector<Case> refused = {
      {{{"0", 5}, {"1", 5}}, "Priorities are invalid"},
      {too_many, "Priorities are invalid"},
      {{{"0", 256}}, "Priorities are invalid"},
      {{{"0", -3}}, "Priorities are invalid"},
      {{{"70", 1}}, "Invalid profile ID \"70\""},
      {{{"0", 1}, {"64", 2}}, "Invalid profile ID \"64\""},  // "0" comes first and must stay unchanged
      {{{"-1", 1}}, "Invalid profile ID \"-1\""},
      {{{"x", 1}}, "Invalid key for setting profile priorities: \"x\""},
      {{{"5z", 1}}, "Invalid key for setting profile priorities: \"5z\""},
      {{{"", 1}}, "Invalid key for setting profile priorities: \"\""},
      {{{"0", 1}, {"5", "two"}}, "Invalid priority: \"two\""},
      {{{"5", 1.5}}, "Invalid priority: 1.5"},
      {{{"5", nullptr}}, "Invalid priority: null"},
  };
  const Image before = snapshot();
  // Every refusal is code 2 and leaves the whole image as it was.
  for (const Case& c : refused) {
    json reply = ask("doUpdateProfilePriorities", "write", {{"priorities", c.priorities}});
    EXPECT_EQ(code(reply), 2) << c.priorities;
    EXPECT_EQ(detail(reply), c.detail) << c.priorities;
    EXPECT_TRUE(snapshot() == before) << c.priorities;
  }
  EXPECT_TRUE(api_.calls.empty());

  // Profile 5 moves to position 0 and profile 0 to 9. The detail is empty, and saves follow key
  // order, "0" then "5".
  json reply = ask("doUpdateProfilePriorities", "write", {{"priorities", {{"5", 0}, {"0", 9}}}});
  ASSERT_EQ(code(reply), 0) << reply;
  EXPECT_EQ(reply["Result"]["detail"], "");
  EXPECT_EQ(image_->profiles[0].sequence, 9);
  EXPECT_EQ(image_->profiles[5].sequence, 0);
  EXPECT_EQ(api_.calls, (Calls{"save 4 0 0", "save 4 5 0"}));
}

TEST_F(UserCommandsTest, OwnPassword) {
  caller_ = 0;
  // Level 1 shows that no admin level is needed for one's own password.
  caller_level_ = 1;  // any user may change their own password
  json reply = ask("doUpdateProfileOwnPassword", "write", {{"current_password", "wrong"}, {"new_password", "n"}});
  // A wrong current password is answered with code 3 and leaves the stored one unchanged.
  EXPECT_EQ(code(reply), 3);
  EXPECT_EQ(detail(reply), "Current password is incorrect");
  EXPECT_EQ(dimg::read_text(image_->profiles[0].data_password), "pw-admin0");

  const std::string longest(32, 'p');
  // Exactly 32 characters fill the field with no terminator, so the check compares 32 bytes.
  reply = ask("doUpdateProfileOwnPassword", "write", {{"current_password", "pw-admin0"}, {"new_password", longest}});
  ASSERT_EQ(code(reply), 0) << reply;
  EXPECT_EQ(std::string(image_->profiles[0].data_password, 32), longest);
  EXPECT_EQ(api_.calls, (Calls{"save 4 0 0"}));

  // Too long: refused, never cut (also past the schema, by the handler).
  const Image before = snapshot();
  // Sent past the schema; the handler itself refuses 33 characters with code 2 instead of cutting
  // them.
  reply = call("doUpdateProfileOwnPassword", {{"current_password", longest}, {"new_password", longest + "q"}});
  EXPECT_EQ(code(reply), 2);
  // A caller's profile number out of range touches nothing.
  reply = call("doUpdateProfileOwnPassword", {{"current_password", longest}, {"new_password", "x"}},
               {{"profile_id", 64}, {"access_level", json::array({3})}});
  EXPECT_EQ(code(reply), 2);
  EXPECT_TRUE(snapshot() == before);
  // Only the one successful save from above is in calls.
  EXPECT_EQ(api_.calls.size(), 1u);
}

TEST_F(UserCommandsTest, RecordNumbersOutOfRangeAreRefused) {
  struct Case {
    const char* command;
    json data;
  };
  // Each case, sent past the schema, names a record number or id the handler refuses, including
  // the class id as the string "7".
  const std::vector<Case> cases = {
      {"doDeleteProfile", {{"profile_id", 64}}},
      {"doDeleteProfile", {{"profile_id", -1}}},
      {"doUpdateProfile", {{"profile_id", 64}, {"name", "x"}, {"username", "x"}, {"access", {3}}}},
      {"doAddContact", {{"profile_id", 64}}},
      {"doUpdateContact", {{"profile_id", 1}, {"contact_id", 8}}},
      {"doUpdateContact", {{"profile_id", 200}, {"contact_id", 0}}},
      {"doDeleteContact", {{"profile_id", 1}, {"contact_id", 8}}},
      {"doDeleteContact", {{"profile_id", 64}, {"contact_id", 0}}},
      {"doDeleteClass", {{"class_id", 0}}},
      {"doDeleteClass", {{"class_id", 64}}},
      {"doDeleteClass", {{"class_id", "7"}}},
  };
  const Image before = snapshot();
  for (const Case& c : cases) {
    json reply = call(c.command, c.data);
    EXPECT_EQ(code(reply), 2) << c.command << " " << c.data;
    // rfind with position 0 checks that the detail starts with "Invalid ".
    EXPECT_EQ(detail(reply).rfind("Invalid ", 0), 0u) << reply;
  }
  EXPECT_TRUE(snapshot() == before);
  EXPECT_TRUE(api_.calls.empty());

  // The schema refuses them first when the request comes over the API.
  EXPECT_EQ(code(ask("doDeleteContact", "write", {{"profile_id", 64}, {"contact_id", 0}})), 6);
}

TEST_F(UserCommandsTest, Contacts) {
  put_profile(image_, 5, "five", 1);
  // A contact with a destination but no name is in use.
  dimg::write_text(image_->profiles[5].contact[0].destination, "555-0100");
  json data = contact_data("Pager", "555-0199", 3);
  data["profile_id"] = 5;
  json reply = ask("doAddContact", "write", data);
  ASSERT_EQ(code(reply), 0) << reply;
  EXPECT_EQ(detail(reply), "Added new contact");
  EXPECT_EQ(reply["Data"]["contact_id"]["value"], 1);
  EXPECT_EQ(dimg::read_text(image_->profiles[5].contact[1].name), "Pager");
  EXPECT_EQ(api_.calls, (Calls{"save 5 5 1"}));

  reply = ask("doReadContact", "read", {{"profile_id", 5}, {"contact_id", 3}});
  ASSERT_EQ(code(reply), 0) << reply;
  // In read mode the id is a bare value: 5 × 8 + 3 = 43.
  EXPECT_EQ(reply["Data"]["id"], json({{"value", 43}}));
  reply = ask("doReadContact", "edit", {{"profile_id", 5}, {"contact_id", 1}});
  ASSERT_EQ(code(reply), 0) << reply;
  // In edit mode the id comes as a full descriptor; its value is 5 × 8 + 1 = 41.
  EXPECT_EQ(reply["Data"]["id"], json({{"description", "Unique ID"},
                                       {"is_visible", false},
                                       {"label", "Unique ID"},
                                       {"name", "id"},
                                       {"type", "integer"},
                                       {"value", 41}}));
  EXPECT_EQ(reply["Data"]["name"]["value"], "Pager");

  // Pager contacts cannot acknowledge; a value in the request still wins.
  data["contact_id"] = 1;
  // Per the comment above, comm type 4 is a pager. The request's ack_enable of true is kept.
  data["comm_type"] = 4;
  data["ack_enable"] = true;
  ASSERT_EQ(code(ask("doUpdateContact", "write", data)), 0);
  EXPECT_EQ(image_->profiles[5].contact[1].ack_enable, 1);
  EXPECT_EQ(image_->profiles[5].contact[1].comm_type, 4);
  EXPECT_EQ(image_->system.schedule_change, 1);
  // Without an acknowledgement value (descriptors as the schema makes them,
  // less that one) the pager's acknowledgement is switched off.
  json request = {{"Request", {{"command", "doUpdateContact"}, {"mode", "write"}}},
                  {"Auth", {{"profile_id", 0}, {"access_level", json::array_t(32, 3)}}},
                  {"Data", data}};
  // Builds real descriptors as the schema makes them, then removes ack_enable, so the handler sees
  // no acknowledgement value.
  json validation = qel::APIProcessing::validateCommand("doUpdateContact", request, 3);
  ASSERT_EQ(code(validation), 0) << validation;
  validation["Data"].erase("ack_enable");
  testing::internal::CaptureStdout();
  json update = qel::command_entry("doUpdateContact")->handler(api_, request, validation);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(code(update), 0) << update;
  // With no value given, a pager contact has its acknowledgement switched off.
  EXPECT_EQ(image_->profiles[5].contact[1].ack_enable, 0);
  // A refused write leaves the acknowledgement as it was.
  image_->profiles[5].contact[1].ack_enable = 1;
  // A name that is an array cannot be written. The handler either throws from the JSON library or
  // answers code 2; either way the acknowledgement stays 1.
  validation["Data"]["name"]["value"] = json::array({1, 2});
  bool threw = false;
  testing::internal::CaptureStdout();
  try {
    update = qel::command_entry("doUpdateContact")->handler(api_, request, validation);
  } catch (const std::exception&) {
    threw = true;  // the pipeline answers the JSON library's error
  }
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(threw || code(update) == 2) << update;
  EXPECT_EQ(image_->profiles[5].contact[1].ack_enable, 1);

  api_.calls.clear();
  reply = ask("doDeleteContact", "write", {{"profile_id", 5}, {"contact_id", 1}});
  // The Result equals create_result exactly. Data holds the plain ids, not descriptors.
  EXPECT_EQ(reply["Result"], qel::create_result(0, "Contact deleted"));
  EXPECT_EQ(reply["Data"], json({{"contact_id", 1}, {"profile_id", 5}}));
  EXPECT_EQ(image_->profiles[5].contact[1].name[0], 0);
  // The deleted contact's name is cleared and its schedule entries are 255 again. Only its own
  // record is saved.
  EXPECT_EQ(image_->profiles[5].contact[1].schedule[47], 255);
  EXPECT_EQ(api_.calls, (Calls{"save 5 5 1"}));

  for (int c = 0; c < 8; ++c) dimg::write_text(image_->profiles[5].contact[c].name, "C" + std::to_string(c));
  // The contact id is removed because adding takes only the profile. With all eight names set, no
  // contact is free.
  data.erase("contact_id");
  reply = ask("doAddContact", "write", data);
  EXPECT_EQ(code(reply), 2);
  EXPECT_EQ(detail(reply), "Failed to add new contact. All available contacts are in use.");
}

TEST_F(UserCommandsTest, Classes) {
  // In an empty class table the first free class is 0.
  json reply = ask("doAddClass", "write", {{"name", "Freezers"}});
  ASSERT_EQ(code(reply), 0) << reply;
  EXPECT_EQ(reply["Data"]["class_id"]["value"], 0);
  // Classes 0..6 get names, so the next free one is 7.
  for (int k = 0; k < 7; ++k) dimg::write_text(image_->classes[k].name, "K" + std::to_string(k));
  reply = ask("doAddClass", "write", {{"name", "Doors"}});
  EXPECT_EQ(reply["Data"]["class_id"]["value"], 7);
  EXPECT_EQ(ask("doReadClass", "read", {{"class_id", 7}})["Data"]["name"]["value"], "Doors");
  ASSERT_EQ(code(ask("doUpdateClass", "write", {{"class_id", 7}, {"name", "Gates"}})), 0);
  EXPECT_EQ(dimg::read_text(image_->classes[7].name), "Gates");

  put_profile(image_, 2, "two", 1);
  put_profile(image_, 5, "five", 1);
  // Class 7 appears once in profile 2 and twice in profile 5. Class 6 in profile 5 shows that
  // other entries are left alone.
  image_->profiles[2].class_list[0] = 7;
  image_->profiles[5].class_list[3] = 7;
  image_->profiles[5].class_list[9] = 7;
  image_->profiles[5].class_list[4] = 6;
  api_.calls.clear();
  reply = ask("doDeleteClass", "write", {{"class_id", 7}});
  EXPECT_EQ(reply["Result"], qel::create_result(0, ""));
  // Only the first byte of the name is cleared: the class reads as free.
  EXPECT_EQ(std::string(image_->classes[7].name, 6), std::string("\0ates\0", 6));
  EXPECT_EQ(image_->profiles[2].class_list[0], 255);
  EXPECT_EQ(image_->profiles[5].class_list[3], 255);
  EXPECT_EQ(image_->profiles[5].class_list[9], 255);
  EXPECT_EQ(image_->profiles[5].class_list[4], 6);
  // One save of the profile record for every entry replaced.
  EXPECT_EQ(api_.calls, (Calls{"save 7 7 0", "save 4 2 0", "save 4 5 0", "save 4 5 0"}));
  reply = ask("doAddClass", "write", {{"name", "Vault"}});
  EXPECT_EQ(reply["Data"]["class_id"]["value"], 7);
  // The stale bytes of "Gates" are gone: "Vault" is followed by zeros.
  EXPECT_EQ(std::string(image_->classes[7].name, 7), std::string("Vault\0\0", 7));

  // With every class named, the add is refused.
  for (int k = 0; k < 64; ++k) dimg::write_text(image_->classes[k].name, "K");
  reply = ask("doAddClass", "write", {{"name", "More"}});
  EXPECT_EQ(detail(reply), "All classes are in use. There are no available classes.");
}

TEST_F(UserCommandsTest, ReadProfilesAndProfileClass) {
  put_profile(image_, 4, "four", 1, 3);
  // A disabled profile is listed, unlike the factory default in slot 63.
  image_->profiles[4].in_use = 0;  // disabled but valid: listed
  image_->profiles[4].class_list[0] = 9;
  json reply = ask("doReadProfiles", "read", json::object());
  ASSERT_EQ(code(reply), 0) << reply;
  const json& list = reply["Data"]["profiles"]["value"];
  ASSERT_EQ(list.size(), 2u);  // the factory default profile in slot 63 is left out
  EXPECT_EQ(list[0]["profile_id"], 0);
  EXPECT_EQ(list[1]["profile_id"], 4);
  EXPECT_EQ(list[1]["name"], "User four");
  EXPECT_EQ(list[1]["enabled"], false);
  EXPECT_EQ(list[1]["sequence"], 3);
  // Each entry carries all 32 access levels and all 64 class entries.
  EXPECT_EQ(list[1]["access"].size(), 32u);
  EXPECT_EQ(list[1]["access"][31], 1);
  EXPECT_EQ(list[1]["class"].size(), 64u);
  EXPECT_EQ(list[1]["class"][0], 9);

  json classes = json::array_t(64, 255);
  classes[1] = 3;
  // The whole class list is replaced: entry 0 drops from 9 to 255 and entry 1 becomes 3. The
  // schedule flag is raised.
  reply = ask("doUpdateProfileClass", "write", {{"profile_id", 4}, {"class", classes}});
  ASSERT_EQ(code(reply), 0) << reply;
  EXPECT_EQ(image_->profiles[4].class_list[1], 3);
  EXPECT_EQ(image_->profiles[4].class_list[0], 255);
  EXPECT_EQ(image_->system.schedule_change, 1);

  reply = ask("doReadProfile", "read", {{"profile_id", 4}});
  ASSERT_EQ(code(reply), 0) << reply;
  EXPECT_EQ(reply["Data"]["username"]["value"], "four");
  // Reading a single profile also leaves the password out of the reply.
  EXPECT_FALSE(reply["Data"].contains("password"));
}

}  // namespace
