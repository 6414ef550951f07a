// The input, IP alarm, camera and power controller commands through
// SystemAPI::doRequest with the real schema file (authentication stubbed),
// on a private image whose record commands are recorded instead of run.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "libapicore/core/api_processing.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/pipeline_steps.h"
#include "libapicore/core/record_commands.h"
#include "libapicore/core/system_api.h"
#include "tests/unit/libapicore/schema_fixture.h"
#include "tests/unit/sandbox_root.h"

namespace {

using nlohmann::json;

constexpr uint8_t kUnusedType = 15;

// Record commands as the stand-ins log them: "<command> <args...>" without
// the empty arguments.
class RecordingAPI : public qel::SystemAPI {
 public:
  // Installs a Runner bound to this object, so every record command a handler issues is appended
  // to calls and never reaches the system.
  RecordingAPI() : qel::SystemAPI(true) { set_record_runner(std::make_unique<Runner>(*this)); }

  // Each entry is the program name, location and two ids, followed by the field and value only
  // when they are non-empty. Tests compare whole vectors, so the order and the count of record
  // commands both matter, and a test clears the vector between its phases.
  std::vector<std::string> calls;
  std::function<void()> on_record;  // runs as each command is "run"
  // The call is still logged before the failure is returned, so a failing run produces the same
  // call lines as a succeeding one and only the handler's reply differs.
  bool fail = false;                 // every command fails

 private:
  // Maps the three RecordRunner hooks onto RecordingAPI::record. It holds a reference to the API,
  // so it must not outlive the RecordingAPI that it is installed into.
  struct Runner : qel::RecordRunner {
    explicit Runner(RecordingAPI& api) : api(api) {}
    // Logs the field and the value. A save of a whole record passes both empty and logs only the
    // three numbers, as in "shmem_save 2 1 4".
    bool save(int location, int id0, int id1, const std::string& field, const std::string& value) override {
      api.record("shmem_save", location, id0, id1, field, value);
      return !api.fail;
    }
    // Passes an empty value, so the line ends with the field name, e.g. "shmem_default 6 1 0
    // pgate_name".
    bool set_default(int location, int id0, int id1, const std::string& field) override {
      api.record("shmem_default", location, id0, id1, field, "");
      return !api.fail;
    }
    // Both strings are empty, so only the location and the two ids appear in the line.
    bool init(int location, int id0, int id1) override {
      api.record("shmem_init", location, id0, id1, "", "");
      return !api.fail;
    }
    RecordingAPI& api;
  };

  // Joins the program, location, id0 and id1 with single spaces, then appends a and b only if they
  // are non-empty; save(3, 2, 1, "", "") gives "shmem_save 3 2 1". Because empty strings are
  // dropped, a save of an empty value logs the same line as a save with no value.
  void record(const char* program, int location, int id0, int id1, const std::string& a, const std::string& b) {
    std::string line = std::string(program) + " " + std::to_string(location) + " " + std::to_string(id0) + " " +
                       std::to_string(id1);
    if (!a.empty()) line += " " + a;
    if (!b.empty()) line += " " + b;
    calls.push_back(line);
    // Called after the line is appended, so a hook sees the image exactly as it stands when the
    // command is issued, and calls already holds that command.
    if (on_record) on_record();
  }
};

using Calls = std::vector<std::string>;

// Parses the schema once for the whole suite. Each test gets a fresh RecordingAPI, edits its image
// directly through image_, and then drives commands either through ask or through a handler looked
// up by name.
class InputCommandsTest : public StubbedAuthTest {
 protected:
  static void SetUpTestSuite() {
    SchemaDirTest::SetUpTestSuite();
    // Loads schema.json by a relative name after the base suite setup has run. full_data reads
    // member descriptions from this copy in every test.
    schema_ = qel::APIProcessing::load_schema_file("schema.json");
  }

  void SetUp() override {
    StubbedAuthTest::SetUp();
    // The profile callback captures this and reads profile_ at each call, so a test can change
    // profile_ between two asks. The second callback always returns 3.
    stub_auth(api_, [this] { return profile_; }, [] { return 3; });
    // Points into the API's own image. Every record the handlers read or write is reached through
    // this pointer, and snapshot copies the memory it points to.
    image_ = api_.getSharedMem();
    // Units in use with no configured channel unless a test adds one.
    for (auto& u : image_->units) {
      for (auto& ch : u.channel) ch.type = kUnusedType;
    }
  }

  // One request element through the whole pipeline; the reply's "Request"
  // header is dropped.
  json ask(const std::string& command, const std::string& mode, const json& data) {
    // Sequence is fixed at 1 and the auth token is a fixed string, because authentication is
    // stubbed in SetUp.
    json element = {{"Request", {{"command", command}, {"mode", mode}, {"sequence", 1}}},
                    {"Auth", {{"auth", "token"}}},
                    {"Data", data}};
    // Pipeline logging is captured and thrown away. Capture has to start before doRequest and be
    // collected after it, or the output would leak into the test log or stay captured into the
    // next call.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // doRequest returns text. A reply that is not valid JSON makes json::parse throw, and that
    // fails the test.
    json reply = json::parse(api_.doRequest(element.dump(), "127.0.0.1", 5000));
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // Only Data and Result remain, so tests can compare whole replies with expected objects.
    reply.erase("Request");
    return reply;
  }

  // Every required member of an update command with a plain value the
  // schema accepts, then the given values on top.
  static json full_data(const std::string& command, const json& values) {
    json data = json::object();
    for (const json& m : schema_.at(command).at("data")) {
      // Only members that are both required and parameters get a default. Optional members come
      // only from values.
      if (!m.value("is_required", false) || !m.value("is_parameter", false)) continue;
      // Members with a non-null dependency get no default at all, so a test that needs one must
      // pass it in values.
      if (m.contains("dependency") && !m["dependency"].is_null()) continue;
      const std::string type = m.at("type");
      json v;
      if (type == "integer") {
        // Uses the first range entry's min, or 0 when there is no range or no min; a range
        // [{"min": 1}] gives 1.
        v = m.contains("range") ? m["range"][0].value("min", 0) : 0;
      } else if (type == "float") {
        v = 1.5;
      } else if (type == "bool") {
        v = false;
      } else if (type == "string") {
        v = "T";
      } else if (type == "kvp") {
        // Uses the first value of the first range entry unchanged, in the key-to-label object form
        // that requests carry.
        v = m["range"][0]["value"][0];
      } else if (type == "bitmap") {
        v = json::array();
        // Builds an array of 1s as long as the first selection's min: a min of 2 gives [1, 1], and
        // a min of 0 gives an empty array.
        for (int i = 0; i < m["selection"][0]["min"].get<int>(); ++i) v.push_back(1);
      }
      // Every member is wrapped as {"value": v}, the shape request Data uses.
      data[m.at("name").get<std::string>()] = {{"value", v}};
    }
    // Given values are applied last. They replace defaults of the same name and add members the
    // loop skipped, including ones that are not required or that have dependencies.
    for (auto it = values.begin(); it != values.end(); ++it) data[it.key()] = {{"value", it.value()}};
    return data;
  }

  // Builds Data straight from literal pairs without consulting the schema, so tests can send ids
  // outside their ranges. A repeated key overwrites the earlier one.
  static json ids(std::initializer_list<std::pair<const char*, json>> values) {
    json data = json::object();
    for (const auto& v : values) data[v.first] = {{"value", v.second}};
    return data;
  }

