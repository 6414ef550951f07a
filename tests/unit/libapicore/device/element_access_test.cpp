// Element access: location tables, conversions, request reads and writes,
// and the generic read/write helpers around them.
#include "libapicore/core/values.h"
#include "libapicore/device/element_access.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/device_image/layout.h"
#include "common/device_image/molvo_def.h"

using json = nlohmann::json;

namespace {

// Builds an all-zero buffer of `dimg::kImageSize` bytes, so a test can compare the whole image
// against a fresh `zero_image()` to prove that nothing was stored.
std::vector<uint8_t> zero_image() { return std::vector<uint8_t>(dimg::kImageSize, 0); }

// Builds a member descriptor that locates a field by location, struct key and id list. `name` is
// set to the key, which `read_data`'s required-field check relies on. `ids` defaults to an empty
// array, which suits locations that take no ids.
json descriptor(const std::string& type, int location, const std::string& key, json ids = json::array()) {
  return json{{"type", type},
              {"struct_location", location},
              {"struct_key", key},
              {"primary_key_extracted", std::move(ids)},
              {"name", key}};
}

// Marks a descriptor as a data member to read; the request reader skips members whose `is_data` or
// `is_read` is not boolean true.
json readable(json d) {
  d["is_data"] = true;
  d["is_read"] = true;
  return d;
}

// Marks a descriptor as a set parameter carrying `value`; the request writer only stores members
// with both `is_set` and `is_parameter`.
json settable(json d, json value) {
  d["is_set"] = true;
  d["is_parameter"] = true;
  d["value"] = std::move(value);
  return d;
}

// Builds a bare element for `read_element`/`write_element`. Passing a discarded json leaves out
// the `value` key altogether, so the write sees a missing value, not an explicit null.
json typed(const std::string& type, json value) {
  json e{{"type", type}, {"name", "member"}};
  if (!value.is_discarded()) e["value"] = std::move(value);
  return e;
}

// Uses `at`, so a result without a `detail` key throws rather than yielding an empty string.
std::string detail_of(const json& result) { return result.at("detail").get<std::string>(); }

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

TEST(LocationTables, IdLimitsPerLocation) {
  // Index is the location number; each inner vector holds one upper bound per id, and the id count
  // is its length. Locations 0, 1 and 9 take no ids, and location 5 takes two (bounds 64 and 8).
  const std::vector<std::vector<unsigned>> expected = {
      {}, {}, {32, 11}, {32, 64}, {64}, {64, 8}, {32}, {64}, {24}, {}, {32, 8}, {15}, {128}, {32}};
  // Locations 0 to 13 are the whole table: 14 and -1 must give no limits and no fields rather than
  // failing.
  for (int loc = 0; loc < 14; ++loc) {
    EXPECT_EQ(qel::element_access::location_id_limits(loc), expected[std::size_t(loc)]) << "location " << loc;
  }
  EXPECT_TRUE(qel::element_access::location_id_limits(14).empty());
  EXPECT_TRUE(qel::element_access::location_id_limits(-1).empty());
  EXPECT_EQ(qel::element_access::location_fields(14).size(), 0u);
  EXPECT_EQ(qel::element_access::location_fields(99).size(), 0u);
}

// Checks that each location's field map is derived from `dimg::kFields`. Each row with an `api`
// name must be found under its section with the same offset and width, and rows without one are
// not mapped.
TEST(LocationTables, FieldMapsAreTheFieldTable) {
  std::size_t api_rows = 0;
  for (std::size_t i = 0; i < dimg::kFieldCount; ++i) {
    const dimg::FieldDef& f = dimg::kFields[i];
    if (f.api == nullptr) continue;
    ++api_rows;
    const qel::element_access::FieldSlot* slot = qel::element_access::location_fields(f.section).find(f.api);
    ASSERT_NE(slot, nullptr) << f.api;
    EXPECT_EQ(slot->offset, f.offset) << f.api;
    EXPECT_EQ(slot->size, f.width) << f.api;
  }
  // Summing every location's map size and matching the count of named rows proves the maps hold no
  // slots beyond the table.
  std::size_t mapped = 0;
  for (int loc = 0; loc < 14; ++loc) mapped += qel::element_access::location_fields(loc).size();
  EXPECT_EQ(mapped, api_rows);

  // Camera fields at location 12 are listed with literal offsets and sizes, so a change to the
  // generated table shows up against fixed numbers.
  struct Camera {
    const char* key;
    uint32_t offset, size;
  };
  for (const Camera& c : {Camera{"type", 0, 1}, Camera{"port", 2, 2}, Camera{"ip", 4, 4}, Camera{"name", 8, 16},
                          Camera{"security", 24, 1}, Camera{"username", 25, 16}, Camera{"password", 41, 16}}) {
    const qel::element_access::FieldSlot* slot = qel::element_access::location_fields(12).find(c.key);
    ASSERT_NE(slot, nullptr) << c.key;
    EXPECT_EQ(slot->offset, c.offset) << c.key;
    EXPECT_EQ(slot->size, c.size) << c.key;
  }
  // An unknown key yields a null slot rather than a default.
  EXPECT_EQ(qel::element_access::location_fields(12).find("foo"), nullptr);
}

// Record address of (location, id1, id2) written out independently of the
// layout code.
std::ptrdiff_t literal_record(int loc, unsigned a, unsigned b) {
  // Each record address is a base plus a stride per id. For example, location 12 at its highest id
  // 127 gives 680800 + 127 * 60 = 688420, and location 5 with ids {2, 3} gives 592701 + 2 * 1373 +
  // 3 * 134 = 595849.
  switch (loc) {
    case 0: return 0;
    case 1: return 1404;
    case 2: return 2212 + a * 18404 + b * 224;
    case 3: return 4676 + a * 18404 + b * 236;
    case 4: return 592400 + a * 1373;
    case 5: return 592701 + a * 1373 + b * 134;
    case 6: return 1424 + a * 18404;
    case 7: return 590352 + a * 32;
    case 8: return 680272 + a * 22;
    case 9: return 688480;
    case 10: return 1588 + a * 18404 + b * 64;
    case 11: return 688532 + a * 172;
    case 12: return 680800 + a * 60;
    case 13: return 19780 + a * 18404;
  }
  // Only reached for a location outside 0..13, which the canary loop never passes.
  return -1;
}

// Writes the first and the last field of every location at the lowest and
// the highest ids; exactly those bytes may change.
TEST(LocationTables, AddressCanary) {
  // Each location must have at least one field; the first and last fields by offset bound its
  // record, so writing them at both extreme ids pins the start and end of the record layout.
  for (int loc = 0; loc < 14; ++loc) {
    const auto& slots = qel::element_access::location_fields(loc).slots();
    ASSERT_FALSE(slots.empty()) << loc;
    const qel::element_access::FieldSlot* lowest = &slots.front();
    const qel::element_access::FieldSlot* highest = &slots.front();
    for (const auto& s : slots) {
      if (s.offset < lowest->offset) lowest = &s;
      if (s.offset > highest->offset) highest = &s;
    }
    const std::vector<unsigned>& limits = qel::element_access::location_id_limits(loc);
    // `low` is all zeros and `high` is each bound minus one. For location 3 that is {31, 63},
    // giving record 4676 + 31 * 18404 + 63 * 236 = 590068. A location without ids gets two empty
    // id lists.
    std::vector<unsigned> low(limits.size(), 0), high;
    for (unsigned b : limits) high.push_back(b - 1);

    for (const qel::element_access::FieldSlot* slot : {lowest, highest}) {
      for (const std::vector<unsigned>& ids : {low, high}) {
        std::vector<uint8_t> image = zero_image();
        json value = json::array();
        // A `bitmap` member with one 0x5A per byte fills the field exactly. This lets one
        // descriptor type cover every width, whatever the field's real type.
        for (uint32_t i = 0; i < slot->size; ++i) value.push_back(0x5A);
        json member = settable(descriptor("bitmap", loc, std::string(slot->key), ids), value);
        json result = qel::element_access::write(image.data(), json{{"m", member}});
        ASSERT_EQ(result["Result"]["error_code"], 0) << result.dump();

        // Missing ids count as zero here, matching how the record formula ignores them for
        // locations that take fewer ids.
        const std::ptrdiff_t start =
            literal_record(loc, ids.size() > 0 ? ids[0] : 0, ids.size() > 1 ? ids[1] : 0) + slot->offset;
        // Scans the whole image so that a stray byte anywhere, not only next to the field, fails
        // the test.
        for (std::size_t i = 0; i < image.size(); ++i) {
          const bool inside = std::ptrdiff_t(i) >= start && std::ptrdiff_t(i) < start + std::ptrdiff_t(slot->size);
          if (image[i] != (inside ? 0x5A : 0)) {
            FAIL() << "location " << loc << " key " << slot->key << " byte " << i << " expected field at "
                   << start;
          }
        }
        // Reading the same location back as a bitmap must return the written byte array unchanged.
        json read = qel::element_access::read(image.data(), json{{"m", readable(descriptor("bitmap", loc,
                                                                                      std::string(slot->key), ids))}});
        EXPECT_EQ(read["Data"]["m"]["value"], value);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

struct RoundTrip {
  // Label shown by `SCOPED_TRACE` for the failing case.
  const char* name;
  // Element type passed to `typed`, which picks the conversion.
  const char* type;
  // Field width in bytes handed to both `write_element` and `read_element`.
  unsigned size;
  // JSON value given to the write.
  json value;
  std::vector<uint8_t> stored;  // the field's bytes after the write
  // Value that `read_element` must return for the same bytes, which can differ from `value` after
  // narrowing.
  json read_back;
};

// Each write is checked for the exact OK result, the stored bytes, untouched bytes past the field,
// and the value read back. Integers are stored little-endian in the low bytes: 70000 is 0x11170,
// so two bytes keep 0x1170 = 4464, stored as {0x70, 0x11}. Likewise 300 keeps 300 - 256 = 44 in
// one byte.
TEST(Conversions, WriteStoresAndReadReturns) {
  const std::string forty(40, 'x');
  const std::vector<RoundTrip> cases = {
      {"u32 all ones from -1", "integer", 4, -1, {0xFF, 0xFF, 0xFF, 0xFF}, 4294967295u},
      {"u16 keeps low bits", "integer", 2, 70000, {0x70, 0x11}, 4464},
      {"u8 keeps low bits", "integer", 1, 300, {44}, 44},
      {"u64 largest", "integer", 8, 18446744073709551615ull, std::vector<uint8_t>(8, 0xFF), 18446744073709551615ull},
      {"u32 little-endian", "integer", 4, 0x01020304, {4, 3, 2, 1}, 0x01020304},
      {"float truncates for integer", "integer", 4, 3.9, {3, 0, 0, 0}, 3},
      {"single", "float", 4, 1.5, {0x00, 0x00, 0xC0, 0x3F}, 1.5},
      {"double", "float", 8, 0.1, {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}, 0.1},
      {"bool true", "bool", 1, true, {1}, true},
      {"bool false", "bool", 1, false, {0}, false},
      {"bool writes one byte", "bool", 4, true, {1, 0xAA, 0xAA, 0xAA}, true},
      {"string zero-filled", "string", 16, "ab", {'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "ab"},
      {"string fills the field", "string", 32, forty, std::vector<uint8_t>(32, 'x'), std::string(32, 'x')},
      {"kvp", "kvp", 1, {{"3", "Site Admin"}}, {3}, 3},
      {"kvp two bytes", "kvp", 2, {{"258", "x"}}, {2, 1}, 258},
      {"kvp first key in order", "kvp", 1, {{"7", "b"}, {"4", "a"}}, {4}, 4},
      {"bitmap", "bitmap", 3, {1, 2, 300, 9}, {1, 2, 44}, {1, 2, 44}},
  };
  // Cases run in order on fresh buffers of 48 bytes set to 0xAA, so any byte the write did not
  // mean to touch stays 0xAA.
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buffer(48, 0xAA);
    json result = qel::element_access::write_element(buffer.data(), typed(c.type, c.value), c.size);
    EXPECT_EQ(result, (json{{"error_code", 0}, {"message", "OK"}, {"detail", ""}}));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.stored.size()), c.stored);
    // Starts at the larger of the field size and the stored length. A bool with size 4 stores one
    // byte, so bytes 1 to 3 are already checked as 0xAA through `stored`.
    for (std::size_t i = std::max<std::size_t>(c.size, c.stored.size()); i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], 0xAA) << "byte " << i << " beyond the field changed";
    }
    // Reads use an element without a value; the result is an object holding only `value`, with no
    // result code on success.
    json read = qel::element_access::read_element(buffer.data(), typed(c.type, json()), c.size);
    EXPECT_EQ(read, (json{{"value", c.read_back}}));
  }
}

// An integer read comes back as an unsigned JSON number, so four 0xFF bytes give 4294967295, not
// -1. A kvp read of width 2 gives 65535. Width 0 gives false for a bool and null for a bitmap.
TEST(Conversions, ReadWidthsAndSpecialCases) {
  uint8_t bytes[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(qel::element_access::read_element(bytes, typed("integer", json()), 4)["value"], 4294967295u);
  EXPECT_TRUE(qel::element_access::read_element(bytes, typed("integer", json()), 4)["value"].is_number_unsigned());
  EXPECT_EQ(qel::element_access::read_element(bytes, typed("kvp", json()), 2)["value"], 65535);
  EXPECT_EQ(qel::element_access::read_element(bytes, typed("bool", json()), 0)["value"], false);
  EXPECT_TRUE(qel::element_access::read_element(bytes, typed("bitmap", json()), 0)["value"].is_null());

  // A string read stops at the first zero byte or at the width, whichever comes first: width 5
  // stops at the zero after "ab", and width 2 stops at the width.
  const char text[5] = {'a', 'b', 0, 'c', 'd'};
  EXPECT_EQ(qel::element_access::read_element(text, typed("string", json()), 5)["value"], "ab");
  EXPECT_EQ(qel::element_access::read_element(text, typed("string", json()), 2)["value"], "ab");
}

// One type, width and value, with the expected error texts. A read case is only checked when its
// text is set, while a write is expected to fail in every case.
struct Failure {
  const char* type;
  unsigned size;
  json value;
  const char* read_text;   // nullptr: reading succeeds
  const char* write_text;  // nullptr: writing succeeds
};

// For a bool, the number in the text matches the `nlohmann::json` value_t of the value.
// `json::parse("1")` is unsigned (6), -1 is a signed integer (5), 1.5 is a float (7), and a
// discarded value becomes a missing value, reported as null (0). Integer widths 3 and 0, float
// width 2 and kvp width 8 are refused by size.
TEST(Conversions, FailureTexts) {
  const json none = json(json::value_t::discarded);
  const std::vector<Failure> cases = {
      {"integer", 3, 1, "Invalid data size of 3 for integer type read",
       "Invalid data size of 3 for integer type write"},
      {"integer", 0, 1, "Invalid data size of 0 for integer type read",
       "Invalid data size of 0 for integer type write"},
      {"float", 2, 1.0, "Invalid data size of 2 for floating-point type read",
       "Invalid data size of 2 for floating-point type write"},
      {"kvp", 8, {{"1", "x"}}, "Invalid data size of 8 for kvp type read", "Invalid data size of 8 for kvp type write"},
      {"bool", 1, json::parse("1"), nullptr, "Invalid data type for bool: 6"},
      {"bool", 1, -1, nullptr, "Invalid data type for bool: 5"},
      {"bool", 1, 1.5, nullptr, "Invalid data type for bool: 7"},
      {"bool", 1, "true", nullptr, "Invalid data type for bool: 3"},
      {"bool", 1, json::array(), nullptr, "Invalid data type for bool: 2"},
      {"bool", 1, json::object(), nullptr, "Invalid data type for bool: 1"},
      {"bool", 1, none, nullptr, "Invalid data type for bool: 0"},
      {"array", 4, json::array(), "\"array\" type currently not supported for reading",
       "\"array\" type currently not supported for writing"},
      {"object", 4, json::object(), "\"object\" type currently not supported for reading",
       "\"object\" type currently not supported for writing"},
      {"blob", 4, 1, "Invalid data type blob for reading element member",
       "Invalid data type blob for writing element member"},
  };
  // Every failing read and write must leave the 16-byte buffer all 0xAA.
  for (const Failure& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value.dump());
    uint8_t buffer[16];
    std::memset(buffer, 0xAA, sizeof buffer);
    json element = typed(c.type, c.value);
    json read = qel::element_access::read_element(buffer, element, c.size);
    if (c.read_text != nullptr) {
      EXPECT_EQ(read, (json{{"error_code", 2}, {"message", "Error"}, {"detail", c.read_text}}));
    }
    json written = qel::element_access::write_element(buffer, element, c.size);
    EXPECT_EQ(written, (json{{"error_code", 2}, {"message", "Error"}, {"detail", c.write_text}}));
    for (uint8_t b : buffer) ASSERT_EQ(b, 0xAA);
  }

  // Without a `name`, the type error text carries the marker `[name key does not exist]` in place
  // of the member name. A null buffer is passed because the type is refused before any byte is
  // touched.
  json nameless{{"type", "blob"}, {"value", 1}};
  EXPECT_EQ(detail_of(qel::element_access::read_element(nullptr, nameless, 1)),
            "Invalid data type blob for reading element [name key does not exist]");
  EXPECT_EQ(detail_of(qel::element_access::write_element(nullptr, nameless, 1)),
            "Invalid data type blob for writing element [name key does not exist]");
}

// Values whose JSON type cannot be stored raise the JSON library's error (or
// "stoi" for a kvp code that is no number) and leave the bytes alone.
TEST(Conversions, UnconvertibleValuesThrowWithoutWriting) {
  struct Case {
    const char* type;
    unsigned size;
    json value;
  };
  // The cases cover strings, booleans or null where numbers are needed, and numbers or null where
  // strings are needed. They also cover a kvp that is not a one-key object, a kvp whose key is
  // empty (its code comes back null), a bitmap with fewer values than bytes (3 values for 4
  // bytes), and a bitmap holding a non-number or an object.
  const std::vector<Case> json_errors = {
      {"integer", 4, "12"},  {"integer", 4, true},      {"integer", 4, json()},
      {"float", 4, "1.5"},   {"float", 8, false},       {"string", 8, 5},
      {"string", 8, json()}, {"kvp", 1, 3},             {"kvp", 1, "3"},
      {"kvp", 1, json::object()}, {"kvp", 1, json{{"", "Site Admin"}}}, {"bitmap", 4, {1, 2, 3}}, {"bitmap", 2, {1, "x"}},
      {"bitmap", 2, json{{"a", 1}}},
  };
  // Each case gets its own eight 0xAA bytes, checked after the throw to show that the conversion
  // fails before storing.
  for (const Case& c : json_errors) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value.dump());
    uint8_t buffer[8];
    std::memset(buffer, 0xAA, sizeof buffer);
    EXPECT_THROW(qel::element_access::write_element(buffer, typed(c.type, c.value), c.size), json::exception);
    for (uint8_t b : buffer) ASSERT_EQ(b, 0xAA);
  }
  uint8_t buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  // A kvp key that is not numeric fails in `stoi` with `std::invalid_argument` rather than a JSON
  // error.
  EXPECT_THROW(qel::element_access::write_element(buffer, typed("kvp", json{{"abc", "x"}}), 1), std::invalid_argument);
  EXPECT_EQ(buffer[0], 0xAA);
}

