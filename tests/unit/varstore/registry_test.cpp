// Variable registry: group table, value text both ways, get/set rules per
// access code and the side effects of the host's special fields.
#include <gtest/gtest.h>

#include <cstring>

#include "common/device_image/layout.h"
#include "common/secrets.h"
#include "runtime/debuglog.h"
#include "common/library_log.h"
#include "tests/unit/varstore/varstore_fixture.h"

using varstore::Field;
using varstore::find_field;

namespace {

// Checks each of the sixteen groups against a hand-written row and against the layout's own field
// table.
TEST(RegistryGroups, DescriptorsMatchTheLayout) {
  struct Row {
    int section;
    const char* name;
    const char* description;
    bool flag;
    int flag_offset;
    std::size_t count;
  };
  // The section number is the index given to group(); flag_offset is the update byte's position,
  // and is checked as 0 where has_update_flag is false.
  const Row rows[] = {
      {0, "system", "Main System Programming", false, 0, 68},
      {1, "datalog", "Datalog Programming", false, 0, 6},
      {2, "channels", "Channel Programming", true, 207, 37},
      {3, "ip_alarms", "IP Alarm Programming", true, 230, 25},
      {4, "profiles", "Profiles", false, 0, 15},
      {5, "contacts", "Contacts", false, 0, 9},
      {6, "units", "Unit Programming", true, 149, 36},
      {7, "classes", "Class Descriptions", false, 0, 1},
      {8, "holidays", "Holiday Descriptions", false, 0, 5},
      {9, "security", "Security", false, 0, 12},
      {10, "outlets", "Outlets", false, 0, 7},
      {11, "input_templates", "Input Templates", false, 0, 13},
      {12, "cameras", "Camera Setup", false, 0, 7},
      {13, "network", "Network Setup", false, 0, 7},
      {14, "reports", "Report Setup", false, 0, 17},
      {15, "enterprise", "Enterprise Group List", false, 0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.section);
    const varstore::Group* g = varstore::group(r.section);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->name, r.name);
    EXPECT_STREQ(g->description, r.description);
    EXPECT_EQ(g->has_update_flag, r.flag);
    EXPECT_EQ(g->update_flag_offset, r.flag_offset);
    // Every listed name resolves to a row of the field table.
    EXPECT_EQ(g->fields.size(), r.count);
    // Matching the layout's field count and finding every name in it means the group lists each
    // layout field, with the same offset and width.
    EXPECT_EQ(static_cast<int>(g->fields.size()), dimg::registry_field_count(r.section));
    for (const Field& f : g->fields) {
      const dimg::FieldDef* d = dimg::find_registry_field(r.section, f.name);
      ASSERT_NE(d, nullptr) << f.name;
      EXPECT_EQ(f.offset, d->offset);
      EXPECT_EQ(f.width, d->width);
    }
  }
  // Sections run from 0 to 15; 16 and -1 give null.
  EXPECT_EQ(varstore::group(16), nullptr);
  EXPECT_EQ(varstore::group(-1), nullptr);
  // Listing order is the protocol's, not byte order.
  EXPECT_STREQ(varstore::group(2)->fields[0].name, "type");
  EXPECT_STREQ(varstore::group(2)->fields[1].name, "status");
  EXPECT_STREQ(varstore::group(0)->fields[28].name, "time_server");
}

// Names match whole and regardless of case: a prefix fails, a section outside 0 to 15 fails, and
// needs_update is not registered as a variable.
TEST(RegistryGroups, FindIgnoresCase) {
  EXPECT_EQ(find_field(2, "NAME"), find_field(2, "name"));
  EXPECT_NE(find_field(2, "Name"), nullptr);
  EXPECT_EQ(find_field(2, "nam"), nullptr);
  EXPECT_EQ(find_field(2, "needs_update"), nullptr);  // not a variable
  EXPECT_EQ(find_field(16, "name"), nullptr);
}

// Converts `text` into a scratch record and reports the stored text.
struct Conv {
  // Whether text_to_value accepted the text.
  bool ok;
  // The field's text read back afterwards; after a refusal it shows the untouched 0xEE filler.
  std::string stored;
};
// The 4096-byte record is filled with 0xEE so that bytes the conversion does not write stay
// visible; value_to_text's result is dereferenced without a check.
Conv convert(int section, const char* name, const std::string& text) {
  std::vector<uint8_t> rec(4096, 0xEE);
  const Field* f = find_field(section, name);
  EXPECT_NE(f, nullptr) << name;
  const bool ok = varstore::text_to_value(*f, rec.data(), text);
  return {ok, *varstore::value_to_text(*f, rec.data())};
}