  // The expected reply of a handler that answers with a Result only. Compared against a whole
  // reply, equality also proves the reply carries no Data.
  static json result(int code, const std::string& detail) { return {{"Result", qel::create_result(code, detail)}}; }

  // Returns a reference into the live image, so a write through it is what the handlers then read.
  dimg::channel_def& channel(int unit, int ch) { return image_->units[unit].channel[ch]; }
  dimg::ip_alarm_def& alarm(int unit, int a) { return image_->units[unit].ip_alarm[a]; }

  // Copies every byte of the image. A before/after comparison proves that a refused request
  // changed nothing anywhere in the image, not only in the record it named.
  std::vector<uint8_t> snapshot() const {
    const auto* p = reinterpret_cast<const uint8_t*>(image_);
    return std::vector<uint8_t>(p, p + sizeof(dimg::molvo_def));
  }

  // Shared by all tests of the suite and loaded before any of them runs.
  static json schema_;
  RecordingAPI api_;
  dimg::molvo_def* image_ = nullptr;
  // The profile the stubbed authentication reports for the next request.
  int profile_ = 0;
};
// The definition that the static member needs outside the class.
json InputCommandsTest::schema_;

// ---------------------------------------------------------------------------
// Acknowledgement

TEST_F(InputCommandsTest, AcknowledgeMarksChannelOrIpAlarmWithTheProfileLetter) {
  // Profile 2 marks the channel 'C', while profile 0 marks the IP alarm 'A' further down.
  profile_ = 2;
  // Set in advance, so the reply is seen to echo the stored time unchanged rather than a new one.
  channel(1, 4).last_ack = 1700000123;
  EXPECT_EQ(ask("doAlarmAcknowledge", "write", ids({{"unit_id", 1}, {"id", 4}, {"is_ip_alarm", false}})),
            (json{{"Data", {{"last_ack", 1700000123}}}, {"Result", qel::create_result(0, "Alarm(s) Acknowledged")}}));
  EXPECT_EQ(channel(1, 4).alarm_ack, 'C');
  EXPECT_EQ(channel(1, 4).phone_ack, 'C');
  EXPECT_EQ(channel(1, 4).needs_update, 1);
  EXPECT_EQ(alarm(1, 4).alarm_ack, 0);
  // A channel acknowledgement saves the whole record at location 2 with unit and channel; the IP
  // alarm acknowledgement below saves at location 3.
  EXPECT_EQ(api_.calls, (Calls{"shmem_save 2 1 4"}));

  profile_ = 0;
  api_.calls.clear();
  // Id 40 fits the IP alarm range of 0 to 63 but not the channel range of 0 to 10, so the same ids
  // are valid here and invalid in the third phase.
  alarm(3, 40).last_ack = 77;
  json reply = ask("doAlarmAcknowledge", "write", ids({{"unit_id", 3}, {"id", 40}, {"is_ip_alarm", true}}));
  EXPECT_EQ(reply["Data"]["last_ack"], 77);
  EXPECT_EQ(alarm(3, 40).alarm_ack, 'A');
  EXPECT_EQ(alarm(3, 40).phone_ack, 'A');
  EXPECT_EQ(alarm(3, 40).needs_update, 1);
  EXPECT_EQ(api_.calls, (Calls{"shmem_save 3 3 40"}));

  // A channel number past the channels of a unit is no IP alarm.
  api_.calls.clear();
  // Taken after the IP alarm acknowledgement, so the comparison isolates the refused channel
  // request.
  const auto before = snapshot();
  reply = ask("doAlarmAcknowledge", "write", ids({{"unit_id", 3}, {"id", 40}, {"is_ip_alarm", false}}));
  EXPECT_NE(reply["Result"]["error_code"], 0);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(api_.calls.empty());
}

// ---------------------------------------------------------------------------
// Ids outside the records of the image, given straight to the handlers (the
// schema bounds them on the request path): refused with code 2 before the
// image is read or changed.

TEST_F(InputCommandsTest, OutOfRangeIdsAreRefusedWithoutTouchingTheImage) {
  // Each case pairs a command with Data that has one id out of range and the exact detail
  // expected.
  struct Case {
    const char* command;
    json data;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"doAlarmAcknowledge", ids({{"unit_id", 0}, {"id", 11}, {"is_ip_alarm", false}}),
       "Channel ID \"11\" is out of range (0 to 10)"},
      {"doAlarmAcknowledge", ids({{"unit_id", 0}, {"id", 64}, {"is_ip_alarm", true}}),
       "IP alarm ID \"64\" is out of range (0 to 63)"},
      {"doAlarmAcknowledge", ids({{"unit_id", 32}, {"id", 0}, {"is_ip_alarm", true}}),
       "Unit ID \"32\" is out of range (0 to 31)"},
      {"doDeleteInput", ids({{"unit_id", -1}, {"channel_id", 0}}), "Unit ID \"-1\" is out of range (0 to 31)"},
      {"doResetMinMaxForInput", ids({{"unit_id", 0}, {"channel_id", 11}}), "Channel ID \"11\" is out of range (0 to 10)"},
      {"doAddWirelessInput", ids({{"unit_id", 0}, {"channel_id", 1000}, {"wireless_sn", 5}}),
       "Channel ID \"1000\" is out of range (0 to 10)"},
      {"doReadInputs", ids({{"unit_id", 32}}), "Unit ID \"32\" is out of range (0 to 31)"},
      {"doReadInput", ids({{"unit_id", 0}, {"channel_id", 11}}), "Channel ID \"11\" is out of range (0 to 10)"},
      {"doUpdateInput", ids({{"unit_id", 99}, {"channel_id", 0}}), "Unit ID \"99\" is out of range (0 to 31)"},
      {"doUpdateWirelessInput", ids({{"unit_id", 0}, {"channel_id", -3}}),
       "Channel ID \"-3\" is out of range (0 to 10)"},
      {"doReadInputTemplate", ids({{"template_id", 15}}), "Template ID \"15\" is out of range (0 to 14)"},
      {"doUpdateInputTemplate", ids({{"template_id", 15}}), "Template ID \"15\" is out of range (0 to 14)"},
      {"doReadIPAlarm", ids({{"unit_id", 0}, {"alarm_id", 64}}), "IP alarm ID \"64\" is out of range (0 to 63)"},
      {"doReadIPAlarms", ids({{"unit_id", 40}}), "Unit ID \"40\" is out of range (0 to 31)"},
      {"doUpdateIPAlarm", ids({{"unit_id", 0}, {"alarm_id", 64}}), "IP alarm ID \"64\" is out of range (0 to 63)"},
      {"doAddIPAlarm", ids({{"unit_id", 32}}), "Unit ID \"32\" is out of range (0 to 31)"},
      {"doDeleteIPAlarm", ids({{"unit_id", 5}, {"alarm_id", 100}}), "IP alarm ID \"100\" is out of range (0 to 63)"},
      {"doReadCamera", ids({{"camera_id", 128}}), "Camera ID \"128\" is out of range (0 to 127)"},
      {"doUpdateCamera", ids({{"camera_id", 128}, {"name", "x"}}), "Camera ID \"128\" is out of range (0 to 127)"},
      {"doDeleteCamera", ids({{"camera_id", -1}}), "Camera ID \"-1\" is out of range (0 to 127)"},
      {"doReadZezerEdud", ids({{"unit_id", 32}}), "Unit ID \"32\" is out of range (0 to 31)"},
      {"doUpdateZezerEdud", ids({{"unit_id", 32}}), "Unit ID \"32\" is out of range (0 to 31)"},
      {"doDeleteZezerEdud", ids({{"unit_id", 32}}), "Unit ID \"32\" is out of range (0 to 31)"},
      {"doReadZezerEdudOutput", ids({{"unit_id", 1}, {"outlet_id", 8}}), "Outlet ID \"8\" is out of range (0 to 7)"},
      {"doUpdateZezerEdudOutput", ids({{"unit_id", 32}, {"outlet_id", 0}}),
       "Unit ID \"32\" is out of range (0 to 31)"},
  };
  // Every record of the image looks configured, listed and present.
  for (auto& u : image_->units) {
    u.pgate_in_use = 1;
    for (auto& ch : u.channel) ch.status = 8;
  }
  const auto before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.data.dump());
    // Looks the handler up by name and calls it directly, skipping the pipeline whose schema
    // checks would refuse these ids before the handler ever saw them.
    qel::SystemAPI::CommandHandler handler = api_.find_command(c.command);
    ASSERT_TRUE(handler);
    // A minimal request with profile 0 and no sequence. validation holds the Data in the shape the
    // pipeline hands to handlers.
    json request = {{"Request", {{"command", c.command}, {"mode", "write"}}}, {"Auth", {{"profile_id", 0}}}};
    json validation = {{"Data", c.data}};
    // Every case must give code 2 with its exact detail. The detail prints the range as 0 to the
    // last index, e.g. channel 11 against 0 to 10.
    EXPECT_EQ(handler(request, validation), result(2, c.detail));
  }
  // One snapshot around all cases proves that none of the handlers read and then wrote any part of
  // the image.
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(api_.calls.empty());
}

