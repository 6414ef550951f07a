// Host, node, holiday, reset and restart commands, and the network service
// settings (switch files, SNMP agent file, security flags), through
// SystemAPI::doRequest with the real schema file (authentication stubbed),
// on a private image whose record commands are recorded, in a sandbox root
// whose outside programs are fakes that log their arguments.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "common/sandbox.h"
#include "libapicore/core/api_processing.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/record_commands.h"
#include "libapicore/core/system_api.h"
#include "libapicore/services/network_settings.h"
#include "tests/unit/libapicore/schema_fixture.h"
#include "tests/unit/log_fixture.h"

namespace {

using nlohmann::json;
using Calls = std::vector<std::string>;

// A SystemAPI built with true whose record commands never run anything: a Runner turns each one
// into a text line appended to `calls`. Tests read `calls` to check which records were saved,
// defaulted or initialised and in what order, and set failing_call to make exactly one of them
// report failure.
class RecordingAPI : public qel::SystemAPI {
 public:
  // The runner keeps a reference to this object and is handed over as a unique_ptr, so it is only
  // used while this object lives.
  RecordingAPI() : qel::SystemAPI(true) { set_record_runner(std::make_unique<Runner>(*this)); }

  // One line per record command, "<program> <location> <id0> <id1>" plus the field and value when
  // they are not empty, in call order; tests clear it before the step they check.
  Calls calls;
  // The call (by its position in `calls`) that fails; -1: none.
  int failing_call = -1;

 private:
  // Maps each of the three RecordRunner operations onto record() with its own program name, so
  // save, set_default and init show up as "shmem_save", "shmem_default" and "shmem_init" lines.
  struct Runner : qel::RecordRunner {
    explicit Runner(RecordingAPI& api) : api(api) {}
    bool save(int location, int id0, int id1, const std::string& field, const std::string& value) override {
      return api.record("shmem_save", location, id0, id1, field, value);
    }
    bool set_default(int location, int id0, int id1, const std::string& field) override {
      // No value is passed, so the line ends at the field; when the field is empty too, only the
      // three numbers remain, as in "shmem_default 10 4 0".
      return api.record("shmem_default", location, id0, id1, field, "");
    }
    // Neither field nor value: the line is the program name and the three numbers.
    bool init(int location, int id0, int id1) override { return api.record("shmem_init", location, id0, id1, "", ""); }
    RecordingAPI& api;
  };

  // Builds the line, appends it, then fails only the call whose index in `calls` equals
  // failing_call. Example: with `calls` empty and failing_call 0, the first call lands at index 0
  // and returns false, the second at index 1 returns true. An index never repeats, so at most one
  // call fails, and -1 never matches.
  bool record(const char* program, int location, int id0, int id1, const std::string& a, const std::string& b) {
    std::string line = std::string(program) + " " + std::to_string(location) + " " + std::to_string(id0) + " " +
                       std::to_string(id1);
    // Empty strings are left out rather than written as blanks, so "shmem_save 0 0 0" has no
    // trailing space; an empty field or value cannot be told apart from a missing one.
    if (!a.empty()) line += " " + a;
    if (!b.empty()) line += " " + b;
    calls.push_back(line);
    return static_cast<int>(calls.size()) - 1 != failing_call;
  }
};

// Sandbox paths where SetUp places fake scripts; each fake logs its base name and arguments to one
// log, so a test sees which outside programs a command started and with what arguments.
const char* const kOutsidePrograms[] = {"/nolt/sbin/sync-qel-clock", "/sbin/hwclock", "/nolt/sbin/ResetToDefaults",
                                        "/nolt/sbin/check_snmpd", "/bin/reboot"};

// Each test gets a fresh sandbox root, a fresh RecordingAPI with stubbed authentication, the fake
// outside programs and a PATH that searches the sandbox /bin first; the schema is parsed once per
// suite.
class HostCommandsTest : public StubbedAuthTest {
 protected:
  // The base suite setup runs before the schema is parsed; the parsed schema stays in the static
  // schema_, which full_data reads.
  static void SetUpTestSuite() {
    SchemaDirTest::SetUpTestSuite();
    schema_ = qel::APIProcessing::load_schema_file("schema.json");
  }

  void SetUp() override {
    StubbedAuthTest::SetUp();
    // The profile lambda reads profile_ at each call, so a test may change profile_ after SetUp
    // (the reset test sets 9) and the next request sees it.
    stub_auth(api_, [this] { return profile_; }, [] { return 3; });
    // The image the API works on; tests write fields into it directly to set up state and copy it
    // with snapshot().
    image_ = api_.getSharedMem();
    // Every directory a fake, a switch file, a log or a written file lands in must exist before
    // any request runs.
    for (const char* dir : {"/part2/etc2", "/nolt/etc", "/nolt/sbin", "/sbin", "/bin", "/var/log"}) {
      std::filesystem::create_directories(box_.path(dir));
    }
    // Each fake appends its name and arguments to one log.
    for (const char* program : kOutsidePrograms) {
      // The script appends "$(basename "$0") $*"; a program started without arguments logs its
      // name and one blank, which is why expected lines such as "reboot " and "sync-qel-clock "
      // end in a space.
      const std::string path = box_.path(program);
      std::ofstream(path) << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " << box_.path("/var/log/outside.log")
                          << "\n";
      ::chmod(path.c_str(), 0755);
    }
    const char* old_path = ::getenv("PATH");
    // Kept for TearDown; when PATH was unset a fixed default stands in, so TearDown always has a
    // value to set back. The sandbox /bin goes first so a program looked up by name finds the fake
    // first.
    old_path_ = old_path != nullptr ? old_path : "/usr/bin:/bin";
    ::setenv("PATH", (box_.path("/bin") + ":" + old_path_).c_str(), 1);
    ::unsetenv("APPLIANCE_HOST_CLOCK_ERRNO");
  }

  // PATH and the clock variable are process-wide, so they are put back here or a later test would
  // run with this test's values.
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("APPLIANCE_HOST_CLOCK_ERRNO");
    StubbedAuthTest::TearDown();
  }

