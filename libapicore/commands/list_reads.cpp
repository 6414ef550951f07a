#include "libapicore/commands/list_reads.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libapicore/commands/command_support.h"
#include "libapicore/core/api_processing.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/system_api.h"
#include "libapicore/device/element_access.h"

namespace qel {

namespace command_support {

namespace {

bool flag(const json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The sub-request of one record as the whole path checks it.
json record_request(const json& request, const char* command, json data) {
  json sub = json::object();
  const auto auth = request.find("Auth");
  sub["Auth"] = auth == request.end() ? json() : *auth;
  sub["Request"] = {{"command", command}, {"mode", "read"}};
  sub["Data"] = std::move(data);
  return sub;
}

// What the read of one record of a command takes from the image, worked
// out once from the command's schema entry with the validation's own rules
// (core/api_processing: the members a request holds, their descriptors and
// ids; device/element_access: the read of each descriptor, data_access: the
// echoed and the required members):
// - the request's members are the given ids and every member entry with an
//   "is_required" property; a plan is made only when none of the others is
//   required or a parameter, so the checks of the ids are all the checks
//   there are, and every other member's value is null;
// - a member with "is_data" and "is_read" is read from the image at its
//   location, field and ids (the "primary_key" members' values or numbers);
// - a member with "is_data" alone is echoed with its value;
// - the reply is incomplete when a required data member has no value.
struct ReadPlan {
  // An id of a read: the value of given member `given`, or `literal`.
  struct Id {
    int given = -1;
    unsigned literal = 0;
  };
  struct Member {
    std::string name;
    bool read = false;  // from the image; else echoed
    bool required = false;
    int given = -1;     // the given member whose value this is; -1: null
    int location = 0;
    const element_access::FieldSlot* slot = nullptr;
    std::size_t id_count = 0;  // the ids the location takes
    std::vector<Id> ids;
    json element;  // "type" and "name", as the read of one element needs them
  };

  std::string command;
  std::vector<std::string> given;  // the id members, in the order of the ids
  // The schema reduced to the command with only the given members: the
  // whole path's checks of those members and of the access level.
  std::unique_ptr<APIProcessing> checks;
  std::vector<Member> members;  // sorted by name

  // The validated values of the given members for the record request `sub`
  // (its "Data" the ids, its "Auth" the levels): the checks of the given
  // members run once for each set of ids that passes them, the access level
  // every time. False when a check refuses.
  bool check(const json& sub, std::vector<json>* values) const;

 private:
  static constexpr std::size_t kMaxPassed = 4096;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::vector<json>> passed_;  // "Data" text -> values
};

bool ReadPlan::check(const json& sub, std::vector<json>* values) const {
  const std::string key = sub.at("Data").dump();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = passed_.find(key);
    if (it != passed_.end()) *values = it->second;
  }
  if (!values->empty()) return succeeded(result_reply(checks->access_level_validation(sub, SystemAPI::NoAccess)));

  json validated = checks->validate_command(command, sub, SystemAPI::NoAccess);
  if (!succeeded(validated)) return false;
  for (const std::string& name : given) values->push_back(member_value(validated, name.c_str()));
  std::lock_guard<std::mutex> lock(mutex_);
  if (passed_.size() >= kMaxPassed) passed_.clear();
  passed_.emplace(key, *values);
  return true;
}

// The plan of `command` for records named by the members `given`; null when
// the command's entry is beyond what a plan covers.
std::unique_ptr<ReadPlan> make_plan(const APIProcessing& schema, const std::string& command,
                                    const std::vector<std::string>& given) {
  const json& all = schema.schema();
  const auto entry = all.find(command);
  if (entry == all.end() || !entry->is_object()) return nullptr;
  const auto members = entry->find("data");
  if (members == entry->end() || !members->is_array()) return nullptr;

  auto plan = std::make_unique<ReadPlan>();
  plan->command = command;
  plan->given = given;
  auto given_index = [&](const std::string& name) {
    for (std::size_t i = 0; i < given.size(); ++i) {
      if (given[i] == name) return static_cast<int>(i);
    }
    return -1;
  };

  json reduced = *entry;
  reduced["data"] = json::array();
  std::map<std::string, bool> seen;
  for (const json& m : *members) {
    if (!m.is_object()) continue;
    const auto name_it = m.find("name");
    if (name_it == m.end() || !name_it->is_string()) continue;
    const std::string& name = name_it->get_ref<const std::string&>();
    // A name listed twice: which entry counts differs between the steps.
    if (!seen.emplace(name, true).second) return nullptr;

    const int index = given_index(name);
    if (index >= 0) {
      reduced["data"].push_back(m);
    } else {
      if (m.find("is_required") == m.end()) continue;  // not in the request
      if (flag(m, "is_required") || flag(m, "is_parameter")) return nullptr;
    }
    if (!flag(m, "is_data")) continue;

    ReadPlan::Member member;
    member.name = name;
    member.required = flag(m, "is_required");
    member.given = index;
    if (flag(m, "is_read")) {
      const auto location = m.find("struct_location");
      const auto key = m.find("struct_key");
      const auto type = m.find("type");
      if (location == m.end() || !location->is_number_integer() || key == m.end() || !key->is_string() ||
          type == m.end() || !type->is_string()) {
        return nullptr;
      }
      member.read = true;
      member.location = location->get<int>();
      member.slot = element_access::location_fields(member.location).find(key->get_ref<const std::string&>());
      if (member.slot == nullptr) return nullptr;
      member.id_count = element_access::location_id_limits(member.location).size();
      const auto keys = m.find("primary_key");
      if (keys != m.end() && keys->is_array()) {
        for (const json& k : *keys) {
          ReadPlan::Id id;
          if (k.is_string()) {
            id.given = given_index(k.get<std::string>());
            // Another member's value is null: no id.
            if (id.given < 0) continue;
          } else if (k.is_number_unsigned() || (k.is_number_integer() && k.get<int64_t>() >= 0)) {
            if (k.get<uint64_t>() > 0xFFFFFFFFu) return nullptr;
            id.literal = k.get<unsigned>();
          } else if (k.is_number()) {
            return nullptr;
          } else {
            continue;
          }
          member.ids.push_back(id);
        }
      }
      member.element = {{"type", *type}, {"name", name}};
    }
    plan->members.push_back(std::move(member));
  }
  for (const std::string& name : given) {
    if (seen.find(name) == seen.end()) return nullptr;  // not a member of the command
  }
  std::sort(plan->members.begin(), plan->members.end(),
            [](const ReadPlan::Member& a, const ReadPlan::Member& b) { return a.name < b.name; });
  json reduced_schema = json::object();
  reduced_schema[command] = std::move(reduced);
  plan->checks = std::make_unique<APIProcessing>(std::move(reduced_schema));
  return plan;
}

// The plans of this process, for the schema instance they were made from.
class PlanCache {
 public:
  // The plan of `command` for `given` from `schema`; null when there is none.
  std::shared_ptr<const ReadPlan> find(const APIProcessing& schema, const std::string& command,
                                       const std::vector<std::string>& given) {
    std::string key = command;
    for (const std::string& name : given) key += "\n" + name;
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation_ != schema.generation()) {
      plans_.clear();
      generation_ = schema.generation();
    }
    auto it = plans_.find(key);
    if (it == plans_.end()) it = plans_.emplace(key, make_plan(schema, command, given)).first;
    return it->second;
  }

