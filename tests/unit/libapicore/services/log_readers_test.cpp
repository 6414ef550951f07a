// EventLogReader, DataLogReader and the bodies of "doReadEventLog" and
// "doReadDataLog", on binary log files written into a sandbox root.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "common/files.h"
#include "libapicore/core/api_processing.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/pipeline_steps.h"
#include "libapicore/core/reply_text.h"
#include "libapicore/core/system_api.h"
#include "libapicore/services/data_log_reader.h"
#include "libapicore/services/event_log_reader.h"
#include "tests/unit/libapicore/schema_fixture.h"
#include "tests/unit/log_fixture.h"

namespace {

using nlohmann::json;
using logtest::event;
using logtest::sample;

// A device image with the names the descriptions read.
std::unique_ptr<dimg::molvo_def> named_image() {
  // Names are placed at the exact indices the description cases use. The same image serves the
  // event-log fixtures.
  auto image = std::make_unique<dimg::molvo_def>();
  dimg::write_text(image->units[0].name, "Host");
  dimg::write_text(image->units[2].name, "Lab");
  dimg::write_text(image->units[0].channel[3].name, "Server Room");
  dimg::write_text(image->units[2].channel[1].name, "Door");
  dimg::write_text(image->units[0].ip_alarm[5].name, "Router");
  dimg::write_text(image->units[2].pgate_name, "Rack PDU");
  dimg::write_text(image->units[2].pgate_outlet[4].name, "Fan");
  dimg::write_text(image->profiles[7].name, "Alice");
  dimg::write_text(image->profiles[7].contact[1].destination, "alice@example.com");
  dimg::write_text(image->profiles[7].contact[0].destination, "555-0100");
  // A name that fills its whole field has no NUL after it.
  std::memset(image->units[1].name, 'N', sizeof image->units[1].name);
  return image;
}

// Copies r, applies the change and returns the copy. The captureless lambdas in the table convert
// to this function pointer.
logs::EventRecord with(logs::EventRecord r, void (*f)(logs::EventRecord&)) {
  f(r);
  return r;
}

struct DescriptionCase {
  const char* what;
  logs::EventRecord record;
  const char* description;
};

// Each case gives an event(time, code, unit, ...) record and the exact text expected. Out-of-range
// indices from the file must give empty names, not reads past the image's tables.
TEST(EventDescriptions, Table) {
  auto image = named_image();
  const DescriptionCase cases[] = {
      {"no data", event(1, 0), "zero event code --- event has no data"},
      {"boot", event(1, 1), "System boot occurred on Host: Host"},
      {"boot, full-width name", event(1, 1, 1), "System boot occurred on Host: NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN"},
      {"log-in via website", with(event(1, 2), [](logs::EventRecord& r) {
         // The address value is printed high byte first: 0xC0A80105 gives 192.168.1.5.
         r.status = 0; r.method = 1; r.user = 7; r.address = 0xC0A80105; }),
       "Alice logged-in via website from 192.168.1.5."},
      {"failed log-in via the PC program", with(event(1, 2), [](logs::EventRecord& r) {
         r.status = 2; r.method = 0; r.address = 0x0A000001; }),
       "Attempted log-in via Deskara from 10.0.0.1 failed."},
      {"high limit in degrees F", with(event(1, 3, 0, 3, 0, 5), [](logs::EventRecord& r) {
         // One decimal with printf rounding: 81.25 is exact in binary and rounds to even, giving
         // 81.2; -7.96 becomes -8.0 and -5.25 becomes -5.2.
         r.limit = 80.0f; r.reading = 81.25f; }),
       "High Alarm Detected - Host: Server Room - Level crossed limit of 80.0\xC2\xB0" "F, reading is 81.2\xC2\xB0" "F"},
      {"low limit in degrees C, flag bit set", with(event(1, 3, 0, 3, 1, 0x84), [](logs::EventRecord& r) {
         r.limit = -5.25f; r.reading = -7.96f; }),
       "Low Alarm Detected - Host: Server Room - Level crossed limit of -5.2\xC2\xB0" "C, reading is -8.0\xC2\xB0" "C"},
      {"input type 19 too high", event(1, 3, 2, 1, 19, 5), "Alarm Detected - Lab: Door is too high."},
      {"water detected", event(1, 3, 0, 3, 3, 2), "Alarm Detected - Host: Server Room has detected water."},
      {"return to normal with reading", with(event(1, 3, 0, 3, 2, 7), [](logs::EventRecord& r) { r.reading = 45.55f; }),
       "Return to normal - Host: Server Room is now 45.5 %RH."},
      {"return to normal, switch input", event(1, 3, 2, 1, 17, 7), "Return to normal - Lab: Door is now ON"},
      {"sensor trouble", event(1, 3, 0, 3, 0, 8), "Sensor Trouble Alarm - Host: Ch 4 Server Room"},
      {"node silent", event(1, 3, 2, 255, 15, 10), "Alarm Detected - Node 2 Lab is not responding."},
      {"powergate silent", event(1, 3, 2, 255, 15, 11), "Alarm Detected - Zezeredud: Rack PDU is not responding."},
      {"undefined alarm type", event(1, 3, 0, 3, 0, 99), "Alarm type undefined: 99"},
      {"IP alarm, redundant", with(event(1, 3, 0, 5, 20, 2), [](logs::EventRecord& r) {
         r.type = 1; r.address = 0xC0A80101; }),
       "Alarm Detected - Host: Router @ 192.168.1.1 is not responding. (Redundant) 2"},
      {"IP alarm timed out", with(event(1, 3, 0, 5, 20, 6), [](logs::EventRecord& r) { r.address = 0x0A000002; }),
       "Alarm Detected - Host: Router @ 10.0.0.2 is not responding."},
      {"IP alarm back", with(event(1, 3, 0, 5, 20, 7), [](logs::EventRecord& r) { r.address = 0x0A000002; }),
       "Return to normal - Host: Router @ 10.0.0.2 is now responding."},
      {"ack from web page", with(event(1, 4, 0, 3, 0), [](logs::EventRecord& r) { r.method = 5; r.user = 7; }),
       "Alarm acknowledged  - from Web page - Host: Server Room was acknowledged by Alice."},
      {"ack of IP alarm, no Until Ack.", with(event(1, 4, 0, 5, 20), [](logs::EventRecord& r) {
         r.method = 2; r.address = 0x0A000001; }),
       "Alarm acknowledged  - no Until Ack. contacts, Host: Router @ 10.0.0.1 was acknowledged by QEL host."},
      {"ack after maximum calls", with(event(1, 4, 0, 3, 0), [](logs::EventRecord& r) { r.method = 4; r.user = 7; }),
       "Alarm acknowledged  - after maximum number of calls attempted. was acknowledged by Alice."},
      {"ack from SNMP, no item", with(event(1, 4, 0, 255, 0), [](logs::EventRecord& r) { r.method = 6; }),
       "Alarm acknowledged  - from SNMP software - "},
      {"email delivered", with(event(1, 5), [](logs::EventRecord& r) {
         r.status = 0; r.type = 4; r.user = 7; r.method = 1; }),
       "Alarm message delivered successfully via email to Alice, alice@example.com."},
      {"invalid SMTP configuration", with(event(1, 5), [](logs::EventRecord& r) {
         r.status = 3; r.type = 4; r.user = 7; r.method = 1; }),
       "Alice : Email message to alice@example.com - Invalid SMTP configuration."},
      {"call busy", with(event(1, 5), [](logs::EventRecord& r) { r.status = 2; r.user = 7; r.method = 0; }),
       "Call to Alice, 555-0100 was busy."},
      {"inbound call", with(event(1, 6), [](logs::EventRecord& r) { r.status = 1; r.user = 7; }),
       "Inbound voice call received from Alice - User code match."},
      {"node disconnected", with(event(1, 7, 2, 255, 3), [](logs::EventRecord& r) {
         // Node events print the address the other way round from log-in and IP alarm events:
         // 0x0700000A reads as 10.0.0.7.
         r.type = 1; r.address = 0x0700000A; }),
       "Node: Lab at 10.0.0.7 disconnected..."},
      {"node connected", with(event(1, 7, 2), [](logs::EventRecord& r) { r.type = 2; r.address = 0x0700000A; }),
       "Node: Lab at 10.0.0.7 connected"},
      {"watchdog", with(event(1, 8), [](logs::EventRecord& r) { r.type = 1; r.method = 8; }),
       "PC Programing Socket process watchdog failed to respond."},
      {"modem diagnostics", with(event(1, 8), [](logs::EventRecord& r) { r.type = 1; r.method = 17; }),
       "Modem diagnostics completed."},
      {"outlet cycled", with(event(1, 9, 2, 4), [](logs::EventRecord& r) { r.method = 0; r.status = 2; }),
       "Fan cycled at Rack PDU"},
      {"powergate connected", with(event(1, 9, 2), [](logs::EventRecord& r) { r.method = 1; }),
       "Rack PDU connected on Host (or Node): Lab"},
      // Indices from the file that lie outside the image's tables give
      // empty names instead of reading beyond them.
      {"out-of-range unit and channel", event(1, 3, 200, 77, 0, 8), "Sensor Trouble Alarm - : Ch 78 "},
      {"out-of-range user and contact", with(event(1, 5), [](logs::EventRecord& r) {
         // User 64 and method 200 lie outside the profile and contact tables, so both names are
         // empty while the sentence around them stays intact.
         r.status = 2; r.user = 64; r.method = 200; }),
       "Call to ,  was busy."},
      {"out-of-range outlet", with(event(1, 9, 2, 8), [](logs::EventRecord& r) { r.method = 0; r.status = 1; }),
       " switched on at Rack PDU"},
      {"out-of-range IP alarm", with(event(1, 3, 31, 64, 20, 7), [](logs::EventRecord& r) { r.address = 0; }),
       "Return to normal - :  @ 0.0.0.0 is now responding."},
      {"unlisted status", with(event(1, 2), [](logs::EventRecord& r) { r.status = 9; }), ""},
      {"code above 9", event(1, 12), ""},
  };
  for (const DescriptionCase& c : cases) {
    SCOPED_TRACE(c.what);
    logs::EventRecord r = c.record;
    // The description is computed on the record as the reader hands it over. Without this mask,
    // the 0x84 and 0x82 cases would hit the undefined-type branch.
    r.alarm_type &= 0x7F;  // as the reader does before describing
    EXPECT_EQ(qel::EventLogReader::read_event_description(image.get(), r), c.description);
  }
}

// Codes 1 and 7 share "SYS", and 2 and 6 share "LOGIN". Codes 10 to 14 become "UD" plus the
// number, 15 is "SAMPLE", and anything above that is "Event Code N".
TEST(EventDescriptions, EventCodeTextsAndUnits) {
  struct Case { int code; const char* text; };
  for (Case c : {Case{0, "NO DATA"}, Case{1, "SYS"}, Case{7, "SYS"}, Case{2, "LOGIN"}, Case{6, "LOGIN"},
                 Case{3, "ALARM"}, Case{4, "ACK"}, Case{5, "NOTIFY"}, Case{8, "DIAG"}, Case{9, "ZEZEREDUD"},
                 Case{10, "UD10"}, Case{14, "UD14"}, Case{15, "SAMPLE"}, Case{16, "Event Code 16"},
                 Case{255, "Event Code 255"}}) {
    EXPECT_EQ(qel::EventLogReader::get_event_code(event(1, static_cast<uint8_t>(c.code))), c.text);
  }
  // Only the listed unit codes have text. The degree units carry no leading space while the others
  // do, and code 3 gives "".
  EXPECT_EQ(qel::EventLogReader::get_unit_string(27), "\xC2\xB0" "F");
  EXPECT_EQ(qel::EventLogReader::get_unit_string(26), "\xC2\xB0" "C");
  EXPECT_EQ(qel::EventLogReader::get_unit_string(9), " %RH");
  EXPECT_EQ(qel::EventLogReader::get_unit_string(16), " V");
  EXPECT_EQ(qel::EventLogReader::get_unit_string(18), " %");
  EXPECT_EQ(qel::EventLogReader::get_unit_string(23), " Amps");
  EXPECT_EQ(qel::EventLogReader::get_unit_string(24), " FPM");
  EXPECT_EQ(qel::EventLogReader::get_unit_string(3), "");
}

class EventLogTest : public ::testing::Test {
 protected:
  // image_ is filled before the reader runs. scoped_ is built from &clock_, which is declared
  // before it, so the clock exists when it is installed.
  EventLogTest() : image_(named_image()), scoped_(&clock_) {}