  json ask(const std::string& command, const std::string& mode, const json& data) {
    json element = {{"Request", {{"command", command}, {"mode", mode}, {"sequence", 1}}},
                    {"Auth", {{"auth", "token"}}},
                    {"Data", data}};
    // Both captures start before doRequest and are fetched after it, so anything the handler
    // prints goes to the captures instead of the test output.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    json reply = json::parse(api_.doRequest(element.dump(), "127.0.0.1", 5000));
    testing::internal::GetCapturedStdout();
    last_errors_ = testing::internal::GetCapturedStderr();
    reply.erase("Request");
    return reply;
  }

  // Every required member of a command with a plain value the schema
  // accepts, then the given values on top.
  static json full_data(const std::string& command, const json& values) {
    json data = json::object();
    // Only members marked both is_required and is_parameter, and without a non-null dependency,
    // get a default; any other member is sent only when the caller names it in values.
    for (const json& m : schema_.at(command).at("data")) {
      if (!m.value("is_required", false) || !m.value("is_parameter", false)) continue;
      if (m.contains("dependency") && !m["dependency"].is_null()) continue;
      const std::string type = m.at("type");
      json v;
      if (type == "integer") {
        // The min of the first range entry, or 0 when there is no range or no min; a range of
        // [{"min": 1, "max": 24}] yields 1.
        v = m.contains("range") ? m["range"][0].value("min", 0) : 0;
      } else if (type == "bool") {
        v = false;
      } else if (type == "string") {
        v = "T";
      } else if (type == "kvp") {
        // The first value of the first range entry, so the value is one the schema lists.
        v = m["range"][0]["value"][0];
      } else if (type == "float") {
        v = 1.5;
      } else if (type == "bitmap") {
        v = json::array();
        // As many zeros as the first selection's min, so an empty array when that min is 0.
        for (int i = 0; i < m["selection"][0]["min"].get<int>(); ++i) v.push_back(0);
      }
      // Each member goes in as {"value": v}, the shape the request's Data uses.
      data[m.at("name").get<std::string>()] = {{"value", v}};
    }
    // Given values replace defaults or add members, wrapped the same way, so a caller can also set
    // optional or dependent members.
    for (auto it = values.begin(); it != values.end(); ++it) data[it.key()] = {{"value", it.value()}};
    return data;
  }

  // Wraps only the given pairs, with no schema defaults, for commands whose data is a few ids or
  // fields.
  static json ids(std::initializer_list<std::pair<const char*, json>> values) {
    json data = json::object();
    for (const auto& v : values) data[v.first] = {{"value", v.second}};
    return data;
  }

  // The whole reply ask() returns for a command with no Data: just the Result built from code and
  // detail.
  static json result(int code, const std::string& detail) { return {{"Result", qel::create_result(code, detail)}}; }

