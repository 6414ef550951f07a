// Sections, record addresses and the one field table of the device image.
//
// kFields is the single declarative list of every field of every record:
// section, offset, width, value type, access code, registry name (the name
// the PC servers list), API key (the key of the API library's location
// maps), whether the member is a text and whether it holds a secret. The PC
// variable registry, the API location maps, the secret-field list
// (common/secrets.h) and the command schema's field kinds
// (tools/schema/gen_schema.py, through layout_dump) are all views of this
// table, so they cannot disagree about a field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/device_image/molvo_def.h"

namespace dimg {

// One section of the image. For a section embedded in another record
// (outlets, channels, IP alarms and network inside a unit, contacts inside a
// profile) `start` is the image offset of record (0, 0), `count` the number
// of records per parent and `parent` the parent section; otherwise `parent`
// is -1 and `count` the number of records in the image.
struct SectionInfo {
  int number;
  const char* name;
  const char* description;
  uint32_t start;
  uint32_t record_size;
  int count;
  uint8_t bound1, bound2;     // exclusive index bounds; 1 when the index must be 0
  // Address rule: start + stride1 * id1 + stride2 * id2.
  uint32_t stride1;
  uint32_t stride2;
  int parent;                 // parent section, or -1
  uint32_t offset_in_parent;  // offset of the first embedded record in the parent
};

// nullptr outside 0-15.
const SectionInfo* section_info(int section);

// Byte offset of a record from the image start; -1 for a section outside
// 0-15. The indices are not checked (see index_in_bounds).
std::ptrdiff_t record_offset(int section, int id1, int id2);

// base + record_offset(); nullptr for a section outside 0-15 or a null base.
void* record_address(void* base, int section, int id1, int id2);
const void* record_address(const void* base, int section, int id1, int id2);

// True when the section exists and 0 <= id1 < bound1 and 0 <= id2 < bound2.
bool index_in_bounds(int section, int id1, int id2);

// Capacities in the order of the PC servers' "version" reply.
struct Capacity {
  const char* name;
  int value;
};
inline constexpr Capacity kCapacities[] = {
    {"version", 9},          {"slaves", kNumUnits},
    {"channels", kChannelsPerUnit}, {"ip_alarms", kIpAlarmsPerUnit},
    {"classes", kNumClasses},       {"profiles", kNumProfiles},
    {"holidays", kNumHolidays},     {"input_templates", kNumInputTemplates},
    {"classes_per", kNumClasses},   {"contacts_per", kContactsPerProfile},
    {"outlets_per", kOutletsPerUnit}, {"cameras", kNumCameras},
    {"hosts_per", kNumEnterprise},  {"reports", kNumReports},
};
inline constexpr std::size_t kCapacityCount = sizeof(kCapacities) / sizeof(kCapacities[0]);

// Value type codes of registered fields.
enum FieldType : int8_t {
  kTypeNone = -1,   // API-only field
  kTypeText = 0,
  kTypeFloat = 1,
  kTypeU8 = 2,
  kTypeU16 = 3,
  kTypeU32 = 4,
  kTypeBytes = 5,
};

// Access codes of registered fields (how the PC servers treat them).
enum FieldAccess : int8_t {
  kAccessNone = -1,      // API-only field
  kAccessReadOnly = 0,   // clients cannot set; init/default/save skip it
  kAccessUpdate = 1,     // read-write, saved, raises the record's update flag
  kAccessNoUpdate = 2,   // read-write, saved, no update flag
  kAccessWireless = 3,   // as 1; wireless pairing fields (listed as 2)
  kAccessMemory = 4,     // read-write in memory only, never saved
};

struct FieldDef {
  uint8_t section;
  uint16_t offset;        // from the record start
  uint16_t width;         // bytes
  int8_t type;            // FieldType; -1 for API-only fields
  int8_t access;          // FieldAccess; -1 for API-only fields
  const char* registry;   // registry name; nullptr for API-only fields
  const char* api;        // API location-map key; nullptr for sections 14, 15
  bool text;              // the member is a character array (also for API-only rows)
  bool secret;            // a password or community: never shown, masked in logs
};

// Every field row of every record, grouped by section number (0..15) and in
// byte order within a section. Gap and reserved bytes have no row. Rows with
// registry == nullptr are known to the API maps only (update flags, interlock
// bytes, the embedded record arrays of the unit and profile records, ...).
extern const FieldDef kFields[];
extern const std::size_t kFieldCount;

// The rows of one section as [first, last); {nullptr, nullptr} outside 0-15.
std::pair<const FieldDef*, const FieldDef*> section_fields(int section);

// Number of registered fields (registry != nullptr) of a section; 0 outside 0-15.
int registry_field_count(int section);

// Field by registry name; names compare without regard to case (as the PC
// servers accept them). API-only rows are never found. nullptr when unknown.
const FieldDef* find_registry_field(int section, std::string_view name);

// Field by API location-map key (exact, case-sensitive). nullptr when unknown
// and always for sections 14 and 15, which have no API map.
const FieldDef* find_api_field(int section, std::string_view key);

// The secret rows (FieldDef::secret) in table order: how many, and the i-th
// (i < secret_field_count()).
std::size_t secret_field_count();
const FieldDef& secret_field(std::size_t i);

// Address of a field of the record (section, id1, id2); indices unchecked.
void* field_address(void* base, const FieldDef& f, int id1, int id2);
const void* field_address(const void* base, const FieldDef& f, int id1, int id2);

// Width in bytes of a numeric type code; 0 for text, bytes and unknown codes.
constexpr int numeric_type_width(int type) {
  return type == kTypeFloat ? 4 : type == kTypeU8 ? 1 : type == kTypeU16 ? 2
       : type == kTypeU32 ? 4 : 0;
}

}  // namespace dimg