  // Events of the result as (unit_id, time_stamp) pairs.
  static std::vector<std::pair<int, int>> ids(const json& result) {
    std::vector<std::pair<int, int>> out;
    for (const json& e : result.at("events")) out.emplace_back(e.at("unit_id").get<int>(), e.at("time_stamp").get<int>());
    return out;
  }

  // Unit and input -1 mean no filter, both flags false mean no kind filter, and kNoUpperBound with
  // duration 0 means no time window, so every readable event comes back.
  json read_all() { return reader_.read(image_.get(), -1, -1, false, false, logs::kNoUpperBound, 0); }

  logtest::LogSandbox box_;
  std::unique_ptr<dimg::molvo_def> image_;
  common::FakeClock clock_;
  common::ScopedClock scoped_;
  qel::EventLogReader reader_;
};

// Files form a ring A, B, C, D. The walk starts at the current file and steps to the previous
// letter, wrapping D before A, and lists each file newest first.
TEST_F(EventLogTest, WalksFromTheCurrentFileToOlderOnesNewestFirst) {
  // The unit of each record names its file: A=1, B=2, C=3, D=4.
  for (char s : {'A', 'B', 'C', 'D'}) {
    const uint8_t u = static_cast<uint8_t>(s - 'A' + 1);
    box_.write_event_file(s, {event(u * 100 + 1, 1, u), event(u * 100 + 2, 1, u)});
  }
  struct Case { char current; std::vector<int> order; };
  // With B current, for example, the order is B, A, D, C: 202, 201, 102, 101, 402, 401, 302, 301.
  for (Case c : {Case{'A', {1, 4, 3, 2}}, Case{'B', {2, 1, 4, 3}}, Case{'C', {3, 2, 1, 4}}, Case{'D', {4, 3, 2, 1}}}) {
    SCOPED_TRACE(std::string(1, c.current));
    box_.set_event_current(c.current);
    std::vector<std::pair<int, int>> expected;
    for (int u : c.order) {
      expected.emplace_back(u, u * 100 + 2);
      expected.emplace_back(u, u * 100 + 1);
    }
    EXPECT_EQ(ids(read_all()), expected);
  }
}

// Events on both sides of 2038-01-19 03:14:07 and in 2040 are valid, come
// newest first and fall into windows given in 64-bit times.
TEST_F(EventLogTest, TimeStampsPast2038) {
  // 0x7FFFFFFF is the largest signed 32-bit value. Time stamps are read unsigned, so 0x80000000
  // and t2040 count as later instead of negative and are not logged as invalid.
  const uint32_t t2040 = 2208988800u;  // 2040-01-01 00:00:00
  box_.write_event_file('A', {event(0x7FFFFFFFu, 1), event(0x80000000u, 1)});
  box_.write_event_file('B', {event(t2040, 1), event(t2040 + 60, 4), event(t2040 + 120, 1)});
  box_.set_event_current('B');
  auto times = [](const json& r) {
    std::vector<uint32_t> t;
    for (const json& e : r.at("events")) t.push_back(e.at("time_stamp").get<uint32_t>());
    return t;
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(times(read_all()), (std::vector<uint32_t>{t2040 + 120, t2040 + 60, t2040, 0x80000000u, 0x7FFFFFFFu}));
  // The window is start < t <= end: end t2040+60 with duration 60 gives start t2040, which is
  // excluded, leaving only t2040+60.
  EXPECT_EQ(times(reader_.read(image_.get(), -1, -1, false, false, t2040 + 60, 60)),
            (std::vector<uint32_t>{t2040 + 60}));
  // End -1 takes the last record of the current file (t2040+120). Duration 120 puts the exclusive
  // start at t2040, so t2040 itself drops out.
  EXPECT_EQ(times(reader_.read(image_.get(), -1, -1, false, false, -1, 120)),
            (std::vector<uint32_t>{t2040 + 120, t2040 + 60}));
  // The command: no "time_range_end" is no upper bound.
  const json reply = qel::log_commands::read_event_log(reader_, image_.get(), json::object(),
                                                       json{{"Data", {{"duration", {{"value", 0}}}}}});
  // With only a duration of 0 given (here through the validation object), no upper bound applies
  // and all five events return newest first.
  EXPECT_EQ(reply["Data"]["events"].size(), 5u);
  EXPECT_EQ(reply["Data"]["events"][0]["time_stamp"], t2040 + 120);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("Invalid event log time stamp"), std::string::npos);
}

// A "duration" without "time_range_end" counts back from 0x7FFFFFFF while
// the upper bound stays open: 2147483647 reaches every present-day event,
// and stamps past 2038 show with any duration.
TEST_F(EventLogTest, DurationWithoutEndCountsBackFromTheSignedLimit) {
  const uint32_t today = 1765000000u;  // 2025-12
  const uint32_t t2040 = 2208988800u;
  box_.write_event_file('A', {event(1000, 1), event(today, 1), event(0x7FFFFFF0u, 1), event(t2040, 1)});
  box_.set_event_current('A');
  // Sends a request with a duration but no time_range_end, so the start is 0x7FFFFFFF minus the
  // duration.
  auto times = [this](int64_t duration) {
    const json request = {{"Data", {{"duration", {{"value", duration}}}}}};
    const json reply = qel::log_commands::read_event_log(reader_, image_.get(), request, json::object());
    std::vector<uint32_t> t;
    for (const json& e : reply.at("Data").at("events")) t.push_back(e.at("time_stamp").get<uint32_t>());
    return t;
  };
  struct Case { int64_t duration; std::vector<uint32_t> expected; };
  // Duration 2147483647 starts at 0. 0x7FFFFFFF - today starts exactly at today, which the
  // exclusive start drops, and one more second lets it in. Duration 1 starts at 0x7FFFFFFE, so
  // 0x7FFFFFF0 is out while t2040 passes the open end. Duration 0 applies no lower bound at all.
  for (const Case& c : {Case{2147483647, {t2040, 0x7FFFFFF0u, today, 1000}},
                        Case{0x7FFFFFFF - today, {t2040, 0x7FFFFFF0u}},   // start is exclusive
                        Case{0x7FFFFFFF - today + 1, {t2040, 0x7FFFFFF0u, today}},
                        Case{1, {t2040}},
                        Case{0, {t2040, 0x7FFFFFF0u, today, 1000}}}) {
    SCOPED_TRACE(c.duration);
    EXPECT_EQ(times(c.duration), c.expected);
  }
}

// Lower-case suffixes name their own files, and the walk from 'b' steps back to 'a' as it does for
// upper case.
TEST_F(EventLogTest, LowerCaseLettersNameLowerCaseFiles) {
  box_.write_event_file('b', {event(5, 1, 2)});
  box_.write_event_file('a', {event(4, 1, 1)});
  box_.set_event_current('b');
  EXPECT_EQ(ids(read_all()), (std::vector<std::pair<int, int>>{{2, 5}, {1, 4}}));
}

// From B the walk goes to A and then to D. D is absent, so the walk ends there without error, and
// C, though present, is never read.
TEST_F(EventLogTest, MissingOlderFileEndsTheWalk) {
  // A young appliance: the writer has filled A and is on B.
  box_.write_event_file('A', {event(10, 1, 1)});
  box_.write_event_file('B', {event(20, 1, 2)});
  box_.write_event_file('C', {event(5, 1, 3)});  // beyond the gap: not reached
  box_.set_event_current('B');
  EXPECT_EQ(ids(read_all()), (std::vector<std::pair<int, int>>{{2, 20}, {1, 10}}));
}

// A missing current file is an error naming its path. A suffix outside the ring is an error with
// the letter appended directly. With no info file the suffix is empty. None of these leaves
// event_reading set.
TEST_F(EventLogTest, MissingCurrentFileOrBadInfoIsAnError) {
  box_.write_event_file('A', {event(10, 1, 1)});
  box_.set_event_current('B');
  EXPECT_EQ(read_all(), json({{"error", "Failed to open event log file /datalog/al_dat_event_B.dat"}}));

  box_.set_event_current('E');
  EXPECT_EQ(read_all(), json({{"error", "ERROR: invalid event log suffixE"}}));

  box_.remove_file(logs::kEventInfoFile);
  EXPECT_EQ(read_all(), json({{"error", "ERROR: invalid event log suffix"}}));
  EXPECT_EQ(image_->datalog.event_reading, 0);
}

// Ten whole records are written, and eight come back: the zero time stamp and the code-12 record
// are dropped. Output follows reversed file order, not time order.
TEST_F(EventLogTest, SkipsInvalidRecordsAndFilters) {
  std::vector<logs::EventRecord> recs = {
      event(0, 1),                       // invalid time stamp
      event(0xFFFFFFFBu, 1),             // 2106-02-07: valid, read as unsigned
      event(100, 12),                    // code above 9
      event(110, 4, 2, 3, 12),           // ack of channel 3 on unit 2
      event(120, 7, 2, 3, 12),           // same channel, code 7: not an input event
      event(130, 3, 2, 3, 15),           // input type "none"
      event(140, 3, 2, 3, 20, 0x82),     // IP alarm 3 of unit 2
      event(150, 5, 2, 3, 0),            // notification about channel 3
      event(160, 3, 1, 3, 0, 2),         // other unit
      event(170, 3, 2, 4, 0, 2),         // other channel
  };
  box_.write_event_file('A', recs);
  // The 20 trailing bytes make an incomplete record, which is ignored without adding an event.
  box_.append_file(logs::event_file_name('A'), std::string(20, '\x7f'));  // partial record
  box_.set_event_current('A');

  testing::internal::CaptureStderr();
  json all = read_all();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Invalid event log time stamp 0"), std::string::npos);
  EXPECT_EQ(err.find("Invalid event log time stamp 4294967291"), std::string::npos);
  EXPECT_EQ(all["events"].size(), 8u);
  // 0xFFFFFFFB is second in the file, so it comes last in the reversed output even though it is
  // the largest time stamp.
  EXPECT_EQ(all["events"].back()["time_stamp"], 4294967291u);  // the oldest in the file

  auto times = [](const json& r) {
    std::vector<int> t;
    for (const json& e : r.at("events")) t.push_back(e.at("time_stamp").get<int>());
    return t;
  };
  testing::internal::CaptureStderr();
  // The input filter for unit 2, input 3 keeps the ack (110) and the notification (150). It drops
  // code 7 (120), input type 15 (130) and the IP alarm (140).
  EXPECT_EQ(times(reader_.read(image_.get(), 2, 3, true, false, logs::kNoUpperBound, 0)),
            (std::vector<int>{150, 110}));
  EXPECT_EQ(times(reader_.read(image_.get(), 2, 3, false, true, logs::kNoUpperBound, 0)), (std::vector<int>{140}));
  EXPECT_EQ(times(reader_.read(image_.get(), 2, 3, true, true, logs::kNoUpperBound, 0)),
            (std::vector<int>{150, 140, 110}));
  // A unit without an input keeps every unit-2 record, whatever its code or type.
  EXPECT_EQ(times(reader_.read(image_.get(), 2, -1, false, false, logs::kNoUpperBound, 0)),
            (std::vector<int>{170, 150, 140, 130, 120, 110}));
  // Time range: start < t <= end.
  EXPECT_EQ(times(reader_.read(image_.get(), -1, -1, false, false, 150, 30)), (std::vector<int>{150, 140, 130}));
  // end -1: the last record of the current file.
  EXPECT_EQ(times(reader_.read(image_.get(), -1, -1, false, false, -1, 15)), (std::vector<int>{170, 160}));
  testing::internal::GetCapturedStderr();

  // The IP alarm event is returned with the flag bit cleared.
  json ip = reader_.read(image_.get(), 2, 3, false, true, logs::kNoUpperBound, 0)["events"][0];
  EXPECT_EQ(ip["event_code"], "ALARM");
  EXPECT_EQ(ip["sub_id"], 3);
  EXPECT_EQ(ip["description"], "Alarm Detected - Lab:  @ 0.0.0.0 is not responding. 2");
}

// event_writing holds the number of the file the writer is on (A=1, B=2). If the walk reaches that
// file, the read ends with the timeout error, and event_reading is reset to 0.
TEST_F(EventLogTest, WriterHoldingTheFileTimesOutAndReleasesTheReadLock) {
  box_.write_event_file('A', {event(10, 1)});
  box_.write_event_file('B', {event(20, 1)});
  box_.set_event_current('B');

  image_->datalog.event_writing = 2;  // molvo is writing B
  testing::internal::CaptureStderr();
  json r = read_all();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, json({{"error", "ERROR: timed out while waiting to read event log while write was occurring."}}));
  EXPECT_NE(err.find("waiting for event log write lock 2 to be released"), std::string::npos);
  EXPECT_EQ(image_->datalog.event_reading, 0);

