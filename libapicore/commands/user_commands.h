// User profiles, their contacts, the alarm classes and the call order of the
// profiles: the command handlers of the API and the profile functions they
// share.
//
// Profile slot states (in_use / valid): 0/0 free, 1/1 a profile in use; slot
// 63 with valid 3 is the factory default profile, present until the first
// profile is created. A contact is free when its name and its destination
// are both empty; a class is free when its name is empty.
//
// The handlers register themselves with the command table; nothing here
// needs to be called directly except by tests.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dimg {
struct molvo_def;
}

namespace qel {

class SystemAPI;
class RecordCommands;

namespace user_commands {

using json = nlohmann::json;

// Slot of the factory default profile.
constexpr int kDefaultProfileSlot = 63;
// `valid` byte of the factory default profile.
constexpr int kDefaultProfileValid = 3;

// Clears profile `profile` (0..63) to zero with an empty class list (255 in
// every entry), saves the record, then initialises its eight contacts.
// Other numbers are ignored.
void init_profile(SystemAPI& api, int profile);
// The same, its record commands run (and failures noted) through `records`.
void init_profile(RecordCommands& records, int profile);

// Clears contact `contact` (0..7) of profile `profile` (0..63): enabled and
// acknowledging, schedule all 255, everything else zero; saves the record.
// Other numbers are ignored.
void init_contact(SystemAPI& api, int profile, int contact);
void init_contact(RecordCommands& records, int profile, int contact);

// The first free profile slot (`in_use` and `valid` both 0), or -1. A
// disabled profile (in_use 0, valid 1) and the factory default profile are
// not free.
int find_available_profile_id(const dimg::molvo_def* image);

// One more than the largest `sequence` of the profiles in use (1 when none
// is in use).
int find_next_profile_sequence(const dimg::molvo_def* image);

// Renumbers the call order of the profiles in use to 0, 1, 2, ... in the
// order of their old positions. Of several profiles sharing a position only
// the last one (highest slot) is renumbered; the others keep theirs.
void normalize_profile_sequence(dimg::molvo_def* image);

// profile * 8 + contact.
int compute_contact_unique_id(int profile, int contact);

// The first profile whose `valid` byte is 1 and whose user name equals
// `name` (over at most the field's 32 bytes), or -1.
int find_profile_by_username(const dimg::molvo_def* image, const std::string& name);

// True while the factory default profile occupies slot 63.
bool factory_default_present(const dimg::molvo_def* image);

// True when a profile other than `profile` is in use, valid (1) and Master
// Admin (or above) on the host.
bool has_other_master_admin(const dimg::molvo_def* image, int profile);

}  // namespace user_commands

// The checks of a new call order given as profile -> position.
class ProfileManager {
 public:
  static constexpr std::size_t kMaxPriorities = 64;
  static constexpr int kMaxPriority = 255;

  // At most 64 positions, no two equal, each from 0 to 255.
  static bool are_priorities_valid(const std::vector<int>& priorities);
  // The values of a JSON object or array; members that are not integral
  // numbers are counted but not compared (the handler refuses them by name).
  static bool are_priorities_valid(const nlohmann::json& priorities);
  static bool are_priorities_unique(const std::vector<int>& priorities);
  static bool are_priorities_in_range(const std::vector<int>& priorities);
};

}  // namespace qel
