// Element access: reads and writes single fields of the device image for the
// members of a command's "Data" object.
//
// After the schema layer, every member of "Data" is an element descriptor:
//   "struct_location"        location number (the section of the image)
//   "primary_key_extracted"  the ids of the record (unit, channel, profile...)
//   "struct_key"             the field key within the location's field map
//   "type"                   "integer", "float", "bool", "string", "kvp",
//                            "bitmap" ("array" and "object" are refused)
//   "is_data"/"is_read"      read from the image
//   "is_set"/"is_parameter"  written to the image, with "value"
//
// The location maps are views of the one field table of the image layout
// (dimg::kFields): each location lists its API keys with offset and width,
// sorted for binary search, built once and never changed. Record addresses
// and id bounds come from the section table of the same layout.
//
// All functions are stateless and take the image address explicitly.
// Failures are reported as result objects with code 2; a value whose JSON
// type cannot be converted raises the JSON library's own exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dimg {
struct FieldDef;
}

namespace qel {

// Location numbers of the API (the section numbers of the image).
enum class leaf_location_t : int {
  system = 0,
  datalog = 1,
  channels = 2,
  ip_alarms = 3,
  profiles = 4,
  contacts = 5,
  units = 6,
  classes = 7,
  holidays = 8,
  security = 9,
  outlets = 10,
  input_templates = 11,
  cameras = 12,
  network = 13,
};

namespace element_access {

using json = nlohmann::json;

// Number of locations with an API map (0..13).
constexpr int kLocationCount = 14;

// One entry of a location's field map.
struct FieldSlot {
  std::string_view key;       // API key
  uint32_t offset;            // from the record address
  uint32_t size;              // bytes
  const dimg::FieldDef* def;  // the row of the image's field table
};

// A location's field map: its entries sorted by key.
class LocationFields {
 public:
  LocationFields() = default;
  explicit LocationFields(std::vector<FieldSlot> slots);
  // nullptr when the key is not in the map.
  const FieldSlot* find(std::string_view key) const;
  const std::vector<FieldSlot>& slots() const { return slots_; }
  std::size_t size() const { return slots_.size(); }

 private:
  std::vector<FieldSlot> slots_;
};

// The field map of a location; an empty map for an unknown location.
const LocationFields& location_fields(int location);

// The exclusive upper bounds of a location's ids, one per id it takes; an
// empty list for locations without ids (0, 1, 9) and unknown locations.
const std::vector<unsigned>& location_id_limits(int location);

// Byte offset of the record (location, ids) from the image start. The ids
// must have been checked against location_id_limits; -1 for an unknown
// location.
std::ptrdiff_t location_record_offset(int location, const unsigned* ids, std::size_t count);

// Modes of process_location. kCheck resolves the element and checks that its
// value can be stored, without touching the image.
enum Mode : int { kRead = 0, kWrite = 1, kCheck = 2 };

// {"Data": {key: {"value": X}, ...}, "Result": result} or, when a member
// fails, {"Result": create_result(2, "incomplete read: [<detail>, ...]")}.
json read(const void* image, const json& data);

// Writes every set parameter member. Nothing is written unless every member
// resolves and its value converts; the answer is {"Result": result}, with
// "incomplete write: [<detail>, ...]" naming every refused member.
json write(void* image, const json& data);

// One element: mode kRead -> read_element, kWrite -> write_element,
// kCheck -> check_element, or a result object with code 2 when the location,
// ids or key are invalid.
json process_location(int mode, void* image, int location, const json& element,
                      const std::vector<unsigned>& ids);
json process_location(int mode, void* image, int location, const json& element, const unsigned* ids,
                      std::size_t id_count);

// {"value": X} from the `size` bytes at address, or a result object (code 2).
json read_element(const void* address, const json& element, unsigned size);

// Stores element["value"] into the `size` bytes at address; a result object
// (code 0 on success). Checks first: a refused value leaves the bytes alone.
json write_element(void* address, const json& element, unsigned size);

// What write_element would answer, without storing anything: a result
// object; may raise the same JSON (or "stoi") exception as the store would.
json check_element(const json& element, unsigned size);

}  // namespace element_access

// The generic read and write of a command's "Data" around element access,
// kept free of the SystemAPI object so that its handlers are one call each.
namespace data_access {

using json = nlohmann::json;

// Gives every object member without a non-null "primary_key" an empty
// "primary_key_extracted".
void prepare_ids(json& fields);

// The whole generic read: ids prepared, element_access::read, values of data
// fields that do not live in the image echoed, "edit" descriptions, required
// fields checked.
json read_data(const void* image, json& fields, bool edit);

// One record touched by a write: location and its first two ids (0 where
// the location takes fewer).
struct TouchedRecord {
  int location;
  unsigned id0;
  unsigned id1;
};

// The records a successful write touched, without repeats, ordered by
// location and then ids.
std::vector<TouchedRecord> write_set(const json& fields);

// The whole generic write: ids prepared, element_access::write; when that
// fails, "read_data(): No" on standard output and its result. Otherwise
// `save` once per touched record (write_set order), "read_data(): Yes" and
// the read-back of read_data(image, fields, false). When `save` reports a
// failure for any record, the read-back carries code 2 naming the records
// that were changed in the image but not saved.
json write_data(void* image, json& fields, const std::function<bool(const TouchedRecord&)>& save);

// The new record form of write_data: stores the new id in the member that
// carries it and in the ids of every member keyed by it.
void apply_new_id(json& fields, unsigned id, const std::string& member);

}  // namespace data_access

}  // namespace qel
