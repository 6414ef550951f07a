/*
 * Validates API requests against a command schema read from schema.json, and builds the replies
 * that describe the commands. instance() loads the schema once, under a mutex, and turns it into
 * an object keyed by command name. The constructor then builds a sorted member index for each
 * command. validate_command runs in a fixed order: syntax checks, data extraction, filling in
 * required members, building descriptors, per-parameter checks (dependency, selection, type,
 * range), primary-key extraction, and last the access check. Every check reports failure by
 * writing V["Result"] and returning false. The caller then returns V at once, so only the first
 * failure is reported. The static wrappers all go through instance(), so any of them may load the
 * schema or throw SchemaException.
 */
#include "libapicore/core/api_processing.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <utility>

#include "libapicore/core/command_table.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/system_api.h"
#include "libapicore/core/values.h"

namespace qel {

using json = nlohmann::json;

// Display names of the access levels. level_name consults this map only for levels 0 to 3.
const std::map<int, std::string> SystemAPI::access_level_kvp = {
    {SystemAPI::NoAccess, "No Access"},
    {SystemAPI::User, "User"},
    {SystemAPI::SiteAdmin, "Site Admin"},
    {SystemAPI::MasterAdmin, "Master Admin"},
};

// Maps a value to the type name that schema members declare. Signed and unsigned numbers are both
// "integer", and unknown JSON kinds (binary, discarded) read as "null". For example, [] and [1,
// 2.5] are "array" and [1, 2] is "bitmap".
std::string get_type(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "object";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "float";
    case json::value_t::array: {
      if (value.empty()) return "array";
      // A byte list: no element is a non-integer value that orders below
      // 256 (null, booleans and smaller floating numbers do; strings,
      // objects and arrays order above every number).
      for (const json& element : value) {
        if (!element.is_number_integer() && element < json(256)) return "array";
      }
      return "bitmap";
    }
    default:
      return "null";
  }
}

// The names are compared exactly, so an integer value is not of type "float" here.
bool is_of_type(const json& value, const std::string& name) { return get_type(value) == name; }

// Keys each element by the string at `key`. at() throws when an element lacks the member, and
// get<std::string> throws when it is no string. If two elements share a name, the later one
// overwrites the earlier.
json array_to_object(const json& array, const std::string& key) {
  json object = json::object();
  for (const json& element : array) {
    object[element.at(key).get<std::string>()] = element;
  }
  return object;
}

// Same as above, but moves the elements out of `array` instead of copying them; `array` is left
// holding moved-from values.
json array_to_object(json&& array, const std::string& key) {
  json object = json::object();
  for (json& element : array) {
    const std::string name = element.at(key).get<std::string>();
    object[name] = std::move(element);
  }
  return object;
}