 private:
  std::mutex mutex_;
  unsigned long generation_ = 0;
  std::map<std::string, std::shared_ptr<const ReadPlan>> plans_;
};

PlanCache& plan_cache() {
  static PlanCache cache;
  return cache;
}

// The id value of the validated "Data" as a record number below `bound`;
// false for anything else (the whole path then says what is wrong).
bool record_id(const json& value, unsigned bound, unsigned* out) {
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0)) {
    const uint64_t v = value.get<uint64_t>();
    if (v >= bound) return false;
    *out = static_cast<unsigned>(v);
    return true;
  }
  return false;
}

// The generic read of one record by its plan, with the validated values
// of the given members; null when the read is not the plain success that
// the plan covers.
json read_by_plan(const ReadPlan& plan, const void* image, const std::vector<json>& values) {
  json out = json::object();
  json& data = out["Data"];
  data = json::object();
  // The members come in the order of the object's keys.
  json::object_t& fields = data.get_ref<json::object_t&>();
  for (const ReadPlan::Member& m : plan.members) {
    if (!m.read) {
      json echoed = json::object();
      echoed["value"] = m.given >= 0 ? values[static_cast<std::size_t>(m.given)] : json();
      fields.emplace_hint(fields.end(), m.name, std::move(echoed));
      continue;
    }
    const std::vector<unsigned>& limits = element_access::location_id_limits(m.location);
    unsigned ids[2] = {0, 0};
    std::size_t count = 0;
    for (const ReadPlan::Id& id : m.ids) {
      unsigned v = id.literal;
      if (id.given >= 0) {
        const json& given = values[static_cast<std::size_t>(id.given)];
        if (!given.is_number()) continue;  // no id, as extract_primary_keys leaves it out
        if (count >= limits.size() || !record_id(given, limits[count], &v)) return nullptr;
      } else if (count >= limits.size() || v >= limits[count]) {
        return nullptr;
      }
      ids[count++] = v;
    }
    if (count != m.id_count) return nullptr;
    const auto* address = static_cast<const uint8_t*>(image) +
                          element_access::location_record_offset(m.location, ids, count) + m.slot->offset;
    json outcome = element_access::read_element(address, m.element, m.slot->size);
    if (outcome.contains("error_code")) return nullptr;
    fields.emplace_hint(fields.end(), m.name, std::move(outcome));
  }
  for (const ReadPlan::Member& m : plan.members) {
    if (!m.required) continue;
    const auto it = data.find(m.name);
    if (it == data.end() || it->is_null()) return nullptr;
  }
  if (data.empty()) out.erase("Data");
  out["Result"] = create_result(kOk, "");
  return out;
}

