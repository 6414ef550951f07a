// Device image layout: structures, sections, field table, text helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/device_image/layout.h"
#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"

namespace {

using namespace dimg;

// Collects a section's rows from the [first, last) pointer range that section_fields gives; an
// unknown section gives two null pointers and so an empty list.
std::vector<const FieldDef*> rows_of(int section) {
  std::vector<const FieldDef*> out;
  auto [first, last] = section_fields(section);
  for (const FieldDef* f = first; f != last; ++f) out.push_back(f);
  return out;
}

// A zero-filled image on the heap.
std::unique_ptr<molvo_def> make_image() {
  auto img = std::make_unique<molvo_def>();
  std::memset(img.get(), 0, sizeof(molvo_def));
  return img;
}

// ---------------------------------------------------------------------------
// The field table against literal offsets of the record tables, including
// the odd ones.
// ---------------------------------------------------------------------------
struct SpotRow {
  int section;
  const char* api;       // looked up through the API map (sections 0..13)
  const char* registry;  // looked up through the registry (nullptr: API-only)
  // Byte offset of the field within one record of its section, not within the image.
  int offset;
  int width;
  // -1 marks rows that only the API map knows; the width test below requires such rows to hold
  // kTypeNone and kAccessNone, so those names stand for -1.
  int type;
  int access;
};

// Each row is found by its API key and compared with hand-written offset, width, type and access;
// where a registry name is given, that lookup must reach the very same row.
TEST(DeviceImageFields, SpotChecksAgainstLiteralLayout) {
  const SpotRow rows[] = {
      {kSecSystem, "time", "time", 0, 4, kTypeU32, 4},
      {kSecSystem, "smtp_port", "smtp_port", 254, 2, kTypeU16, 1},
      {kSecSystem, "time_server", "time_server", 450, 48, kTypeText, 1},
      {kSecSystem, "schedule_change", "schedule_change", 500, 1, kTypeU8, 4},
      {kSecSystem, "modem_type", "modem_type", 1403, 1, kTypeU8, 0},
      {kSecDatalog, "current_record", "current_record", 12, 4, kTypeU32, 0},
      {kSecDatalog, "data_writing", nullptr, 16, 1, -1, -1},
      {kSecDatalog, "event_reading", nullptr, 19, 1, -1, -1},
      {kSecChannels, "wireless_sn", "wireless_sn", 212, 4, kTypeU32, 3},
      {kSecChannels, "io_type", "type", 0, 1, kTypeU8, 0},
      {kSecChannels, "enable", "enabled", 8, 1, kTypeU8, 0},
      {kSecChannels, "table_low", "table_low", 156, 4, kTypeFloat, 1},
      {kSecChannels, "needs_update", nullptr, 207, 1, -1, -1},
      {kSecChannels, "send_snapshot", nullptr, 211, 1, -1, -1},
      {kSecIpAlarms, "address", nullptr, 4, 48, -1, -1},
      {kSecIpAlarms, "needs_update", nullptr, 230, 1, -1, -1},
      {kSecIpAlarms, "tcp_udp", "tcp_udp", 234, 1, kTypeU8, 1},
      {kSecProfiles, "ack_code", "ack_code", 224, 7, kTypeText, 1},
      {kSecProfiles, "class_list", "class_list", 237, 64, kTypeBytes, 1},
      {kSecProfiles, "contact", nullptr, 301, 1072, -1, -1},
      {kSecContacts, "destination_string", "destination", 16, 64, kTypeText, 1},
      {kSecContacts, "sequence", "sequence", 133, 1, kTypeU8, 1},
      {kSecUnits, "serial", "mac", 132, 6, kTypeBytes, 0},
      {kSecUnits, "slave_interval", "interval", 138, 2, kTypeU16, 1},
      {kSecUnits, "slave_percent_change", "percent_change", 140, 4, kTypeFloat, 1},
      {kSecUnits, "needs_update", nullptr, 149, 1, -1, -1},
      {kSecUnits, "flash_request", nullptr, 150, 1, -1, -1},
      {kSecUnits, "pgate_outlet", nullptr, 164, 512, -1, -1},
      {kSecUnits, "cameras", "cameras", 729, 16, kTypeBytes, 1},
      {kSecUnits, "diag_linux_ver", "diag_linux_ver", 748, 4, kTypeU32, 0},
      {kSecUnits, "channel", nullptr, 788, 2464, -1, -1},
      {kSecUnits, "ip_alarm", nullptr, 3252, 15104, -1, -1},
      {kSecUnits, "Network", nullptr, 18356, 24, -1, -1},
      {kSecUnits, "camera_port", nullptr, 18382, 2, -1, -1},
      {kSecUnits, "camera_name", nullptr, 18388, 16, -1, -1},
      {kSecHolidays, "name", "name", 5, 16, kTypeText, 1},
      {kSecSecurity, "enable_RAS", "enable_ras", 38, 1, kTypeU8, 0},
      {kSecSecurity, "ras_ip", "ras_ip", 44, 4, kTypeU32, 0},
      {kSecOutlets, "command", "command", 61, 1, kTypeU8, 1},
      {kSecInputTemplates, "priority", "priority", 168, 2, kTypeU16, 1},
      {kSecCameras, "password", "password", 41, 16, kTypeText, 1},
      {kSecNetwork, "needs_update", "needs_update", 21, 1, kTypeU8, 4},
  };
  for (const SpotRow& r : rows) {
    SCOPED_TRACE(std::string(section_info(r.section)->name) + "." + r.api);
    const FieldDef* f = find_api_field(r.section, r.api);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->section, r.section);
    EXPECT_EQ(f->offset, r.offset);
    EXPECT_EQ(f->width, r.width);
    EXPECT_EQ(f->type, r.type);
    EXPECT_EQ(f->access, r.access);
    if (r.registry != nullptr) {
      // Comparing pointers, not contents, proves both maps lead into one table.
      EXPECT_EQ(find_registry_field(r.section, r.registry), f);
      EXPECT_STREQ(f->registry, r.registry);
    } else {
      EXPECT_EQ(f->registry, nullptr);
    }
  }
  // Sections without an API map: reports and the enterprise list.
  const FieldDef* start_year = find_registry_field(kSecReports, "start_year");
  ASSERT_NE(start_year, nullptr);
  EXPECT_EQ(start_year->offset, 408);
  EXPECT_EQ(start_year->type, kTypeU16);
  const FieldDef* ent = find_registry_field(kSecEnterprise, "ip");
  ASSERT_NE(ent, nullptr);
  EXPECT_EQ(ent->offset, 0);
  EXPECT_EQ(ent->width, 4);
}