// ---------------------------------------------------------------------------
// Locating elements
// ---------------------------------------------------------------------------

TEST(ProcessLocation, FailureTexts) {
  // An id count that differs from the location's bound count gives the "N ids expected" text; an
  // id at or past its bound gives the "with ids:" text, listing each id followed by a space. The
  // key is only checked once the ids are valid, so location 20 with no ids falls through to
  // "Invalid key".
  std::vector<uint8_t> image = zero_image();
  struct Case {
    int location;
    std::vector<unsigned> ids;
    const char* key;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {2, {1}, "name", "Invalid ids in update location 2. 2 ids expected, but 1 received"},
      {0, {0}, "time", "Invalid ids in update location 0. 0 ids expected, but 1 received"},
      {4, {64}, "name", "Invalid ids in update location 4.  with ids: 64 "},
      {2, {3, 11}, "name", "Invalid ids in update location 2.  with ids: 3 11 "},
      {5, {64, 0}, "name", "Invalid ids in update location 5.  with ids: 64 0 "},
      {12, {0}, "foo", "Invalid key: foo"},
      {20, {1}, "name", "Invalid ids in update location 20. 0 ids expected, but 1 received"},
      {20, {}, "name", "Invalid key: name"},
      {-1, {}, "name", "Invalid key: name"},
      {-3, {1}, "name", "Invalid ids in update location -3. 0 ids expected, but 1 received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    json element = descriptor("string", c.location, c.key);
    element["value"] = "x";
    // Both modes must give the same refusal, and the image must stay zero after all write
    // attempts.
    for (int mode : {qel::element_access::kRead, qel::element_access::kWrite}) {
      json out = qel::element_access::process_location(mode, image.data(), c.location, element, c.ids);
      EXPECT_EQ(out, (json{{"error_code", 2}, {"message", "Error"}, {"detail", c.detail}}));
    }
  }
  EXPECT_EQ(image, zero_image());
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

TEST(RequestRead, ReadsEveryReadableMember) {
  // Sets fields through the `dimg::molvo_def` overlay so the expected values come from the struct
  // layout, not from `element_access`'s own tables.
  std::vector<uint8_t> image = zero_image();
  auto* img = reinterpret_cast<dimg::molvo_def*>(image.data());
  std::strcpy(img->cameras[127].name, "Gate");
  img->cameras[127].port = 8080;
  std::strcpy(img->system.smtp, "mail.example");

  // Only `cam_name`, `cam_port` and `smtp` qualify. A string `"true"` in `is_read`, a false
  // `is_data` and a bare number are all skipped without error.
  json data{
      {"cam_name", readable(descriptor("string", 12, "name", {127}))},
      {"cam_port", readable(descriptor("integer", 12, "port", {127}))},
      {"smtp", readable(descriptor("string", 0, "smtp"))},
      {"not_read", [] {
         json d = descriptor("string", 12, "name", {0});
         d["is_data"] = true;
         d["is_read"] = "true";  // not a boolean
         return d;
       }()},
      {"not_data", [] {
         json d = readable(descriptor("string", 12, "name", {0}));
         d["is_data"] = false;
         return d;
       }()},
      {"plain", 5},
  };
  json out = qel::element_access::read(image.data(), data);
  EXPECT_EQ(out, (json{{"Data",
                        {{"cam_name", {{"value", "Gate"}}},
                         {"cam_port", {{"value", 8080}}},
                         {"smtp", {{"value", "mail.example"}}}}},
                       {"Result", {{"error_code", 0}, {"message", "OK"}, {"detail", ""}}}}));

  // An array of members is keyed by index.
  json list = json::array({readable(descriptor("integer", 12, "port", {127})), 7,
                           readable(descriptor("string", 12, "name", {127}))});
  // Array members are reported under their decimal index as string keys; the skipped number at
  // index 1 leaves a gap.
  out = qel::element_access::read(image.data(), list);
  EXPECT_EQ(out["Data"], (json{{"0", {{"value", 8080}}}, {"2", {{"value", "Gate"}}}}));

  // Nothing to read: only the result.
  EXPECT_EQ(qel::element_access::read(image.data(), json::object()),
            (json{{"Result", {{"error_code", 0}, {"message", "OK"}, {"detail", ""}}}}));
}

// Members `a` and `d` would read, but any failure removes `Data` entirely. Each failure is listed
// in order with ", " after it, including after the last.
TEST(RequestRead, OneFailureDropsAllValues) {
  std::vector<uint8_t> image = zero_image();
  json data{
      {"a", readable(descriptor("string", 12, "name", {1}))},
      {"b", readable(descriptor("string", 12, "foo", {1}))},
      {"c", readable(descriptor("integer", 4, "in_use", {64}))},
      {"d", readable(descriptor("integer", 12, "port", {1}))},
  };
  json out = qel::element_access::read(image.data(), data);
  EXPECT_EQ(out, (json{{"Result",
                        {{"error_code", 2},
                         {"message", "Error"},
                         {"detail",
                          "incomplete read: [Invalid key: foo, Invalid ids in update location 4.  with ids: 64 , ]"}}}}));
}

// Each member with both `is_set` and `is_parameter` is stored. The kvp `{"1": "yes"}` stores its
// key 1, and port 70000 narrows to 4464 in two bytes. `skipped` and `unset` leave their zeroed
// fields untouched.
TEST(RequestWrite, WritesEverySetParameter) {
  std::vector<uint8_t> image = zero_image();
  auto* img = reinterpret_cast<const dimg::molvo_def*>(image.data());
  json data{
      {"user", settable(descriptor("string", 4, "username", {63}), "admin")},
      {"level", settable(descriptor("kvp", 4, "in_use", {63}), {{"1", "yes"}})},
      {"comm", settable(descriptor("integer", 5, "comm_type", {63, 7}), 4)},
      {"port", settable(descriptor("integer", 12, "port", {0}), 70000)},
      {"skipped", [] {
         json d = settable(descriptor("string", 4, "name", {0}), "nobody");
         d["is_parameter"] = false;
         return d;
       }()},
      {"unset", [] {
         json d = settable(descriptor("string", 4, "title", {0}), "nobody");
         d.erase("is_set");
         return d;
       }()},
  };
  json out = qel::element_access::write(image.data(), data);
  EXPECT_EQ(out, (json{{"Result", {{"error_code", 0}, {"message", "OK"}, {"detail", ""}}}}));
  EXPECT_STREQ(img->profiles[63].username, "admin");
  EXPECT_EQ(img->profiles[63].in_use, 1);
  EXPECT_EQ(img->profiles[63].contact[7].comm_type, 4);
  EXPECT_EQ(img->cameras[0].port, 4464);
  EXPECT_EQ(img->profiles[0].name[0], 0);
  EXPECT_EQ(img->profiles[0].title[0], 0);
}

// A refused member leaves the whole image as it was, and every refused
// member is named.
TEST(RequestWrite, NoPartialWrites) {
  // All members are checked before any is stored: `a` and `c` are valid, yet the image stays zero
  // because `b` and `d` are refused, and both refusals appear in the detail.
  std::vector<uint8_t> image = zero_image();
  json data{
      {"a", settable(descriptor("string", 12, "name", {1}), "first")},
      {"b", settable(descriptor("bool", 12, "security", {1}), json::parse("1"))},
      {"c", settable(descriptor("integer", 12, "port", {1}), 80)},
      {"d", settable(descriptor("string", 2, "name", {32, 0}), "x")},
  };
  json out = qel::element_access::write(image.data(), data);
  EXPECT_EQ(out, (json{{"Result",
                        {{"error_code", 2},
                         {"message", "Error"},
                         {"detail",
                          "incomplete write: [Invalid data type for bool: 6, Invalid ids in update location 2.  "
                          "with ids: 32 0 , ]"}}}}));
  EXPECT_EQ(image, zero_image());

  // A value of the wrong JSON type raises the library's error, still before
  // anything is stored.
  json typed_wrong{
      {"a", settable(descriptor("string", 12, "name", {1}), "first")},
      {"b", settable(descriptor("integer", 12, "port", {1}), "80")},
  };
  // A value of the wrong JSON type throws out of `write` itself, not as an error result. The valid
  // member `a` before it is still not stored.
  EXPECT_THROW(qel::element_access::write(image.data(), typed_wrong), json::type_error);
  json short_bitmap{
      {"a", settable(descriptor("string", 12, "name", {1}), "first")},
      {"b", settable(descriptor("bitmap", 4, "access_level", {0}), {3, 3})},
  };
  // A two-value bitmap for a wider field throws `json::out_of_range`, still before `a` is written.
  EXPECT_THROW(qel::element_access::write(image.data(), short_bitmap), json::out_of_range);
  EXPECT_EQ(image, zero_image());
}

// Ids are checked against their bounds as whole JSON numbers: a wide one
// must not wrap onto a record inside the bounds (4294967301 is 5 modulo
// 2^32), and a negative or fractional one is no record number.
TEST(RequestWrite, IdsOutsideTheirBoundsAsWholeNumbersAreRefused) {
  // Each case gives the id list and how the refusal text prints it, which is the JSON number's own
  // dump, such as 1e+30 for 1e30.
  struct Case {
    json ids;
    const char* listed;
  };
  const std::vector<Case> cases = {
      {json::array({4294967301ULL}), "4294967301 "},
      {json::array({-4294967291LL}), "-4294967291 "},
      {json::array({-1}), "-1 "},
      {json::array({5.5}), "5.5 "},
      {json::array({64}), "64 "},
      {json::array({18446744073709551615ULL}), "18446744073709551615 "},
      {json::array({1e30}), "1e+30 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids.dump());
    std::vector<uint8_t> image = zero_image();
    const std::string text = std::string("Invalid ids in update location 7.  with ids: ") + c.listed;
    json data{{"name", settable(descriptor("string", 7, "name", c.ids), "Renamed")}};
    // Read and write must refuse the same ids with the same text, apart from the "incomplete
    // read"/"incomplete write" prefix.
    EXPECT_EQ(qel::element_access::write(image.data(), data)["Result"]["detail"], "incomplete write: [" + text + ", ]");
    EXPECT_EQ(image, zero_image());
    json read_back{{"name", readable(descriptor("string", 7, "name", c.ids))}};
    EXPECT_EQ(qel::element_access::read(image.data(), read_back)["Result"]["detail"], "incomplete read: [" + text + ", ]");
  }
  // Of two ids, the second is checked against its own bound.
  std::vector<uint8_t> image = zero_image();
  // The first id 3 is within location 5's first bound of 64, and 4294967298 (2 modulo 2^32) must
  // be tested against the second bound of 8, not wrapped into range.
  json data{{"name", settable(descriptor("string", 5, "name", {3, 4294967298ULL}), "x")}};
  EXPECT_EQ(qel::element_access::write(image.data(), data)["Result"]["detail"],
            "incomplete write: [Invalid ids in update location 5.  with ids: 3 4294967298 , ]");
  EXPECT_EQ(image, zero_image());

  // An integral number in floating form still names its record.
  json whole{{"name", settable(descriptor("string", 7, "name", {5.0}), "Five")}};
  // 5.0 is a float with no fractional part, so it is accepted as record 5, while 5.5 above is
  // refused.
  EXPECT_EQ(qel::element_access::write(image.data(), whole)["Result"]["error_code"], 0);
  EXPECT_STREQ(reinterpret_cast<const dimg::molvo_def*>(image.data())->classes[5].name, "Five");
}

// ---------------------------------------------------------------------------
// Key-value pairs
// ---------------------------------------------------------------------------

TEST(Kvp, KeyAndValue) {
  // The key comes back as a JSON integer. With several pairs it is the first key in the object's
  // sorted order, so "12" wins over "2" as strings.
  EXPECT_EQ(qel::kvp::get_kvp_key(json{{"3", "Site Admin"}}), 3);
  EXPECT_TRUE(qel::kvp::get_kvp_key(json{{"3", "Site Admin"}}).is_number_integer());
  EXPECT_EQ(qel::kvp::get_kvp_key(json{{"12", "b"}, {"2", "a"}}), 12);  // "12" < "2"
  EXPECT_EQ(qel::kvp::get_kvp_key(json{{"-4", "x"}}), -4);
  // Values that are already numbers pass through unchanged, a float included. A string, null or
  // empty object gives null, and so does a pair whose key is empty.
  EXPECT_EQ(qel::kvp::get_kvp_key(json(5)), 5);
  EXPECT_EQ(qel::kvp::get_kvp_key(json(2.5)), 2.5);
  EXPECT_TRUE(qel::kvp::get_kvp_key(json("Site Admin")).is_null());
  EXPECT_TRUE(qel::kvp::get_kvp_key(json()).is_null());
  EXPECT_TRUE(qel::kvp::get_kvp_key(json::object()).is_null());
  // A non-numeric key throws from the integer conversion instead of giving null.
  EXPECT_THROW(qel::kvp::get_kvp_key(json{{"admin", "x"}}), std::invalid_argument);
  EXPECT_TRUE(qel::kvp::get_kvp_key(json{{"", "Site Admin"}}).is_null());  // label without its code

  // The value is the first pair's value for an object; any non-object is returned as it is.
  EXPECT_EQ(qel::kvp::get_kvp_value(json{{"3", "Site Admin"}}), "Site Admin");
  EXPECT_EQ(qel::kvp::get_kvp_value(json("Site Admin")), "Site Admin");
  EXPECT_EQ(qel::kvp::get_kvp_value(json(3)), 3);
  EXPECT_TRUE(qel::kvp::get_kvp_value(json()).is_null());
}

// ---------------------------------------------------------------------------
// Generic read and write helpers
// ---------------------------------------------------------------------------

TEST(DataAccess, ReadDataEchoesDescribesAndRequires) {
  // The image holds `units[0].in_use` and an enterprise name set through the struct overlay; only
  // the enterprise name is read back below.
  std::vector<uint8_t> image = zero_image();
  auto* img = reinterpret_cast<dimg::molvo_def*>(image.data());
  img->units[0].in_use = 1;
  std::strcpy(img->system.enterprise_name, "Plant");

  // `primary_key` names the ids, and `primary_key_extracted` holds their values; edit mode must
  // keep the first and drop the second.
  json cam = readable(descriptor("integer", 12, "port", {0}));
  cam["primary_key"] = json::array({"camera_id"});
  cam["primary_key_extracted"] = json::array({0});
  json fields{
      {"enterprise_name", readable(descriptor("string", 0, "enterprise_name"))},
      {"camera_port", cam},
      {"note", {{"is_data", true}, {"name", "note"}, {"value", "hello"}, {"type", "string"}}},
  };
  fields["enterprise_name"].erase("primary_key_extracted");  // no ids given: prepared empty

  // With the flag false, each entry holds only `value`.
  json plain = qel::data_access::read_data(image.data(), fields, false);
  EXPECT_EQ(plain["Result"]["error_code"], 0);
  EXPECT_EQ(plain["Data"], (json{{"camera_port", {{"value", 0}}},
                                 {"enterprise_name", {{"value", "Plant"}}},
                                 {"note", {{"value", "hello"}}}}));

  // With the flag true, each entry keeps descriptive keys such as `type`, `name` and
  // `primary_key`, and drops the internal locating and flag keys.
  json edit = qel::data_access::read_data(image.data(), fields, true);
  for (const char* key : {"camera_port", "enterprise_name", "note"}) {
    const json& entry = edit["Data"][key];
    EXPECT_TRUE(entry.contains("type")) << key;
    EXPECT_TRUE(entry.contains("name")) << key;
    for (const char* gone : {"is_read", "is_set", "struct_key", "struct_location", "primary_key_extracted"}) {
      EXPECT_FALSE(entry.contains(gone)) << key << " " << gone;
    }
  }
  EXPECT_EQ(edit["Data"]["enterprise_name"]["value"], "Plant");
  EXPECT_EQ(edit["Data"]["camera_port"]["primary_key"], json::array({"camera_id"}));

  // A required member passes only if its `name` is a key of the returned data. `renamed` is stored
  // under "renamed" but named "missing", so the error names "missing" even though the field was
  // read.
  json required = fields;
  // A data field stored under another name than its member key is missing.
  required["renamed"] = readable(descriptor("string", 0, "smtp"));
  required["renamed"]["is_required"] = true;
  required["renamed"]["name"] = "missing";
  required["present"] = readable(descriptor("string", 0, "enterprise_name"));
  required["present"]["is_required"] = true;
  required["present"]["name"] = "present";
  json out = qel::data_access::read_data(image.data(), required, false);
  EXPECT_EQ(out["Result"], (json{{"error_code", 2},
                                 {"message", "Error"},
                                 {"detail", "Return data is missing required field missing"}}));
}

TEST(DataAccess, WriteSetCollapsesAndOrders) {
  // `b`, `c` and `d` touch the same record (location 4, id 3) and collapse into one entry. `e` has
  // no ids, so both its ids are zero. `g` is read-only and not included.
  json fields{
      {"a", settable(descriptor("string", 5, "name", {3, 2}), "x")},
      {"b", settable(descriptor("string", 4, "name", {3}), "x")},
      {"c", settable(descriptor("string", 4, "title", {3}), "x")},
      {"d", settable(descriptor("string", 4, "company", {3}), "x")},
      {"e", settable(descriptor("string", 0, "smtp"), "x")},
      {"f", settable(descriptor("string", 4, "name", {1}), "x")},
      {"g", readable(descriptor("string", 7, "name", {1}))},  // read only: not touched
  };
  std::vector<qel::data_access::TouchedRecord> set = qel::data_access::write_set(fields);
  std::vector<std::vector<long>> got;
  for (const auto& r : set) got.push_back({r.location, long(r.id0), long(r.id1)});
  // Records come out sorted by location, then first id, then second id.
  EXPECT_EQ(got, (std::vector<std::vector<long>>{{0, 0, 0}, {4, 1, 0}, {4, 3, 0}, {5, 3, 2}}));
}

// Three fields of a profile and one of its contacts: two records saved, the
// profile first; the answer is the read-back. A refused write saves nothing.
TEST(DataAccess, WriteDataSavesEachTouchedRecordOnce) {
  // `keyed` adds the `primary_key` list that `write_data`'s reply carries through.
  std::vector<uint8_t> image = zero_image();
  auto keyed = [](json d) {
    d["primary_key"] = json::array({"profile_id"});
    return d;
  };
  json fields{
      {"name", keyed(settable(descriptor("string", 4, "name", {9}), "Ops"))},
      {"title", keyed(settable(descriptor("string", 4, "title", {9}), "Lead"))},
      {"in_use", keyed(settable(descriptor("integer", 4, "in_use", {9}), 1))},
      {"comm_type", keyed(settable(descriptor("integer", 5, "comm_type", {9, 2}), 3))},
  };
  // Marks every member readable as well, so the read-back after writing returns each written
  // value.
  for (auto& [key, member] : fields.items()) member["is_data"] = member["is_read"] = true;

  std::vector<std::vector<long>> saved;
  bool save_ok = true;
  // Records each record the save callback receives; its return value stands for whether saving
  // that record succeeded.
  auto save = [&](const qel::data_access::TouchedRecord& r) {
    saved.push_back({r.location, long(r.id0), long(r.id1)});
    return save_ok;
  };
  // `write_data` prints whether its read-back ran, "Yes" after a stored write and "No" after a
  // refused one, so stdout is captured to check it.
  testing::internal::CaptureStdout();
  json out = qel::data_access::write_data(image.data(), fields, save);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("read_data(): Yes"), std::string::npos);
  // Three profile fields collapse into one save of (4, 9, 0), followed by the contact record (5,
  // 9, 2): one save per touched record, in `write_set` order.
  EXPECT_EQ(saved, (std::vector<std::vector<long>>{{4, 9, 0}, {5, 9, 2}}));
  EXPECT_EQ(out["Result"]["error_code"], 0);
  EXPECT_EQ(out["Data"]["title"]["value"], "Lead");
  EXPECT_EQ(out["Data"]["comm_type"]["value"], 3);

  saved.clear();
  json refused = fields;
  // Turning `in_use` into a bool with the integer 1 gives "Invalid data type for bool: 5". The
  // whole write is refused, no save is called and no byte changes.
  refused["in_use"]["type"] = "bool";
  std::vector<uint8_t> before = image;
  testing::internal::CaptureStdout();
  out = qel::data_access::write_data(image.data(), refused, save);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("read_data(): No"), std::string::npos);
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(out["Result"]["detail"], "incomplete write: [Invalid data type for bool: 5, ]");
  EXPECT_EQ(image, before);

  // A record command that fails: the image keeps the change, the reply says
  // it was not saved.
  saved.clear();
  // With every save failing, both records are still attempted. The detail lists each unsaved
  // record as "location id0 id1", and `Data` still shows the new title from the image.
  save_ok = false;
  fields["title"]["value"] = "Chief";
  testing::internal::CaptureStdout();
  out = qel::data_access::write_data(image.data(), fields, save);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(saved.size(), 2u);
  EXPECT_EQ(out["Result"]["error_code"], 2);
  EXPECT_EQ(out["Result"]["detail"], "The change was made but could not be saved (record 4 9 0, 5 9 2)");
  EXPECT_EQ(out["Data"]["title"]["value"], "Chief");
}

TEST(DataAccess, NewIdFillsKeyedMembers) {
  // `contact_id` has no `primary_key`, so it only receives the new id as its value.
  json fields{
      {"contact_id", {{"name", "contact_id"}}},
      {"name", {{"primary_key", {"profile_id", "contact_id"}}, {"primary_key_extracted", {5}}}},
      {"same", {{"primary_key", {"profile_id", "contact_id"}}, {"primary_key_extracted", {5, 0}}}},
      {"other", {{"primary_key", {"profile_id"}}, {"primary_key_extracted", {5}}}},
  };
  // For each member whose `primary_key` lists "contact_id", the id goes into the matching position
  // of `primary_key_extracted`. "name" has only {5}, so the list grows to {5, 6}, and "same" has
  // its 0 replaced. "other" does not list the key and is left alone.
  qel::data_access::apply_new_id(fields, 6, "contact_id");
  EXPECT_EQ(fields["contact_id"]["value"], 6);
  EXPECT_EQ(fields["name"]["primary_key_extracted"], json::array({5, 6}));
  EXPECT_EQ(fields["same"]["primary_key_extracted"], json::array({5, 6}));
  EXPECT_EQ(fields["other"]["primary_key_extracted"], json::array({5}));
}

}  // namespace