namespace {

// A relative path, so it is opened from the process's working directory.
const char* const kSchemaFile = "schema.json";

// Members of a schema member entry that only the server uses.
const char* const kServerOnlyMembers[] = {"is_parameter", "is_data", "is_read", "is_set", "struct_key",
                                          "struct_location"};

// True only for a boolean true. A numeric 1, a string "true" or a missing member all give false.
bool flag(const json& object, const char* name) {
  if (!object.is_object()) return false;
  auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Null for a missing member or for any value that is not an object, so lookups on arrays or
// strings are harmless. The pointer stays valid only while the object is not modified.
const json* member(const json& object, const std::string& name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A descriptor's property as the JSON library's operator[] reads it: a
// descriptor that is not an object (a member of "Data" that the schema does
// not list) raises the library's type error.
const json& property(const json& descriptor, const char* name) {
  // A missing property yields a reference to this shared null, so callers can test it without a
  // pointer check.
  static const json null_value;
  if (!descriptor.is_object()) {
    throw json::type_error::create(
        305, std::string("cannot use operator[] with a string argument with ") + descriptor.type_name(),
        &descriptor);
  }
  auto it = descriptor.find(name);
  return it == descriptor.end() ? null_value : *it;
}

// Any value that is not a string, null included, reads as empty text.
std::string text_of(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Every caller in this file passes an empty key, so a descriptor without a string "name" is
// reported with an empty name.
std::string descriptor_name(const std::string& key, const json& descriptor) {
  const json& name = property(descriptor, "name");
  return name.is_string() ? name.get<std::string>() : key;
}

std::string descriptor_type(const json& descriptor) { return text_of(property(descriptor, "type")); }

// Overwrites any earlier result, so the last failure written is the one that stays.
void fail(json& V, int code, const std::string& detail) { V["Result"] = create_result(code, detail); }

// The number as a long; anything else gives `fallback`.
long number_or(const json& value, long fallback) {
  if (value.is_number_unsigned()) return static_cast<long>(value.get<unsigned long long>());
  if (value.is_number_integer()) return value.get<long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // NaN, infinities and magnitudes beyond 1e15 give the fallback. Other floats are truncated
    // toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (!std::isfinite(d) || d > 1e15 || d < -1e15) return fallback;
    return static_cast<long>(d);
  }
  return fallback;
}

// Levels outside 0..3, or missing from the map, are printed as their digits; for example, 7 gives
// "7".
std::string level_name(long level) {
  auto it = SystemAPI::access_level_kvp.find(static_cast<int>(level));
  if (level >= 0 && level <= 3 && it != SystemAPI::access_level_kvp.end()) return it->second;
  return std::to_string(level);
}

// Key and value text of a given kvp value, before the constants are
// consulted. `known` is false for values that have no kvp form (null).
struct KvpTexts {
  // The code, as decimal text.
  std::string key;
  // The label text.
  std::string value;
};

// An object gives its first member's key and, when that member is a string, its value. An integer
// gives its decimal text as the key (5 gives "5"). A string gives the value. Anything else leaves
// both empty.
KvpTexts kvp_texts(const json& given) {
  KvpTexts t;
  if (given.is_object() && !given.empty()) {
    t.key = given.begin().key();
    if (given.begin()->is_string()) t.value = given.begin()->get<std::string>();
  } else if (given.is_number_integer()) {
    t.key = given.dump();
  } else if (given.is_string()) {
    t.value = given.get<std::string>();
  }
  return t;
}

// True when the code of a kvp value given as a number or as {"digits":
// "label"} fits a signed 32-bit number.
bool kvp_code_fits(const json& value) {
  // is_number_integer is also true for unsigned values, so the unsigned case must be tested first
  // to compare without a signed conversion.
  if (value.is_number_unsigned()) return value.get<uint64_t>() <= uint64_t(std::numeric_limits<int32_t>::max());
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
  }
  if (value.is_object() && !value.empty()) {
    const std::string& key = value.begin().key();
    // Leading zeros are stripped, and an all-zero key counts as "0". Once stripped, a ten-digit
    // string compares as text exactly as its number would. For example, "0002147483648" becomes
    // "2147483648", which is above "2147483647" and so does not fit.
    std::size_t i = key.find_first_not_of('0');
    const std::string digits = i == std::string::npos ? "0" : key.substr(i);
    return digits.size() < 10 || (digits.size() == 10 && digits <= "2147483647");
  }
  // Strings and other kinds have no numeric code to bound.
  return true;
}

// The kvp descriptor value: {key text: value text}, completed from the
// constants of the member's range entries.
json kvp_descriptor_value(const json& given, const json& entry) {
  if (given.is_null()) return given;  // nothing given: stays null
  KvpTexts t = kvp_texts(given);
  // Only a bare code or a bare label is completed. A given {"code": "label"} object keeps its own
  // texts.
  const bool by_key = given.is_number_integer();
  const bool by_value = given.is_string();
  if (by_key || by_value) {
    const json* range = member(entry, "range");
    if (range != nullptr && range->is_array()) {
      for (const json& r : *range) {
        const json* constants = member(r, "value");
        if (constants == nullptr || !constants->is_array()) continue;
        for (const json& c : *constants) {
          if (!c.is_object() || c.empty()) continue;
          const std::string key = c.begin().key();
          const std::string value = text_of(*c.begin());
          // A later matching constant overwrites an earlier one, so the last match wins. With
          // constants [{"2": "Low"}], 2 and "Low" both give {"2": "Low"}, while an unmatched 9
          // gives {"9": ""}.
          if (by_key && key == t.key) t.value = value;
          if (by_value && value == t.value) t.key = key;
        }
      }
    }
  }
  json out = json::object();
  // A given boolean or array has neither text and becomes {"": ""}.
  out[t.key] = t.value;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Loading and the process-wide instance
// ---------------------------------------------------------------------------

std::mutex APIProcessing::instance_mutex_;
// Created on the first call of instance() and destroyed by reset().
std::unique_ptr<APIProcessing> APIProcessing::instance_;

namespace {
// Shared by all instances; each construction takes the next value, so the first instance gets 1.
std::atomic<unsigned long> schema_generations{0};
}  // namespace

// Indexes the "data" members of each command by name. The index holds pointers and string views
// into schema_, so schema_ must not change after construction. A schema that is not an object
// leaves every index empty.
APIProcessing::APIProcessing(json schema) : schema_(std::move(schema)), generation_(++schema_generations) {
  if (!schema_.is_object()) return;
  for (auto command = schema_.begin(); command != schema_.end(); ++command) {
    const json* members = member(command.value(), "data");
    if (members == nullptr || !members->is_array()) continue;
    MemberIndex& index = member_index_[command.key()];
    for (const json& m : *members) {
      const json* name = member(m, "name");
      // Members without a string name are left out of the index and so cannot be found by
      // build_descriptors.
      if (name != nullptr && name->is_string()) index.add(name->get_ref<const std::string&>(), &m);
    }
    index.sort();
  }
}

// Appends unsorted; sort() must run before find() is used.
void APIProcessing::MemberIndex::add(std::string_view name, const json* entry) { entries_.emplace_back(name, entry); }

void APIProcessing::MemberIndex::sort() {
  // The first entry of a name counts, as in a walk through the list.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // std::unique keeps the first entry of each run of equal names. Because the sort above was
  // stable, that is the member listed first in the schema.
  entries_.erase(std::unique(entries_.begin(), entries_.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 entries_.end());
}

// Binary search over the sorted entries; null when the name is absent.
const nlohmann::json* APIProcessing::MemberIndex::find(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  return it != entries_.end() && it->first == name ? it->second : nullptr;
}

// Opens at the end of the file to learn its size. A missing or empty file, text that does not
// parse, or JSON that is not an array each throw SchemaException. A schema entry without a string
// "command" raises the library's own exception from array_to_object instead.
json APIProcessing::load_schema_file(const std::string& path) {
  json loaded;
  std::ifstream in(path, std::ios::in | std::ios::binary | std::ios::ate);
  if (in) {
    const std::streamoff size = in.tellg();
    if (size > 0) {
      in.seekg(0);
      std::string text(static_cast<std::size_t>(size), '\0');
      in.read(&text[0], size);
      // Trims the buffer to the bytes actually read, in case fewer arrive than tellg reported.
      text.resize(static_cast<std::size_t>(in.gcount()));
      try {
        loaded = json::parse(text);
      } catch (const json::parse_error&) {
        throw SchemaException();
      }
      if (!loaded.is_array()) throw SchemaException();
      loaded = array_to_object(std::move(loaded), "command");
    }
  }
  if (loaded.is_null()) throw SchemaException();
  return loaded;
}

// The lock is held while the file loads, so concurrent first callers wait and only one load
// happens. If loading throws, instance_ stays empty and the next call tries again.
APIProcessing& APIProcessing::instance() {
  std::lock_guard<std::mutex> lock(instance_mutex_);
  if (!instance_) {
    instance_ = std::make_unique<APIProcessing>(load_schema_file(kSchemaFile));
#ifdef __GLIBC__
    // The file text and the parser's intermediate values were about twice
    // the size of the schema; hand their pages back rather than keep them
    // resident for the life of the server.
    malloc_trim(0);
#endif
  }
  return *instance_;
}

// The next instance() call reads the schema file afresh.
void APIProcessing::reset() {
  std::lock_guard<std::mutex> lock(instance_mutex_);
  instance_.reset();
}

json APIProcessing::validateCommand(const std::string& command, const json& request, int level) {
  return instance().validate_command(command, request, level);
}

json APIProcessing::buildInfoResponse(long version, long sequence, const std::string& command) {
  return instance().build_info_response(version, sequence, command);
}

// The request is not consulted.
json APIProcessing::doListCommands(long version, long sequence, const json&) {
  return instance().do_list_commands(version, sequence);
}

json APIProcessing::get_primary_keys_for_command(const std::string& command) {
  return instance().primary_keys_for_command(command);
}

// ---------------------------------------------------------------------------
// Schema lookups
// ---------------------------------------------------------------------------

const json* APIProcessing::command_entry(const std::string& command) const {
  return member(schema_, command);
}

// A copy of the entry's "modes" value, or null when there is none.
json APIProcessing::command_modes(const std::string& command) const {
  const json* entry = command_entry(command);
  const json* modes = entry == nullptr ? nullptr : member(*entry, "modes");
  return modes == nullptr ? json() : *modes;
}

json APIProcessing::primary_keys_for_command(const std::string& command) const {
  const json* entry = command_entry(command);
  const json* keys = entry == nullptr ? nullptr : member(*entry, "primary_key");
  return keys == nullptr ? json() : *keys;
}

// Wraps anything but an array, null included: null gives [null], so loops over the result still
// run once.
json APIProcessing::value_to_array(const json& x) {
  if (x.is_array()) return x;
  return json::array({x});
}

// True only for an object with exactly one member, whose key is all digits and whose value is a
// string. {"12": "Armed"} passes; {"1a": "x"} and {"12": 5} do not.
bool APIProcessing::is_kvp(const json& value) {
  if (!value.is_object() || value.size() != 1) return false;
  const std::string& key = value.begin().key();
  if (key.empty()) return false;
  for (char ch : key) {
    if (ch < '0' || ch > '9') return false;
  }
  return value.begin()->is_string();
}

// ---------------------------------------------------------------------------
// Validation
// ---------------------------------------------------------------------------

json APIProcessing::validate_command(const std::string& command, const json& request, int level) const {
  // The reply starts as the request's header, or a fresh object when the request has none. The
  // library's const operator[] needs the key to exist, which contains() ensures first.
  json V = json::object();
  V["Request"] = request.is_object() && request.contains("Request") ? request["Request"] : json();
  V["Request"]["type"] = "reply";

  // On a syntax failure where the header still gives a version and a sequence, the reply becomes
  // the command's info response, carrying the failure result. Any "mode" or "modes" written during
  // the check are replaced by the info response's own.
  if (!json_syntax_validation(command, request, V)) {
    const json* header = member(request, "Request");
    const json* version = header == nullptr ? nullptr : member(*header, "version");
    const json* sequence = header == nullptr ? nullptr : member(*header, "sequence");
    if (version != nullptr && sequence != nullptr) {
      json result = V["Result"];
      V = build_info_response(number_or(*version, 1), number_or(*sequence, 0), command);
      V["Result"] = std::move(result);
    }
    return V;
  }

  // Order matters: has_required_data adds nulls for absent members, and build_descriptors needs
  // those entries to exist so it can turn them into descriptors with defaults.
  json data = getDataFromRequest(request);
  if (!has_required_data(command, data, V)) return V;
  if (!build_descriptors(command, data, V)) return V;

  // Only parameter descriptors are checked. The first failing one ends validation, and its result
  // stays in V.
  for (auto it = data.begin(); it != data.end(); ++it) {
    if (!flag(it.value(), "is_parameter")) {
      // Reading the flag of a value that is no descriptor fails as the
      // library's operator[] does.
      (void)property(it.value(), "is_parameter");
      continue;
    }
    if (!check_descriptor(it.key(), it.value(), V, data)) return V;
  }

  // Must follow the checks, because it reads the "value" that each key member's descriptor holds.
  extract_primary_keys(data);

  // Access is checked last, so a bad value is reported before any access denial. On denial the
  // reply carries no "Data".
  V["Result"] = access_level_validation(request, level);
  if (V["Result"]["error_code"] == 0) {
    V["Data"] = std::move(data);
    V["Result"] = create_result(kOk, "");
  }
  return V;
}

// The order is dependency, then selection count, then type and range for each element.
// range_validation looks at the descriptor's whole value rather than the element, so for an array
// it repeats the same check once per element.
bool APIProcessing::check_descriptor(const std::string&, const json& descriptor, json& V, const json& data) const {
  if (!dependency_checking(descriptor, V, data)) return false;
  if (!selection_validation(descriptor, V)) return false;
  const json& value = property(descriptor, "value");
  for (const json& element : value_to_array(value)) {
    if (!type_validation(element, descriptor, V)) return false;
    if (!range_validation(descriptor, V, data)) return false;
  }
  return true;
}

// The checks run in a fixed order, and the first one to fail writes the result. An array request
// passes the first check but, having no members, stops at the second.
bool APIProcessing::json_syntax_validation(const std::string& command, const json& request, json& V) const {
  if (!request.is_object() && !request.is_array()) {
    fail(V, kInvalidJson, "The request JSON is not an array or an object.");
    return false;
  }
  const json* header = member(request, "Request");
  if (header == nullptr || !header->is_object()) {
    fail(V, kInvalidJson, "The JSON 'Request' object is missing.");
    return false;
  }
  const json* entry = command_entry(command);
  if (entry == nullptr) {
    fail(V, kCommandNotFound, "Error: The requested command (" + command + ") could not be found in the schema.");
    // An unknown command has no modes to offer, so both fields are set to null.
    V["Request"]["mode"] = nullptr;
    V["Request"]["modes"] = nullptr;
    return false;
  }
  const json* mode = member(*header, "mode");
  if (mode == nullptr || !mode->is_string()) {
    fail(V, kInvalidJson, "The JSON is invalid. The request mode string is invalid.");
    V["Request"]["modes"] = command_modes(command);
    return false;
  }
  const std::string& mode_text = mode->get_ref<const std::string&>();
  const json* data = member(request, "Data");
  // The "read" and "edit" modes may omit Data; every other mode needs a Data object or array.
  if (mode_text != "read" && mode_text != "edit" && (data == nullptr || !(data->is_object() || data->is_array()))) {
    fail(V, kInvalidJson, "The JSON 'Data' object is missing.");
    return false;
  }
  // The header must carry a command string, but its text is not compared with `command`.
  const json* command_text = member(*header, "command");
  if (command_text == nullptr || !command_text->is_string()) {
    fail(V, kCommandNotFound, "Error: The requested command (" + command + ") could not be found in the request.");
    return false;
  }
  const json modes = command_modes(command);
  bool allowed = false;
  // If the schema's "modes" is not an array, every mode is refused.
  if (modes.is_array()) {
    for (const json& m : modes) {
      if (m.is_string() && m.get_ref<const std::string&>() == mode_text) allowed = true;
    }
  }
  if (!allowed) {
    fail(V, kInvalidJson,
         "The JSON is invalid. The request mode string is invalid. It must be one of " + modes.dump() + ".");
    V["Request"]["modes"] = modes;
    return false;
  }
  // Later steps iterate this list, so a command without one is refused here.
  const json* members = member(*entry, "data");
  if (members == nullptr || !members->is_array()) {
    fail(V, kInvalidJson,
         "Internal Server Error: Could not load API schema information. No data field present in schema.");
    return false;
  }
  return true;
}

// The first object to hold a key wins, and non-object elements are skipped. For example, [{"a":
// 1}, {"a": 2, "b": 3}] gives {"a": 1, "b": 3}.
json APIProcessing::combine_objects_in_array(const json& array) {
  json combined = json::object();
  if (!array.is_array()) return combined;
  for (const json& element : array) {
    if (!element.is_object()) continue;
    for (auto it = element.begin(); it != element.end(); ++it) {
      if (!combined.contains(it.key())) combined[it.key()] = it.value();
    }
  }
  return combined;
}

// Unwraps {"value": x, ...} to x unless the object is a kvp. For example, {"zone": {"value": 4,
// "x": 1}} gives {"zone": 4}, while {"mode": {"3": "Away"}} is kept as it is.
json APIProcessing::get_data_from_single_request(const json& element) const {
  json data = json::object();
  if (!element.is_object()) return data;
  for (auto it = element.begin(); it != element.end(); ++it) {
    const json& given = it.value();
    if (given.is_object() && !is_kvp(given) && given.contains("value")) {
      data[it.key()] = given["value"];
    } else {
      data[it.key()] = given;
    }
  }
  return data;
}

// A missing Data gives an empty object; a scalar Data also yields an empty object, since only
// object members are copied.
json APIProcessing::getDataFromRequest(const json& request) const {
  const json* data = member(request, "Data");
  if (data == nullptr) return json::object();
  if (data->is_array()) return get_data_from_single_request(combine_objects_in_array(*data));
  return get_data_from_single_request(*data);
}

// Walks the schema members that carry an "is_required" key and are absent from the data. A
// required parameter fails unless it has a dependency that is not satisfied. Every other such
// member is added as null, so that build_descriptors later gives it a descriptor. A required
// parameter whose dependency fails is skipped and not added. For example, "pin" depending on
// {"mode": "set"} is skipped when mode is "get".
bool APIProcessing::has_required_data(const std::string& command, json& data, json& V) const {
  const json* entry = command_entry(command);
  const json* members = entry == nullptr ? nullptr : member(*entry, "data");
  if (members == nullptr || !members->is_array()) return true;

  // The member entries by name, for the dependencies of a missing member;
  // made only when one is looked at (most requests give every required
  // member, and the copies cost more than the rest of the checks).
  json types;
  // Built once and cached in `types`; is_dependency_satisfied reads each member's declared type
  // from it.
  auto member_types = [&]() -> const json& {
    if (types.is_null()) {
      types = json::object();
      for (const json& m : *members) {
        const json* name = member(m, "name");
        if (name != nullptr && name->is_string()) types[name->get<std::string>()] = m;
      }
    }
    return types;
  };

  for (const json& m : *members) {
    const json* name_value = member(m, "name");
    // Members without an "is_required" key are never added, even as null.
    if (name_value == nullptr || !name_value->is_string() || member(m, "is_required") == nullptr) continue;
    const std::string& name = name_value->get_ref<const std::string&>();
    if (data.contains(name)) continue;
    if (flag(m, "is_required") && flag(m, "is_parameter")) {
      const json* dependency = member(m, "dependency");
      if (dependency != nullptr && !dependency->is_null() &&
          !is_dependency_satisfied(*dependency, data, member_types())) {
        continue;
      }
      fail(V, kInvalidJson,
           "The JSON is invalid. The required element '" + name + "' is missing from the data. " + "Run the '" +
               command + "' command in 'info' mode for syntax information.");
      V["Request"]["modes"] = command_modes(command);
      return false;
    }
    data[name] = nullptr;
  }
  return true;
}

// Replaces each data value with a copy of its schema entry, whose "value" holds the given value. A
// null given for a required member takes the entry's own "value" as its default. A kvp member's
// value is normalised to {code: label}.
bool APIProcessing::build_descriptors(const std::string& command, json& data, json& V) const {
  const auto index = member_index_.find(command);
  for (auto it = data.begin(); it != data.end(); ++it) {
    const json* entry = index == member_index_.end() ? nullptr : index->second.find(it.key());
    if (entry == nullptr) {
      // Not a member of the command. A plain value is left as given (the
      // descriptor checks refuse it); an object is never taken for a
      // descriptor, since its "struct_*" members would address the image.
      if (it.value().is_object()) {
        fail(V, kInvalidJson,
             "The JSON is invalid. The element '" + it.key() + "' is not a member of the '" + command +
                 "' command. Run the '" + command + "' command in 'info' mode for syntax information.");
        return false;
      }
      continue;
    }
    json given = it.value();
    if (given.is_null() && flag(*entry, "is_required")) {
      const json* fallback = member(*entry, "value");
      if (fallback != nullptr) given = *fallback;
    }
    json descriptor = *entry;
    // A missing or non-string "type" reads as empty text.
    if (text_of(descriptor.value("type", json())) == "kvp") {
      descriptor["value"] = kvp_descriptor_value(given, *entry);
    } else {
      descriptor["value"] = std::move(given);
    }
    it.value() = std::move(descriptor);
  }
  return true;
}

// The conditions are alternatives, and the members within one condition must all match. Each
// member may list several allowed values. For example, [{"mode": ["a", "b"], "on": true},
// {"force": true}] holds when mode is "a" or "b" and on is true, or when force is true. An empty
// list holds. Non-object conditions are skipped, so a list made only of them fails.
bool APIProcessing::is_dependency_satisfied(const json& dependency, const json& data, const json& types) const {
  const json conditions = value_to_array(dependency);
  if (conditions.empty()) return true;
  for (const json& condition : conditions) {
    if (!condition.is_object() || condition.empty()) continue;
    bool all_met = true;
    for (auto it = condition.begin(); it != condition.end() && all_met; ++it) {
      const json* given = member(data, it.key());
      if (given == nullptr) {
        all_met = false;  // a member the data does not hold is not met
        break;
      }
      // A descriptor gives its "value". A plain value, or an object without "value" such as a kvp,
      // is compared as it stands.
      const json* inner = given->is_object() ? member(*given, "value") : nullptr;
      const json& value = inner != nullptr ? *inner : *given;
      const json* type_entry = member(types, it.key());
      const json* type = type_entry == nullptr ? nullptr : member(*type_entry, "type");
      // A member with no known type gets an empty type name. get_type never returns an empty name,
      // so such a member never matches a non-kvp value.
      const std::string type_name = type == nullptr ? std::string() : text_of(*type);
      bool met = false;
      for (const json& allowed : value_to_array(it.value())) {
        if (is_value_match(value, allowed, type_name)) {
          met = true;
          break;
        }
      }
      all_met = met;
    }
    if (all_met) return true;
  }
  return false;
}

// Only an array dependency on the descriptor is checked here. `data` serves also as the type
// table, since each descriptor carries its own "type".
bool APIProcessing::dependency_checking(const json& descriptor, json& V, const json& data) const {
  const json& dependency = property(descriptor, "dependency");
  if (dependency.is_array() && !dependency.empty() && !is_dependency_satisfied(dependency, data, data)) {
    fail(V, kValueDependencyFailure,
         "Dependencies are invalid for key \"" + descriptor_name("", descriptor) + "\".");
    return false;
  }
  return true;
}

// The count is the array's size, 0 for null and 1 for any other value. Every selection entry must
// hold. For example, with [{"min": 1, "max": 3}], the value [1, 2, 3, 4] is refused as too many.
bool APIProcessing::selection_validation(const json& descriptor, json& V) const {
  const json& selection = property(descriptor, "selection");
  if (!selection.is_array()) return true;
  const json& value = property(descriptor, "value");
  const std::size_t count = value.is_array() ? value.size() : value.is_null() ? 0 : 1;
  // An optional member that was not given skips the minimum but still meets the maximum.
  const bool check_min = !(count == 0 && !flag(descriptor, "is_required"));
  const std::string name = descriptor_name("", descriptor);
  for (const json& entry : selection) {
    const json* min = member(entry, "min");
    if (check_min && min != nullptr && min->is_number() && *min > json(count)) {
      fail(V, kInvalidValueCount,
           "The value of '" + name + "' (" + value.dump() + ") has too few values provided. " +
               "You must provide at least " + min->dump() + ".");
      return false;
    }
    const json* max = member(entry, "max");
    if (max != nullptr && max->is_number() && *max < json(count)) {
      fail(V, kInvalidValueCount,
           "The value of '" + name + "' (" + value.dump() + ") has too many values provided. " +
               "You must provide no more than " + max->dump() + ".");
      return false;
    }
  }
  return true;
}

// Called once per element. Null always passes, and an "array" type accepts anything. An integer is
// accepted for a "float" member, but 5.0 given for an "integer" member is refused as "float".
bool APIProcessing::type_validation(const json& value, const json& descriptor, json& V) const {
  if (value.is_null()) return true;
  const std::string type = descriptor_type(descriptor);
  const std::string name = descriptor_name("", descriptor);
  if (type == "kvp") {
    if (value.is_number_integer() || is_kvp(value)) {
      // The code is stored as a signed 32-bit number: a wider one is a
      // value the member cannot take.
      if (kvp_code_fits(value)) return true;
      fail(V, kInvalidValue, "The value '" + value.dump() + "' for key '" + json(name).dump() + "' is invalid.");
      return false;
    }
    // A label string passes here; whether it names a constant is left to the range check.
    if (value.is_string()) return true;
    fail(V, kInvalidValueType,
         "The type of the value ('" + value.dump() + "') provided for '" + name + "' is invalid. " +
             R"(It must be a 'key' integer, a 'value' string, or a {"integer":"string"} JSON object .)");
    return false;
  }
  if (type == "bitmap") {
    if (value.is_number_integer()) return true;
    fail(V, kInvalidValueType,
         "The type of the values inside the bitmap of '" + name + "' are invalid. " +
             "They must all be a integers.");
    return false;
  }
  if (type == "array") return true;
  const std::string actual = get_type(value);
  if (actual == type || (actual == "integer" && type == "float")) return true;
  fail(V, kInvalidValueType,
       "The type of the value ('" + value.dump() + "') provided for '" + name + "' is " + actual + ". " +
           "It must be of type " + type + ".");
  return false;
}

// A range entry with no constants, or an empty list of them, applies to every value. Otherwise it
// applies only when the descriptor's value matches one of the constants.
bool APIProcessing::has_matched_constant(const json& descriptor, const json& entry) const {
  const json* constants = member(entry, "value");
  if (constants == nullptr) return true;
  const json list = value_to_array(*constants);
  if (list.empty()) return true;
  const json& value = property(descriptor, "value");
  const std::string type = descriptor_type(descriptor);
  for (const json& constant : list) {
    if (is_value_match(value, constant, type)) return true;
  }
  return false;
}

// Range entries are tried in order. The first entry that applies, whose dependency holds and whose
// bounds admit the value, accepts it. Otherwise the messages of the failed entries are joined. If
// no entry applied at all, a generic invalid-value message is used.
bool APIProcessing::range_validation(const json& descriptor, json& V, const json& data) const {
  const json& range = property(descriptor, "range");
  if (range.is_null()) return true;
  const json& value = property(descriptor, "value");
  // A member that was not given has nothing to compare.
  if (value.is_null()) return true;
  const std::string name = descriptor_name("", descriptor);
  std::string collected;
  for (const json& entry : value_to_array(range)) {
    if (!has_matched_constant(descriptor, entry)) continue;
    const json* dependency = member(entry, "dependency");
    if (dependency != nullptr && !dependency->is_null() && !is_dependency_satisfied(*dependency, data, data)) {
      collected += "Dependencies failed for key \"" + name + "\". ";
      continue;
    }
    std::string message;
    if (is_value_in_range(descriptor, entry, message)) return true;
    collected += message;
  }
  if (collected.empty()) {
    collected = "The value '" + value.dump() + "' for key '" + json(name).dump() + "' is invalid.";
  }
  fail(V, kInvalidValue, collected);
  return false;
}

// An entry without both bounds accepts anything, as do types other than bitmap, string, integer
// and float. For strings and bitmaps the size is compared: bytes for a string, elements for an
// array or object, 0 for null, 1 otherwise. For example, "abcd" against 1..3 fails with size 4.
bool APIProcessing::is_value_in_range(const json& descriptor, const json& entry, std::string& message) const {
  const json* min = member(entry, "min");
  const json* max = member(entry, "max");
  if (min == nullptr || max == nullptr) return true;
  const std::string type = descriptor_type(descriptor);
  const std::string name = descriptor_name("", descriptor);
  const json& value = property(descriptor, "value");
  if (type == "bitmap" || type == "string") {
    std::size_t size = 1;
    if (value.is_string()) {
      size = value.get_ref<const std::string&>().size();
    } else if (value.is_object() || value.is_array()) {
      size = value.size();
    } else if (value.is_null()) {
      size = 0;
    }
    const json n(size);
    if (n < *min || n > *max) {
      message = "Element \"" + name + "\" of type \"" + type + "\" and size " + std::to_string(size) +
                " is outside of the range (" + min->dump() + ", " + max->dump() + ").";
      return false;
    }
    return true;
  }
  if (type == "integer" || type == "float") {
    // Uses the library's JSON ordering, so integer and float bounds compare numerically.
    if (value < *min || value > *max) {
      message = "Element \"" + name + "\" of type \"" + type + "\" and value \"" + value.dump() +
                "\" is outside of the range (" + min->dump() + ", " + max->dump() + ").";
      return false;
    }
    return true;
  }
  return true;
}

// Nulls never match, and neither do object, array or bitmap types. For other types, the values
// must be equal, of the same JSON kind, and of the declared type, so 5 against 5.0 does not match.
bool APIProcessing::is_value_match(const json& a, const json& b, const std::string& type) {
  if (a.is_null() || b.is_null()) return false;
  if (type == "object" || type == "array" || type == "bitmap") return false;
  if (type == "kvp") {
    // Equal keys decide the match. Failing that, the values decide, but only when at least one
    // side has no key, so two kvps with different codes never match by label.
    const json key_a = kvp::get_kvp_key(a);
    const json key_b = kvp::get_kvp_key(b);
    if (!key_a.is_null() && key_a == key_b) return true;
    const json value_a = kvp::get_kvp_value(a);
    const json value_b = kvp::get_kvp_value(b);
    return !value_a.is_null() && value_a == value_b && (key_a.is_null() || key_b.is_null());
  }
  return a == b && get_type(a) == type && a.type() == b.type();
}

// Builds "primary_key_extracted" from each descriptor's "primary_key" list. Numbers are copied,
// and a string names another member whose numeric value is copied. For example, ["profile", 0]
// with profile 4 gives [4, 0].
void APIProcessing::extract_primary_keys(json& data) const {
  for (auto it = data.begin(); it != data.end(); ++it) {
    json& descriptor = it.value();
    const json* keys = member(descriptor, "primary_key");
    if (keys == nullptr || !keys->is_array()) continue;
    json extracted = json::array();
    for (const json& key : *keys) {
      if (key.is_number()) {
        extracted.push_back(key);
      } else if (key.is_string()) {
        const json* source = member(data, key.get<std::string>());
        const json* value = source == nullptr ? nullptr : member(*source, "value");
        // A key member that holds no number yet (the id of a record still to
        // be created) is left out; the handler supplies it.
        if (value != nullptr && value->is_number()) extracted.push_back(*value);
      }
    }
    descriptor["primary_key_extracted"] = std::move(extracted);
  }
}

// ---------------------------------------------------------------------------
// Access check
// ---------------------------------------------------------------------------

json APIProcessing::access_level_validation(const json& request, int level) const {
  // Reads the unit from the raw request data rather than from the descriptors. A missing,
  // non-numeric or out-of-range unit_id (outside 0..31) means unit 0.
  long unit = 0;
  const json data = getDataFromRequest(request);
  const json* unit_id = member(data, "unit_id");
  if (unit_id != nullptr) {
    unit = number_or(*unit_id, 0);
    if (unit < 0 || unit > 31) unit = 0;
  }
  const json* auth = member(request, "Auth");
  const json* levels = auth == nullptr ? nullptr : member(*auth, "access_level");
  // The Auth access levels must reach the chosen unit. For example, unit 2 needs at least three
  // entries.
  if (levels == nullptr || !levels->is_array() || levels->size() <= static_cast<std::size_t>(unit)) {
    return create_result(kAccessDenied, "Access Denied: could not find valid authentication info.");
  }
  const long user_level = number_or((*levels)[static_cast<std::size_t>(unit)], 0);
  // The required level is a minimum: with levels [3, 1, 0] and unit 2, a user level of 0 against a
  // required 2 is denied.
  if (user_level >= level) return create_result(kOk, "");
  return create_result(kAccessDenied, "Access Denied: Your access level ('" + level_name(user_level) +
                                                    "') needs to be at least " + level_name(level) +
                                                    " to access the resource.");
}

// ---------------------------------------------------------------------------
// Replies that describe the API
// ---------------------------------------------------------------------------

json APIProcessing::build_info_response(long version, long sequence, const std::string& command) const {
  json I = json::object();
  I["Request"]["command"] = command;
  I["Request"]["mode"] = "info";
  I["Request"]["type"] = "reply";
  I["Request"]["version"] = version;
  I["Request"]["sequence"] = sequence;

  const json* entry = command_entry(command);
  if (entry == nullptr) {
    I["Result"] = create_result(kCommandNotFound,
                                     "Error: The requested command (" + command + ") could not be found in the schema.");
    return I;
  }
  const json* modes = member(*entry, "modes");
  I["Request"]["modes"] = modes != nullptr && modes->is_array() ? *modes : json::array({"info"});
  I["Result"] = create_result(kOk, "");

  const json* members = member(*entry, "data");
  if (members == nullptr || !members->is_array()) return I;
  for (const json& m : *members) {
    const json* name_value = member(m, "name");
    if (name_value == nullptr || !name_value->is_string()) continue;
    const std::string& name = name_value->get_ref<const std::string&>();
    json described = m;
    // Strips the members only the server uses before the entry is shown to clients.
    for (const char* key : kServerOnlyMembers) described.erase(key);
    // A member may appear under both Parameters and Data. Its Data copy drops "value", while its
    // Parameters copy keeps it.
    if (flag(m, "is_parameter")) I["Parameters"][name] = described;
    if (flag(m, "is_data")) {
      described.erase("value");
      I["Data"][name] = std::move(described);
    }
  }
  return I;
}

// The first element describes the list command itself. Then come the schema commands that have
// "modes", in the order the schema object iterates, which for the library's default json type is
// sorted by key.
json APIProcessing::do_list_commands(long version, long sequence) const {
  json L = json::object();
  L["Auth"]["is_authenticated"] = nullptr;
  L["Request"]["command"] = command_list_name();
  L["Request"]["mode"] = "info";
  L["Request"]["modes"] = json::array({"info"});
  L["Request"]["sequence"] = sequence;
  L["Request"]["version"] = version;
  L["Request"]["type"] = "reply";

  json list = json::array();
  // Only the "info" mode is offered for the list command.
  list.push_back({{command_list_name(), {{"modes", json::array({"info"})}}}});
  for (auto it = schema_.begin(); it != schema_.end(); ++it) {
    const json* modes = member(it.value(), "modes");
    if (modes == nullptr) continue;
    list.push_back({{it.key(), {{"modes", *modes}}}});
  }
  json& commands = L["Data"]["commands"];
  commands["description"] = "Available request commands and their modes";
  commands["type"] = "object";
  commands["value"] = std::move(list);
  return L;
}

}  // namespace qel