// ---------------------------------------------------------------------------
// Inputs

TEST_F(InputCommandsTest, ReadInputsListsConfiguredChannelsOnly) {
  // Any type other than kUnusedType makes the channel count as configured.
  channel(2, 0).type = 1;
  dimg::write_text(channel(2, 0).name, "Probe A");
  channel(2, 3).wireless_sn = 77;  // wireless, type not reported yet
  dimg::write_text(channel(2, 3).name, "Wireless");
  channel(2, 5).type = 3;
  channel(2, 5).needs_update = 2;  // being deleted
  // Channels 0 and 3 are expected. Channel 5 is dropped because it is marked for deletion, and the
  // others still carry kUnusedType and no serial.
  json reply = ask("doReadInputs", "read", ids({{"unit_id", 2}}));
  ASSERT_EQ(reply["Result"], qel::create_result(0, "")) << reply.dump();
  EXPECT_EQ(reply["Data"]["unit_id"], (json{{"value", 2}}));
  const json& inputs = reply["Data"]["inputs"]["value"];
  // The list keeps channel order, so index 0 is channel 0 and index 1 is channel 3.
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0]["name"]["value"], "Probe A");
  EXPECT_EQ(inputs[0]["channel_id"]["value"], 0);
  EXPECT_EQ(inputs[1]["name"]["value"], "Wireless");
  EXPECT_EQ(inputs[1]["wireless_sn"]["value"], 77);

  // The incoming mode applies to every channel read.
  reply = ask("doReadInputs", "edit", ids({{"unit_id", 2}}));
  // In edit mode each listed record carries labels, as a one-record read in edit mode would.
  EXPECT_EQ(reply["Data"]["inputs"]["value"][0]["name"]["label"], "Name");

  // A unit with no configured channel still succeeds, with an empty array rather than a missing
  // member, and echoes unit_id.
  reply = ask("doReadInputs", "read", ids({{"unit_id", 4}}));
  EXPECT_EQ(reply, (json{{"Data", {{"inputs", {{"value", json::array()}}}, {"unit_id", {{"value", 4}}}}},
                         {"Result", qel::create_result(0, "")}}));
}

// Only unit 1 is marked in use here; channel 2 of unit 0 is expected in the list while channel 0
// of unit 5 is not.
TEST_F(InputCommandsTest, ReadInputValuesCoversConfiguredChannelsOfUnitsInUse) {
  image_->units[1].in_use = 1;
  channel(0, 2).type = 3;
  // 21.5, 20.0 and 23.25 are exact in float, so they compare equal after widening to the double
  // that JSON holds.
  channel(0, 2).real_value = 21.5f;
  channel(0, 2).min = 20.0f;
  channel(0, 2).max = 23.25f;
  channel(0, 2).status = 5;
  channel(0, 2).last_alarm = 100;
  channel(0, 2).last_ack = 200;
  // A serial alone is enough to list a channel whose type is still unused, so it appears with all
  // its values at zero.
  channel(1, 7).wireless_sn = 9;
  channel(5, 0).type = 1;  // unit 5 is not in use
  json reply = ask("doReadInputValues", "read", json::object());
  // The list runs unit by unit and then channel by channel, and each entry has exactly these eight
  // members.
  EXPECT_EQ(reply["Data"]["inputs"]["value"],
            json::parse(R"([{"channel_id":2,"last_ack":200,"last_alarm":100,"max":23.25,"min":20.0,"status":5,)"
                        R"("unit_id":0,"value":21.5},{"channel_id":7,"last_ack":0,"last_alarm":0,"max":0.0,"min":0.0,)"
                        R"("status":0,"unit_id":1,"value":0.0}])"));
  EXPECT_EQ(reply["Result"], qel::create_result(0, ""));
}

TEST_F(InputCommandsTest, UpdateInputWritesTheChannelAndRaisesScheduleChange) {
  // full_data fills every required member. name and alarm_high are then overridden so they can be
  // checked in the image.
  json data = full_data("doUpdateInput", {{"unit_id", 1}, {"channel_id", 6}, {"name", "Door"}, {"alarm_high", 9.5}});
  json reply = ask("doUpdateInput", "write", data);
  ASSERT_EQ(reply["Result"]["error_code"], 0) << reply.dump();
  EXPECT_EQ(reply["Data"]["name"]["value"], "Door");
  EXPECT_EQ(dimg::read_text(channel(1, 6).name, 32), "Door");
  EXPECT_FLOAT_EQ(channel(1, 6).alarm_high, 9.5f);
  // A successful doUpdateInput raises schedule_change, which doUpdateWirelessInput leaves at 0
  // further down.
  EXPECT_EQ(image_->system.schedule_change, 1);
  // A single save of the whole record, location 2, unit 1 and channel 6, with no field named.
  EXPECT_EQ(api_.calls, (Calls{"shmem_save 2 1 6"}));
}

TEST_F(InputCommandsTest, ResetMinMaxSetsTheFlagOnly) {
  // The detail names the unit and the channel. The calls check below shows the reset only sets the
  // flag and issues no record command.
  EXPECT_EQ(ask("doResetMinMaxForInput", "write", ids({{"unit_id", 3}, {"channel_id", 9}})),
            result(0, "Min/Max reset for input on unit \"3\" with ID \"9\""));
  EXPECT_EQ(channel(3, 9).minmax_reset, 1);
  EXPECT_TRUE(api_.calls.empty());
}