TEST(ValueText, TextToValueRulesPerType) {
  struct Case {
    int section;
    const char* field;
    std::string text;
    bool ok;
    std::string stored;  // ignored when refused
  };
  // Worked numbers: uint8 keeps 300 - 256 = 44, -1 becomes 255 and 256 becomes 0; uint32 stores -5
  // as 4294967296 - 5 = 4294967291; floats show one decimal, so 1.25 reads back as 1.2 and -3.75
  // as -3.8; 1e39 is beyond the float range and is refused.
  const Case cases[] = {
      // uint8 keeps the low 8 bits of a signed parse
      {2, "io_class", "300", true, "44"},
      {2, "io_class", "-1", true, "255"},
      {2, "io_class", "256", true, "0"},
      {2, "io_class", "abc", true, "0"},
      // uint16: 65534 is the largest accepted value
      {2, "priority", "65534", true, "65534"},
      {2, "priority", "65535", false, ""},
      {2, "priority", "-5", false, ""},
      {2, "priority", "99999999999", false, ""},
      {2, "priority", "12x", true, "12"},
      // uint32: 4294967295 refused, minus wraps as the 32-bit C library does
      {2, "rec_time", "4294967294", true, "4294967294"},
      {2, "rec_time", "4294967295", false, ""},
      {2, "rec_time", "4294967296", false, ""},
      {2, "rec_time", "-5", true, "4294967291"},
      {2, "rec_time", "", true, "0"},
      // float: one decimal; out of range, NaN and infinities refused
      {2, "calibration", "1.25", true, "1.2"},
      {2, "calibration", "-3.75", true, "-3.8"},
      {2, "calibration", "abc", true, "0.0"},
      {2, "calibration", "1e39", false, ""},
      {2, "calibration", "-1e39", false, ""},
      {2, "calibration", "1e400", false, ""},
      {2, "calibration", "nan", false, ""},
      {2, "calibration", "inf", false, ""},
      {2, "calibration", "3.4e38", true, "339999995214436424907732413799364296704.0"},
      // text: cut to the width, NUL-filled
      {2, "name", "Server room", true, "Server room"},
      {2, "name", "", true, ""},
      {2, "name", std::string(40, 'x'), true, std::string(32, 'x')},
      // line breaks are refused for every type
      {2, "name", "a\nb", false, ""},
      {2, "name", "a\rb", false, ""},
      {2, "rec_time", "5\n", false, ""},
  };
  // The stored text is compared only for accepted cases, since a refused one leaves filler.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " <- '" + c.text + "'");
    const Conv r = convert(c.section, c.field, c.text);
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.stored, c.stored);
    }
  }
}

// A refusal leaves the earlier value: 77 survives 65535, and "keep" survives a line break.
TEST(ValueText, RefusedConversionLeavesTheField) {
  std::vector<uint8_t> rec(4096, 0);
  const Field* f = find_field(2, "priority");
  ASSERT_TRUE(varstore::text_to_value(*f, rec.data(), "77"));
  EXPECT_FALSE(varstore::text_to_value(*f, rec.data(), "65535"));
  EXPECT_EQ(*varstore::value_to_text(*f, rec.data()), "77");
  const Field* n = find_field(2, "name");
  ASSERT_TRUE(varstore::text_to_value(*n, rec.data(), "keep"));
  EXPECT_FALSE(varstore::text_to_value(*n, rec.data(), "x\ny"));
  EXPECT_EQ(*varstore::value_to_text(*n, rec.data()), "keep");
}

