/*
 * Reads, checks and writes single fields of the device image, each named by a JSON member
 * descriptor, and runs whole-request reads and writes over a "Data" collection of such members.
 * Tables built once from the dimg section definitions map "struct_location" and "struct_key" to a
 * field offset and width. locate adds the record offset given by the ids. read_element,
 * check_element and write_element convert between the bytes and JSON according to the descriptor's
 * "type". write checks every member before storing any of them. data_access adds id preparation,
 * the echo of fields that are not in the image, required-field checks, per-record save callbacks
 * and the spreading of a new id to other members.
 */
#include "libapicore/device/element_access.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <string>
#include <tuple>

#include "common/coding.h"
#include "common/device_image/layout.h"
#include "common/device_image/text.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/record_commands.h"
#include "libapicore/core/values.h"

namespace qel {

namespace element_access {

namespace {

// ---------------------------------------------------------------------------
// Location tables
// ---------------------------------------------------------------------------

struct Tables {
  // Per location, only the fields that have an API name, sorted by key so that lookup can use
  // binary search.
  std::array<LocationFields, kLocationCount> fields;
  std::array<std::vector<unsigned>, kLocationCount> limits;
};

Tables build_tables() {
  Tables t;
  for (int loc = 0; loc < kLocationCount; ++loc) {
    std::vector<FieldSlot> slots;
    auto [first, last] = dimg::section_fields(loc);
    for (const dimg::FieldDef* f = first; f != last; ++f) {
      // A field without an API name gets no slot, so no request key can reach it.
      if (f->api == nullptr) continue;
      slots.push_back(FieldSlot{std::string_view(f->api), f->offset, f->width, f});
    }
    t.fields[std::size_t(loc)] = LocationFields(std::move(slots));

    // A section with one record takes no ids; an embedded section (channels
    // of a unit, contacts of a profile, ...) takes two; the rest take one.
    const dimg::SectionInfo* s = dimg::section_info(loc);
    std::vector<unsigned>& limits = t.limits[std::size_t(loc)];
    // For example, bound1 32 and bound2 8 give limits {32, 8}, so two ids are needed. bound1 32
    // alone gives {32}, and a single-record section keeps an empty list, so it takes no ids.
    if (s->bound2 > 1) {
      limits = {s->bound1, s->bound2};
    } else if (s->bound1 > 1) {
      limits = {s->bound1};
    }
  }
  return t;
}

const Tables& tables() {
  // Function-local static: built on first use, and C++ makes that first initialisation
  // thread-safe.
  static const Tables t = build_tables();
  return t;
}

// Built when the library is loaded, so the first request pays nothing.
const bool tables_built = (tables(), true);

// An unknown location resolves to no fields and no limits. A descriptor for it then either fails
// the id count or gets "Invalid key".
const LocationFields kNoFields;
const std::vector<unsigned> kNoLimits;

bool known_location(int location) { return location >= 0 && location < kLocationCount; }

bool integer_size(unsigned size) { return size == 1 || size == 2 || size == 4 || size == 8; }
bool kvp_size(unsigned size) { return size == 1 || size == 2 || size == 4; }

json fail(const std::string& detail) { return create_result(kError, detail); }

// For example, size 3 read as an integer gives "Invalid data size of 3 for integer type read".
std::string size_text(unsigned size, const char* kind, const char* direction) {
  return "Invalid data size of " + std::to_string(size) + " for " + kind + " type " + direction;
}

// The member's name for messages.
std::string element_name(const json& element) {
  auto it = element.find("name");
  if (it == element.end()) return "[name key does not exist]";
  if (it->is_string()) return it->get<std::string>();
  // A name that is not a string is shown as its JSON text, so the number 5 appears as "5".
  return it->dump();
}

// The descriptor's type; a missing or non-string type raises the JSON
// library's own error.
const std::string& element_type(const json& element) {
  return element.at("type").get_ref<const std::string&>();
}

const json& element_value(const json& element) {
  // A missing "value" reads as a static null. check_element then refuses it by type, the same way
  // as an explicit null.
  static const json null_value;
  auto it = element.find("value");
  return it == element.end() ? null_value : *it;
}

// Throws the library's type_error 302, the same kind its own get conversions raise, so callers
// deal with a single exception type.
[[noreturn]] void refuse_type(const char* wanted, const json& value) {
  throw json::type_error::create(302, std::string("type must be ") + wanted + ", but is " + value.type_name(),
                                 &value);
}

// A JSON number as the integer stored in the field: unsigned and signed
// numbers keep their two's-complement bits, floating numbers are truncated
// toward zero. Anything else is refused with the library's type error.
uint64_t integer_bits(const json& value) {
  // Examples: -1 stored at size 2 keeps its bits and becomes 0xFFFF. 3.9 gives 3 and -3.9 gives
  // -3.
  switch (value.type()) {
    case json::value_t::number_unsigned:
      return value.get<uint64_t>();
    case json::value_t::number_integer:
      return static_cast<uint64_t>(value.get<int64_t>());
    case json::value_t::number_float: {
      const double d = value.get<double>();
      // The float guards below exist because converting an out-of-range or non-finite double to an
      // integer is undefined behaviour. NaN and infinities give 0, values from 2^64 upward give
      // the largest uint64, and values at or below -2^63 give the bits of INT64_MIN.
      if (!std::isfinite(d)) return 0;
      if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
      if (d >= 0) return static_cast<uint64_t>(d);
      if (d <= -9223372036854775808.0) return static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
      return static_cast<uint64_t>(static_cast<int64_t>(d));
    }
    default:
      refuse_type("number", value);
  }
}

double float_value(const json& value) {
  if (!value.is_number()) refuse_type("number", value);
  return value.get<double>();
}

// The code of a kvp value: an object whose first key is a base-10 integer.
int kvp_code(const json& value) {
  // An empty object has no first key, so it is refused here, before get_kvp_key.
  if (!value.is_object() || value.empty()) refuse_type("object", value);
  return kvp::get_kvp_key(value).get<int>();
}

// The bitmap bytes: an array of at least `size` numbers.
void check_bitmap(const json& value, unsigned size) {
  if (!value.is_array()) refuse_type("array", value);
  // Only the first `size` entries are checked; any extra entries are ignored, and a write never
  // reads them either.
  for (unsigned i = 0; i < size; ++i) {
    const json& b = value.at(i);  // out_of_range 401 when the array is short
    if (!b.is_number()) refuse_type("number", b);
  }
}

// Resolves location, ids and key to the field's bytes. On failure returns
// nullptr and sets *failure.
uint8_t* locate(void* image, int location, const json& element, const unsigned* ids, std::size_t id_count,
                unsigned* size, json* failure) {
  const std::vector<unsigned>& limits = location_id_limits(location);
  // The id count is checked before any bound. This also ensures the loop below never reads past
  // the caller's ids.
  if (id_count != limits.size()) {
    *failure = fail("Invalid ids in update location " + std::to_string(location) + ". " +
                    std::to_string(limits.size()) + " ids expected, but " + std::to_string(id_count) +
                    " received");
    return nullptr;
  }
  for (std::size_t i = 0; i < id_count; ++i) {
    if (ids[i] >= limits[i]) {
      std::string text = "Invalid ids in update location " + std::to_string(location) + ".  with ids: ";
      for (std::size_t j = 0; j < id_count; ++j) text += std::to_string(ids[j]) + " ";
      *failure = fail(text);
      return nullptr;
    }
  }
  // A missing or non-string "struct_key" throws from at or get_ref instead of returning a failure.
  const std::string& key = element.at("struct_key").get_ref<const std::string&>();
  const FieldSlot* slot = location_fields(location).find(key);
  if (slot == nullptr) {
    *failure = fail("Invalid key: " + key);
    return nullptr;
  }
  *size = slot->size;
  // A null image still gives the size and no failure, which is all check_element needs.
  if (image == nullptr) return nullptr;
  // The address is the image base, plus the record offset chosen by the ids, plus the field's
  // offset inside that record.
  return static_cast<uint8_t*>(image) + location_record_offset(location, ids, id_count) + slot->offset;
}

int element_location(const json& element) { return element.at("struct_location").get<int>(); }

// One id of a descriptor as a record number: a non-negative integral JSON
// number, taken whole (never cut to 32 bits). False for a negative or
// fractional number and for one that does not fit 64 bits; any other JSON
// kind raises the library's type error.
bool id_number(const json& id, uint64_t* out) {
  // Examples: 3.0 is taken as 3. 3.5, -1, NaN and 2^64 give false. -0.0 passes the d >= 0 test and
  // gives 0.
  switch (id.type()) {
    case json::value_t::number_unsigned:
      *out = id.get<uint64_t>();
      return true;
    case json::value_t::number_integer: {
      const int64_t v = id.get<int64_t>();
      if (v < 0) return false;
      *out = static_cast<uint64_t>(v);
      return true;
    }
    case json::value_t::number_float: {
      const double d = id.get<double>();
      if (!(d >= 0) || d >= 18446744073709551616.0 || std::floor(d) != d) return false;
      *out = static_cast<uint64_t>(d);
      return true;
    }
    default:
      refuse_type("number", id);
  }
}

// The ids of a descriptor, at most two of them kept (a location takes no
// more; a longer list fails the count check, which needs only its length).
// Every id is checked against the bound of its place as the whole JSON
// number; `in_bounds` is false when one is negative, fractional or not
// below its bound, and `text` then lists them for the refusal.
struct Ids {
  unsigned v[2] = {0, 0};
  std::size_t count = 0;
  bool in_bounds = true;
  std::string text;
};

Ids element_ids(const json& element, int location) {
  Ids ids;
  auto it = element.find("primary_key_extracted");
  if (it == element.end() || it->is_null()) return ids;
  if (!it->is_array()) refuse_type("array", *it);
  const std::vector<unsigned>& limits = location_id_limits(location);
  ids.count = it->size();
  std::size_t i = 0;
  for (const json& id : *it) {
    uint64_t v = 0;
    const bool number = id_number(id, &v);
    ids.text += id.dump() + " ";
    // Ids beyond the location's limits are not bound-checked, because the count mismatch is
    // reported later by locate. Only the first two valid ids are stored, which covers every
    // location.
    if (i < limits.size()) {
      if (!number || v >= limits[i]) {
        ids.in_bounds = false;
      } else if (i < 2) {
        ids.v[i] = static_cast<unsigned>(v);
      }
    }
    ++i;
  }
  return ids;
}

// Element access of one member with its ids: the "Invalid ids" refusal when
// an id is outside its bound, otherwise process_location.
json process_member(int mode, void* image, const json& member) {
  const int location = element_location(member);
  const Ids ids = element_ids(member, location);
  // A bound failure is reported only when the count is right; otherwise locate gives the count
  // message. For example, with limits {32}, ids [40] give "... with ids: 40 ", while ids [40, 1]
  // give "1 ids expected, but 2 received".
  if (!ids.in_bounds && ids.count == location_id_limits(location).size()) {
    return fail("Invalid ids in update location " + std::to_string(location) + ".  with ids: " + ids.text);
  }
  // When the count matches, it is at most two, so locate reads only ids.v[0] and ids.v[1].
  return process_location(mode, image, location, member, ids.v, ids.count);
}

bool flag(const json& member, const char* name) {
  auto it = member.find(name);
  return it != member.end() && it->is_boolean() && it->get<bool>();
}

bool is_failure(const json& outcome) {
  if (!outcome.is_object()) return false;
  auto it = outcome.find("error_code");
  // Anything other than a numeric 0 counts as failure, including a string or a null "error_code".
  return it != outcome.end() && !(it->is_number() && it->get<int>() == 0);
}

// Visits the members of "Data" in order: ascending keys of an object, index
// order of an array (the key being the index in decimal).
template <typename Fn>
void visit_members(const json& data, Fn&& fn) {
  if (data.is_object()) {
    for (auto it = data.begin(); it != data.end(); ++it) fn(it.key(), it.value());
  } else if (data.is_array()) {
    std::size_t i = 0;
    for (const json& member : data) fn(std::to_string(i++), member);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

LocationFields::LocationFields(std::vector<FieldSlot> slots) : slots_(std::move(slots)) {
  // Sorted once at construction so that find can use lower_bound. If two slots share a key, the
  // first one after sorting is the one found.
  std::sort(slots_.begin(), slots_.end(), [](const FieldSlot& a, const FieldSlot& b) { return a.key < b.key; });
}

const FieldSlot* LocationFields::find(std::string_view key) const {
  auto it = std::lower_bound(slots_.begin(), slots_.end(), key,
                             [](const FieldSlot& s, std::string_view k) { return s.key < k; });
  // lower_bound gives the first slot not less than the key, so the equality test is needed to tell
  // a hit from a neighbour.
  return it != slots_.end() && it->key == key ? &*it : nullptr;
}

const LocationFields& location_fields(int location) {
  (void)tables_built;
  return known_location(location) ? tables().fields[std::size_t(location)] : kNoFields;
}

const std::vector<unsigned>& location_id_limits(int location) {
  return known_location(location) ? tables().limits[std::size_t(location)] : kNoLimits;
}

std::ptrdiff_t location_record_offset(int location, const unsigned* ids, std::size_t count) {
  if (!known_location(location)) return -1;
  // Ids that are not given count as 0. A single-record section therefore resolves to
  // record_offset(location, 0, 0).
  const int id1 = count > 0 ? static_cast<int>(ids[0]) : 0;
  const int id2 = count > 1 ? static_cast<int>(ids[1]) : 0;
  return dimg::record_offset(location, id1, id2);
}

// ---------------------------------------------------------------------------
// Elements
// ---------------------------------------------------------------------------

json read_element(const void* address, const json& element, unsigned size) {
  const std::string& type = element_type(element);
  json out = json::object();
  // A success is just {"value": ...} with no "error_code", which is how read tells it apart from a
  // fail result.
  if (type == "integer") {
    if (!integer_size(size)) return fail(size_text(size, "integer", "read"));
    out["value"] = coding::load_le(static_cast<const uint8_t*>(address), size);
  } else if (type == "float") {
    if (size == 4) {
      // A 4-byte float is widened to double, because JSON numbers are held as doubles.
      out["value"] = static_cast<double>(coding::load_le_f32(static_cast<const uint8_t*>(address)));
    } else if (size == 8) {
      out["value"] = coding::load_le_f64(static_cast<const uint8_t*>(address));
    } else {
      return fail(size_text(size, "floating-point", "read"));
    }
  } else if (type == "bool") {
    // A size of 0 reads false without touching memory. Any non-zero byte reads true.
    out["value"] = size > 0 && *static_cast<const uint8_t*>(address) != 0;
  } else if (type == "string") {
    out["value"] = dimg::read_text(static_cast<const char*>(address), size);
  } else if (type == "kvp") {
    if (!kvp_size(size)) return fail(size_text(size, "kvp", "read"));
    out["value"] = coding::load_le(static_cast<const uint8_t*>(address), size);
  } else if (type == "bitmap") {
    // One number per byte, in order: bytes 1, 0, 255 read as [1, 0, 255]. A size of 0 reads as
    // null.
    if (size == 0) {
      out["value"] = nullptr;
    } else {
      json bytes = json::array();
      const auto* p = static_cast<const uint8_t*>(address);
      json::array_t& list = bytes.get_ref<json::array_t&>();
      list.reserve(size);
      for (unsigned i = 0; i < size; ++i) list.emplace_back(p[i]);
      out["value"] = std::move(bytes);
    }
  } else if (type == "array") {
    return fail("\"array\" type currently not supported for reading");
  } else if (type == "object") {
    return fail("\"object\" type currently not supported for reading");
  } else {
    return fail("Invalid data type " + type + " for reading element " + element_name(element));
  }
  return out;
}

json check_element(const json& element, unsigned size) {
  const std::string& type = element_type(element);
  const json& value = element_value(element);
  // The value is converted and thrown away, so the exceptions the store would raise already happen
  // in the check pass. A bad size returns a fail result, while a bad value kind throws.
  if (type == "integer") {
    if (!integer_size(size)) return fail(size_text(size, "integer", "write"));
    (void)integer_bits(value);
  } else if (type == "float") {
    if (size != 4 && size != 8) return fail(size_text(size, "floating-point", "write"));
    (void)float_value(value);
  } else if (type == "bool") {
    if (!value.is_boolean()) {
      // The detail carries the numeric code of the JSON value kind rather than its name.
      return fail("Invalid data type for bool: " + std::to_string(static_cast<int>(value.type())));
    }
  } else if (type == "string") {
    if (!value.is_string()) refuse_type("string", value);
  } else if (type == "kvp") {
    if (!kvp_size(size)) return fail(size_text(size, "kvp", "write"));
    (void)kvp_code(value);
  } else if (type == "bitmap") {
    check_bitmap(value, size);
  } else if (type == "array") {
    return fail("\"array\" type currently not supported for writing");
  } else if (type == "object") {
    return fail("\"object\" type currently not supported for writing");
  } else {
    return fail("Invalid data type " + type + " for writing element " + element_name(element));
  }
  return create_result(kOk, "");
}

json write_element(void* address, const json& element, unsigned size) {
  // Checking first means a direct call with bad input returns the failure before any byte changes.
  json checked = check_element(element, size);
  if (is_failure(checked)) return checked;

  const std::string& type = element_type(element);
  const json& value = element_value(element);
  if (type == "integer") {
    coding::store_le(static_cast<uint8_t*>(address), size, integer_bits(value));
  } else if (type == "float") {
    if (size == 4) {
      coding::store_le_f32(static_cast<uint8_t*>(address), static_cast<float>(float_value(value)));
    } else {
      coding::store_le_f64(static_cast<uint8_t*>(address), float_value(value));
    }
  } else if (type == "bool") {
    // A size of 0 writes nothing; otherwise the byte is 1 or 0.
    if (size > 0) *static_cast<uint8_t*>(address) = value.get<bool>() ? 1 : 0;
  } else if (type == "string") {
    dimg::write_text(static_cast<char*>(address), size, value.get_ref<const std::string&>());
  } else if (type == "kvp") {
    // The code is sign-extended to 64 bits and then cut down to the field width. For example, -1
    // stored at size 2 becomes 0xFFFF.
    coding::store_le(static_cast<uint8_t*>(address), size,
                     static_cast<uint64_t>(static_cast<int64_t>(kvp_code(value))));
  } else if (type == "bitmap") {
    auto* p = static_cast<uint8_t*>(address);
    // check_element has already made sure there are at least `size` numbers, so this unchecked
    // const indexing stays inside the array.
    for (unsigned i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(integer_bits(value[i]));
  }
  return checked;
}

json process_location(int mode, void* image, int location, const json& element, const unsigned* ids,
                      std::size_t id_count) {
  json failure;
  unsigned size = 0;
  uint8_t* address = locate(image, location, element, ids, id_count, &size, &failure);
  // A null failure means the descriptor resolved. The address is null only when no image was
  // given.
  if (!failure.is_null()) return failure;
  switch (mode) {
    case kRead:
      return read_element(address, element, size);
    case kWrite:
      return write_element(address, element, size);
    case kCheck:
      return check_element(element, size);
    default:
      return fail("Invalid mode " + std::to_string(mode));
  }
}

json process_location(int mode, void* image, int location, const json& element,
                      const std::vector<unsigned>& ids) {
  return process_location(mode, image, location, element, ids.data(), ids.size());
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

json read(const void* image, const json& data) {
  // Only members flagged both is_data and is_read are visited, and any other member is skipped
  // without comment. Every failure's detail is collected. After the first failure no more results
  // are stored, and the answer holds only "Result".
  json output = json::object();
  std::string detail;
  bool failed = false;
  visit_members(data, [&](const std::string& key, const json& member) {
    if (!member.is_object() || !flag(member, "is_data") || !flag(member, "is_read")) return;
    json outcome = process_member(kRead, const_cast<void*>(image), member);
    // Only a fail result carries "error_code"; a successful read_element result does not.
    if (outcome.is_object() && outcome.contains("error_code")) {
      detail += outcome["detail"].get<std::string>() + ", ";
      failed = true;
    } else if (!failed) {
      output["Data"][key] = std::move(outcome);
    }
  });
  if (failed) {
    json answer = json::object();
    answer["Result"] = create_result(kError, "incomplete read: [" + detail + "]");
    return answer;
  }
  // The members' keys all go under "Data", so "Result" is added here as success.
  if (!output.contains("Result")) output["Result"] = create_result(kOk, "");
  return output;
}

json write(void* image, const json& data) {
  auto writable = [](const json& member) {
    return member.is_object() && flag(member, "is_set") && flag(member, "is_parameter");
  };

  // First pass: every member must resolve and its value must convert.
  std::string detail;
  bool failed = false;
  visit_members(data, [&](const std::string&, const json& member) {
    if (!writable(member)) return;
    // kCheck uses the image only to resolve the address and never touches its bytes. A single
    // failing member stops the whole write before anything is stored.
    json outcome = process_member(kCheck, image, member);
    if (is_failure(outcome)) {
      detail += outcome["detail"].get<std::string>() + ", ";
      failed = true;
    }
  });
  json answer = json::object();
  if (failed) {
    answer["Result"] = create_result(kError, "incomplete write: [" + detail + "]");
    return answer;
  }

  // Second pass: store. Nothing can fail any more.
  visit_members(data, [&](const std::string&, const json& member) {
    if (!writable(member)) return;
    // Each member passed the check pass with this same descriptor, so the outcome is not examined.
    process_member(kWrite, image, member);
  });
  answer["Result"] = create_result(kOk, "");
  return answer;
}

}  // namespace element_access

// ---------------------------------------------------------------------------
// Generic read and write of a command's data
// ---------------------------------------------------------------------------

namespace data_access {

namespace {

bool flag(const json& member, const char* name) {
  auto it = member.find(name);
  return it != member.end() && it->is_boolean() && it->get<bool>();
}

bool has_non_null(const json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && !it->is_null();
}

}  // namespace

void prepare_ids(json& fields) {
  if (!fields.is_object() && !fields.is_array()) return;
  for (json& member : fields) {
    // A member without a non-null "primary_key" gets an empty id list, so it resolves to a section
    // that takes no ids. Members with a key keep whatever ids they already have.
    if (member.is_object() && !has_non_null(member, "primary_key")) {
      member["primary_key_extracted"] = json::array();
    }
  }
}

json read_data(const void* image, json& fields, bool edit) {
  prepare_ids(fields);
  json result = element_access::read(image, fields);
  // This is an ordinary JSON-to-integer comparison: any error code other than 0 is returned as it
  // is.
  if (result["Result"]["error_code"] != 0) return result;

  const bool iterable = fields.is_object() || fields.is_array();
  if (iterable) {
    // Data fields that do not live in the image are echoed.
    for (const json& member : fields) {
      // Data fields not read from the image are echoed under their "name", with their given
      // "value" or null.
      if (member.is_object() && flag(member, "is_data") && !flag(member, "is_read")) {
        result["Data"][member.at("name").get<std::string>()]["value"] = member.contains("value")
                                                                            ? member["value"]
                                                                            : json();
      }
    }
  }

  // In edit mode each read entry is replaced by its descriptor, with the addressing keys removed
  // and the read value put in. This needs object fields, because entries are matched by key;
  // entries whose key is not in fields stay as they are.
  if (edit && result.contains("Data") && fields.is_object()) {
    for (auto it = result["Data"].begin(); it != result["Data"].end(); ++it) {
      auto source = fields.find(it.key());
      if (source == fields.end()) continue;
      json described = *source;
      if (described.is_object()) {
        for (const char* k :
             {"is_read", "is_set", "struct_key", "struct_location", "primary_key_extracted"}) {
          described.erase(k);
        }
        described["value"] = it.value().is_object() && it.value().contains("value") ? it.value()["value"]
                                                                                      : json();
      }
      it.value() = std::move(described);
    }
  }

  if (iterable) {
    for (const json& member : fields) {
      if (!member.is_object() || !flag(member, "is_required") || !flag(member, "is_data")) continue;
      const std::string name = member.at("name").get<std::string>();
      const bool present = result.contains("Data") && result["Data"].contains(name) &&
                           !result["Data"][name].is_null();
      // A required data field that is missing or null turns the result into an error, but "Data"
      // is kept. When several fields are missing, the detail names the last one.
      if (!present) {
        result["Result"]["error_code"] = kError;
        result["Result"]["message"] = error_messages().at(kError);
        result["Result"]["detail"] = "Return data is missing required field " + name;
      }
    }
  }
  return result;
}

std::vector<TouchedRecord> write_set(const json& fields) {
  // The map removes duplicates and sorts by location and then by ids. Two set members of location
  // 5 with ids [2] make a single record.
  std::map<std::pair<int, std::vector<unsigned>>, bool> touched;
  if (fields.is_object() || fields.is_array()) {
    for (const json& member : fields) {
      if (!member.is_object() || !has_non_null(member, "struct_location") || !flag(member, "is_set")) continue;
      std::vector<unsigned> ids;
      auto it = member.find("primary_key_extracted");
      bool addressable = true;
      // A member whose ids are absent or not an array adds its location with no ids, which stands
      // for record (location, 0, 0).
      if (it != member.end() && it->is_array()) {
        for (const json& id : *it) {
          uint64_t v = 0;
          // Only ids the write could use name a record (a write never
          // reaches a record through a negative, fractional or wide id).
          if (!id.is_number() || !element_access::id_number(id, &v) || v > std::numeric_limits<unsigned>::max()) {
            addressable = false;
            break;
          }
          ids.push_back(static_cast<unsigned>(v));
        }
      }
      if (!addressable) continue;
      // A non-numeric "struct_location" throws here.
      touched[{member["struct_location"].get<int>(), std::move(ids)}] = true;
    }
  }
  std::vector<TouchedRecord> out;
  out.reserve(touched.size());
  for (const auto& entry : touched) {
    const std::vector<unsigned>& ids = entry.first.second;
    // Ids that are not given become 0, the same as in location_record_offset.
    out.push_back(TouchedRecord{entry.first.first, ids.size() > 0 ? ids[0] : 0u, ids.size() > 1 ? ids[1] : 0u});
  }
  return out;
}

json write_data(void* image, json& fields, const std::function<bool(const TouchedRecord&)>& save) {
  prepare_ids(fields);
  json result = element_access::write(image, fields);
  // A failed write stores nothing, so no record is saved.
  if (result["Result"]["error_code"] != 0) {
    std::cout << "read_data(): No" << std::endl;
    return result;
  }
  std::vector<RecordRef> unsaved;
  for (const TouchedRecord& record : write_set(fields)) {
    // save is called once for each distinct record, after all the stores. An empty function saves
    // nothing and marks nothing as unsaved.
    if (save && !save(record)) {
      unsaved.push_back(
          RecordRef{record.location, static_cast<int>(record.id0), static_cast<int>(record.id1)});
    }
  }
  std::cout << "read_data(): Yes" << std::endl;
  // The fields are read again without edit, so the answer shows the values as stored, including
  // any width truncation.
  json reply = read_data(image, fields, false);
  // The image holds the change; only its persistence failed.
  if (!unsaved.empty()) reply["Result"] = unsaved_change_result(unsaved);
  return reply;
}

void apply_new_id(json& fields, unsigned id, const std::string& member_name) {
  // The id becomes the value of the named member, which is created when fields is an object that
  // does not have it.
  fields[member_name]["value"] = id;
  for (json& member : fields) {
    if (!member.is_object()) continue;
    auto pk = member.find("primary_key");
    if (pk == member.end() || !(pk->is_array() || pk->is_object())) continue;
    bool keyed = false;
    for (const json& name : *pk) {
      if (name.is_string() && name.get_ref<const std::string&>() == member_name) keyed = true;
    }
    if (!keyed) continue;
    json& extracted = member["primary_key_extracted"];
    if (!extracted.is_array()) extracted = json::array();
    // A list that already holds as many ids as the key has names gets its last id replaced;
    // otherwise the id is appended. With primary_key ["unit", "channel"], [3, 7] becomes [3, id]
    // and [3] becomes [3, id].
    if (pk->size() == extracted.size() && !extracted.empty()) {
      extracted.back() = id;
    } else {
      extracted.push_back(id);
    }
  }
}

}  // namespace data_access

}  // namespace qel