TEST(DeviceImageFields, AbsoluteAddressesOfOddPlaces) {
  // Profile 1 begins at an odd offset.
  EXPECT_EQ(record_offset(kSecProfiles, 1, 0), 593773);
  // 593773 is the profiles start 592400 plus one 1373-byte record, odd because 1373 is; the
  // compiled struct must agree.
  EXPECT_EQ(offsetof(molvo_def, profiles) + sizeof(profile_def), 593773u);
  // Host time zone (unit 0) and the datalog interlock bytes.
  const FieldDef* tz = find_registry_field(kSecUnits, "time_zone");
  ASSERT_NE(tz, nullptr);
  // Unit 0 starts at 1424, so the time zone field sits at offset 147 within the unit record.
  EXPECT_EQ(record_offset(kSecUnits, 0, 0) + tz->offset, 1571);
  const char* interlock[] = {"data_writing", "data_reading", "event_writing", "event_reading"};
  for (int i = 0; i < 4; ++i) {
    const FieldDef* f = find_api_field(kSecDatalog, interlock[i]);
    ASSERT_NE(f, nullptr) << interlock[i];
    // The datalog record starts at 1404, so its interlock bytes at offsets 16 to 19 land on 1420
    // to 1423.
    EXPECT_EQ(record_offset(kSecDatalog, 0, 0) + f->offset, 1420 + i);
    EXPECT_EQ(f->width, 1);
  }
  EXPECT_EQ(offsetof(molvo_def, datalog) + offsetof(datalog_def, event_reading), 1423u);
  // The system record's SMTP fields sit where the mail-config side effect looks.
  const char* smtp[] = {"smtp", "smtp_username", "smtp_password", "smtp_auto",
                        "smtp_port", "smtp_starttls", "smtp_tls"};
  const int smtp_off[] = {108, 156, 220, 252, 254, 256, 257};
  // Offsets within the system record, looked up by registry name.
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(find_registry_field(kSecSystem, smtp[i])->offset, smtp_off[i]) << smtp[i];
}