// The 6-byte mac reads as 12 upper-case hex digits, first byte first.
TEST(ValueText, BytesAreHexInMemoryOrder) {
  std::vector<uint8_t> rec(4096, 0);
  const Field* mac = find_field(6, "mac");
  ASSERT_EQ(mac->width, 6);
  const uint8_t bytes[6] = {0x00, 0x1A, 0xff, 0x10, 0x02, 0xC3};
  std::memcpy(rec.data() + mac->offset, bytes, 6);
  EXPECT_EQ(*varstore::value_to_text(*mac, rec.data()), "001AFF1002C3");

  // Lower case accepted; exactly the width is written, missing or bad
  // pairs are zero bytes, bytes after the field stay.
  rec.assign(4096, 0xEE);
  // Sixteen digits are given but only the first 12 are used; the byte right after the field keeps
  // its 0xEE.
  ASSERT_TRUE(varstore::text_to_value(*mac, rec.data(), "0a0b0c0d0e0f1122"));
  EXPECT_EQ(*varstore::value_to_text(*mac, rec.data()), "0A0B0C0D0E0F");
  EXPECT_EQ(rec[static_cast<std::size_t>(mac->offset + 6)], 0xEE);
  // "01" gives 0x01, the bad pair "zz" gives 0, the lone "0" and the missing pairs give 0, so the
  // result is 01 followed by five zero bytes.
  ASSERT_TRUE(varstore::text_to_value(*mac, rec.data(), "01zz0"));
  EXPECT_EQ(*varstore::value_to_text(*mac, rec.data()), "010000000000");

  // A schedule-wide run of varied bytes must survive a round trip as upper-case hex.
  const Field* sched = find_field(2, "schedule");
  std::vector<uint8_t> r2(4096, 0);
  std::string hex;
  for (int i = 0; i < sched->width; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", (i * 37) & 0xFF);
    hex += b;
  }
  ASSERT_TRUE(varstore::text_to_value(*sched, r2.data(), hex));
  EXPECT_EQ(*varstore::value_to_text(*sched, r2.data()), hex);
}

// image_, vars_, img(), mem_, clock_ and the file helpers come from SandboxTest.
class RegistryImageTest : public SandboxTest {};

TEST_F(RegistryImageTest, GetRepliesAndUnknowns) {
  // The name is written straight into the image; the lookup ignores case, but the reply echoes the
  // request's own spelling, "NAME".
  std::strcpy(img()->units[0].channel[3].name, "Server room");
  EXPECT_EQ(image_->get(2, 0, 3, "NAME"), "2 0 3 NAME Server room\n");
  EXPECT_EQ(image_->get(2, 0, 3, "nosuch"), "ERROR Unknown Request (2 0 3 nosuch)\n");
  EXPECT_EQ(image_->get(16, 0, 0, "name"), "ERROR Unknown Request (16 0 0 name)\n");
  // Indices outside the layout never reach memory beyond the record arrays.
  EXPECT_EQ(image_->get(2, 0, 11, "name"), "ERROR Unknown Request (2 0 11 name)\n");
  EXPECT_EQ(image_->get(2, 32, 0, "name"), "ERROR Unknown Request (2 32 0 name)\n");
  EXPECT_EQ(image_->get(6, 1, 0, "mac"), "6 1 0 mac 000000000000\n");
}