TEST_F(InputCommandsTest, DeleteInputTakesWirelessOrTroubleChannelsOnly) {
  // A channel with no serial and status 3 is refused; the detail quotes its status and the trouble
  // value 8 it needs.
  channel(1, 5).type = 2;
  channel(1, 5).status = 3;
  const auto before = snapshot();
  EXPECT_EQ(ask("doDeleteInput", "write", ids({{"unit_id", 1}, {"channel_id", 5}})),
            result(2, "Channel 5 has status \"3\" which is not the expected trouble value 8"));
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(api_.calls.empty());

  // With status 8 the same channel is accepted. needs_update 2 is the same mark that hides a
  // channel from doReadInputs.
  channel(1, 5).status = 8;
  EXPECT_EQ(ask("doDeleteInput", "write", ids({{"unit_id", 1}, {"channel_id", 5}})), result(0, ""));
  EXPECT_EQ(channel(1, 5).needs_update, 2);

  // A channel that has a serial is accepted at status 0, so the trouble check applies only to
  // channels without a serial.
  channel(2, 1).wireless_sn = 1234;
  channel(2, 1).status = 0;
  EXPECT_EQ(ask("doDeleteInput", "write", ids({{"unit_id", 2}, {"channel_id", 1}})), result(0, ""));
  EXPECT_EQ(channel(2, 1).needs_update, 2);
  // Each delete issues one shmem_default of the whole record at location 2. The refused attempt
  // adds nothing to the list.
  EXPECT_EQ(api_.calls, (Calls{"shmem_default 2 1 5", "shmem_default 2 2 1"}));
}

TEST_F(InputCommandsTest, AddWirelessInputRefusesKnownSerialsAndPairsNewOnes) {
  // 3000000000 is above the largest signed 32-bit value, so the duplicate check must compare
  // serials at full width.
  channel(2, 0).wireless_sn = 3000000000u;
  const auto before = snapshot();
  // The request targets unit 0 channel 4, yet it is refused because the serial is already known on
  // another unit.
  json data = full_data("doAddWirelessInput", {{"unit_id", 0}, {"channel_id", 4}, {"wireless_sn", 3000000000u}});
  // The detail numbers the channel from 1: index 0 of unit 2 is reported as channel "1", while the
  // unit keeps its index.
  EXPECT_EQ(ask("doAddWirelessInput", "write", data),
            result(2, "Serial number \"3000000000\" has already been added to unit \"2\" channel \"1\""));
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(api_.calls.empty());

  data = full_data("doAddWirelessInput",
                   {{"unit_id", 0}, {"channel_id", 4}, {"wireless_sn", 4242}, {"wireless_type", 3}, {"wireless_rate", 2}});
  json reply = ask("doAddWirelessInput", "write", data);
  ASSERT_EQ(reply["Result"]["error_code"], 0) << reply.dump();
  EXPECT_EQ(reply["Data"]["wireless_sn"]["value"], 4242);
  EXPECT_EQ(channel(0, 4).wireless_sn, 4242u);
  EXPECT_EQ(channel(0, 4).wireless_type, 3);
  EXPECT_EQ(channel(0, 4).wireless_rate, 2);
  // The pairing flag is set only by the add. The wireless update later in this file leaves it at
  // 0.
  EXPECT_EQ(channel(0, 4).wireless_adding, 1);
  // Two identical saves of the same record are expected, so any change in how often the add saves
  // will show here.
  EXPECT_EQ(api_.calls, (Calls{"shmem_save 2 0 4", "shmem_save 2 0 4"}));
}

// An add whose write the element access refuses (here a member naming no
// field of the record) claims nothing: no pairing flag, no IP alarm slot,
// no camera slot, no record command.
TEST_F(InputCommandsTest, RefusedAddsLeaveNothingBehind) {
  // Runs only schema validation, so the validated Data can be altered before the handler sees it.
  auto validated = [&](const std::string& command, const json& values) {
    json element = {{"Request", {{"command", command}, {"mode", "write"}}},
                    {"Auth", {{"profile_id", 0}, {"access_level", json::array()}}},
                    {"Data", full_data(command, values)}};
    // Fills an access level of 3 for each of the 32 units.
    for (int u = 0; u < 32; ++u) element["Auth"]["access_level"][u] = 3;
    json v = qel::APIProcessing::validateCommand(command, element, 3);
    EXPECT_EQ(v["Result"]["error_code"], 0) << v.dump();
    // A descriptor of the record that the image does not have.
    json bad = v["Data"]["name"].is_object() ? v["Data"]["name"] : v["Data"]["wireless_type"];
    bad["struct_key"] = "no_such_field";
    bad["name"] = "bogus";
    v["Data"]["bogus"] = bad;
    return std::make_pair(element, v);
  };
  const auto before = snapshot();
  for (const auto& [command, values] :
       std::vector<std::pair<std::string, json>>{{"doAddWirelessInput", {{"unit_id", 0}, {"channel_id", 1}, {"wireless_sn", 5}}},
                                                 {"doAddIPAlarm", {{"unit_id", 1}, {"in_use", true}}},
                                                 {"doAddCamera", {{"name", "Lobby"}}}}) {
    SCOPED_TRACE(command);
    auto [request, validation] = validated(command, values);
    testing::internal::CaptureStdout();
    // Calls the handler directly, so the altered validation reaches it unchanged.
    json reply = api_.find_command(command)(request, validation);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply["Result"]["error_code"], 2) << reply.dump();
  }
  // The image is byte-identical afterwards: no pairing flag, no in_use on an IP alarm, no camera
  // type, and no record command in calls.
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(api_.calls.empty());
}

TEST_F(InputCommandsTest, InputTemplatesAndWirelessUpdateAreGeneric) {
  // The template list command answers code 2 with a fixed unsupported message.
  EXPECT_EQ(ask("doReadInputTemplates", "read", json::object()), result(2, "This command is not currently supported"));

  // Template 14 is the last id in the range 0 to 14.
  json reply = ask("doUpdateInputTemplate", "write", full_data("doUpdateInputTemplate", {{"template_id", 14}, {"name", "Cold"}}));
  ASSERT_EQ(reply["Result"]["error_code"], 0) << reply.dump();
  EXPECT_EQ(dimg::read_text(image_->input_templates[14].name, 32), "Cold");
  reply = ask("doReadInputTemplate", "read", ids({{"template_id", 14}}));
  EXPECT_EQ(reply["Data"]["name"]["value"], "Cold");

  reply = ask("doUpdateWirelessInput", "write",
              full_data("doUpdateWirelessInput", {{"unit_id", 3}, {"channel_id", 0}, {"wireless_sn", 99}}));
  ASSERT_EQ(reply["Result"]["error_code"], 0) << reply.dump();
  EXPECT_EQ(channel(3, 0).wireless_sn, 99u);
  EXPECT_EQ(channel(3, 0).wireless_adding, 0);
  // A wireless update writes the serial but neither sets the pairing flag nor raises
  // schedule_change.
  EXPECT_EQ(image_->system.schedule_change, 0);
  // The template save uses location 11 with the template id and 0. The wireless channel save uses
  // location 2 with its unit and channel.
  EXPECT_EQ(api_.calls, (Calls{"shmem_save 11 14 0", "shmem_save 2 3 0"}));
}