  // Reads the whole sandbox file; a missing file, or a directory in its place, reads as an empty
  // string because the stream fails.
  std::string file(const std::string& absolute) const {
    std::ifstream in(box_.path(absolute), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool exists(const std::string& absolute) const { return std::filesystem::exists(box_.path(absolute)); }

  // Lines the fake outside programs logged; waits a little for programs
  // started in the background.
  std::vector<std::string> outside(std::size_t at_least = 0) const {
    // Re-reads the whole log each try, up to 1500 tries 10 ms apart (about 15 s), until it holds
    // at least at_least lines, then returns what the last read held even if short. With the
    // default 0 the first read returns at once, so a test expecting nothing sleeps first.
    std::vector<std::string> lines;
    for (int i = 0; i < 1500; ++i) {
      lines.clear();
      std::ifstream in(box_.path("/var/log/outside.log"));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }

  // Copies every byte of the image, so comparing two snapshots shows whether a refused request
  // changed any field.
  std::vector<uint8_t> snapshot() const {
    const auto* p = reinterpret_cast<const uint8_t*>(image_);
    return std::vector<uint8_t>(p, p + sizeof(dimg::molvo_def));
  }

  // Shared by all tests of the suite and filled once in SetUpTestSuite.
  static json schema_;
  // The sandbox root; path() maps an absolute path such as "/nolt/etc" into it.
  logtest::LogSandbox box_;
  RecordingAPI api_;
  dimg::molvo_def* image_ = nullptr;
  // The profile id the authentication stub reports; 0 unless a test changes it.
  int profile_ = 0;
  std::string old_path_;
  // What the handler wrote to stderr during the last ask().
  std::string last_errors_;
};
json HostCommandsTest::schema_;

// ---------------------------------------------------------------------------
// doUpdateHost

TEST_F(HostCommandsTest, UpdateHostSideEffectsFollowWhatTheImageTook) {
  // Stored: what full_data sends, with a mail password of its own.
  const json base = full_data("doUpdateHost", {{"time_server", "pool.example"}, {"smtp_port", 25},
                                               {"gateway", 0x0A000001u}, {"enable_locator", true},
                                               {"enable_dhcp", false}});
  // Expected side effects per case: sync means the clock program runs and the time server is
  // stored, network means unit 0's needs_update flag is set, mail means msmtp.conf is removed.
  struct Case {
    const char* name;
    json changes;           // on top of base
    int failing_call;       // record command that fails, -1 none
    bool sync, network, mail;
  };
  const std::vector<Case> cases = {
      {"nothing changed", json::object(), -1, false, false, false},
      {"new time server", {{"time_server", "ntp.example"}}, -1, true, false, false},
      {"new gateway", {{"gateway", 0x0A0000FEu}}, -1, false, true, false},
      {"new smtp port", {{"smtp_port", 587}}, -1, false, false, true},
      {"new smtp password", {{"change_outbound_password", true}, {"outbound_password", "other"}}, -1, false, false,
       true},
      {"password left out (null) is not compared", {{"change_outbound_password", false}}, -1, false, false, false},
      // The record command fails after the image took the values: they are
      // live, so they are applied (a retry would find nothing changed).
      {"save failed after the image was written", {{"gateway", 0x0A0000FEu}, {"smtp_port", 587},
                                                   {"time_server", "ntp.example"}},
       0, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset the stored state to the base request.
    ::unsetenv("APPLIANCE_HOST_CLOCK_ERRNO");
    // Every case starts from the base values with no failing call, so the base write itself
    // succeeds.
    api_.failing_call = -1;
    json data = base;
    // True after a case that changed the time server: the base write then changes it back and
    // starts a synchronisation in the background, so the test waits for that log line and deletes
    // the log before the case, or the late line would count against the case.
    const bool resync = dimg::read_text(image_->system.time_server) != "pool.example";
    box_.remove_file("/var/log/outside.log");
    ASSERT_EQ(ask("doUpdateHost", "write", data)["Result"]["error_code"], 0);
    if (resync) outside(1);  // the synchronisation the reset started
    // The stored mail password is set straight in the image, so "other" is a change; the network
    // flag and msmtp.conf are reset so each case's effects are seen fresh.
    dimg::write_text(image_->system.smtp_password, "secret");
    image_->units[0].Network.needs_update = 0;
    box_.write_file("/nolt/etc/msmtp.conf", "account default\n");
    box_.remove_file("/var/log/outside.log");
    // Only the record commands of the case request itself are compared.
    api_.calls.clear();

    for (auto it = c.changes.begin(); it != c.changes.end(); ++it) data[it.key()] = {{"value", it.value()}};
    // 0 makes the first record command of the case fail.
    api_.failing_call = c.failing_call;
    json reply = ask("doUpdateHost", "write", data);
    EXPECT_EQ(reply["Result"]["error_code"], c.failing_call < 0 ? 0 : 2) << reply.dump();
    // Three saves, at locations 0, 6 and 13 in that order, in every case: even when nothing
    // changed and even when the first one failed, so the later saves are not skipped.
    EXPECT_EQ(api_.calls, (Calls{"shmem_save 0 0 0", "shmem_save 6 0 0", "shmem_save 13 0 0"}));
    EXPECT_EQ(image_->units[0].Network.needs_update, c.network ? 1 : 0);
    // The mail configuration is removed only when a mail setting changed.
    EXPECT_EQ(exists("/nolt/etc/msmtp.conf"), !c.mail);
    if (c.sync) {
      EXPECT_EQ(outside(1), (std::vector<std::string>{"sync-qel-clock "}));
      EXPECT_EQ(dimg::read_text(image_->system.time_server), "ntp.example");
    } else {
      // Gives a wrongly started background program 50 ms to log before the log is checked for
      // emptiness.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(outside().empty());
    }
  }
}

TEST_F(HostCommandsTest, HostSwitchFilesAreWrittenAndReadBack) {
  json data = full_data("doUpdateHost", {{"enable_locator", false}, {"enable_dhcp", true}});
  ASSERT_EQ(ask("doUpdateHost", "write", data)["Result"]["error_code"], 0);
  // The switch files hold a bare "on" or "off" with no newline.
  EXPECT_EQ(file("/part2/etc2/LOCATOR"), "off");
  EXPECT_EQ(file("/part2/etc2/DHCP"), "on");

  // The read answers the files, whatever the image holds.
  box_.write_file("/part2/etc2/LOCATOR", "on\n");
  // The image contradicts the file, so the answer shows where the read takes its value from.
  image_->system.enable_locator = 0;
  json reply = ask("doReadHost", "read", json::object());
  EXPECT_EQ(reply["Result"]["error_code"], 0);
  // The file holds "on\n", which still reads as on.
  EXPECT_EQ(reply["Data"]["enable_locator"]["value"], true);
  EXPECT_EQ(reply["Data"]["enable_dhcp"]["value"], true);

  // A switch file that cannot be written is a failure, and nothing else is
  // written.
  box_.remove_file("/part2/etc2/DHCP");
  // A directory in place of the file makes its write fail.
  std::filesystem::create_directories(box_.path("/part2/etc2/DHCP"));
  api_.calls.clear();
  const auto before = snapshot();
  // A new name, so a write that went on would show in the image snapshot.
  data["name"]["value"] = "Changed";
  reply = ask("doUpdateHost", "write", data);
  EXPECT_EQ(reply, result(2, "The setting could not be stored (/part2/etc2/DHCP)"));
  // An unchanged image and no record commands show the failing switch file stops the request
  // before the name is stored.
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(api_.calls.empty());
}

// ---------------------------------------------------------------------------
// Telephone settings, clock, nodes

TEST_F(HostCommandsTest, PhoneCheckFollowsTheDialToneInterval) {
  // check is derived: true exactly when the dial-tone interval is above 0; dthours is the interval
  // itself.
  for (int hours : {0, 5}) {
    image_->system.test_dialtone = static_cast<uint8_t>(hours);
    json reply = ask("doReadHostPhone", "read", json::object());
    EXPECT_EQ(reply["Data"]["check"]["value"], hours > 0) << hours;
    EXPECT_EQ(reply["Data"]["dthours"]["value"], hours);
  }
  EXPECT_EQ(ask("doUpdateHostPhone", "write", full_data("doUpdateHostPhone", {{"check", false}, {"dthours", 9}}))
                ["Result"]["error_code"], 0);
  // check false stores 0 whatever dthours says, here 9.
  EXPECT_EQ(image_->system.test_dialtone, 0);
  EXPECT_EQ(ask("doUpdateHostPhone", "write", full_data("doUpdateHostPhone", {{"check", true}, {"dthours", 9}}))
                ["Result"]["error_code"], 0);
  EXPECT_EQ(image_->system.test_dialtone, 9);
}

TEST_F(HostCommandsTest, HostTimeGoesThroughTheClockSeamThenTheHardwareClock) {
  // The clock seam logs "set host clock <seconds>" and then the hardware clock is set from the
  // system clock in UTC.
  EXPECT_EQ(ask("doUpdateHostTime", "write", ids({{"time", 1800000000}})), result(0, ""));
  EXPECT_EQ(file("/var/log/host-clock.log"), "set host clock 1800000000\n");
  EXPECT_EQ(outside(1), (std::vector<std::string>{"hwclock --utc --systohc"}));

  box_.remove_file("/var/log/outside.log");
  ::setenv("APPLIANCE_HOST_CLOCK_ERRNO", "1", 1);  // EPERM
  EXPECT_EQ(ask("doUpdateHostTime", "write", ids({{"time", 5}})),
            result(2, "Failed to set the host time: Operation not permitted"));
  EXPECT_TRUE(outside().empty());  // no hardware clock after a failure
  ::unsetenv("APPLIANCE_HOST_CLOCK_ERRNO");

  // The system clock is set but the hardware clock is not: the client hears
  // of it (the old time would come back with the next start).
  const char* const fakes[] = {"#!/bin/sh\nexit 1\n", "#!/bin/sh\nkill -9 $$\n", nullptr};
  // An exit status of 1, a kill by signal and a missing program each give the same detail, while
  // the clock log shows the system time was still set.
  for (const char* fake : fakes) {
    SCOPED_TRACE(fake != nullptr ? fake : "missing");
    box_.remove_file("/sbin/hwclock");
    // Written with mode 0755 so the shell can run it.
    if (fake != nullptr) testenv::write_file(box_.path("/sbin/hwclock"), fake, 0755);
    EXPECT_EQ(ask("doUpdateHostTime", "write", ids({{"time", 1800000060}})),
              result(2, "The host time was set but the hardware clock could not be set"));
    EXPECT_NE(file("/var/log/host-clock.log").find("set host clock 1800000060\n"), std::string::npos);
  }
}

TEST_F(HostCommandsTest, NodesListAndSetup) {
  // Units are marked in the order 7, 0, 3; the reply lists them by ascending unit_id.
  for (int u : {7, 0, 3}) {
    image_->units[u].in_use = 1;
    dimg::write_text(image_->units[u].name, "unit" + std::to_string(u));
  }
  EXPECT_EQ(ask("doReadNodes", "read", json::object()),
            (json{{"Data", {{"nodes", {{"value", {{{"name", "unit0"}, {"unit_id", 0}},
                                                  {{"name", "unit3"}, {"unit_id", 3}},
                                                  {{"name", "unit7"}, {"unit_id", 7}}}}}}}},
                  {"Result", qel::create_result(0, "")}}));

  // The host, unit 0, never gets the network flag; unit 5 does.
  for (int u : {0, 5}) {
    json reply = ask("doUpdateNodeSetup", "write", full_data("doUpdateNodeSetup", {{"unit_id", u}, {"name", "N"}}));
    EXPECT_EQ(reply["Result"]["error_code"], 0) << reply.dump();
    EXPECT_EQ(dimg::read_text(image_->units[u].name), "N");
    EXPECT_EQ(image_->units[u].Network.needs_update, u == 0 ? 0 : 1) << u;
  }
  // No flag when the write could not be saved.
  image_->units[6].Network.needs_update = 0;
  // The current size is the index the next call lands at, so the first record command of this
  // request fails.
  api_.failing_call = static_cast<int>(api_.calls.size());
  EXPECT_EQ(ask("doUpdateNodeSetup", "write", full_data("doUpdateNodeSetup", {{"unit_id", 6}}))["Result"]["error_code"],
            2);
  EXPECT_EQ(image_->units[6].Network.needs_update, 0);
}

TEST_F(HostCommandsTest, DeleteNodeRunsTheRecordCommandSequence) {
  // Not in use: nothing at all.
  const auto before = snapshot();
  // A unit not in use: success with no record commands and no byte of the image changed.
  EXPECT_EQ(ask("doDeleteNode", "write", ids({{"unit_id", 4}})), result(0, ""));
  EXPECT_TRUE(api_.calls.empty());
  EXPECT_EQ(snapshot(), before);

  dimg::unit_def& u = image_->units[4];
  u.in_use = 1;
  u.pgate_in_use = 1;
  u.pgate_status = 7;
  u.channel[1].in_use = 1;
  u.channel[10].in_use = 1;
  u.ip_alarm[0].in_use = 1;
  u.ip_alarm[63].in_use = 1;
  EXPECT_EQ(ask("doDeleteNode", "write", ids({{"unit_id", 4}})), result(0, ""));
  // Order: save in_use 0 at location 6, default at 10, default at 6, then per channel in use a
  // default and a save at location 2 with the channel index, then per IP alarm in use a default at
  // location 3.
  EXPECT_EQ(api_.calls, (Calls{"shmem_save 6 4 0 in_use 0", "shmem_default 10 4 0", "shmem_default 6 4 0",
                               "shmem_default 2 4 1", "shmem_save 2 4 1", "shmem_default 2 4 10",
                               "shmem_save 2 4 10", "shmem_default 3 4 0", "shmem_default 3 4 63"}));
  EXPECT_EQ(u.in_use, 1);  // left to the controller
  // The gateway's flags are rewritten in the image, and the used channels cleared, while IP alarms
  // keep in_use 1 though their records were defaulted.
  EXPECT_EQ(u.pgate_in_use, 2);
  EXPECT_EQ(u.pgate_status, 0);
  EXPECT_EQ(u.channel[1].in_use, 0);
  EXPECT_EQ(u.channel[10].in_use, 0);
  EXPECT_EQ(u.ip_alarm[63].in_use, 1);

  // A failed record command is reported (the first one), the rest still runs.
  api_.calls.clear();
  // Channels 1 and 10 were cleared by the first delete and pgate_in_use 0 drops the default at 10,
  // so the calls are: save 6, default 6, default 2 4 2, save 2 4 2, default 3 4 0, default 3 4 63.
  // failing_call 2 hits "default 2 4 2", named in the detail, and the remaining calls still run,
  // six in all.
  u.channel[2].in_use = 1;
  u.pgate_in_use = 0;
  api_.failing_call = 2;
  EXPECT_EQ(ask("doDeleteNode", "write", ids({{"unit_id", 4}})),
            result(2, "The change was made but could not be saved (record 2 4 2)"));
  EXPECT_EQ(api_.calls.size(), 6u);

  // The host is not a node.
  EXPECT_NE(ask("doDeleteNode", "write", ids({{"unit_id", 0}}))["Result"]["error_code"], 0);
}

// ---------------------------------------------------------------------------
// Holidays

TEST_F(HostCommandsTest, HolidaysFillTheFirstFreeSlotUpToTwentyFour) {
  // Slots 0 and 1 are taken, so the first free slot is 2.
  dimg::write_text(image_->holidays[0].name, "New Year");
  dimg::write_text(image_->holidays[1].name, "Spring");
  json data = full_data("doAddHoliday", {{"name", "Summer"}, {"month", 7}, {"day", 1}});
  json reply = ask("doAddHoliday", "write", data);
  EXPECT_EQ(reply["Result"]["error_code"], 0) << reply.dump();
  EXPECT_EQ(reply["Data"]["holiday_id"]["value"], 2);
  EXPECT_EQ(dimg::read_text(image_->holidays[2].name), "Summer");
  EXPECT_EQ(image_->holidays[2].month, 7);
  EXPECT_EQ(api_.calls, (Calls{"shmem_save 8 2 0"}));

  // Slots 3 to 23 fill one by one, so all 24 are in use.
  for (int h = 3; h < 24; ++h) ASSERT_EQ(ask("doAddHoliday", "write", data)["Data"]["holiday_id"]["value"], h);
  api_.calls.clear();
  const auto before = snapshot();
  // The 25th add is refused before anything is stored: image and records untouched.
  EXPECT_EQ(ask("doAddHoliday", "write", data), result(2, "All holidays are in use. There are no available holidays."));
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(api_.calls.empty());

  // Deleting frees the slot by its first byte only; a free slot is still saved.
  EXPECT_EQ(ask("doDeleteHoliday", "write", ids({{"holiday_id", 5}})), result(0, ""));
  // Only the first byte is cleared: "Summer" leaves 'u' at index 1.
  EXPECT_EQ(image_->holidays[5].name[0], 0);
  EXPECT_EQ(image_->holidays[5].name[1], 'u');
  // Deleting a slot that is already free still succeeds and still saves it.
  EXPECT_EQ(ask("doDeleteHoliday", "write", ids({{"holiday_id", 5}})), result(0, ""));
  EXPECT_EQ(api_.calls, (Calls{"shmem_save 8 5 0", "shmem_save 8 5 0"}));
  // The freed slot 5 is now the first free one and is reused.
  EXPECT_EQ(ask("doAddHoliday", "write", data)["Data"]["holiday_id"]["value"], 5);

  // The next record command, the save of the delete, fails; the image change stands and the detail
  // names the record.
  api_.failing_call = static_cast<int>(api_.calls.size());
  EXPECT_EQ(ask("doDeleteHoliday", "write", ids({{"holiday_id", 6}})),
            result(2, "The change was made but could not be saved (record 8 6 0)"));
}

// ---------------------------------------------------------------------------
// Factory reset and restart

TEST_F(HostCommandsTest, ResetToDefaultsNeedsTheCallersExactPassword) {
  struct Case {
    const char* stored;
    const char* given;
    bool accepted;
  };
  // The comparison is exact: case, a missing or extra character all refuse; an empty stored
  // password accepts only an empty one.
  const Case cases[] = {
      {"Secret12", "Secret12", true},  {"Secret12", "secret12", false}, {"Secret12", "Secret1", false},
      {"Secret12", "Secret123", false}, {"Secret12", "", false},        {"", "", true},
      {"", "x", false},
  };
  // The stub reports profile 9, so its password is the one compared; profile 0 holds the given
  // text to show it is ignored.
  profile_ = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + c.given);
    box_.remove_file("/var/log/outside.log");
    dimg::write_text(image_->profiles[9].data_password, c.stored);
    dimg::write_text(image_->profiles[0].data_password, c.given);  // another profile's password never counts
    json reply = ask("doResetToDefaults", "write", ids({{"password", c.given}}));
    if (c.accepted) {
      EXPECT_EQ(reply, result(0, ""));
      // The reset program is started with the single argument Y.
      EXPECT_EQ(outside(1), (std::vector<std::string>{"ResetToDefaults Y"}));
    } else {
      EXPECT_EQ(reply, result(2, "Invalid password"));
      // Gives a wrongly started program 30 ms to log before checking.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_TRUE(outside().empty());
    }
  }
  // A reset that cannot be started is not reported as started.
  box_.remove_file("/nolt/sbin/ResetToDefaults");
  // The fake was removed, so the password is right but nothing can be started.
  dimg::write_text(image_->profiles[9].data_password, "pw");
  EXPECT_EQ(ask("doResetToDefaults", "write", ids({{"password", "pw"}})),
            result(2, "The factory reset could not be started"));
}

TEST_F(HostCommandsTest, RebootRunsTheSandboxsRestartProgramOnly) {
  EXPECT_EQ(ask("reboot", "write", json::object()), result(0, ""));
  // The sandbox fake is run with no arguments.
  EXPECT_EQ(outside(1), (std::vector<std::string>{"reboot "}));

  // A restart program outside the sandbox root is never run from it.
  box_.remove_file("/bin/reboot");
  ::setenv("PATH", (box_.path("/bin") + ":/usr/sbin:/sbin").c_str(), 1);
  // With the sandbox fake removed, PATH also lists system directories, yet the command fails
  // instead of running a program found there.
  EXPECT_EQ(ask("reboot", "write", json::object()), result(2, "The appliance could not be restarted"));

  // Nor one that only looks inside: "<root>/../elsewhere" in PATH, or a
  // symlink from the sandbox to a program outside it.
  box_.remove_file("/var/log/outside.log");
  testenv::TempDir elsewhere("reboot_elsewhere");
  // This fake logs to the sandbox log, so any run of it would show in outside().
  const std::string fake = elsewhere.write(
      "reboot", "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " + box_.path("/var/log/outside.log") + "\n",
      std::filesystem::perms::owner_all);
  // A PATH entry that starts with the sandbox root's text but climbs out of it with "..".
  const std::string up = box_.path("/..") + "/" + std::filesystem::path(elsewhere.path()).filename().string();
  ::setenv("PATH", (up + ":/usr/sbin:/sbin").c_str(), 1);
  EXPECT_EQ(ask("reboot", "write", json::object()), result(2, "The appliance could not be restarted"));
  // A link inside the sandbox /bin whose target is the fake outside it.
  std::filesystem::create_symlink(fake, box_.path("/bin/reboot"));
  ::setenv("PATH", (box_.path("/bin") + ":/usr/sbin:/sbin").c_str(), 1);
  EXPECT_EQ(ask("reboot", "write", json::object()), result(2, "The appliance could not be restarted"));
  EXPECT_TRUE(outside().empty());
}

// ---------------------------------------------------------------------------
// Network service settings

TEST_F(HostCommandsTest, SwitchFilesReadOnlyTextsBeginningWithOn) {
  // Only text beginning with exactly "on" reads as on: "online" counts, while "ON" and " on" do
  // not.
  const std::pair<const char*, bool> cases[] = {{"on", true},  {"on\n", true}, {"online", true},
                                                {"off", false}, {"ON", false}, {"", false}, {" on", false}};
  for (const auto& c : cases) {
    box_.write_file("/part2/etc2/DHCP_WARNING", c.first);
    EXPECT_EQ(ask("doReadDhcpWarning", "read", json::object()),
              (json{{"Data", {{"warningEnabled", {{"value", c.second}}}}}, {"Result", qel::create_result(0, "")}}))
        << c.first;
  }
  // Missing: created with "on".
  box_.remove_file("/part2/etc2/DHCP_WARNING");
  // A missing switch reads as on and is created holding "on".
  EXPECT_EQ(ask("doReadDhcpWarning", "read", json::object())["Data"]["warningEnabled"]["value"], true);
  EXPECT_EQ(file("/part2/etc2/DHCP_WARNING"), "on");

  EXPECT_EQ(ask("doUpdateDhcpWarning", "write", ids({{"warningEnabled", false}})), result(0, ""));
  EXPECT_EQ(file("/part2/etc2/DHCP_WARNING"), "off");

  // A switch that cannot be written is reported.
  box_.remove_file("/part2/etc2/DHCP_WARNING");
  // A directory in place of the file makes the write fail, and the detail names the path.
  std::filesystem::create_directories(box_.path("/part2/etc2/DHCP_WARNING"));
  EXPECT_EQ(ask("doUpdateDhcpWarning", "write", ids({{"warningEnabled", true}})),
            result(2, "The setting could not be stored (/part2/etc2/DHCP_WARNING)"));
}

// The agent file expected for version 1: the two communities from snmp_v1.
const char* const kV1Text =
    "pass .1.3.6.1.4.1.47811.1.1.1 /nolt/qelagent\n"
    "agentAddress udp:161\n"
    "iqueryVersion 1\n"
    "rocommunity pubread\n"
    "rwcommunity privwrite\n";
// Version 3 without privacy: the users and their SHA passwords in quotes, with no privacy
// passwords though snmp_v3 supplies them.
const char* const kV3Text =
    "pass .1.3.6.1.4.1.47811.1.1.1 /nolt/qelagent\n"
    "agentAddress udp:161\n"
    "iqueryVersion 3\n"
    "rouser reader\n"
    "rwuser writer\n"
    "createUser reader SHA \"read pass 1\"\n"
    "createUser writer SHA \"writepass2\"\n";
// Version 3 with privacy: each createUser line also carries AES and the privacy password.
const char* const kV3PrivacyText =
    "pass .1.3.6.1.4.1.47811.1.1.1 /nolt/qelagent\n"
    "agentAddress udp:161\n"
    "iqueryVersion 3\n"
    "rouser reader\n"
    "rwuser writer\n"
    "createUser reader SHA \"read pass 1\" AES \"roprivacy\"\n"
    "createUser writer SHA \"writepass2\" AES \"rwprivacy\"\n";

// The change_ flags are true so the given communities are taken.
json snmp_v1() {
  return {{"version", 1}, {"enabled", 1}, {"change_rocommunity", true}, {"rocommunity", "pubread"},
          {"change_rwcommunity", true}, {"rwcommunity", "privwrite"}};
}

// Privacy passwords are always supplied; privacy decides whether they reach the agent file.
json snmp_v3(bool privacy) {
  return {{"version", 3},           {"enabled", 1},
          {"privacy", privacy},     {"rouser", "reader"},
          {"rwuser", "writer"},     {"change_ropass", true},
          {"ropass", "read pass 1"}, {"change_rwpass", true},
          {"rwpass", "writepass2"},  {"change_roprivpass", true},
          {"roprivpass", "roprivacy"}, {"change_rwprivpass", true},
          {"rwprivpass", "rwprivacy"}};
}

TEST_F(HostCommandsTest, SnmpUpdateWritesTheAgentFileSecurityFlagAndRunsTheCheck) {
  // Each successful enabled update below is expected to turn this into "1011101111", which differs
  // only in the seventh character.
  box_.write_file("/part2/etc2/SECURITY", "1011100111");
  const std::pair<json, const char*> cases[] = {
      {snmp_v1(), kV1Text}, {snmp_v3(false), kV3Text}, {snmp_v3(true), kV3PrivacyText}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    box_.remove_file("/var/log/outside.log");
    json reply = ask("doUpdateSNMP", "write", full_data("doUpdateSNMP", c.first));
    EXPECT_EQ(reply["Result"]["error_code"], 0) << reply.dump();
    EXPECT_EQ(file("/nolt/etc/snmpd.conf"), c.second);
    struct stat st {};
    ASSERT_EQ(::stat(box_.path("/nolt/etc/snmpd.conf").c_str(), &st), 0);
    // The agent file holds passwords, and it is expected readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(file("/part2/etc2/SECURITY"), "1011101111");
    EXPECT_EQ(image_->security.enable_snmp, 1);
    // The check program runs after each update.
    EXPECT_EQ(outside(1), (std::vector<std::string>{"check_snmpd "}));
  }

  // Disabled: the image and the security flag change, the agent file stays.
  box_.remove_file("/var/log/outside.log");
  // Disabled, with a changed community: the image takes it, while the agent file keeps the last
  // case's text and the check still runs.
  json off = snmp_v1();
  off["enabled"] = 0;
  off["rocommunity"] = "changed";
  EXPECT_EQ(ask("doUpdateSNMP", "write", full_data("doUpdateSNMP", off))["Result"]["error_code"], 0);
  EXPECT_EQ(file("/nolt/etc/snmpd.conf"), kV3PrivacyText);
  EXPECT_EQ(file("/part2/etc2/SECURITY"), "1011100111");
  EXPECT_EQ(dimg::read_text(image_->system.snmp_rocommunity), "changed");
  EXPECT_EQ(outside(1), (std::vector<std::string>{"check_snmpd "}));

  // A short security file (cut short by an old in-place write), a missing
  // one or a directory in its place is left alone and the update goes on,
  // but the flag was not stored: the client hears of it.
  const json not_stored =
      result(2, "The settings were stored but the security file is missing or invalid (/part2/etc2/SECURITY)");
  // Six characters; the expected detail and stderr line show it is refused as invalid and left
  // unchanged.
  box_.write_file("/part2/etc2/SECURITY", "101110");
  box_.remove_file("/nolt/etc/snmpd.conf");
  box_.remove_file("/var/log/outside.log");
  EXPECT_EQ(ask("doUpdateSNMP", "write", full_data("doUpdateSNMP", snmp_v1()))["Result"], not_stored["Result"]);
  EXPECT_EQ(file("/part2/etc2/SECURITY"), "101110");
  EXPECT_NE(last_errors_.find("Error: security file string is invalid: \"101110\""), std::string::npos);
  // The agent file is still written and the check still runs; only the flag is missing.
  EXPECT_EQ(file("/nolt/etc/snmpd.conf"), kV1Text);
  EXPECT_EQ(outside(1), (std::vector<std::string>{"check_snmpd "}));
  // An empty file, no file and a directory in its place each give the same detail as the short
  // file.
  for (const char* what : {"", "missing", "directory"}) {
    SCOPED_TRACE(what);
    box_.remove_file("/part2/etc2/SECURITY");
    if (std::string(what).empty()) box_.write_file("/part2/etc2/SECURITY", "");
    if (std::string(what) == "directory") std::filesystem::create_directory(box_.path("/part2/etc2/SECURITY"));
    EXPECT_EQ(ask("doUpdateSNMP", "write", full_data("doUpdateSNMP", snmp_v1()))["Result"], not_stored["Result"]);
  }
  // Removes whatever the last iteration left, here the empty directory.
  std::filesystem::remove(box_.path("/part2/etc2/SECURITY"));
}

// A switch or security file that cannot be written keeps its old text
// (never a truncated one), and the failure reaches the client.
TEST_F(HostCommandsTest, UnwritableSwitchAndSecurityFilesKeepTheirTextAndFail) {
  box_.write_file("/part2/etc2/SECURITY", "1011101111");
  box_.write_file("/part2/etc2/DHCP_WARNING", "on");
  box_.write_file("/part2/etc2/LOCATOR", "on");
  json off = snmp_v1();
  off["enabled"] = 0;
  json reply;
  {
    // The limit object lives only for this block, so it is in force during the one request and
    // gone before the files are read back.
    testenv::FileSizeLimit limit(2);
    reply = ask("doUpdateSNMP", "write", full_data("doUpdateSNMP", off));
  }
  EXPECT_EQ(reply["Result"], result(2, "The settings were stored but the security file could not be written "
                                       "(/part2/etc2/SECURITY)")["Result"]);
  EXPECT_EQ(file("/part2/etc2/SECURITY"), "1011101111");
  // The image still took enabled 0 though the security file kept its text.
  EXPECT_EQ(image_->security.enable_snmp, 0);

  // One request per switch file, each run under the same limit.
  const std::pair<const char*, std::function<json()>> switches[] = {
      {"/part2/etc2/DHCP_WARNING", [&] { return ask("doUpdateDhcpWarning", "write", {{"warningEnabled", false}}); }},
      {"/part2/etc2/LOCATOR",
       [&] { return ask("doUpdateHost", "write", full_data("doUpdateHost", {{"enable_locator", false}})); }},
  };
  for (const auto& s : switches) {
    SCOPED_TRACE(s.first);
    {
      testenv::FileSizeLimit limit(2);
      reply = s.second();
    }
    EXPECT_EQ(reply, result(2, std::string("The setting could not be stored (") + s.first + ")"));
    EXPECT_EQ(file(s.first), "on");
  }
  // Any name holding a dot counts as a leftover temporary; the switch and security files hold
  // none.
  for (const auto& entry : std::filesystem::directory_iterator(box_.path("/part2/etc2"))) {
    EXPECT_EQ(entry.path().filename().string().find('.'), std::string::npos) << "temporary left: " << entry.path();
  }
}

TEST_F(HostCommandsTest, SnmpValuesThatWouldChangeTheAgentFileAreRefused) {
  box_.write_file("/part2/etc2/SECURITY", "0000000");
  box_.write_file("/nolt/etc/snmpd.conf", kV1Text);
  struct Case {
    const char* member;
    const char* value;
    const char* reason;
  };
  // Each value would add or split a line or a quoted field in the agent file: a newline, a blank
  // in a community, a quote, a carriage return, a quote in a password, a tab.
  const Case cases[] = {
      {"rocommunity", "public\nrwcommunity evil", "control characters are not allowed"},
      {"rwcommunity", "two words", "blanks are not allowed"},
      {"rocommunity", "a\"b", "the character '\"' is not allowed"},
      {"rouser", "x\rcreateUser y", "control characters are not allowed"},
      {"ropass", "pass\" AES \"x", "the character '\"' is not allowed"},
      {"rwprivpass", "tab\tbed", "control characters are not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    box_.remove_file("/var/log/outside.log");
    // Communities are tested with version 1 values and users and passwords with version 3 with
    // privacy, so the bad value is one that version writes.
    json values = std::string(c.member).find("community") != std::string::npos ? snmp_v1() : snmp_v3(true);
    values[c.member] = c.value;
    const auto before = snapshot();
    api_.calls.clear();
    EXPECT_EQ(ask("doUpdateSNMP", "write", full_data("doUpdateSNMP", values)),
              result(2, std::string("Invalid value for \"") + c.member + "\": " + c.reason));
    // A refused value changes nothing anywhere: image, records, agent file, security file, no
    // check run.
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(api_.calls.empty());
    EXPECT_EQ(file("/nolt/etc/snmpd.conf"), kV1Text);
    EXPECT_EQ(file("/part2/etc2/SECURITY"), "0000000");
    EXPECT_TRUE(outside().empty());
  }
  // A password may hold blanks.
  json values = snmp_v3(false);
  // Blanks are allowed in a password because it is written inside quotes, as "read pass 1" in
  // kV3Text shows.
  values["ropass"] = "with some blanks";
  EXPECT_EQ(ask("doUpdateSNMP", "write", full_data("doUpdateSNMP", values))["Result"]["error_code"], 0);

  // Versions other than 1 and 3 never reach the image: 2 is offered by the
  // schema and refused by the handler, others by the schema's range.
  json v2 = snmp_v1();
  v2["version"] = 2;
  const auto before = snapshot();
  // The agent file as the successful blank-password update left it, the baseline for the refused
  // versions.
  const std::string agent_file = file("/nolt/etc/snmpd.conf");
  const json refused = ask("doUpdateSNMP", "write", full_data("doUpdateSNMP", v2))["Result"];
  EXPECT_EQ(refused["error_code"], 2);
  EXPECT_EQ(refused["detail"], "Invalid SNMP version 2");
  json v7 = snmp_v1();
  v7["version"] = 7;
  // Version 7 is outside the schema's range, so only a nonzero code is checked.
  EXPECT_NE(ask("doUpdateSNMP", "write", full_data("doUpdateSNMP", v7))["Result"]["error_code"], 0);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(file("/nolt/etc/snmpd.conf"), agent_file);
}

// ---------------------------------------------------------------------------
// The agent file loader on its own

class TextSource : public qel::SnmpConfigSource {
 public:
  // An in-memory source: read() answers the fixed text, write() keeps the last text in `written`
  // and always succeeds.
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  std::string read() override { return text_; }
  bool write(const std::string& text) override {
    written = text;
    return true;
  }
  std::string written;

 private:
  std::string text_;
};

TEST(SnmpConfigLoad, TakesVersionCommunitiesAndUsersAndSkipsWhatDoesNotParse) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    int version;
    const char* ro;  // community (v1) or user (v3)
    const char* rw;
    // Set only for the cases where load() is expected to log an invalid version.
    const char* reported = nullptr;  // the value named by the invalid-version line
  };
  // For "007" the message names 7, so a number that parses is reported as parsed; "three", "3x"
  // and the too-large value are reported as written. "+3" parses as 3 and succeeds.
  const Case cases[] = {
      {"v1", kV1Text, true, 1, "pubread", "privwrite"},
      {"v3 keeps the first users", "iqueryVersion 3\nrouser a\nrouser b\nrwuser c\nrwuser d\n", true, 3, "a", "c"},
      {"one line may name both users", "iqueryVersion 3\n#rouser/rwuser both\nrwuser d\n", true, 3, "both", "both"},
      {"lines before the version do not count", "rocommunity early\niqueryVersion 1\nrwcommunity late\n", true, 1,
       "", "late"},
      {"commented keyword still matches", "iqueryVersion 1\n#rocommunity old\n", true, 1, "old", ""},
      {"last word loses its white space", "iqueryVersion 1\t\nrocommunity  x\t\r\n", true, 1, "x", ""},
      {"matching line without a blank is skipped", "iqueryVersion 1\nrocommunity\nrwcommunity w\n", true, 1, "",
       "w"},
      {"version line without a blank is skipped", "iqueryVersion\niqueryVersion 3\nrouser u\n", true, 3, "u", ""},
      {"non-numeric version", "iqueryVersion three\nrouser u\n", false, 0, "", "", "three"},
      {"version with trailing letters", "iqueryVersion 3x\n", false, 0, "", "", "3x"},
      {"version 2", "iqueryVersion 2\n", false, 0, "", "", "2"},
      {"version named with leading zeros", "iqueryVersion 007\n", false, 0, "", "", "7"},
      {"negative version", "iqueryVersion -3\n", false, 0, "", "", "-3"},
      {"signed valid version", "iqueryVersion +3\nrouser u\n", true, 3, "u", ""},
      {"huge version", "iqueryVersion 99999999999999999999\n", false, 0, "", "", "99999999999999999999"},
      {"empty", "", true, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case loads from its own text through a fresh config.
    qel::SnmpConfig config(std::make_shared<TextSource>(c.text));
    testing::internal::CaptureStderr();
    EXPECT_EQ(config.load(), c.ok);
    const std::string errors = testing::internal::GetCapturedStderr();
    if (c.reported != nullptr) {
      EXPECT_NE(errors.find(std::string("Invalid SNMP version detected. The value ") + c.reported +
                            " is not a valid version."),
                std::string::npos)
          << errors;
    } else {
      // Cases with no reported value must log no version error at all.
      EXPECT_EQ(errors.find("Invalid SNMP version"), std::string::npos) << errors;
    }
    EXPECT_EQ(config.version, c.version);
    // Version 3 compares users; any other version, including 0 after a refused or empty text,
    // compares communities.
    EXPECT_EQ(c.version == 3 ? config.rouser : config.rocommunity, c.ro);
    EXPECT_EQ(c.version == 3 ? config.rwuser : config.rwcommunity, c.rw);
  }
}

TEST(SnmpConfigSave, WritesNothingForAnInvalidVersionOrAnUnsafeValue) {
  auto source = std::make_shared<TextSource>("");
  qel::SnmpConfig config(source);
  testing::internal::CaptureStderr();
  // A source-built config starts at version 0, which save() refuses and logs.
  EXPECT_FALSE(config.save());  // version 0
  config.version = 1;
  // A newline in a community that version 1 writes is refused.
  config.rocommunity = "a\nb";
  EXPECT_FALSE(config.save());
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("Invalid SNMP version detected. The value 0 is not a valid version."), std::string::npos);
  // Neither refused save reached the source.
  EXPECT_TRUE(source->written.empty());
  // Values of the other version do not matter.
  config.rocommunity = "ok";
  config.rouser = "has blank";
  // Only the chosen version's values are checked, so a version 3 user with a blank does not stop a
  // version 1 save.
  EXPECT_TRUE(config.save());
  // A config built without a source renders empty text.
  EXPECT_EQ(qel::SnmpConfig().text(), "");
}

}  // namespace