  // Writing an older file also stops the walk with the error.
  image_->datalog.event_writing = 1;
  testing::internal::CaptureStderr();
  r = read_all();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, json({{"error", "ERROR: timed out while waiting to read event log while write was occurring."}}));
  EXPECT_EQ(image_->datalog.event_reading, 0);

  // Another reader (the status server) holding the read lock.
  image_->datalog.event_writing = 0;
  // A read lock already held by someone else gives a different error, and the reader leaves the
  // value 3 as it found it instead of clearing it.
  image_->datalog.event_reading = 3;
  EXPECT_EQ(read_all(), json({{"error", "ERROR: timed out while waiting to read event log."}}));
  EXPECT_EQ(image_->datalog.event_reading, 3);

  image_->datalog.event_reading = 0;
  // C is never reached, because the walk B, A stops at the missing D, so writing C does not block
  // the read.
  image_->datalog.event_writing = 3;  // a file that is not read here
  EXPECT_EQ(read_all()["events"].size(), 2u);
  EXPECT_EQ(image_->datalog.event_reading, 0);
}

TEST_F(EventLogTest, CommandReply) {
  dimg::write_text(image_->units[2].channel[3].name, "Freezer");
  logs::EventRecord ack = event(1700000100, 4, 2, 3, 12);
  ack.method = 3;
  ack.user = 7;
  box_.write_event_file('A', {ack, event(1700000200, 7, 2, 3, 12)});
  box_.set_event_current('A');

  // A time_range_end of 0 still returns the event, and the code-7 record on the same input is
  // filtered out. The reply's keys come out sorted in the dump.
  json request = {{"Request", {{"command", "doReadEventLog"}, {"mode", "edit"}}},
                  {"Data", {{"unit_id", {{"value", 2}}}, {"input_id", {{"value", 3}}},
                            {"is_input", {{"value", true}}}, {"is_ip_alarm", {{"value", false}}},
                            {"time_range_end", {{"value", 0}}}}}};
  json reply = qel::log_commands::read_event_log(reader_, image_.get(), request, json::object());
  EXPECT_EQ(reply.dump(),
            R"({"Data":{"events":[{"description":"Alarm acknowledged  - from Deskara software - Lab: Freezer )"
            R"(was acknowledged by Alice.","event_code":"ACK","sub_id":3,"time_stamp":1700000100,"unit_id":2}]},)"
            R"("Result":{"detail":"","error_code":0,"message":"OK"}})");

  // The validated data wins over the request's own.
  json validation = {{"Data", {{"unit_id", {{"value", 1}}}, {"is_input", {{"value", true}}}}}};
  // The validation object's unit_id 1 replaces the request's 2, so no event matches.
  reply = qel::log_commands::read_event_log(reader_, image_.get(), request, validation);
  EXPECT_EQ(reply["Data"]["events"].size(), 0u);

  // A reader error becomes error_code 2 with the reader's text as detail, and the reply carries no
  // "Data".
  box_.set_event_current('Q');
  reply = qel::log_commands::read_event_log(reader_, image_.get(), request, json::object());
  EXPECT_EQ(reply.dump(),
            R"({"Result":{"detail":"ERROR: invalid event log suffixQ","error_code":2,"message":"Error"}})");
}