// ---------------------------------------------------------------------------
// IP alarms

TEST_F(InputCommandsTest, ReadIpAlarmReportsUnlistedPortsAsCustom) {
  // Port 80 is expected to be one of the listed ports and 8080 not.
  alarm(1, 2).port = 80;
  alarm(1, 3).port = 8080;
  dimg::write_text(alarm(1, 2).name, "Web");

  // Read mode: always the custom form.
  json reply = ask("doReadIPAlarm", "read", ids({{"unit_id", 1}, {"alarm_id", 2}}));
  ASSERT_EQ(reply["Result"]["error_code"], 0) << reply.dump();
  // In read mode the port is always reported as the custom key 65536, with the stored number in
  // custom_port.
  EXPECT_EQ(reply["Data"]["port"]["value"], 65536);
  EXPECT_EQ(reply["Data"]["custom_port"]["value"], 80);
  EXPECT_EQ(reply["Data"]["name"]["value"], "Web");

  // Edit mode: a listed port stays as it is, any other becomes custom.
  reply = ask("doReadIPAlarm", "edit", ids({{"unit_id", 1}, {"alarm_id", 2}}));
  // In edit mode a listed port comes back as its own key, and custom_port is null.
  EXPECT_EQ(reply["Data"]["port"]["value"], 80);
  EXPECT_TRUE(reply["Data"]["custom_port"]["value"].is_null());
  reply = ask("doReadIPAlarm", "edit", ids({{"unit_id", 1}, {"alarm_id", 3}}));
  EXPECT_EQ(reply["Data"]["port"]["value"], 65536);
  EXPECT_EQ(reply["Data"]["custom_port"]["value"], 8080);
  EXPECT_EQ(reply["Data"]["port"]["label"], "Port");
}

TEST_F(InputCommandsTest, UpdateIpAlarmStoresTheCustomPort) {
  // port is the kvp object of key and label; custom is the custom port to send, or null for none;
  // stored is the number expected in the image.
  struct Case {
    json port;
    json custom;
    unsigned stored;
  };
  const std::vector<Case> cases = {
      {{{"65536", "Custom port"}}, 8080, 8080},
      {{{"443", "HTTPS (443)"}}, nullptr, 443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port.dump());
    // Reset for each case, so each case proves its own update raised the flag.
    image_->system.schedule_change = 0;
    json values = {{"unit_id", 4}, {"alarm_id", 63}, {"port", c.port}};
    // custom_port is sent only with the custom key, since the listed key must not take one.
    if (!c.custom.is_null()) values["custom_port"] = c.custom;
    json reply = ask("doUpdateIPAlarm", "write", full_data("doUpdateIPAlarm", values));
    ASSERT_EQ(reply["Result"]["error_code"], 0) << reply.dump();
    EXPECT_EQ(alarm(4, 63).port, c.stored);
    EXPECT_EQ(image_->system.schedule_change, 1);
  }
  // The custom key needs the custom port, and only the custom key takes one.
  json reply = ask("doUpdateIPAlarm", "write",
                   full_data("doUpdateIPAlarm", {{"unit_id", 4}, {"alarm_id", 63}, {"port", {{"80", "HTTP (80)"}}},
                                                 {"custom_port", 9000}}));
  // Code 7 is expected when a listed key comes with a custom port.
  EXPECT_EQ(reply["Result"]["error_code"], 7);
  reply = ask("doUpdateIPAlarm", "write",
                   full_data("doUpdateIPAlarm", {{"unit_id", 4}, {"alarm_id", 63}, {"port", {{"65536", "Custom port"}}}}));
  // The custom key without a custom port is refused, and the port stays 443 from the second case.
  EXPECT_NE(reply["Result"]["error_code"], 0);
  EXPECT_EQ(alarm(4, 63).port, 443);
}

TEST_F(InputCommandsTest, AddIpAlarmClaimsTheFirstFreeSlotListedBeforeItIsSaved) {
  // Slot 0 is taken. Slot 1 is listed but not in use, so it is the first free slot.
  alarm(2, 0).in_use = 1;
  alarm(2, 0).valid = 1;
  alarm(2, 1).valid = 1;  // listed but free: taken over
  std::vector<int> valid_at_save;
  // Records slot 1's valid flag at each record command. The expected [1] proves it was set before
  // the only save.
  api_.on_record = [&] { valid_at_save.push_back(alarm(2, 1).valid); };
  json reply = ask("doAddIPAlarm", "write",
                   full_data("doAddIPAlarm", {{"unit_id", 2}, {"in_use", true}, {"name", "Printer"},
                                              {"port", {{"65536", "Custom port"}}}, {"custom_port", 9100}}));
  ASSERT_EQ(reply["Result"]["error_code"], 0) << reply.dump();
  EXPECT_EQ(reply["Data"]["alarm_id"]["value"], 1);
  EXPECT_EQ(dimg::read_text(alarm(2, 1).name, 32), "Printer");
  // The custom port 9100 is stored as the port itself.
  EXPECT_EQ(alarm(2, 1).port, 9100);
  EXPECT_EQ(alarm(2, 1).in_use, 1);
  EXPECT_EQ(alarm(2, 1).valid, 1);
  EXPECT_EQ(api_.calls, (Calls{"shmem_save 3 2 1"}));
  EXPECT_EQ(valid_at_save, (std::vector<int>{1}));
  api_.on_record = nullptr;

  // Every slot taken.
  for (auto& a : image_->units[2].ip_alarm) a.in_use = 1;
  api_.calls.clear();
  const auto before = snapshot();
  EXPECT_EQ(ask("doAddIPAlarm", "write", full_data("doAddIPAlarm", {{"unit_id", 2}, {"in_use", true}})),
            result(2, "Unable to add new IP alarm. Maximum number of IP alarms have been added for unit with ID \"2\""));
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(api_.calls.empty());
}

TEST_F(InputCommandsTest, ReadIpAlarmsAndValuesListValidAlarms) {
  // Only unit 6 is marked in use, so the values list below covers no other unit.
  image_->units[6].in_use = 1;
  alarm(6, 5).valid = 1;
  // Port 22 is expected to be outside the listed ports, so the list reports it through
  // custom_port.
  alarm(6, 5).port = 22;
  alarm(6, 5).status = 9;
  alarm(6, 5).last_alarm = 11;
  alarm(6, 5).last_ack = 12;
  // Alarm 9 is listed with port 0, so an unset port does not keep a valid alarm out of the list.
  alarm(6, 9).valid = 1;
  alarm(6, 9).port = 0;
  alarm(7, 1).valid = 1;  // unit 7 not in use: no live value
  json reply = ask("doReadIPAlarms", "read", ids({{"unit_id", 6}}));
  ASSERT_EQ(reply["Result"], qel::create_result(0, "")) << reply.dump();
  const json& alarms = reply["Data"]["alarms"]["value"];
  ASSERT_EQ(alarms.size(), 2u);
  EXPECT_EQ(alarms[0]["alarm_id"]["value"], 5);
  EXPECT_EQ(alarms[0]["custom_port"]["value"], 22);
  EXPECT_EQ(alarms[1]["alarm_id"]["value"], 9);

  // The values list holds the valid alarms of units in use, ordered by alarm id, with zeros where
  // nothing was set.
  reply = ask("doReadIPAlarmValues", "read", json::object());
  EXPECT_EQ(reply["Data"]["alarms"]["value"],
            json::parse(R"([{"alarm_id":5,"last_ack":12,"last_alarm":11,"status":9,"unit_id":6},)"
                        R"({"alarm_id":9,"last_ack":0,"last_alarm":0,"status":0,"unit_id":6}])"));
}