// ---------------------------------------------------------------------------
// Structural properties of the table.
// ---------------------------------------------------------------------------
TEST(DeviceImageFields, NoOverlapAndInsideRecordPerSection) {
  // For each section, every row must lie inside one record, no byte may belong to two rows, and
  // offsets must strictly rise; the rows of all sections together must account for every table
  // entry.
  std::size_t total = 0;
  for (int s = 0; s < kNumSections; ++s) {
    SCOPED_TRACE(section_info(s)->name);
    const auto rows = rows_of(s);
    ASSERT_FALSE(rows.empty());
    total += rows.size();
    const uint32_t size = section_info(s)->record_size;
    // owner maps each byte of a record to the row covering it, -1 while free, so a second claim on
    // a byte is caught.
    std::vector<int> owner(size, -1);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const FieldDef* f = rows[i];
      EXPECT_EQ(f->section, s);
      // The ASSERT stops this section before owner is indexed past its end.
      ASSERT_LE(uint32_t(f->offset) + f->width, size) << (f->api ? f->api : f->registry);
      for (uint32_t b = f->offset; b < uint32_t(f->offset) + f->width; ++b) {
        EXPECT_EQ(owner[b], -1) << "byte " << b << " of " << (f->api ? f->api : f->registry);
        owner[b] = int(i);
      }
      if (i > 0) {
        // Rising offsets, together with no overlap, mean the table is sorted within each section.
        EXPECT_LT(rows[i - 1]->offset, f->offset) << "byte order";
      }
    }
  }
  // Equality with kFieldCount shows the section ranges cover the whole table with no row left out.
  EXPECT_EQ(total, kFieldCount);
}

TEST(DeviceImageFields, NumericWidthsMatchTypeCodes) {
  // Registry rows need a width that matches their type code, and 16-bit values an even offset;
  // rows without a registry name must carry no type and no access.
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    const FieldDef& f = kFields[i];
    if (f.registry == nullptr) {
      EXPECT_EQ(f.type, kTypeNone);
      EXPECT_EQ(f.access, kAccessNone);
      continue;
    }
    SCOPED_TRACE(f.registry);
    switch (f.type) {
      case kTypeFloat: case kTypeU32: EXPECT_EQ(f.width, 4); break;
      case kTypeU16: EXPECT_EQ(f.width, 2); EXPECT_EQ(f.offset % 2, 0); break;
      case kTypeU8: EXPECT_EQ(f.width, 1); break;
      case kTypeText: case kTypeBytes: EXPECT_GT(f.width, 0); break;
      // A type code outside the known set fails the test.
      default: ADD_FAILURE() << "type " << int(f.type);
    }
    EXPECT_GE(f.access, 0);
    // Access codes run from 0 to 4.
    EXPECT_LE(f.access, 4);
  }
}

// Field counts the PC servers list per section.
TEST(DeviceImageFields, RegistryCountsPerSection) {
  // Sixteen counts, one per section in number order, 266 registry fields in all.
  const int expected[kNumSections] = {68, 6, 37, 25, 15, 9, 36, 1, 5, 12, 7, 13, 7, 7, 17, 1};
  for (int s = 0; s < kNumSections; ++s) {
    int n = 0;
    // Counting rows with a registry name must agree with registry_field_count.
    for (const FieldDef* f : rows_of(s)) n += f->registry != nullptr;
    EXPECT_EQ(n, expected[s]) << section_info(s)->name;
    EXPECT_EQ(registry_field_count(s), expected[s]) << section_info(s)->name;
  }
  // Section numbers out of range count zero rather than failing.
  EXPECT_EQ(registry_field_count(-1), 0);
  EXPECT_EQ(registry_field_count(16), 0);
}

// The registry order lists of the PC servers name only fields of the table.
TEST(DeviceImageFields, RegistryListNamesExist) {
  // These 36 names, in the order the registry lists them, must each resolve in the unit section.
  const char* units[] = {"ip", "mac", "name", "custom_voice", "description", "location",
                         "auto_status_enable", "interval", "on_change_enable",
                         "percent_change", "in_use", "time_zone", "status", "pgate_name",
                         "pgate_custom_voice", "pgate_in_use", "pgate_status",
                         "node_support_level", "pgate_version", "pgate_volts", "pgate_amps",
                         "pgate_watts", "cameras", "diag_linux_ver", "diag_firmware_ver",
                         "diag_diskfree", "diag_uptime", "diag_ramused", "diag_ack_timeouts",
                         "diag_pack_recv", "diag_pack_trans", "diag_pack_errors",
                         "diag_error_mask", "diag_clock_timeouts", "wireless_channel",
                         "wireless_channelchange"};
  std::set<const FieldDef*> seen;
  for (const char* n : units) {
    const FieldDef* f = find_registry_field(kSecUnits, n);
    ASSERT_NE(f, nullptr) << n;
    seen.insert(f);
  }
  // 36 distinct rows, equal to the unit section's registry count, so the list covers each registry
  // field there exactly once.
  EXPECT_EQ(seen.size(), 36u);
}