// ---------------------------------------------------------------------------

TEST(DataLogFormat, Values) {
  // Switch types compare the value after conversion toward zero, so 0.9 reads as 0, and type 6
  // reverses type 5's texts. Type 20 maps 0 and 7 to "Normal" and unlisted values to "Not
  // Defined". Other types print one decimal in a field of at least seven characters.
  struct Case { float value; int type; const char* text; };
  const Case cases[] = {
      {0, 5, "Closed"},      {1, 5, "Open"},       {0.9f, 5, "Closed"},  {0, 6, "Open"},
      {-1, 6, "Closed"},     {1, 3, "Wet"},        {0, 3, "Dry"},        {1, 7, "Smoke"},
      {0, 7, "No Smoke"},    {2, 8, "Motion"},     {0, 8, "No Motion"},  {1, 17, "Off"},
      {0, 17, "On"},         {0, 20, "Normal"},    {7, 20, "Normal"},    {1, 20, "Pending"},
      {3, 20, "Alarm"},      {4, 20, "Too Low"},   {5, 20, "Too High"},  {6, 20, "Timed out"},
      {8, 20, "Trouble"},    {9, 20, "IP Down"},   {10, 20, "Not Defined"}, {-1, 20, "Not Defined"},
      {72.5f, 0, "   72.5"}, {0, 0, "    0.0"},    {-3.25f, 1, "   -3.2"}, {12345.67f, 2, "12345.7"},
      {1234567.0f, 4, "1234567.0"},
      {1e20f, 5, "Open"},    {1e20f, 20, "Not Defined"},  // beyond the int range: no undefined conversion
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " type " + std::to_string(c.type));
    EXPECT_EQ(qel::DataLogReader::format_value(c.value, c.type), c.text);
  }
}