TEST_F(InputCommandsTest, DeleteIpAlarmFreesAndUnlistsTheSlot) {
  alarm(1, 7).in_use = 1;
  alarm(1, 7).valid = 1;
  dimg::write_text(alarm(1, 7).name, "Old");
  // Both flags are cleared, but the name is kept, and the slot is saved once at location 3.
  EXPECT_EQ(ask("doDeleteIPAlarm", "write", ids({{"unit_id", 1}, {"alarm_id", 7}})), result(0, ""));
  EXPECT_EQ(alarm(1, 7).in_use, 0);
  EXPECT_EQ(alarm(1, 7).valid, 0);
  EXPECT_EQ(dimg::read_text(alarm(1, 7).name, 32), "Old");
  EXPECT_EQ(api_.calls, (Calls{"shmem_save 3 1 7"}));
}

// ---------------------------------------------------------------------------
// The list reads answer each record as its one-record read does (the list
// reads work each record out from a plan made once per schema; the
// one-record reads go the whole way through the schema checks).

// Fills the inputs and IP alarms of every unit with bytes of a fixed seed:
// names cut mid-character, odd kvp codes, NaN and infinite readings.
void scramble_records(dimg::molvo_def* image, unsigned seed) {
  // A fixed seed gives the same image on every run, so a failure can be reproduced.
  std::mt19937 rng(seed);
  for (auto& u : image->units) {
    for (auto& ch : u.channel) {
      auto* p = reinterpret_cast<uint8_t*>(&ch);
      // Every byte is random, including float readings, which can come out as NaN or infinity.
      for (std::size_t i = 0; i < sizeof ch; ++i) p[i] = static_cast<uint8_t>(rng());
      // About one channel in three is made unconfigured with no serial, so the lists skip records
      // as well as include them.
      if (rng() % 3 == 0) {  // not configured
        ch.type = kUnusedType;
        ch.wireless_sn = 0;
      }
      // Half of the channels marked for deletion are unmarked, so both cases occur.
      if (ch.needs_update == 2 && rng() % 2 == 0) ch.needs_update = 0;
    }
    for (auto& a : u.ip_alarm) {
      auto* p = reinterpret_cast<uint8_t*>(&a);
      for (std::size_t i = 0; i < sizeof a; ++i) p[i] = static_cast<uint8_t>(rng());
      // Some alarms become unlisted and some get a listed port, so both port forms are compared.
      if (rng() % 4 == 0) a.valid = 0;
      if (rng() % 4 == 0) a.port = 80;  // a listed port
    }
  }
}

class ListReadTest : public InputCommandsTest {
 protected:
  // The list of `list` for `unit` against the one-record reads of `one`
  // (`id` the one-record command's id member), compared as JSON text; the
  // ids of the records listed are returned.
  std::vector<int> expect_list_as_records(const char* list, const char* member, const char* one, const char* id,
                                          int unit, const std::string& mode) {
    SCOPED_TRACE(std::string(list) + " " + mode + " of unit " + std::to_string(unit));
    // The list read for one unit, whose records are then checked one by one.
    const json reply = ask(list, mode, ids({{"unit_id", unit}}));
    EXPECT_EQ(reply["Result"], qel::create_result(0, "")) << reply.dump();
    std::vector<int> listed;
    for (const json& record : reply["Data"][member]["value"]) {
      const int n = record.at(id).at("value").get<int>();
      listed.push_back(n);
      // A one-record read of the same unit and id in the same mode.
      const json single = ask(one, mode, ids({{"unit_id", unit}, {id, n}}));
      EXPECT_EQ(single["Result"], qel::create_result(0, "")) << single.dump();
      // Compared as text because a NaN reading makes JSON equality false even against itself,
      // while both dumps write it the same way.
      EXPECT_EQ(record.dump(), single["Data"].dump()) << one << " " << n;
    }
    return listed;
  }

  // Runs `body` with the library reading `schema` as its schema file.
  void with_schema(const json& schema, const std::function<void()>& body) {
    testenv::TempDir dir("list-read-schema");
    dir.write("schema.json", schema.dump());
    const auto previous = std::filesystem::current_path();
    // Switches the working directory and calls reset, so the body runs against the written schema.
    // Afterwards the old directory and reset are restored for the tests that follow. An ASSERT
    // inside body returns only from the lambda, so the restore still runs.
    std::filesystem::current_path(dir.path());
    qel::APIProcessing::reset();
    body();
    std::filesystem::current_path(previous);
    qel::APIProcessing::reset();
  }

  // The committed schema as the file holds it (an array of commands), with
  // `change` applied to the member entries of `command`.
  static json schema_with(const std::string& command, const std::function<void(json& members)>& change) {
    // Reads schema.json from the current directory. Callers evaluate it before with_schema
    // switches directories, so it always starts from the committed schema.
    std::ifstream in("schema.json");
    json schema = json::parse(in);
    for (json& entry : schema) {
      // The schema is an array of entries, each naming its command and its member list under data.
      if (entry.at("command") == command) change(entry.at("data"));
    }
    return schema;
  }
};

TEST_F(ListReadTest, EveryRecordAsItsOwnRead) {
  scramble_records(image_, 2024);
  std::size_t inputs = 0, alarms = 0;
  // Every other unit is checked for inputs, while three units are checked for IP alarms.
  for (int unit = 0; unit < 32; unit += 2) {
    inputs += expect_list_as_records("doReadInputs", "inputs", "doReadInput", "channel_id", unit, "read").size();
  }
  for (int unit : {0, 9, 31}) {
    alarms += expect_list_as_records("doReadIPAlarms", "alarms", "doReadIPAlarm", "alarm_id", unit, "read").size();
  }
  // The seed leaves enough of both to mean something.
  EXPECT_GT(inputs, 75u);
  EXPECT_GT(alarms, 100u);
  // Edit mode is checked too, since it adds labels and changes the port form.
  for (int unit : {0, 17, 31}) {
    expect_list_as_records("doReadInputs", "inputs", "doReadInput", "channel_id", unit, "edit");
    expect_list_as_records("doReadIPAlarms", "alarms", "doReadIPAlarm", "alarm_id", unit, "edit");
  }
}