// ---------------------------------------------------------------------------
// Sections and record addresses.
// ---------------------------------------------------------------------------
TEST(DeviceImageSections, TileTheImageExactly) {
  // Sections without a parent must tile the image end to end; embedded ones must fit inside one
  // record of their parent.
  std::vector<const SectionInfo*> top;
  for (int s = 0; s < kNumSections; ++s) {
    const SectionInfo* si = section_info(s);
    ASSERT_NE(si, nullptr);
    EXPECT_EQ(si->number, s);
    if (si->parent < 0) {
      top.push_back(si);
    } else {
      // Embedded sections lie inside one record of their parent.
      const SectionInfo* p = section_info(si->parent);
      // An embedded section's start is its place inside record 0 of the parent.
      EXPECT_EQ(si->start, p->start + si->offset_in_parent) << si->name;
      // All its records together must fit within a single parent record.
      EXPECT_LE(si->offset_in_parent + si->record_size * uint32_t(si->count), p->record_size)
          << si->name;
    }
  }
  // Sorting by start lets the loop check that each top-level section begins where the previous one
  // ends.
  std::sort(top.begin(), top.end(),
            [](const SectionInfo* a, const SectionInfo* b) { return a->start < b->start; });
  uint64_t pos = 0;
  for (const SectionInfo* si : top) {
    EXPECT_EQ(si->start, pos) << si->name;
    // 64-bit arithmetic keeps size times count from overflowing.
    pos = si->start + uint64_t(si->record_size) * uint64_t(si->count);
  }
  EXPECT_EQ(pos, kImageSize);
  // Eleven top-level sections; the other five (channels, IP alarms, contacts, outlets, network)
  // are embedded.
  EXPECT_EQ(top.size(), 11u);
  // Numbers outside 0 to 15 give no section.
  EXPECT_EQ(section_info(-1), nullptr);
  EXPECT_EQ(section_info(16), nullptr);
}

TEST(DeviceImageSections, LastByteIsEndOfLastEnterpriseEntry) {
  // Enterprise starts at 694408 with 4-byte records, so entry 31 begins at 694408 + 124 = 694532.
  const std::ptrdiff_t e31 = record_offset(kSecEnterprise, 31, 0);
  EXPECT_EQ(e31, 694532);
  // Its last byte, 694535, is the last byte of the image, so kImageSize is 694536.
  EXPECT_EQ(e31 + std::ptrdiff_t(section_info(kSecEnterprise)->record_size) - 1, 694535);
  // The struct layout gives the same end.
  EXPECT_EQ(offsetof(molvo_def, enterprise[31].ip) + sizeof(uint32_t), kImageSize);
}

TEST(DeviceImageSections, NamesAndDescriptions) {
  const char* names[] = {"system", "datalog", "channels", "ip_alarms", "profiles",
                         "contacts", "units", "classes", "holidays", "security",
                         "outlets", "input_templates", "cameras", "network", "reports",
                         "enterprise"};
  const char* desc[] = {"Main System Programming", "Datalog Programming",
                        "Channel Programming", "IP Alarm Programming", "Profiles",
                        "Contacts", "Unit Programming", "Class Descriptions",
                        "Holiday Descriptions", "Security", "Outlets", "Input Templates",
                        "Camera Setup", "Network Setup", "Report Setup",
                        "Enterprise Group List"};
  // Names and descriptions are indexed by section number.
  for (int s = 0; s < kNumSections; ++s) {
    EXPECT_STREQ(section_info(s)->name, names[s]);
    EXPECT_STREQ(section_info(s)->description, desc[s]);
  }
}