class DataLogTest : public ::testing::Test {
 protected:
  // reader_ is built from image_.get(), so image_ must be declared before reader_, as it is.
  DataLogTest() : image_(std::make_unique<dimg::molvo_def>()), scoped_(&clock_), reader_(image_.get()) {}

  // stdout is captured for each test and discarded in TearDown to keep the reader's printing out
  // of the test log.
  void SetUp() override { testing::internal::CaptureStdout(); }
  void TearDown() override { testing::internal::GetCapturedStdout(); }

  static std::vector<std::pair<uint32_t, std::string>> series(const json& r) {
    std::vector<std::pair<uint32_t, std::string>> out;
    for (const json& e : r.at("data")) out.emplace_back(e.at("time_stamp").get<uint32_t>(), e.at("value").get<std::string>());
    return out;
  }

  // Reads an ordinary input. The default end and duration ask for the whole cache with no time
  // window.
  json channel(int unit, int input, int64_t end = logs::kNoUpperBound, int64_t duration = 0) {
    return reader_.read_log_for_input(unit, input, false, end, duration);
  }

  logtest::LogSandbox box_;
  std::unique_ptr<dimg::molvo_def> image_;
  common::FakeClock clock_;
  common::ScopedClock scoped_;
  qel::DataLogReader reader_;
};

using Pairs = std::vector<std::pair<uint32_t, std::string>>;