TEST_F(ListReadTest, FollowsTheSchemaLoaded) {
  scramble_records(image_, 7);
  // A plan made from the committed schema first.
  expect_list_as_records("doReadInputs", "inputs", "doReadInput", "channel_id", 3, "read");

  // A schema whose input members changed: one more member echoed (not in the
  // image), one no longer read, one read from another field.
  const json changed = schema_with("doReadInput", [](json& members) {
    // The member is data but not read, so it is expected as a null value.
    members.push_back({{"name", "note"}, {"type", "string"}, {"is_required", false}, {"is_parameter", false},
                       {"is_data", true}, {"is_read", false}, {"is_set", false}});
    for (json& m : members) {
      if (m["name"] == "min") m["is_read"] = false;
      if (m["name"] == "max") m["struct_key"] = "min";
    }
  });
  with_schema(changed, [&] {
    const json reply = ask("doReadInputs", "read", ids({{"unit_id", 3}}));
    ASSERT_FALSE(reply["Data"]["inputs"]["value"].empty()) << reply.dump();
    const json& first = reply["Data"]["inputs"]["value"][0];
    EXPECT_EQ(first["note"], (json{{"value", nullptr}}));
    EXPECT_EQ(first["min"], (json{{"value", nullptr}}));
    // max now comes from the min field. It is widened to double and compared as text, because the
    // reading may be NaN.
    EXPECT_EQ(first["max"]["value"].dump(), json(static_cast<double>(channel(3, first["channel_id"]["value"].get<int>()).min)).dump());
    expect_list_as_records("doReadInputs", "inputs", "doReadInput", "channel_id", 3, "read");
  });

  // Schemas a record read cannot go by without the whole checks: a member
  // the image does not hold, a further required member, an id that is a
  // number of its own.
  const std::vector<std::pair<const char*, std::function<void(json&)>>> whole = {
      {"a field the image does not hold", [](json& members) {
         for (json& m : members) {
           if (m["name"] == "name") m["struct_key"] = "no_such_field";
         }
       }},
      {"a further required parameter", [](json& members) {
         members.push_back({{"name", "extra"}, {"type", "integer"}, {"is_required", true}, {"is_parameter", true},
                            {"is_data", false}, {"is_read", false}, {"is_set", false}});
       }},
      {"a fixed id of a record past the units", [](json& members) {
         for (json& m : members) {
           // Gives the member a fixed primary key of 40 and channel_id.
           if (m["name"] == "value") m["primary_key"] = {40, "channel_id"};
         }
       }},
  };
  for (const auto& [what, change] : whole) {
    SCOPED_TRACE(what);
    with_schema(schema_with("doReadInput", change), [&] {
      const json list = ask("doReadInputs", "read", ids({{"unit_id", 3}}));
      const json single = ask("doReadInput", "read", ids({{"unit_id", 3}, {"channel_id", 1}}));
      // When the single read succeeds, the list must agree with it record by record. When the
      // single read fails, the list must fail too rather than answer.
      if (single["Result"]["error_code"] == 0) {
        expect_list_as_records("doReadInputs", "inputs", "doReadInput", "channel_id", 3, "read");
      } else {
        EXPECT_NE(list["Result"]["error_code"], 0) << list.dump();
      }
    });
  }
  // Back under the committed schema, the list read succeeds again.
  const json list = ask("doReadInputs", "read", ids({{"unit_id", 3}}));
  EXPECT_EQ(list["Result"]["error_code"], 0) << list.dump();
}

// ---------------------------------------------------------------------------
// Cameras

TEST_F(InputCommandsTest, CamerasHaveUniqueNamesEvenAfterDeletion) {
  // The first add takes slot 0, sets type 1, and saves location 12 twice.
  json reply = ask("doAddCamera", "write", full_data("doAddCamera", {{"name", "Lobby"}, {"port", 8081}}));
  ASSERT_EQ(reply["Result"]["error_code"], 0) << reply.dump();
  EXPECT_EQ(reply["Data"]["camera_id"]["value"], 0);
  EXPECT_EQ(image_->cameras[0].type, 1);
  EXPECT_EQ(image_->cameras[0].port, 8081);
  EXPECT_EQ(api_.calls, (Calls{"shmem_save 12 0 0", "shmem_save 12 0 0"}));

  // The next add takes the next free slot, 1.
  reply = ask("doAddCamera", "write", full_data("doAddCamera", {{"name", "Dock"}}));
  EXPECT_EQ(reply["Data"]["camera_id"]["value"], 1);

  api_.calls.clear();
  auto before = snapshot();
  EXPECT_EQ(ask("doAddCamera", "write", full_data("doAddCamera", {{"name", "Lobby"}})),
            result(2, "Camera name already exists."));
  // "Deleting..." is refused as a name, both on add and on update.
  EXPECT_EQ(ask("doAddCamera", "write", full_data("doAddCamera", {{"name", "Deleting..."}})),
            result(2, "Invalid camera name \"Deleting...\""));
  EXPECT_EQ(ask("doUpdateCamera", "write", full_data("doUpdateCamera", {{"camera_id", 1}, {"name", "Lobby"}})),
            result(2, "Camera name already exists."));
  EXPECT_EQ(ask("doUpdateCamera", "write", full_data("doUpdateCamera", {{"camera_id", 1}, {"name", "Deleting..."}})),
            result(2, "Invalid camera name \"Deleting...\""));
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(api_.calls.empty());

  // Keeping its own name is no conflict.
  reply = ask("doUpdateCamera", "write",
              full_data("doUpdateCamera", {{"camera_id", 0}, {"name", "Lobby"}, {"type", {{"2", "Four pictures"}}}}));
  ASSERT_EQ(reply["Result"]["error_code"], 0) << reply.dump();
  EXPECT_EQ(image_->cameras[0].type, 2);

  // The freed slot keeps its name, which stays taken.
  api_.calls.clear();
  // Delete clears the type and saves once. The name stays in the slot, so "Lobby" is still taken.
  EXPECT_EQ(ask("doDeleteCamera", "write", ids({{"camera_id", 0}})), result(0, "Delete camera with id \"0\""));
  EXPECT_EQ(image_->cameras[0].type, 0);
  EXPECT_EQ(api_.calls, (Calls{"shmem_save 12 0 0"}));
  EXPECT_EQ(ask("doAddCamera", "write", full_data("doAddCamera", {{"name", "Lobby"}})),
            result(2, "Camera name already exists."));
  // The freed slot 0 is reused by a new name.
  reply = ask("doAddCamera", "write", full_data("doAddCamera", {{"name", "Gate"}}));
  EXPECT_EQ(reply["Data"]["camera_id"]["value"], 0);

  reply = ask("doReadCamera", "read", ids({{"camera_id", 0}}));
  EXPECT_EQ(reply["Data"]["name"]["value"], "Gate");
  // A camera read never includes the password member.
  EXPECT_FALSE(reply["Data"].contains("password"));

  // With every type nonzero, no slot is free.
  for (auto& c : image_->cameras) c.type = 1;
  EXPECT_EQ(ask("doAddCamera", "write", full_data("doAddCamera", {{"name", "Yard"}})),
            result(2, "Maximum number of cameras have been added. Unable to add a new camera."));
}