// The direct address rules against the literal formulas.
TEST(DeviceImageSections, RecordOffsetRules) {
  struct Case { int section, id1, id2; long expected; };
  // An address is the section start plus the parent record size times id1 plus the record size
  // times id2; channel 10 of unit 31 is 2212 + 18404 × 31 + 224 × 10 = 574976.
  const Case cases[] = {
      {kSecSystem, 0, 0, 0},
      {kSecDatalog, 0, 0, 1404},
      {kSecUnits, 3, 0, 1424 + 18404L * 3},
      {kSecOutlets, 5, 7, 1588 + 18404L * 5 + 64 * 7},
      {kSecChannels, 31, 10, 2212 + 18404L * 31 + 224 * 10},
      {kSecIpAlarms, 2, 63, 4676 + 18404L * 2 + 236 * 63},
      {kSecNetwork, 9, 0, 19780 + 18404L * 9},
      {kSecClasses, 63, 0, 590352 + 32 * 63},
      {kSecProfiles, 63, 0, 592400 + 1373L * 63},
      {kSecContacts, 4, 7, 592701 + 1373L * 4 + 134 * 7},
      {kSecHolidays, 23, 0, 680272 + 22 * 23},
      {kSecCameras, 127, 0, 680800 + 60 * 127},
      {kSecSecurity, 0, 0, 688480},
      {kSecInputTemplates, 14, 0, 688532 + 172 * 14},
      {kSecReports, 7, 0, 691112 + 412 * 7},
      {kSecEnterprise, 31, 0, 694408 + 4 * 31},
  };
  for (const Case& c : cases)
    EXPECT_EQ(record_offset(c.section, c.id1, c.id2), c.expected) << c.section;
  // Unknown sections give offset -1, and record_address gives null for them.
  EXPECT_EQ(record_offset(-1, 0, 0), -1);
  EXPECT_EQ(record_offset(16, 0, 0), -1);
  auto img = make_image();
  EXPECT_EQ(record_address(img.get(), 16, 0, 0), nullptr);
  EXPECT_EQ(record_address(img.get(), kSecCameras, 2, 0),
            static_cast<void*>(&img->cameras[2]));
  // A contact is reached inside its profile record.
  EXPECT_EQ(record_address(img.get(), kSecContacts, 3, 5),
            static_cast<void*>(&img->profiles[3].contact[5]));
}

TEST(DeviceImageSections, EmbeddedRecordsThroughTheUnitRecord) {
  auto img = make_image();
  auto* base = reinterpret_cast<uint8_t*>(img.get());
  // Unit and channel pairs covering first, last and middle indexes.
  const int pairs[][2] = {{0, 0}, {1, 3}, {7, 10}, {17, 5}, {31, 7}};
  for (const auto& p : pairs) {
    const int u = p[0], c = p[1];
    SCOPED_TRACE(testing::Message() << "u=" << u << " c=" << c);
    const std::ptrdiff_t unit = record_offset(kSecUnits, u, 0);
    // 2212 is the unit section start 1424 plus the channel array offset 788 within a unit record.
    EXPECT_EQ(unit + 788 + 224 * c, 2212 + 18404L * u + 224 * c);
    EXPECT_EQ(record_offset(kSecChannels, u, c), unit + 788 + 224 * c);
    // Outlets, IP alarms and the network record sit at 164, 3252 and 18356 in the unit record; c %
    // 8 and c * 6 keep the second index within 8 outlets and 64 alarms.
    EXPECT_EQ(record_offset(kSecOutlets, u, c % 8), unit + 164 + 64 * (c % 8));
    EXPECT_EQ(record_offset(kSecIpAlarms, u, c * 6), unit + 3252 + 236 * (c * 6));
    EXPECT_EQ(record_offset(kSecNetwork, u, 0), unit + 18356);
    // The structures agree with the table.
    EXPECT_EQ(record_address(img.get(), kSecChannels, u, c),
              static_cast<void*>(&img->units[u].channel[c]));
    EXPECT_EQ(record_address(img.get(), kSecOutlets, u, c % 8),
              static_cast<void*>(&img->units[u].pgate_outlet[c % 8]));
    EXPECT_EQ(record_address(img.get(), kSecIpAlarms, u, c * 6),
              static_cast<void*>(&img->units[u].ip_alarm[c * 6]));
    EXPECT_EQ(record_address(img.get(), kSecNetwork, u, 0),
              static_cast<void*>(&img->units[u].Network));
    // Unit records follow one another every 18404 bytes from 1424.
    EXPECT_EQ(static_cast<uint8_t*>(record_address(img.get(), kSecUnits, u, 0)),
              base + 1424 + 18404L * u);
  }
}