// The whole path: the checks of the command's whole entry and its handler.
json read_listed_whole(SystemAPI& api, json& request, const RecordReader& reader, json data) {
  json sub = record_request(request, reader.command, std::move(data));
  json validated = APIProcessing::validateCommand(reader.command, sub, SystemAPI::NoAccess);
  // A sub-request the schema refuses has no descriptors to read.
  return succeeded(validated) ? read_record(api, request, validated, reader) : result_reply(validated["Result"]);
}

}  // namespace

json read_record(SystemAPI& api, json& request, json& validation, const RecordReader& reader) {
  json refusal = reader.check_ids(validation);
  if (!refusal.is_null()) return refusal;
  json answer = generic_read(api, request, validation);
  if (reader.finish == nullptr || !succeeded(answer)) return answer;
  return reader.finish(api, validation, std::move(answer));
}

json read_listed(SystemAPI& api, json& request, const RecordReader& reader, const json& ids) {
  json data = json::object();
  std::vector<std::string> given;
  for (auto it = ids.begin(); it != ids.end(); ++it) {
    data[it.key()] = it.value();
    given.push_back(it.key());
  }
  if (edit_mode(request)) return read_listed_whole(api, request, reader, std::move(data));

  APIProcessing& schema = APIProcessing::instance();
  const std::shared_ptr<const ReadPlan> plan = plan_cache().find(schema, reader.command, given);
  if (!plan) return read_listed_whole(api, request, reader, std::move(data));

  // The checks look only at the levels of the request's "Auth".
  json sub = json::object();
  sub["Auth"] = json::object();
  const auto auth = request.find("Auth");
  if (auth != request.end() && auth->is_object()) {
    const auto levels = auth->find("access_level");
    if (levels != auth->end()) sub["Auth"]["access_level"] = *levels;
  } else if (auth != request.end()) {
    sub["Auth"] = *auth;
  }
  sub["Request"] = {{"command", reader.command}, {"mode", "read"}};
  sub["Data"] = data;
  std::vector<json> values;
  if (!plan->check(sub, &values)) return read_listed_whole(api, request, reader, std::move(data));

  // What the handler's steps look at of the validation: the ids' values.
  json validated = json::object();
  json& fields = validated["Data"];
  for (std::size_t i = 0; i < values.size(); ++i) fields[plan->given[i]]["value"] = values[i];
  json refusal = reader.check_ids(validated);
  if (!refusal.is_null()) return refusal;
  json answer = read_by_plan(*plan, api.getSharedMem(), values);
  if (answer.is_null()) return read_listed_whole(api, request, reader, std::move(data));
  if (reader.finish == nullptr) return answer;
  return reader.finish(api, validated, std::move(answer));
}

}  // namespace command_support

}  // namespace qel