// A missing C header is logged to stderr, but loading goes on, and the samples come back oldest
// first across pairs A and B.
TEST_F(DataLogTest, LoadsPairsOldestFirstAndSeparatesIpAlarms) {
  box_.write_data_pair('A', {{1000, {sample(0, 1, 2, 70.0f), sample(20, 1, 2, 2)}},
                             {1010, {sample(0, 1, 2, 71.0f)}}});
  box_.write_data_pair('B', {{1020, {sample(0, 1, 2, 72.5f), sample(5, 0, 6, 0), sample(20, 1, 2, 9)}},
                             {1030, {sample(0, 1, 2, 73.0f)}}});
  box_.set_data_current('B');  // C and D do not exist yet

  testing::internal::CaptureStderr();
  EXPECT_EQ(series(channel(1, 2)),
            (Pairs{{1000, "   70.0"}, {1010, "   71.0"}, {1020, "   72.5"}, {1030, "   73.0"}}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: data log header file does not exist: /datalog/tm_hder_log_C.dat"), std::string::npos);

  testing::internal::CaptureStderr();
  json ip = reader_.read_log_for_input(1, 2, true, logs::kNoUpperBound, 0);
  EXPECT_EQ(series(ip), (Pairs{{1000, "Alarm"}, {1020, "IP Down"}}));
  // IP alarm rows carry "ip_alarm_id", while input rows carry "channel_id".
  EXPECT_EQ(ip["data"][0].dump(), R"({"ip_alarm_id":2,"time_stamp":1000,"unit_id":1,"value":"Alarm"})");
  EXPECT_EQ(channel(0, 6)["data"][0].dump(), R"({"channel_id":6,"time_stamp":1020,"unit_id":0,"value":"Closed"})");
  // Time range: start <= t < end.
  EXPECT_EQ(series(channel(1, 2, 1030, 20)), (Pairs{{1010, "   71.0"}, {1020, "   72.5"}}));
  // An input with no samples gives an empty "data" array, not an error.
  EXPECT_EQ(series(channel(9, 9)), Pairs{});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(image_->datalog.data_reading, 0);
}

// Moments on both sides of 2038-01-19 03:14:07 and in 2040: the files keep
// unsigned 32-bit time stamps, and "no upper bound" lies past all of them.
TEST_F(DataLogTest, TimeStampsPast2038) {
  const uint32_t t2040 = 2208988800u;  // 2040-01-01 00:00:00
  box_.write_data_pair('A', {{0x7FFFFFFFu, {sample(0, 1, 2, 70.0f)}}, {0x80000000u, {sample(0, 1, 2, 71.0f)}}});
  box_.write_data_pair('B', {{t2040, {sample(0, 1, 2, 72.0f)}}, {t2040 + 60, {sample(0, 1, 2, 73.0f)}},
                             {t2040 + 120, {sample(0, 1, 2, 74.0f)}}});
  box_.set_data_current('B');

  testing::internal::CaptureStderr();
  EXPECT_EQ(series(channel(1, 2)), (Pairs{{0x7FFFFFFFu, "   70.0"}, {0x80000000u, "   71.0"}, {t2040, "   72.0"},
                                          {t2040 + 60, "   73.0"}, {t2040 + 120, "   74.0"}}));
  // A window in 2040, and the default end (the second-to-last moment).
  EXPECT_EQ(series(channel(1, 2, t2040 + 120, 60)), (Pairs{{t2040 + 60, "   73.0"}}));
  // End -1 is the second-to-last moment, t2040+60, and is exclusive. Duration 60 makes the start
  // t2040, which is inclusive, so only t2040 remains.
  EXPECT_EQ(series(channel(1, 2, -1, 60)), (Pairs{{t2040, "   72.0"}}));
  // The time stamp is printed as unsigned 2208988800, not as a negative 32-bit value.
  EXPECT_EQ(channel(1, 2, -1, 60)["data"][0].dump(),
            R"({"channel_id":2,"time_stamp":2208988800,"unit_id":1,"value":"   72.0"})");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(reader_.highest_time_stamp(), t2040 + 120);
}

TEST_F(DataLogTest, DefaultEndIsTheSecondToLastMomentOfTheCurrentPair) {
  box_.write_data_pair('A', {{1000, {sample(0, 0, 0, 1)}}, {1010, {sample(0, 0, 0, 2)}},
                             {1020, {sample(0, 0, 0, 3)}}});
  box_.set_data_current('A');
  testing::internal::CaptureStderr();
  // The newest moment may still be being written: end = 1010 (exclusive).
  EXPECT_EQ(series(channel(0, 0, -1)), (Pairs{{1000, "    1.0"}}));

  const std::string header = common::host_path(logs::header_file_name('A'));
  // The result is the time of the record before the last one in the file: 1010 of 1000, 1010,
  // 1020. A trailing fragment counts as that last one, so 1020 is returned.
  EXPECT_EQ(qel::DataLogReader::get_max_time_stamp(header), 1010);
  // A trailing partial record: the last whole one is taken.
  box_.append_file(logs::header_file_name('A'), std::string(5, '\0'));
  EXPECT_EQ(qel::DataLogReader::get_max_time_stamp(header), 1020);
  box_.write_data_pair('A', {{1000, {sample(0, 0, 0, 1)}}});
  EXPECT_EQ(qel::DataLogReader::get_max_time_stamp(header), 1000);
  box_.write_file(logs::header_file_name('A'), std::string(4, '\0'));
  // Four bytes hold no whole record and give kNoWholeRecord, while a missing header gives 0.
  EXPECT_EQ(qel::DataLogReader::get_max_time_stamp(header), qel::DataLogReader::kNoWholeRecord);
  EXPECT_EQ(qel::DataLogReader::get_max_time_stamp(common::host_path("/datalog/none.dat")), 0);

  // The writer has just moved to B, which holds no record yet: everything
  // cached up to the newest moment is returned.
  box_.write_data_pair('A', {{1000, {sample(0, 0, 0, 1)}}, {1010, {sample(0, 0, 0, 2)}},
                             {1020, {sample(0, 0, 0, 3)}}});
  box_.write_data_pair('B', {});
  box_.set_data_current('B');
  // When the current pair B is empty, the end falls back to the newest cached moment, and it is
  // included: all three of A's moments come back.
  EXPECT_EQ(series(channel(0, 0, -1)), (Pairs{{1000, "    1.0"}, {1010, "    2.0"}, {1020, "    3.0"}}));
  testing::internal::GetCapturedStderr();
}

TEST_F(DataLogTest, LoadsIncrementallyAndTrimsToTheOldestPair) {
  testing::internal::CaptureStderr();
  box_.write_data_pair('A', {{1000, {sample(0, 0, 1, 10)}}, {1100, {sample(0, 0, 1, 11)}}});
  box_.write_data_pair('B', {{2000, {sample(0, 0, 1, 20)}}});
  box_.write_data_pair('C', {{3000, {sample(0, 0, 1, 30)}}});
  box_.write_data_pair('D', {{4000, {sample(0, 0, 1, 40)}}});
  box_.set_data_current('D');
  // Two moments from A plus one each from B, C and D give five.
  EXPECT_EQ(series(channel(0, 1)).size(), 5u);
  EXPECT_EQ(reader_.highest_time_stamp(), 4000u);

  // A moment older than the newest one cached is not read again; a new one is.
  box_.write_data_pair('A', {{1000, {sample(0, 0, 1, 10)}}, {1050, {sample(0, 0, 1, 99)}},
                             {1100, {sample(0, 0, 1, 11)}}});
  box_.write_data_pair('D', {{4000, {sample(0, 0, 1, 41)}}, {4100, {sample(0, 0, 1, 42)}}});
  // The rewritten A's new 1050 and D's changed 4000 value are ignored because they are not newer
  // than the cached 4000. Only 4100 is added.
  EXPECT_EQ(series(channel(0, 1)), (Pairs{{1000, "   10.0"}, {1100, "   11.0"}, {2000, "   20.0"},
                                          {3000, "   30.0"}, {4000, "   40.0"}, {4100, "   42.0"}}));

  // The writer starts over in A: B is now the oldest pair and what is older
  // than its first moment leaves the cache.
  box_.write_data_pair('A', {{5000, {sample(0, 0, 1, 50)}}});
  box_.set_data_current('A');
  // With the writer back in A, B becomes the oldest pair, and every cached moment before 2000 is
  // dropped.
  EXPECT_EQ(series(channel(0, 1)), (Pairs{{2000, "   20.0"}, {3000, "   30.0"}, {4000, "   40.0"},
                                          {4100, "   42.0"}, {5000, "   50.0"}}));
  testing::internal::GetCapturedStderr();
}

TEST_F(DataLogTest, WriterBusyOnAPairSkipsItAndReleasesTheReadLock) {
  box_.write_data_pair('A', {{1000, {sample(0, 0, 1, 10)}}});
  box_.write_data_pair('B', {{2000, {sample(0, 0, 1, 20)}}});
  box_.set_data_current('B');
  image_->datalog.data_writing = 2;  // molvo is writing B
  testing::internal::CaptureStderr();
  // The pair the writer holds is skipped with an error while the others still load, and
  // data_reading is left at 0.
  EXPECT_EQ(series(channel(0, 1)), (Pairs{{1000, "   10.0"}}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: timed out while waiting to read data log while write was occurring."),
            std::string::npos);
  EXPECT_EQ(image_->datalog.data_reading, 0);

  // Once the writer is done, B is picked up.
  image_->datalog.data_writing = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(series(channel(0, 1)), (Pairs{{1000, "   10.0"}, {2000, "   20.0"}}));

  // Another reader holding the lock: nothing new is loaded, the byte is left alone.
  box_.write_data_pair('B', {{2000, {sample(0, 0, 1, 20)}}, {2100, {sample(0, 0, 1, 21)}}});
  image_->datalog.data_reading = 3;
  // While another reader holds the lock, nothing is loaded, so 2100 stays unseen and data_reading
  // keeps its value 3.
  EXPECT_EQ(series(channel(0, 1)).size(), 2u);
  const std::string err2 = testing::internal::GetCapturedStderr();
  EXPECT_NE(err2.find("Waiting for data log read lock release 3"), std::string::npos);
  EXPECT_NE(err2.find("ERROR: timed out while waiting to read data log."), std::string::npos);
  EXPECT_EQ(image_->datalog.data_reading, 3);
}

TEST_F(DataLogTest, ShortDataFileKeepsOnlyWholeSamples) {
  box_.write_data_pair('A', {{1000, {sample(0, 0, 1, 10), sample(0, 0, 2, 11)}}});
  // Cut the second sample in half.
  std::string data;
  common::read_whole_file(common::host_path(logs::data_file_name('A')), &data);
  // The first 9 bytes keep the first sample whole and cut the second, so only unit 0, channel 1
  // has data.
  box_.write_file(logs::data_file_name('A'), data.substr(0, 9));
  box_.set_data_current('A');
  testing::internal::CaptureStderr();
  EXPECT_EQ(series(channel(0, 1)), (Pairs{{1000, "   10.0"}}));
  EXPECT_EQ(series(channel(0, 2)), Pairs{});
  testing::internal::GetCapturedStderr();
}

// Moments whose samples lie far apart in the data file (a rewritten file,
// a stray offset) are read each on its own; a cut sample is still left out.
TEST_F(DataLogTest, MomentsFarApartInTheDataFile) {
  const auto sample_bytes = [](const logs::Sample& s) {
    uint8_t b[logs::kSampleSize];
    logs::encode_sample(s, b);
    return std::string(reinterpret_cast<const char*>(b), sizeof b);
  };
  const auto header_record = [](uint32_t t, uint32_t offset, uint16_t count) {
    uint8_t h[logs::kHeaderRecordSize];
    logs::encode_header({t, offset, count}, h);
    return std::string(reinterpret_cast<const char*>(h), sizeof h);
  };
  // With 6-byte samples, 6 + 299994 places the second sample at offset 300000, followed by a
  // 3-byte fragment of a third.
  std::string data = sample_bytes(sample(0, 0, 1, 10)) + std::string(299994, '\0');
  data += sample_bytes(sample(0, 0, 1, 11)) + sample_bytes(sample(0, 0, 2, 12)).substr(0, 3);
  box_.write_file(logs::data_file_name('A'), data);
  // The header records moment 1060 with two samples, but only one is whole. Moment 1120 points
  // into the zero bytes, and 1180 points past the end of the file.
  box_.write_file(logs::header_file_name('A'), header_record(1000, 0, 1) + header_record(1060, 300000, 2) +
                                                   header_record(1120, 6, 1) + header_record(1180, 400000, 1));
  box_.set_data_current('A');
  testing::internal::CaptureStderr();
  EXPECT_EQ(series(channel(0, 1)), (Pairs{{1000, "   10.0"}, {1060, "   11.0"}}));
  EXPECT_EQ(series(channel(0, 2)), Pairs{});
  EXPECT_EQ(series(channel(0, 0)), (Pairs{{1120, "    0.0"}}));  // the zero bytes read as unit 0, channel 0
  testing::internal::GetCapturedStderr();
}

// With no time_range_end, the end is the second-to-last moment, 1010, which is exclusive, so only
// 1000 is returned, and type 5 with value 1 reads "Open".
TEST_F(DataLogTest, CommandReply) {
  box_.write_data_pair('A', {{1000, {sample(5, 3, 6, 1)}}, {1010, {sample(5, 3, 6, 0)}},
                             {1020, {sample(5, 3, 6, 1)}}});
  box_.set_data_current('A');
  json request = {{"Request", {{"command", "doReadDataLog"}, {"mode", "edit"}}},
                  {"Data", {{"unit_id", {{"value", 3}}}, {"input_id", {{"value", 6}}},
                            {"is_ip_alarm", {{"value", false}}}}}};
  testing::internal::CaptureStderr();
  json reply = qel::log_commands::read_data_log(reader_, request, json::object());
  EXPECT_EQ(qel::reply_text(reply),
            R"({"Data":{"data":[{"channel_id":6,"time_stamp":1000,"unit_id":3,"value":"Open"}]},)"
            R"("Result":{"detail":"","error_code":0,"message":"OK"}})");

  request["Data"]["time_range_end"] = {{"value", 2000}};
  request["Data"]["duration"] = {{"value", 990}};
  // End 2000 with duration 990 starts at 1010, which is inclusive, so 1010 and 1020 are returned.
  reply = qel::log_commands::read_data_log(reader_, request, json::object());
  EXPECT_EQ(series(json::parse(qel::reply_text(reply))["Data"]), (Pairs{{1010, "Closed"}, {1020, "Open"}}));
  testing::internal::GetCapturedStderr();
}

// ---------------------------------------------------------------------------
// Both commands through SystemAPI::doRequest: the real schema file validates
// the request and the registered handlers answer (authentication stubbed).

class LogCommandPipelineTest : public StubbedAuthTest {
 protected:
  void SetUp() override {
    StubbedAuthTest::SetUp();
    stub_auth(api_, [] { return 0; }, [] { return 3; });
  }
  std::string ask(const json& message) { return api_.doRequest(message.dump(), "127.0.0.1", 5000); }

  logtest::LogSandbox box_;
  common::FakeClock clock_;
  common::ScopedClock scoped_{&clock_};
  qel::SystemAPI api_{true};
};

// A is current with D holding the older boot event. The walk wraps from A back to D, so both
// events appear, newest first.
TEST_F(LogCommandPipelineTest, ReadEventLog) {
  dimg::molvo_def* image = api_.getSharedMem();
  dimg::write_text(image->units[1].name, "Cold Store");
  dimg::write_text(image->units[1].channel[0].name, "Freezer");
  logs::EventRecord high = event(1700000300, 3, 1, 0, 0, 5);
  high.limit = 10.0f;
  high.reading = 12.25f;  // printf rounds the exact half to even
  box_.write_event_file('D', {event(1700000100, 1, 1)});
  box_.write_event_file('A', {high});
  box_.set_event_current('A');

  const json request = {{"Request", {{"command", "doReadEventLog"}, {"mode", "read"}, {"sequence", 3}}},
                        {"Data", {{"is_input", {{"value", true}}}, {"is_ip_alarm", {{"value", false}}}}}};
  // The reply echoes the request header with "type":"reply" and "version":1 added, and the keys
  // come out sorted.
  EXPECT_EQ(ask(request),
            R"({"Data":{"events":[{"description":"High Alarm Detected - Cold Store: Freezer - Level crossed limit )"
            R"(of 10.0)" "\xC2\xB0" R"(F, reading is 12.2)" "\xC2\xB0" R"(F","event_code":"ALARM","sub_id":0,"time_stamp":1700000300,)"
            R"("unit_id":1},{"description":"System boot occurred on Host: Cold Store","event_code":"SYS",)"
            R"("sub_id":255,"time_stamp":1700000100,"unit_id":1}]},"Request":{"command":"doReadEventLog",)"
            R"("mode":"read","sequence":3,"type":"reply","version":1},)"
            R"("Result":{"detail":"","error_code":0,"message":"OK"}})");

  // The writer keeps the current file: code 2 with the reader's text.
  image->datalog.event_writing = 1;
  testing::internal::CaptureStderr();
  const std::string busy = ask(request);
  testing::internal::GetCapturedStderr();
  // The reader's timeout text reaches the client as detail with error_code 2, no "Data" is sent,
  // and the read lock is released.
  EXPECT_EQ(busy, R"({"Request":{"command":"doReadEventLog","mode":"read","sequence":3,"type":"reply","version":1},)"
                  R"("Result":{"detail":"ERROR: timed out while waiting to read event log while write was occurring.",)"
                  R"("error_code":2,"message":"Error"}})");
  EXPECT_EQ(image->datalog.event_reading, 0);
}

// The IP alarm filter drops the type-2 sample. The exclusive end 1015 drops 1020. A sequence
// absent from the request is answered as 0.
TEST_F(LogCommandPipelineTest, ReadDataLog) {
  box_.write_data_pair('A', {{1000, {sample(20, 2, 5, 6), sample(2, 2, 5, 40.0f)}},
                             {1010, {sample(20, 2, 5, 0)}},
                             {1020, {sample(20, 2, 5, 0)}}});
  box_.set_data_current('A');
  json request = {{"Request", {{"command", "doReadDataLog"}, {"mode", "read"}}},
                  {"Data", {{"unit_id", {{"value", 2}}}, {"input_id", {{"value", 5}}},
                            {"is_ip_alarm", {{"value", true}}}, {"time_range_end", {{"value", 1015}}}}}};
  testing::internal::CaptureStderr();
  const std::string reply = ask(request);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply,
            R"({"Data":{"data":[{"ip_alarm_id":5,"time_stamp":1000,"unit_id":2,"value":"Timed out"},)"
            R"({"ip_alarm_id":5,"time_stamp":1010,"unit_id":2,"value":"Normal"}]},)"
            R"("Request":{"command":"doReadDataLog","mode":"read","sequence":0,"type":"reply","version":1},)"
            R"("Result":{"detail":"","error_code":0,"message":"OK"}})");
}

}  // namespace