// Each section's two index bounds; the second is 1 for sections addressed by one index only.
TEST(DeviceImageSections, IndexBounds) {
  struct Case { int section, b1, b2; };
  const Case cases[] = {
      {kSecSystem, 1, 1},    {kSecDatalog, 1, 1},        {kSecChannels, 32, 11},
      {kSecIpAlarms, 32, 64}, {kSecProfiles, 64, 1},     {kSecContacts, 64, 8},
      {kSecUnits, 32, 1},    {kSecClasses, 64, 1},       {kSecHolidays, 24, 1},
      {kSecSecurity, 1, 1},  {kSecOutlets, 32, 8},       {kSecInputTemplates, 15, 1},
      {kSecCameras, 128, 1}, {kSecNetwork, 32, 1},       {kSecReports, 8, 1},
      {kSecEnterprise, 32, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(section_info(c.section)->name);
    EXPECT_EQ(section_info(c.section)->bound1, c.b1);
    EXPECT_EQ(section_info(c.section)->bound2, c.b2);
    // Both corners inside the bounds pass; reaching either bound or going negative in either index
    // fails.
    EXPECT_TRUE(index_in_bounds(c.section, 0, 0));
    EXPECT_TRUE(index_in_bounds(c.section, c.b1 - 1, c.b2 - 1));
    EXPECT_FALSE(index_in_bounds(c.section, c.b1, 0));
    EXPECT_FALSE(index_in_bounds(c.section, 0, c.b2));
    EXPECT_FALSE(index_in_bounds(c.section, -1, 0));
    EXPECT_FALSE(index_in_bounds(c.section, 0, -1));
  }
  EXPECT_FALSE(index_in_bounds(16, 0, 0));
  EXPECT_FALSE(index_in_bounds(-1, 0, 0));
}

TEST(DeviceImageSections, CapacitiesInVersionOrder) {
  // The order is fixed and the test pins both order and values, starting with the version, 9 here.
  const std::pair<const char*, int> expected[] = {
      {"version", 9},     {"slaves", 32},          {"channels", 11},    {"ip_alarms", 64},
      {"classes", 64},    {"profiles", 64},        {"holidays", 24},    {"input_templates", 15},
      {"classes_per", 64}, {"contacts_per", 8},    {"outlets_per", 8},  {"cameras", 128},
      {"hosts_per", 32},  {"reports", 8}};
  // Checking the count first keeps the loop from reading past the expected list.
  ASSERT_EQ(kCapacityCount, std::size(expected));
  for (std::size_t i = 0; i < kCapacityCount; ++i) {
    EXPECT_STREQ(kCapacities[i].name, expected[i].first);
    EXPECT_EQ(kCapacities[i].value, expected[i].second);
  }
}

// ---------------------------------------------------------------------------
// Lookups.
// ---------------------------------------------------------------------------
TEST(DeviceImageLookup, RegistryAndApiNamesDiffer) {
  // Fields whose registry name and API key differ.
  struct Pair { int section; const char* registry; const char* api; };
  const Pair pairs[] = {
      {kSecChannels, "type", "io_type"},       {kSecChannels, "enabled", "enable"},
      {kSecIpAlarms, "enabled", "enable"},     {kSecContacts, "enabled", "enable"},
      {kSecContacts, "destination", "destination_string"},
      {kSecUnits, "mac", "serial"},            {kSecUnits, "interval", "slave_interval"},
      {kSecUnits, "percent_change", "slave_percent_change"},
      {kSecUnits, "auto_status_enable", "slave_auto_status_enable"},
      {kSecUnits, "on_change_enable", "slave_on_change_enable"},
      {kSecSecurity, "enable_ras", "enable_RAS"},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.registry);
    const FieldDef* by_reg = find_registry_field(p.section, p.registry);
    ASSERT_NE(by_reg, nullptr);
    EXPECT_EQ(find_api_field(p.section, p.api), by_reg);
    EXPECT_STREQ(by_reg->api, p.api);
    // Each name works only in its own map.
    EXPECT_EQ(find_api_field(p.section, p.registry), nullptr);
    if (std::string(p.api) == "enable_RAS") {
      // Registry names ignore case, so this one is the same registry name.
      EXPECT_EQ(find_registry_field(p.section, p.api), by_reg);
    } else {
      // The API key is no registry name either, except where the two differ only in case.
      EXPECT_EQ(find_registry_field(p.section, p.api), nullptr);
    }
  }
}