// An add whose write reached the image but could not be saved claims its
// slot, as its reply says the change was made: no nameless ghost, and the
// next add takes the next slot. Cameras and IP alarms agree.
TEST_F(InputCommandsTest, AddsWhoseSaveFailsClaimTheirSlot) {
  api_.fail = true;
  json reply = ask("doAddCamera", "write", full_data("doAddCamera", {{"name", "Lobby"}}));
  // Code 2 with a detail naming the failed record, yet Data still carries the claimed camera id.
  EXPECT_EQ(reply["Result"], qel::create_result(2, "The change was made but could not be saved (record 12 0 0)"));
  EXPECT_EQ(reply["Data"]["camera_id"]["value"], 0);
  EXPECT_EQ(image_->cameras[0].type, 1);
  EXPECT_EQ(api_.calls, (Calls{"shmem_save 12 0 0", "shmem_save 12 0 0"}));

  reply = ask("doAddIPAlarm", "write", full_data("doAddIPAlarm", {{"unit_id", 2}, {"in_use", true}, {"name", "Web"}}));
  // The IP alarm add reports the failed save of its record at location 3 in the same way.
  EXPECT_EQ(reply["Result"], qel::create_result(2, "The change was made but could not be saved (record 3 2 0)"));
  EXPECT_EQ(reply["Data"]["alarm_id"]["value"], 0);
  EXPECT_EQ(alarm(2, 0).in_use, 1);
  EXPECT_EQ(alarm(2, 0).valid, 1);

  api_.fail = false;
  // The name saved in the failed add still counts as taken.
  EXPECT_EQ(ask("doAddCamera", "write", full_data("doAddCamera", {{"name", "Lobby"}})),
            result(2, "Camera name already exists."));
  reply = ask("doAddCamera", "write", full_data("doAddCamera", {{"name", "Dock"}}));
  ASSERT_EQ(reply["Result"]["error_code"], 0) << reply.dump();
  // The next camera takes slot 1, leaving slot 0 with its name.
  EXPECT_EQ(reply["Data"]["camera_id"]["value"], 1);
  EXPECT_EQ(dimg::read_text(image_->cameras[0].name, 16), "Lobby");
  reply = ask("doAddIPAlarm", "write", full_data("doAddIPAlarm", {{"unit_id", 2}, {"in_use", true}, {"name", "Mail"}}));
  EXPECT_EQ(reply["Data"]["alarm_id"]["value"], 1);
  EXPECT_EQ(dimg::read_text(alarm(2, 0).name, 32), "Web");
}

// Every handler that runs record commands itself reports a failed one as
// the generic write does, naming the first record that failed; the change
// stays made.
TEST_F(InputCommandsTest, FailedRecordCommandsAreReported) {
  // These settings let the three deletes pass their own checks, so the only failure left is the
  // record command.
  image_->units[1].pgate_in_use = 1;
  channel(1, 5).status = 8;
  alarm(1, 7).in_use = 1;
  const std::string unsaved = "The change was made but could not be saved (record ";
  struct Case {
    const char* command;
    json data;
    std::string detail;
  };
  // Each detail names the first record whose command failed.
  const std::vector<Case> cases = {
      {"doAlarmAcknowledge", ids({{"unit_id", 1}, {"id", 4}, {"is_ip_alarm", false}}), unsaved + "2 1 4)"},
      {"doAlarmAcknowledge", ids({{"unit_id", 3}, {"id", 40}, {"is_ip_alarm", true}}), unsaved + "3 3 40)"},
      {"doDeleteInput", ids({{"unit_id", 1}, {"channel_id", 5}}), unsaved + "2 1 5)"},
      {"doDeleteIPAlarm", ids({{"unit_id", 1}, {"alarm_id", 7}}), unsaved + "3 1 7)"},
      {"doDeleteCamera", ids({{"camera_id", 9}}), unsaved + "12 9 0)"},
      {"doDeleteZezerEdud", ids({{"unit_id", 1}}), unsaved + "6 1 0)"},
      {"doAddWirelessInput", full_data("doAddWirelessInput", {{"unit_id", 0}, {"channel_id", 4}, {"wireless_sn", 77}}),
       unsaved + "2 0 4)"},
      {"doUpdateInput", full_data("doUpdateInput", {{"unit_id", 0}, {"channel_id", 2}}), unsaved + "2 0 2)"},
  };
  api_.fail = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    json reply = ask(c.command, "write", c.data);
    EXPECT_EQ(reply["Result"], qel::create_result(2, c.detail)) << reply.dump();
  }
  // The changes stay in the image even though the saves failed.
  EXPECT_EQ(channel(1, 4).needs_update, 1);
  EXPECT_EQ(alarm(1, 7).in_use, 0);
  EXPECT_EQ(channel(0, 4).wireless_sn, 77u);
}

// ---------------------------------------------------------------------------
// Power controller

TEST_F(InputCommandsTest, DeletePowerControllerRunsItsRecordCommandsInOrder) {
  image_->units[1].pgate_in_use = 1;
  EXPECT_EQ(ask("doDeleteZezerEdud", "write", ids({{"unit_id", 1}})), result(0, ""));
  // A save with a field and value comes first, then the controller's name and voice defaults, then
  // for each of the 8 outlets its name and voice defaults at location 10.
  Calls expected = {"shmem_save 6 1 0 pgate_in_use 2", "shmem_default 6 1 0 pgate_name",
                    "shmem_default 6 1 0 pgate_custom_voice"};
  for (int o = 0; o < 8; ++o) {
    expected.push_back("shmem_default 10 1 " + std::to_string(o) + " name");
    expected.push_back("shmem_default 10 1 " + std::to_string(o) + " custom_voice");
  }
  EXPECT_EQ(api_.calls, expected);
  EXPECT_EQ(image_->units[1].pgate_in_use, 1);  // the controller takes it over

  api_.calls.clear();
  // Unit 2 has pgate_in_use unset: the reply is still success, and no record command is issued.
  EXPECT_EQ(ask("doDeleteZezerEdud", "write", ids({{"unit_id", 2}})), result(0, ""));
  EXPECT_TRUE(api_.calls.empty());
}

TEST_F(InputCommandsTest, PowerControllerAndOutletsReadAndUpdate) {
  dimg::unit_def& u = image_->units[1];
  dimg::write_text(u.pgate_name, "PDU");
  dimg::write_text(u.pgate_outlet[3].name, "Router");
  u.pgate_outlet[3].state = 1;
  json reply = ask("doReadZezerEdud", "read", ids({{"unit_id", 1}}));
  ASSERT_EQ(reply["Result"]["error_code"], 0) << reply.dump();
  EXPECT_EQ(reply["Data"]["name"]["value"], "PDU");
  // Outlets appear in the controller read as flattened members such as outlet_3_name.
  EXPECT_EQ(reply["Data"]["outlet_3_name"]["value"], "Router");

  reply = ask("doUpdateZezerEdudOutput", "write",
              full_data("doUpdateZezerEdudOutput", {{"unit_id", 1}, {"outlet_id", 3}, {"state", {{"2", "Cycle"}}}}));
  ASSERT_EQ(reply["Result"]["error_code"], 0) << reply.dump();
  EXPECT_EQ(u.pgate_outlet[3].state, 2);
  reply = ask("doReadZezerEdudOutput", "read", ids({{"unit_id", 1}, {"outlet_id", 3}}));
  EXPECT_EQ(reply["Data"]["name"]["value"], "Router");
  EXPECT_EQ(reply["Data"]["state"]["value"], 2);

  api_.calls.clear();
  reply = ask("doUpdateZezerEdud", "write", full_data("doUpdateZezerEdud", {{"unit_id", 1}, {"name", "Rack"}}));
  ASSERT_EQ(reply["Result"]["error_code"], 0) << reply.dump();
  EXPECT_EQ(dimg::read_text(u.pgate_name, 16), "Rack");
  // Only the first record command is checked: a save of the whole controller record at location 6.
  EXPECT_EQ(api_.calls.front(), "shmem_save 6 1 0");
}

}  // namespace