TEST_F(RegistryImageTest, SetRulesPerAccessCode) {
  struct Case {
    int section, slave, channel;
    const char* name;
    std::string value;
    std::string reply;
    // True when set writes a key=value line to slave.1.
    bool stored;        // a line in the configuration file
    // True when set raises the channel's needs_update byte.
    bool update_flag;   // the record's update byte raised
  };
  // Forty characters, of which the reply and the stored line keep 32.
  const std::string long_name(40, 'n');
  const Case cases[] = {
      // 1: stored, flag raised
      {2, 1, 4, "Name", "Boiler", "2 1 4 Name Boiler\nOK\n", true, true},
      {2, 1, 5, "name", long_name, "2 1 5 name " + long_name.substr(0, 32) + "\nOK\n", true, true},
      {2, 1, 6, "priority", "65535", "2 1 6 priority\nERROR writing to shared memory\n", false, false},
      // 2: stored, no flag
      {2, 1, 7, "last_alarm", "1234", "2 1 7 last_alarm 1234\nOK\n", true, false},
      // 3: stored, flag raised
      {2, 1, 8, "wireless_sn", "99", "2 1 8 wireless_sn 99\nOK\n", true, true},
      // 4: memory only
      {2, 1, 9, "in_use", "1", "2 1 9 in_use 1\nOK\n", false, false},
      // 0: read only
      {6, 1, 0, "mac", "001122334455", "6 1 0 mac\nERROR variable is read only\n", false, false},
      {2, 1, 3, "real_value", "1.0", "2 1 3 real_value\nERROR variable is read only\n", false, false},
      // unknown field or record
      {2, 1, 3, "nosuch", "1", "2 1 3 nosuch\nERROR variable definition not found!\n", false, false},
      {2, 1, 11, "name", "x", "2 1 11 name\nERROR variable definition not found!\n", false, false},
      // a line break would split the stored line
      {2, 1, 10, "name", "a\nb", "2 1 10 name\nERROR writing to shared memory\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Each case starts from zeroed memory and no slave.1, so the file and the flag reflect that
    // one set only.
    std::memset(mem_.data(), 0, mem_.size());
    ::unlink(path("/nolt/conf/slave.1").c_str());
    EXPECT_EQ(vars_->set(c.section, c.slave, c.channel, c.name, c.value), c.reply);
    const std::string conf = read_file(path("/nolt/conf/slave.1"));
    const Field* f = find_field(c.section, c.name);
    if (c.stored) {
      std::string shown = c.value;
      // For text fields, the expected stored value is cut to the field width, as the reply is.
      if (f->type == dimg::kTypeText && shown.size() > static_cast<std::size_t>(f->width)) shown.resize(f->width);
      EXPECT_EQ(conf, varstore::variable_key(c.section, c.slave, c.channel, f->name) + "=" + shown + "\n");
    } else {
      EXPECT_EQ(conf, "");
    }
    // Only channels below 11 exist; the channel-11 case is skipped here so the check does not read
    // past the array.
    if (c.section == 2 && c.channel < 11) {
      EXPECT_EQ(img()->units[c.slave].channel[c.channel].needs_update, c.update_flag ? 1 : 0);
    }
  }
}

// The value is "0.1" followed by 300 zeros; its reply is cut to 191 characters and starts with the
// echoed request.
TEST_F(RegistryImageTest, SetRepliesForLongNumbersAreCut) {
  // A non-text reply is cut to 191 characters; the value is still stored.
  const std::string value = "1" + std::string(300, '0');
  const std::string reply = vars_->set(2, 0, 0, "calibration", "0." + value);
  EXPECT_EQ(reply.size(), 191u);
  EXPECT_EQ(reply.rfind("2 0 0 calibration 0.1000", 0), 0u);
}

// raise_update_flag returns 1 and sets the byte only for sections with a flag: section 6 flags the
// unit record, section 3 the ip_alarm entry, where 63 is the last valid index and 64 is refused;
// sections 4 and 13 have no flag and return 0.
TEST_F(RegistryImageTest, UpdateFlagsOnlyWhereTheSectionHasThem) {
  EXPECT_EQ(image_->raise_update_flag(6, 3, 0), 1);
  EXPECT_EQ(img()->units[3].needs_update, 1);
  EXPECT_EQ(image_->raise_update_flag(3, 2, 63), 1);
  EXPECT_EQ(img()->units[2].ip_alarm[63].needs_update, 1);
  EXPECT_EQ(image_->raise_update_flag(4, 1, 0), 0);
  EXPECT_EQ(image_->raise_update_flag(13, 1, 0), 0);
  EXPECT_EQ(image_->raise_update_flag(3, 2, 64), 0);
}

TEST_F(RegistryImageTest, SideEffectsOfTheHostFields) {
  // The expected log contents show that each fake program writes its own path and arguments to the
  // named file under /var/log.
  fake_program("/sbin/hwclock", "hwclock.log");
  fake_program("/nolt/sbin/sync-qel-clock", "sync.log");
  write_file(path("/nolt/etc/msmtp.conf"), "account default\n");

  // The clock: set through the clock seam, then the hardware clock command,
  // even though `time` is memory only.
  EXPECT_EQ(vars_->set(0, 0, 0, "time", "1700000000"), "0 0 0 time 1700000000\nOK\n");
  // The new time is read back from the fixture's clock.
  EXPECT_EQ(clock_.now(), 1700000000);
  EXPECT_EQ(read_file(path("/var/log/hwclock.log")), path("/sbin/hwclock") + " --utc --systohc\n");
  // time is memory only, so no sys_main line is written.
  EXPECT_FALSE(exists(path("/nolt/conf/sys_main")));

  // A refused clock text changes nothing and runs nothing.
  EXPECT_EQ(vars_->set(0, 0, 0, "time", "4294967295"), "0 0 0 time\nERROR writing to shared memory\n");
  EXPECT_EQ(clock_.now(), 1700000000);
  EXPECT_EQ(read_file(path("/var/log/hwclock.log")), path("/sbin/hwclock") + " --utc --systohc\n");

  // The time server starts the clock tool in the background.
  vars_->set(0, 0, 0, "time_server", "pool.example");
  // The file appears when the tool's shell opens it, its line a moment later.
  for (int i = 0; i < 1500 && read_file(path("/var/log/sync.log")).empty(); ++i) ::usleep(10000);
  EXPECT_EQ(read_file(path("/var/log/sync.log")), path("/nolt/sbin/sync-qel-clock") + " \n");

  // Mail settings remove the mail client's configuration.
  vars_->set(0, 0, 0, "smtp_port", "587");
  EXPECT_FALSE(exists(path("/nolt/etc/msmtp.conf")));

  // Host zone: only unit 0 relinks; another unit's field does not.
  const std::string link = path("/part2/etc2/timezone");
  // time_zone of unit 1 makes no link; only unit 0's relinks. Zone 5 points it at Pacific and zone
  // 23 at GB.
  vars_->set(6, 1, 0, "time_zone", "5");
  EXPECT_FALSE(exists(link));
  vars_->set(6, 0, 0, "time_zone", "5");
  // readlink does not add a terminating NUL; the zeroed buffer and the size - 1 limit keep the
  // target a terminated string.
  char target[512] = "";
  ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), path("/usr/share/tz/Pacific"));
  vars_->set(6, 0, 0, "time_zone", "23");
  std::memset(target, 0, sizeof target);
  ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), path("/usr/share/tz/GB"));
  // A zone outside the table leaves the link alone.
  vars_->set(6, 0, 0, "time_zone", "64");
  // Zone 64 is still stored in memory even though the link keeps its target.
  EXPECT_EQ(img()->units[0].time_zone, 64);
  std::memset(target, 0, sizeof target);
  ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), path("/usr/share/tz/GB"));
}

