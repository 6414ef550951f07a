// Handlers of the user, contact and class commands.
//
// Handlers take the element descriptors of the validated request
// (validation["Data"]); "Data"."x" below means the "value" of descriptor x.
// Every record number taken from a request is checked against its bound
// before the image is touched, and a refusal leaves the image unchanged.
#include "libapicore/commands/user_commands.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/access_level.h"
#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "libapicore/commands/command_support.h"
#include "libapicore/commands/handlers.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/logger.h"
#include "libapicore/core/record_commands.h"
#include "libapicore/core/system_api.h"
#include "libapicore/core/values.h"
#include "libapicore/device/authentication_handler.h"
#include "libapicore/device/element_access.h"

namespace qel {

using json = nlohmann::json;

namespace user_commands {

namespace {

using namespace command_support;

// Handlers of the profile, contact and class commands, and the helpers they share, working
// directly on the shared image from api.getSharedMem(). A change is made in the image first, then
// saved record by record through a RecordCommands object, and the reply passes through
// records.report with those saves. Adding a profile reserves a free slot, gives it the next
// sequence position, writes the validated fields and undoes the reservation if the write or a save
// fails. Deleting a profile or contact resets its records through init_profile and init_contact.
// ProfileManager checks a priorities list before any position changes.
constexpr int kSecProfiles = dimg::kSecProfiles;
constexpr int kSecContacts = dimg::kSecContacts;
constexpr int kSecClasses = dimg::kSecClasses;
// Marks a class_list entry that names no class: init_profile fills every entry with it, and
// do_delete_class writes it over entries that named the deleted class.
constexpr uint8_t kNoClass = 255;

// A profile name that both the add and the update refuse, checked by is_deleting_name.
const char* const kDeletingName = "Deleting...";

// True when the write reached the image (a failed write answers with a
// result object only; a write that could not be saved still reads back).
bool image_changed(const json& reply) { return reply.contains("Data"); }

// The host access level of the caller, or -1.
int caller_host_level(const json& request) {
  // A missing or non-object "Auth", or an "access_level" that is not a non-empty array with an
  // integer first element, all give -1, which matches no level, so do_delete_profile refuses such
  // a caller.
  auto auth = request.find("Auth");
  if (auth == request.end() || !auth->is_object()) return -1;
  auto levels = auth->find("access_level");
  if (levels == auth->end() || !levels->is_array() || levels->empty() || !(*levels)[0].is_number_integer()) return -1;
  return (*levels)[0].get<int>();
}

// The static null lets the function return a reference in every case; callers test
// is_number_integer (or the bounds check) before using the value.
const json& caller_profile(const json& request) {
  static const json kNull;
  auto auth = request.find("Auth");
  if (auth == request.end() || !auth->is_object()) return kNull;
  auto p = auth->find("profile_id");
  return p == auth->end() ? kNull : *p;
}

// "profile_id" and "contact_id" of "Data" as record numbers; null when both
// are, else the refusal of the first that is not.
json contact_ids(const json& validation, int& p, int& c) {
  // The profile number is checked first, so a request with both ids bad is refused for the
  // profile.
  const json& pid = member_value(validation, "profile_id");
  const json& cid = member_value(validation, "contact_id");
  if (!id_in_bounds(pid, kProfiles, p)) return invalid_id("profile", pid);
  if (!id_in_bounds(cid, kContacts, c)) return invalid_id("contact", cid);
  return nullptr;
}

}  // namespace

// Empty means the first byte is the terminating zero; the field must not be null.
bool text_empty(const char* field) { return field[0] == '\0'; }

// -- profiles ------------------------------------------------------------------

json do_read_profiles(SystemAPI& api, json&, json&) {
  // Lists every profile slot whose valid byte is non-zero, except the factory default slot while
  // it still carries the default marker.
  const dimg::molvo_def* image = api.getSharedMem();
  Logger(std::cerr) << "doReadProfiles";
  json list = json::array();
  for (int p = 0; p < kProfiles; ++p) {
    const dimg::profile_def& pr = image->profiles[p];
    if (pr.valid == 0) continue;
    // The default slot is hidden only while its valid byte equals kDefaultProfileValid; once a
    // real profile occupies it, it is listed like any other.
    if (p == kDefaultProfileSlot && pr.valid == kDefaultProfileValid) continue;
    const std::string name = dimg::read_text(pr.name);
    Logger(std::cout) << "Adding profile " << p << ", " << name;
    json entry;
    entry["profile_id"] = p;
    entry["name"] = name;
    entry["sequence"] = pr.sequence;
    entry["enabled"] = pr.in_use != 0;
    json access = json::array();
    for (uint8_t level : pr.access_level) access.push_back(level);
    entry["access"] = std::move(access);
    json classes = json::array();
    for (uint8_t c : pr.class_list) classes.push_back(c);
    entry["class"] = std::move(classes);
    list.push_back(std::move(entry));
  }
  Logger(std::cout) << "Sending back " << list.size() << " profiles.";
  json reply;
  reply["Data"]["profiles"]["value"] = std::move(list);
  reply["Result"] = create_result(kOk, "");
  return reply;
}

// Only a string exactly equal to kDeletingName matches; a missing or non-string name does not.
bool is_deleting_name(const json& validation) {
  const json& name = member_value(validation, "name");
  return name.is_string() && name.get_ref<const std::string&>() == kDeletingName;
}

json deleting_name_refusal() {
  return result_only(kError, std::string("Invalid profile name \"") + kDeletingName + "\"");
}

// The "access" values as a list (a single value counts as a list of one).
std::vector<json> access_values(const json& validation) {
  // A null value gives an empty list, so an absent "access" skips both the first-profile check and
  // the master admin check of the update.
  const json& v = member_value(validation, "access");
  if (v.is_array()) return std::vector<json>(v.begin(), v.end());
  if (v.is_null()) return {};
  return {v};
}

json do_add_profile(SystemAPI& api, json&, json& validation) {
  dimg::molvo_def* image = api.getSharedMem();
  // Refusals come before anything in the image changes, so they need no undo.
  if (is_deleting_name(validation)) return deleting_name_refusal();

  const json& username = member_value(validation, "username");
  if (find_profile_by_username(image, username.get<std::string>()) >= 0)
    return result_only(kError, "Username already exists.");

  // While the factory default profile is present, every given access level must be exactly Master
  // Admin.
  if (factory_default_present(image)) {
    for (const json& level : access_values(validation)) {
      if (!(level.is_number_integer() && level.get<long long>() == SystemAPI::MasterAdmin)) {
        return result_only(kError,
                      "This is the first profile being created for this device. It must be set as a master "
                      "administrator. Please change the profile to be a master administrator and submit again.");
      }
    }
  }

  // Only slots with both in_use and valid at zero count as free.
  const int slot = find_available_profile_id(image);
  if (slot < 0) return result_only(kError, "Could not find available profile. All profiles are in use.");

  // Kept to release the slot again should the write or a save fail.
  const dimg::profile_def before = image->profiles[slot];
  uint8_t sequences[kProfiles];
  for (int p = 0; p < kProfiles; ++p) sequences[p] = image->profiles[p].sequence;

  // in_use is set and saved before valid and the sequence are assigned; release puts back both the
  // slot and every other position if anything fails later.
  RecordCommands records(api);
  dimg::profile_def& pr = image->profiles[slot];
  pr.in_use = 1;
  records.save(kSecProfiles, slot, 0);
  pr.valid = 1;
  // One above the largest position in use; when that reaches kProfiles the positions are
  // renumbered from 0, and the new profile takes part since it is already in use.
  const int next = find_next_profile_sequence(image);
  pr.sequence = static_cast<uint8_t>(next);
  if (next >= kProfiles) normalize_profile_sequence(image);

  // Restores the slot's whole record from before, restores other profiles' positions changed by
  // the renumbering, and saves the slot again so its freed state is stored too.
  auto release = [&] {
    image->profiles[slot] = before;
    for (int p = 0; p < kProfiles; ++p) {
      if (p != slot) image->profiles[p].sequence = sequences[p];
    }
    records.save(kSecProfiles, slot, 0);
  };
  json& fields = validated_data(validation);
  json answer;
  bool written = false;
  try {
    // The slot number becomes the new record's "profile_id", and the save callback records whether
    // write_data touched any record at all.
    data_access::apply_new_id(fields, static_cast<unsigned>(slot), "profile_id");
    const auto save = saver(records);
    answer = data_access::write_data(image, fields, [&](const data_access::TouchedRecord& r) {
      written = true;
      return save(r);
    });
  } catch (...) {
    release();
    throw;
  }
  // On failure there are two answers: the write's own refusal when nothing was written or no save
  // failed, and an error naming the first unsaved record when the written profile could not be
  // saved.
  if (!succeeded(answer) || records.failed()) {
    release();
    // A refused write answers for itself.
    if (!written || !records.failed()) return answer;
    // A profile that could not be saved is not added: the slot stays free
    // and no id is handed out.
    return result_only(kError, "The profile was not added because it could not be saved (record " +
                                   record_list({records.unsaved().front()}) + ")");
  }

  // Positions moved by the renumbering are made durable too.
  for (int p = 0; p < kProfiles; ++p) {
    // Only profiles whose position the renumbering changed are saved; the new slot was saved by
    // the write.
    if (p != slot && image->profiles[p].sequence != sequences[p]) records.save(kSecProfiles, p, 0);
  }

  // While the factory default marker is still set after a profile is added, that slot is passed to
  // records.init.
  if (image->profiles[kDefaultProfileSlot].valid == kDefaultProfileValid)
    records.init(kSecProfiles, kDefaultProfileSlot, 0);
  return records.report(std::move(answer));
}

json do_update_profile(SystemAPI& api, json&, json& validation) {
  dimg::molvo_def* image = api.getSharedMem();
  if (is_deleting_name(validation)) return deleting_name_refusal();

  const json& id = member_value(validation, "profile_id");
  int p = 0;
  if (!id_in_bounds(id, kProfiles, p)) return invalid_id("profile", id);

  // Only the first access level is compared.
  const std::vector<json> access = access_values(validation);
  // Levels compare as the authorisation reads them (top bit dropped, at most
  // Master Admin), so a stored 131 is a Master Admin like 3.
  if (common::normalize_access_level(image->profiles[p].access_level[0]) == SystemAPI::MasterAdmin &&
      !access.empty() && access[0].get<long long>() < SystemAPI::MasterAdmin && !has_other_master_admin(image, p)) {
    return result_only(kError,
                  "There must be at least one master admin profile. Please undo your changes to the permissions "
                  "for this profile");
  }

  // A name owned by this same profile is allowed, so saving a profile unchanged passes.
  const int owner = find_profile_by_username(image, member_value(validation, "username").get<std::string>());
  if (owner >= 0 && owner != p) return result_only(kError, "Username already exists.");

  json answer = write_data(api, validated_data(validation));
  // A schedule change is raised only when the reply carries "Data", i.e. the image was written.
  if (image_changed(answer)) raise_schedule_change(api);
  return answer;
}

json do_delete_profile(SystemAPI& api, json& request, json& validation) {
  // The host level must equal Master Admin exactly; a caller without Auth gets -1 and is refused.
  if (caller_host_level(request) != SystemAPI::MasterAdmin) {
    return result_only(kAccessDenied, "Access Denied: only a Master Admin may delete profiles.");
  }
  const json& id = member_value(validation, "profile_id");
  int p = 0;
  if (!id_in_bounds(id, kProfiles, p)) return invalid_id("profile", id);
  const json& own = caller_profile(request);
  // Compared only when the caller's profile_id is an integer; otherwise the delete goes on.
  if (own.is_number_integer() && own.get<long long>() == p)
    return result_only(kError, "Can not delete your own profile");

  RecordCommands records(api);
  // Resets the profile and all its contacts and saves each record; then every session of that
  // profile is ended.
  init_profile(records, p);
  api.component<AuthenticationHandler>().removeProfileSessions(p);
  json reply;
  reply["Result"] = create_result(kOk, "Profile deleted");
  reply["Data"] = validated_data(validation);
  return records.report(std::move(reply));
}

json do_update_profile_class(SystemAPI& api, json& request, json& validation) {
  json answer = generic_update(api, request, validation);
  if (image_changed(answer)) raise_schedule_change(api);
  return answer;
}

// A key of the priorities object as a profile number: decimal digits with
// an optional sign and nothing else. False when it is not such a number.
bool parse_profile_key(const std::string& key, long long& out) {
  // Examples: "12" and "+12" give 12, "-3" gives -3 (refused by the range check later), "", "+"
  // and "1a" give false.
  std::size_t i = 0;
  bool negative = false;
  if (i < key.size() && (key[i] == '-' || key[i] == '+')) negative = key[i++] == '-';
  if (i == key.size()) return false;
  long long n = 0;
  for (; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return false;
    // Once n reaches 10^12 further digits are not added, so a very long key stays out of range
    // instead of overflowing.
    if (n < 1000000000000LL) n = n * 10 + (key[i] - '0');  // saturates far above any profile number
  }
  out = negative ? -n : n;
  return true;
}

json do_update_profile_priorities(SystemAPI& api, json&, json& validation) {
  dimg::molvo_def* image = api.getSharedMem();
  const json& priorities = member_value(validation, "priorities");
  // are_priorities_valid checks the values for count, uniqueness and range; keys and non-integer
  // values are checked in the loop below.
  if (!priorities.is_object() || !ProfileManager::are_priorities_valid(priorities))
    return result_only(kError, "Priorities are invalid");

  // Every member is checked before any position changes.
  std::vector<std::pair<int, uint8_t>> changes;
  // Changes are collected first, so a bad member found late leaves every position as it was.
  for (auto it = priorities.begin(); it != priorities.end(); ++it) {
    long long profile = 0;
    if (!parse_profile_key(it.key(), profile))
      return result_only(kError, "Invalid key for setting profile priorities: \"" + it.key() + "\"");
    if (profile < 0 || profile >= kProfiles) return invalid_id("profile", profile);
    const json& value = it.value();
    if (!value.is_number_integer()) return result_only(kError, "Invalid priority: " + value.dump());
    // The narrowing to uint8_t follows the range check of are_priorities_valid.
    changes.emplace_back(static_cast<int>(profile), static_cast<uint8_t>(value.get<int>()));
  }

  RecordCommands records(api);
  for (const auto& change : changes) {
    // Each named profile is saved once per member; profiles not named keep their positions.
    image->profiles[change.first].sequence = change.second;
    records.save(kSecProfiles, change.first, 0);
  }
  return records.report(result_only(kOk, ""));
}

json do_update_profile_own_password(SystemAPI& api, json& request, json& validation) {
  dimg::molvo_def* image = api.getSharedMem();
  // The profile changed is the caller's own, taken from "Auth", not from the request's data.
  const json& own = caller_profile(request);
  int p = 0;
  if (!id_in_bounds(own, kProfiles, p)) return invalid_id("profile", own);

  const std::string current = member_value(validation, "current_password").get<std::string>();
  const std::string fresh = member_value(validation, "new_password").get<std::string>();
  dimg::profile_def& pr = image->profiles[p];
  // The current password must match the stored field before anything changes; a mismatch is
  // answered as access denied.
  if (!field_equals(pr.data_password, sizeof pr.data_password, current))
    return result_only(kAccessDenied, "Current password is incorrect");
  // A new password may fill the whole field but not exceed it.
  if (fresh.size() > sizeof pr.data_password) {
    return result_only(kError, "The new password is too long: it may have at most " +
                                   std::to_string(sizeof pr.data_password) + " characters.");
  }
  dimg::write_text(pr.data_password, fresh);
  RecordCommands records(api);
  records.save(kSecProfiles, p, 0);
  return records.report(result_only(kOk, ""));
}

// -- contacts ------------------------------------------------------------------

json do_read_contact(SystemAPI& api, json& request, json& validation) {
  // The stored record is read first; the ids are then taken from the read's own answer to compute
  // "id".
  json answer = generic_read(api, request, validation);
  if (!succeeded(answer)) return answer;
  json& data = answer["Data"];
  int p = 0;
  int c = 0;
  if (!id_in_bounds(data["profile_id"]["value"], kProfiles, p))
    return invalid_id("profile", data["profile_id"]["value"]);
  if (!id_in_bounds(data["contact_id"]["value"], kContacts, c))
    return invalid_id("contact", data["contact_id"]["value"]);
  json& id = data["id"];
  // profile * kContacts + contact, so profile 2 contact 3 gives 2 * kContacts + 3, distinct for
  // every pair while contact stays below kContacts.
  id["value"] = compute_contact_unique_id(p, c);
  // In mode "edit" "id" also gets a descriptor so it reads like the other members; it is marked
  // not visible.
  if (edit_mode(request)) {
    id["name"] = "id";
    id["label"] = "Unique ID";
    id["description"] = "Unique ID";
    id["is_visible"] = false;
    id["type"] = "integer";
  }
  return answer;
}

json do_add_contact(SystemAPI& api, json&, json& validation) {
  const dimg::molvo_def* image = api.getSharedMem();
  const json& id = member_value(validation, "profile_id");
  int p = 0;
  if (!id_in_bounds(id, kProfiles, p)) return invalid_id("profile", id);
  int free_contact = -1;
  // The first contact whose name and destination are both empty is taken; a contact with either
  // set is in use.
  for (int c = 0; c < kContacts; ++c) {
    const dimg::contact_def& contact = image->profiles[p].contact[c];
    if (text_empty(contact.name) && text_empty(contact.destination)) {
      free_contact = c;
      break;
    }
  }
  if (free_contact < 0) return result_only(kError, "Failed to add new contact. All available contacts are in use.");
  json answer = write_new_record(api, validated_data(validation), static_cast<unsigned>(free_contact), "contact_id");
  // Only a successful answer gets its result text replaced.
  if (succeeded(answer)) answer["Result"] = create_result(kOk, "Added new contact");
  return answer;
}

json do_update_contact(SystemAPI& api, json&, json& validation) {
  dimg::molvo_def* image = api.getSharedMem();
  int p = 0;
  int c = 0;
  json refusal = contact_ids(validation, p, c);
  if (!refusal.is_null()) return refusal;

  // Contact methods that cannot acknowledge: pagers and plain notifications.
  dimg::contact_def& contact = image->profiles[p].contact[c];
  // The old acknowledgement switch is kept so it can be put back when the write throws or does not
  // reach the image.
  const uint8_t ack_before = contact.ack_enable;
  const json code = kvp::get_kvp_key(member_value(validation, "comm_type"));
  if (code.is_number_integer()) {
    const long long k = code.get<long long>();
    // comm_type codes 3, 4 and 5 force ack_enable to 0 before the write; other codes leave it as
    // stored or as written by the request.
    if (k == 3 || k == 4 || k == 5) contact.ack_enable = 0;
  }
  json answer;
  try {
    answer = write_data(api, validated_data(validation));
  } catch (...) {
    contact.ack_enable = ack_before;
    throw;
  }
  if (image_changed(answer)) {
    raise_schedule_change(api);
  } else {
    contact.ack_enable = ack_before;
  }
  return answer;
}

json do_delete_contact(SystemAPI& api, json&, json& validation) {
  int p = 0;
  int c = 0;
  json refusal = contact_ids(validation, p, c);
  if (!refusal.is_null()) return refusal;
  RecordCommands records(api);
  // The contact is reset to its defaults and saved; the reply names the numbers that were checked.
  init_contact(records, p, c);
  json reply;
  reply["Result"] = create_result(kOk, "Contact deleted");
  reply["Data"] = {{"profile_id", p}, {"contact_id", c}};
  return records.report(std::move(reply));
}

// -- classes -------------------------------------------------------------------

json do_add_class(SystemAPI& api, json&, json& validation) {
  const dimg::molvo_def* image = api.getSharedMem();
  // Class 0 takes part in the search, and the first class with an empty name gets the new record.
  for (int k = 0; k < kClasses; ++k) {
    if (text_empty(image->classes[k].name))
      return write_new_record(api, validated_data(validation), static_cast<unsigned>(k), "class_id");
  }
  return result_only(kError, "All classes are in use. There are no available classes.");
}

json do_delete_class(SystemAPI& api, json&, json& validation) {
  dimg::molvo_def* image = api.getSharedMem();
  const json& id = member_value(validation, "class_id");
  int k = 0;
  // Class 0 is never deleted.
  if (!id_in_bounds(id, kClasses, k) || k == 0) return invalid_id("class", id);

  // An empty name frees the class; the rest of the old name stays behind
  // the terminating zero.
  image->classes[k].name[0] = '\0';
  RecordCommands records(api);
  // The class is saved before the profile entries, each entry that named it being replaced in the
  // loop below.
  records.save(kSecClasses, k, 0);
  // Every entry that named the class is saved as it is replaced.
  for (int p = 0; p < kProfiles; ++p) {
    for (uint8_t& entry : image->profiles[p].class_list) {
      if (entry != k) continue;
      entry = kNoClass;
      // A profile naming the class in several entries is saved once per entry.
      records.save(kSecProfiles, p, 0);
    }
  }
  return records.report(result_only(kOk, ""));
}

// -- profile functions -----------------------------------------------------------

void init_profile(SystemAPI& api, int profile) {
  RecordCommands records(api);
  init_profile(records, profile);
}

void init_profile(RecordCommands& records, int profile) {
  // An out-of-range profile is ignored, leaving the image and the saves untouched.
  if (profile < 0 || profile >= kProfiles) return;
  dimg::profile_def& pr = records.api().getSharedMem()->profiles[profile];
  // The record is zeroed and every class entry set to kNoClass before the save; contacts follow,
  // each saved on its own.
  std::memset(&pr, 0, sizeof pr);
  std::memset(pr.class_list, kNoClass, sizeof pr.class_list);
  records.save(kSecProfiles, profile, 0);
  for (int c = 0; c < kContacts; ++c) init_contact(records, profile, c);
}

void init_contact(SystemAPI& api, int profile, int contact) {
  RecordCommands records(api);
  init_contact(records, profile, contact);
}

void init_contact(RecordCommands& records, int profile, int contact) {
  if (profile < 0 || profile >= kProfiles || contact < 0 || contact >= kContacts) return;
  dimg::contact_def& co = records.api().getSharedMem()->profiles[profile].contact[contact];
  // Defaults after the reset: enabled, acknowledgement on, and every schedule byte 0xFF.
  std::memset(&co, 0, sizeof co);
  co.enabled = 1;
  co.ack_enable = 1;
  std::memset(co.schedule, 0xFF, sizeof co.schedule);
  records.save(kSecContacts, profile, contact);
}

int find_available_profile_id(const dimg::molvo_def* image) {
  // A disabled profile (in_use 0, valid 1) and the factory default profile
  // are not free: taking their slot would overwrite them.
  for (int p = 0; p < kProfiles; ++p) {
    if (image->profiles[p].in_use == 0 && image->profiles[p].valid == 0) return p;
  }
  return -1;
}

int find_next_profile_sequence(const dimg::molvo_def* image) {
  // Only profiles in use count; with positions 2, 5 and 7 in use this gives 8, and with none in
  // use it gives 1.
  int largest = 0;
  for (int p = 0; p < kProfiles; ++p) {
    const dimg::profile_def& pr = image->profiles[p];
    if (pr.in_use != 0) largest = std::max(largest, static_cast<int>(pr.sequence));
  }
  return largest + 1;
}

void normalize_profile_sequence(dimg::molvo_def* image) {
  std::map<int, int> by_position;  // old position -> last profile holding it
  for (int p = 0; p < kProfiles; ++p) {
    if (image->profiles[p].in_use != 0) by_position[image->profiles[p].sequence] = p;
  }
  int position = 0;
  // Positions are given in the order of the old ones, from 0: old positions 4 and 9 become 0 and
  // 1; of profiles sharing one old position only the last keeps its place in the order.
  for (const auto& entry : by_position) image->profiles[entry.second].sequence = static_cast<uint8_t>(position++);
}

int compute_contact_unique_id(int profile, int contact) { return profile * kContacts + contact; }

int find_profile_by_username(const dimg::molvo_def* image, const std::string& name) {
  for (int p = 0; p < kProfiles; ++p) {
    const dimg::profile_def& pr = image->profiles[p];
    // Only profiles whose valid byte is exactly 1 match, including disabled ones, so a disabled
    // profile's username stays taken.
    if (pr.valid == 1 && field_equals(pr.username, sizeof pr.username, name)) return p;
  }
  return -1;
}

bool factory_default_present(const dimg::molvo_def* image) {
  // Set only while the default slot's valid byte holds the default marker.
  return image->profiles[kDefaultProfileSlot].valid == kDefaultProfileValid;
}

bool has_other_master_admin(const dimg::molvo_def* image, int profile) {
  for (int p = 0; p < kProfiles; ++p) {
    if (p == profile) continue;
    const dimg::profile_def& pr = image->profiles[p];
    // Levels compare as normalize_access_level gives them, and only profiles both in use and valid
    // count.
    if (pr.in_use != 0 && pr.valid == 1 &&
        common::normalize_access_level(pr.access_level[0]) >= SystemAPI::MasterAdmin)
      return true;
  }
  return false;
}

}  // namespace user_commands

// -- call order checks -------------------------------------------------------------

bool ProfileManager::are_priorities_unique(const std::vector<int>& priorities) {
  std::set<int> seen;
  for (int v : priorities) {
    // insert returns false for a value already seen, so the first duplicate ends the check.
    if (!seen.insert(v).second) return false;
  }
  return true;
}

bool ProfileManager::are_priorities_in_range(const std::vector<int>& priorities) {
  // Range is 0 to kMaxPriority inclusive; an empty list passes.
  return std::all_of(priorities.begin(), priorities.end(), [](int v) { return v >= 0 && v <= kMaxPriority; });
}

bool ProfileManager::are_priorities_valid(const std::vector<int>& priorities) {
  // Count is checked first, then uniqueness and range; an empty list is valid.
  return priorities.size() <= kMaxPriorities && are_priorities_unique(priorities) &&
         are_priorities_in_range(priorities);
}

bool ProfileManager::are_priorities_valid(const nlohmann::json& priorities) {
  // Both objects and arrays are accepted; the object's keys are not looked at here.
  if (!priorities.is_object() && !priorities.is_array()) return false;
  if (priorities.size() > kMaxPriorities) return false;
  std::vector<int> values;
  for (const auto& v : priorities) {
    // Non-integer values are skipped here, leaving their refusal to the caller.
    if (!v.is_number_integer()) continue;
    // Unsigned values are compared as unsigned so a large value is refused, not wrapped to a
    // negative int.
    if (v.is_number_unsigned()) {
      const auto u = v.get<unsigned long long>();
      if (u > static_cast<unsigned long long>(kMaxPriority)) return false;
      values.push_back(static_cast<int>(u));
    } else {
      const auto s = v.get<long long>();
      if (s < 0 || s > kMaxPriority) return false;
      values.push_back(static_cast<int>(s));
    }
  }
  // Duplicates are found on the collected values: {"1": 3, "2": 3} is refused.
  return are_priorities_valid(values);
}

}  // namespace qel