TEST(DeviceImageLookup, CaseAndSectionRules) {
  // Registry names compare without regard to case; API keys exactly.
  EXPECT_EQ(find_registry_field(kSecChannels, "NAME"), find_registry_field(kSecChannels, "name"));
  EXPECT_EQ(find_api_field(kSecChannels, "NAME"), nullptr);
  // API keys compare exactly, so enable_ras misses enable_RAS.
  EXPECT_EQ(find_api_field(kSecSecurity, "enable_ras"), nullptr);
  // API-only fields are not in the registry.
  for (const char* n : {"needs_update", "flash_request", "channel", "Network", "camera_ip"}) {
    EXPECT_EQ(find_registry_field(kSecUnits, n), nullptr) << n;
    EXPECT_NE(find_api_field(kSecUnits, n), nullptr) << n;
  }
  EXPECT_EQ(find_registry_field(kSecDatalog, "data_reading"), nullptr);
  // The network record's update byte is registered, unlike the others.
  EXPECT_NE(find_registry_field(kSecNetwork, "needs_update"), nullptr);
  // Sections 14 and 15 have no API map.
  for (int s : {kSecReports, kSecEnterprise}) {
    // Rows of reports and enterprise carry no API key, and their registry names are not API keys.
    for (const FieldDef* f : rows_of(s)) {
      EXPECT_EQ(f->api, nullptr);
      EXPECT_EQ(find_api_field(s, f->registry), nullptr);
      EXPECT_EQ(find_registry_field(s, f->registry), f);
    }
  }
  // Every row of sections 0..13 is reachable by its API key.
  for (int s = 0; s < kSecReports; ++s)
    for (const FieldDef* f : rows_of(s)) EXPECT_EQ(find_api_field(s, f->api), f) << f->api;
  // Unknown names and sections.
  EXPECT_EQ(find_registry_field(kSecSystem, "nope"), nullptr);
  // Empty names, prefixes and extensions of a real name ("tim", "timex" for time) find nothing:
  // the whole name must match.
  EXPECT_EQ(find_registry_field(kSecSystem, ""), nullptr);
  EXPECT_EQ(find_registry_field(kSecSystem, "tim"), nullptr);
  EXPECT_EQ(find_registry_field(kSecSystem, "timex"), nullptr);
  EXPECT_EQ(find_registry_field(16, "name"), nullptr);
  EXPECT_EQ(find_api_field(-1, "name"), nullptr);
  // section_fields gives two null pointers for an unknown section.
  auto [a, b] = section_fields(16);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
}

// ---------------------------------------------------------------------------
// Text and hex helpers, through the table.
// ---------------------------------------------------------------------------
TEST(DeviceImageText, FullWidthTextHasNoNulAndRoundTrips) {
  auto img = make_image();
  const FieldDef* f = find_registry_field(kSecChannels, "name");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->width, 32);
  // field_address combines the record address of unit 2, channel 4 with the field's offset.
  char* field = static_cast<char*>(field_address(img.get(), *f, 2, 4));
  ASSERT_EQ(field, img->units[2].channel[4].name);
  // The neighbouring field (custom_voice) holds text, so a reader that
  // overran the width would pick it up.
  write_text(img->units[2].channel[4].custom_voice, "NEIGHBOUR");
  const std::string v32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  // 32 characters fill the 32-byte field exactly, leaving no terminator.
  write_text(field, f->width, v32);
  EXPECT_EQ(std::memchr(field, 0, 32), nullptr);
  // read_text stops at the width, so it never runs into the neighbouring text.
  const std::string back = read_text(field, f->width);
  EXPECT_EQ(back.size(), 32u);
  EXPECT_EQ(back, v32);
  // Longer text is cut; shorter text zero-fills the rest.
  write_text(field, f->width, v32 + "EXTRA");
  EXPECT_EQ(read_text(field, f->width), v32);
  // Cutting the overlong text left the neighbouring field intact.
  EXPECT_EQ(read_text(img->units[2].channel[4].custom_voice), "NEIGHBOUR");
  write_text(field, f->width, "abc");
  EXPECT_EQ(read_text(field, f->width), "abc");
  // The bytes after a short text are zeroed, not left over from the 32-character value.
  for (int i = 3; i < 32; ++i) EXPECT_EQ(field[i], 0) << i;
  write_text(field, f->width, "");
  EXPECT_EQ(read_text(field, f->width), "");
  // The profile's 7-byte ack code, via the uint8_t overloads.
  auto* ack = reinterpret_cast<uint8_t*>(img->profiles[1].ack_code);
  // All seven bytes are used, again with no terminator.
  write_text(ack, 7, "1234567");
  EXPECT_EQ(read_text(ack, 7), "1234567");
  // The profile's sequence field is still zero after the full-width write.
  EXPECT_EQ(img->profiles[1].sequence, 0);
}