// Set only while SecretValuesNeverReachTheLog runs; the sink is removed before it is reset, so
// capture never follows a null pointer.
std::vector<std::string>* g_lines = nullptr;
void capture(int, const std::string& m) { g_lines->push_back(m); }

TEST_F(RegistryImageTest, SecretValuesNeverReachTheLog) {
  std::vector<std::string> lines;
  g_lines = &lines;
  // Level 9 lets every message through to capture.
  common::set_log_sink(capture, 9);
  vars_->set(0, 0, 0, "smtp_password", "hunter2secret");
  vars_->set(4, 1, 0, "data_password", "pw-of-profile");
  // save and init also log, so they must mask the stored secret values too.
  vars_->save(0, 0, 0, "");
  vars_->init(4, 1, 0);
  common::set_log_sink(nullptr, 0);
  g_lines = nullptr;
  ASSERT_FALSE(lines.empty());
  bool saw_mask = false;
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find("hunter2secret"), std::string::npos) << l;
    EXPECT_EQ(l.find("pw-of-profile"), std::string::npos) << l;
    // At least one line must show kSecretMask where a value was left out.
    saw_mask = saw_mask || l.find(common::kSecretMask) != std::string::npos;
  }
  EXPECT_TRUE(saw_mask);
  // The value itself is stored.
  EXPECT_NE(read_file(path("/nolt/conf/sys_main")).find("0 0 0 smtp_password=hunter2secret\n"), std::string::npos);
}

// debug_setup takes -d 4 and -l from argv; the first name set is logged at level 4 and so appears,
// but after set_debug_level(1) the second is dropped.
TEST_F(RegistryImageTest, MessagesGoToTheDebugLogAtItsLevel) {
  const std::string file = path("/var/log/pcprog.debug");
  const char* argv[] = {"pcprog", "-d", "4", "-l", file.c_str()};
  runtime::debug_setup(5, argv, "pcprog");
  runtime::library_log_to_debug_log();
  vars_->set(2, 0, 1, "name", "Visible name");
  // fb_pw appears in the log by name only, never with its value.
  vars_->set(0, 0, 0, "fb_pw", "not-for-logs");
  runtime::set_debug_level(1);
  vars_->set(2, 0, 1, "name", "Quiet name");
  // The debug log is closed before the file is read back.
  runtime::debug_close();
  // The library sink now points at the closed debug log, so it is removed.
  common::set_log_sink(nullptr, 0);
  const std::string log = read_file(file);
  EXPECT_NE(log.find("setvalue: 2 0 1 name Visible name"), std::string::npos) << log;
  EXPECT_EQ(log.find("Quiet name"), std::string::npos) << log;  // level 4 line above level 1
  EXPECT_EQ(log.find("not-for-logs"), std::string::npos) << log;
  EXPECT_NE(log.find("fb_pw"), std::string::npos) << log;
}

}  // namespace