TEST(DeviceImageText, WirelessSerialLeavesNeighboursUntouched) {
  auto img = make_image();
  channel_def& ch = img->units[5].channel[9];
  // Sentinel values in neighbouring bytes would show any spill from the 4-byte serial written at
  // offset 212.
  ch.minmax_reset = 0x5A;
  ch.send_snapshot = 0xA5;
  ch.wireless_end = 0x77;
  const FieldDef* f = find_registry_field(kSecChannels, "wireless_sn");
  ASSERT_NE(f, nullptr);
  const uint32_t sn = 0xDEADBEEF;
  // The serial is copied in host byte order, width 4, at offset 212 of the channel record.
  std::memcpy(field_address(img.get(), *f, 5, 9), &sn, f->width);
  EXPECT_EQ(ch.wireless_sn, sn);
  EXPECT_EQ(ch.minmax_reset, 0x5A);
  EXPECT_EQ(ch.send_snapshot, 0xA5);
  EXPECT_EQ(ch.wireless_end, 0x77);
  const auto* rec = reinterpret_cast<const uint8_t*>(&ch);
  // Raw bytes 210 and 211 confirm the struct members sit where the table says.
  EXPECT_EQ(rec[210], 0x5A);
  EXPECT_EQ(rec[211], 0xA5);
}

TEST(DeviceImageText, HexOfBytesFields) {
  auto img = make_image();
  const FieldDef* mac = find_registry_field(kSecUnits, "mac");
  ASSERT_NE(mac, nullptr);
  auto* p = static_cast<uint8_t*>(field_address(img.get(), *mac, 1, 0));
  const uint8_t value[6] = {0x00, 0x1A, 0x2b, 0xFF, 0x80, 0x09};
  std::memcpy(p, value, 6);
  // Output is two upper-case hex digits per byte, e.g. 0x2b becomes 2B.
  const std::string hex = bytes_to_hex(p, mac->width);
  EXPECT_EQ(hex, "001A2BFF8009");
  EXPECT_EQ(hex.size(), 12u);

  uint8_t out[6];
  // Lower-case input is accepted.
  EXPECT_TRUE(hex_to_bytes("001a2bff8009", out, 6));
  EXPECT_EQ(std::memcmp(out, value, 6), 0);
  // Short text: the rest is zero, and the whole width is always written.
  std::memset(out, 0xEE, sizeof out);
  // Two bytes given by the text, the other four zeroed.
  EXPECT_TRUE(hex_to_bytes("ABCD", out, 6));
  const uint8_t short_expected[6] = {0xAB, 0xCD, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(out, short_expected, 6), 0);
  // Malformed text is reported but never writes past the width.
  uint8_t guard[8];
  std::memset(guard, 0xEE, sizeof guard);
  // Eight bytes of hex into a 6-byte width: false is returned, the first six bytes are written,
  // and nothing beyond them.
  EXPECT_FALSE(hex_to_bytes("0102030405060708", guard, 6));
  EXPECT_EQ(guard[5], 0x06);
  EXPECT_EQ(guard[6], 0xEE);
  // A non-hex digit and an odd digit count are both refused.
  EXPECT_FALSE(hex_to_bytes("0G", out, 1));
  EXPECT_FALSE(hex_to_bytes("ABC", out, 2));
  // Zero width gives an empty string.
  EXPECT_EQ(bytes_to_hex(out, 0), "");
}

TEST(DeviceImageText, Utf8OrReplacement) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Server Room", "Server Room"},
      {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8C\xA1", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8C\xA1"},  // 2, 3, 4 bytes
      {"Caf\xE9", "Caf" + r},                          // Latin-1 byte
      {"ab\xE2\x82", "ab" + r + r},                    // cut mid-character at the field's end
      {"\xC0\xAF", r + r},                             // overlong
      {"\xED\xA0\x80", r + r + r},                     // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},             // past U+10FFFF
      {"\x80x\xFF", r + "x" + r},                      // stray continuation, invalid lead
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // Each byte that is not part of a valid sequence becomes one U+FFFD, as the counts show: two for
  // an overlong pair, three for a surrogate, four past U+10FFFF; a NUL is valid and kept.
  for (const Case& c : cases) EXPECT_EQ(utf8_or_replacement(c.in), c.out) << c.in;
}

}  // namespace
