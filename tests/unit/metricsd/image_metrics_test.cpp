/*
 * Tests how metrics::build_families turns a copy of the device image, plus scrape inputs, into
 * Prometheus metric families. Each test fills a zeroed ImageCopy, builds the families, serializes
 * them with the prometheus-cpp text serializer and parses the sample lines back into a map from
 * series-with-labels to value, so assertions compare exact text. A ScrapeMemory carries node
 * last-contact times from one scrape to the next. read_log_sizes reads files under a sandbox root,
 * and no_image_families covers the case without an image.
 */
#include "metricsd/image_metrics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <prometheus/text_serializer.h>

#include "common/device_image/text.h"
#include "tests/unit/sandbox_root.h"

namespace {

using metrics::ImageCopy;

// A zeroed copy with the host in use.
std::unique_ptr<ImageCopy> empty_copy() {
  auto copy = std::make_unique<ImageCopy>();
  // Every flag, status, name and class starts at 0, so each test switches on only what it checks.
  std::memset(copy.get(), 0, sizeof *copy);
  return copy;
}

// Returns the channel so that callers can go on to set its type, status, class or in_use.
dimg::channel_def& input(ImageCopy& copy, int unit, int channel, const char* name, float value) {
  dimg::channel_def& ch = copy.units[unit].channel[channel];
  ch.in_use = 1;
  dimg::write_text(ch.name, name);
  ch.real_value = value;
  return ch;
}

std::string text_of(const std::vector<prometheus::MetricFamily>& families) {
  return prometheus::TextSerializer().Serialize(families);
}

// "name{labels}" -> value of every sample line.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space, so spaces inside label values stay in the key:
    // `x{name="Floor Water"} 1.5` gives key `x{name="Floor Water"}` and value "1.5".
    const std::size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

std::map<std::string, std::string> scrape(const ImageCopy& copy, metrics::ScrapeMemory* memory = nullptr,
                                          int64_t now = 1000) {
  // A fresh memory per call unless one is passed, so last-contact times carry over only when a
  // test keeps its own.
  metrics::ScrapeMemory local;
  metrics::ScrapeInputs inputs;
  inputs.now = now;
  inputs.logs = {280, 60};
  // 1500 comes out as 1.5 in the duration series, so this count is in thousandths of a second.
  inputs.requests = {3, 1500};
  // Slot 13 is exported under daemon "nodelink" with these values, while the other daemons show 0.
  inputs.watchdog.count[13] = 2;
  inputs.watchdog.last_time[13] = 500;
  inputs.api_sessions = 4;
  return samples(text_of(metrics::build_families(copy, inputs, memory ? memory : &local)));
}

TEST(ImageMetrics, InputsWithTheirLabelsAndValues) {
  auto copy = empty_copy();
  dimg::channel_def& ch = input(*copy, 0, 2, "Floor Water", 1.5f);
  ch.type = 3;
  ch.min = -2.25f;
  ch.max = 7;
  ch.status = 5;
  ch.last_alarm = 1700000000;
  // The channel is filled and then switched off, so its name must appear in no series.
  input(*copy, 0, 3, "Spare", 0).in_use = 0;  // not in use: not exported
  const auto s = scrape(*copy);
  const std::string l = R"({unit="0",channel="2",name="Floor Water",type="3"})";
  EXPECT_EQ(s.at("appliance_input_value" + l), "1.5");
  EXPECT_EQ(s.at("appliance_input_min" + l), "-2.25");
  EXPECT_EQ(s.at("appliance_input_max" + l), "7");
  EXPECT_EQ(s.at("appliance_input_status" + l), "5");
  // Status 5 is an alarm by the table in the next test.
  EXPECT_EQ(s.at("appliance_input_alarm_active" + l), "1");
  EXPECT_EQ(s.at("appliance_input_last_alarm_timestamp_seconds" + l), "1700000000");
  for (const auto& [key, value] : s) EXPECT_EQ(key.find("Spare"), std::string::npos) << key;
  EXPECT_EQ(s.at("appliance_event_log_size_bytes"), "280");
  EXPECT_EQ(s.at("appliance_data_log_size_bytes"), "60");
  EXPECT_EQ(s.at("appliance_api_requests_total"), "3");
  EXPECT_EQ(s.at("appliance_api_request_duration_seconds_total"), "1.5");
  // Every process has its watchdog series, failures or none.
  EXPECT_EQ(s.at(R"(appliance_daemon_watchdog_failures_total{daemon="nodelink"})"), "2");
  EXPECT_EQ(s.at(R"(appliance_daemon_watchdog_last_failure_timestamp_seconds{daemon="nodelink"})"), "500");
  EXPECT_EQ(s.at(R"(appliance_daemon_watchdog_failures_total{daemon="pcprog"})"), "0");
  EXPECT_EQ(s.at(R"(appliance_daemon_watchdog_failures_total{daemon="eventlogger"})"), "0");
  EXPECT_EQ(s.at("appliance_api_sessions"), "4");
  // Without the API server's count there is no sessions series at all.
  const std::string text = text_of(metrics::build_families(*copy, metrics::ScrapeInputs{},
                                                           std::make_unique<metrics::ScrapeMemory>().get()));
  EXPECT_EQ(text.find("appliance_api_sessions"), std::string::npos);
}

TEST(ImageMetrics, AlarmStatesAndCountsByClass) {
  // Status codes: 0 and 7 normal, 1 pending; every other code is an alarm.
  const struct {
    uint8_t status;
    bool active;
  } table[] = {{0, false}, {1, false}, {2, true}, {3, true}, {4, true},
               {5, true},  {6, true},  {7, false}, {8, true}, {9, true}};
  for (const auto& row : table) EXPECT_EQ(metrics::alarm_active(row.status), row.active) << int(row.status);

  auto copy = empty_copy();
  dimg::write_text(copy->classes[2].name, "Water");
  dimg::write_text(copy->classes[5].name, "Unused class");
  input(*copy, 0, 0, "a", 0).io_class = 2;
  input(*copy, 0, 1, "b", 0).io_class = 2;
  copy->units[0].channel[1].status = 2;
  copy->units[4].in_use = 1;
  input(*copy, 4, 0, "c", 0).io_class = 9;  // a class without a name
  copy->units[4].channel[0].status = 8;
  dimg::ip_alarm_def& ip = copy->units[4].ip_alarm[63];
  ip.in_use = 1;
  ip.ip_class = 2;
  ip.status = 9;
  dimg::write_text(ip.name, "Gateway");
  input(*copy, 5, 0, "on a unit not in use", 0).status = 2;
  copy->units[5].channel[0].io_class = 2;
  // Class 2 traced: unit 0 channel 1 (status 2) and the IP alarm on unit 4 (status 9) are active,
  // unit 0 channel 0 is at status 0, and unit 5 is skipped as not in use, giving 2. Unit 0 counts
  // although its in_use is 0.
  const auto s = scrape(*copy);
  EXPECT_EQ(s.at(R"(appliance_alarms_active{class="2",name="Water"})"), "2");
  EXPECT_EQ(s.at(R"(appliance_alarms_active{class="5",name="Unused class"})"), "0");
  // An unnamed class gets a series, with an empty name, once an input uses it; class 0 has neither
  // a name nor an input and gets none, while named class 5 shows 0.
  EXPECT_EQ(s.at(R"(appliance_alarms_active{class="9",name=""})"), "1");
  EXPECT_EQ(s.count(R"(appliance_alarms_active{class="0",name=""})"), 0u);
  EXPECT_EQ(s.at(R"(appliance_ip_alarm_active{unit="4",ip_alarm="63",name="Gateway"})"), "1");
  EXPECT_EQ(s.at(R"(appliance_ip_alarm_status{unit="4",ip_alarm="63",name="Gateway"})"), "9");
}

TEST(ImageMetrics, NodesAndTheirLastContact) {
  auto copy = empty_copy();
  metrics::ScrapeMemory memory;
  for (int u : {1, 2, 31}) {
    copy->units[u].in_use = 1;
    dimg::write_text(copy->units[u].name, "Node " + std::to_string(u));
  }
  copy->units[2].status = 1;
  copy->units[31].status = 10;
  // Status 0 means connected, while 1 and 10 both mean not connected; the raw status is exported
  // beside it.
  auto s = scrape(*copy, &memory, 1000);
  EXPECT_EQ(s.at(R"(appliance_node_connected{unit="1",name="Node 1"})"), "1");
  EXPECT_EQ(s.at(R"(appliance_node_status{unit="2",name="Node 2"})"), "1");
  EXPECT_EQ(s.at(R"(appliance_node_connected{unit="31",name="Node 31"})"), "0");
  EXPECT_EQ(s.at(R"(appliance_node_status{unit="31",name="Node 31"})"), "10");
  EXPECT_EQ(s.at(R"(appliance_node_last_contact_timestamp_seconds{unit="1",name="Node 1"})"), "1000");
  // A connected node gets the scrape time; a node never yet seen connected gets 0.
  EXPECT_EQ(s.at(R"(appliance_node_last_contact_timestamp_seconds{unit="2",name="Node 2"})"), "0");
  // The host (unit 0) is no node.
  for (const auto& [key, value] : s) EXPECT_EQ(key.find(R"(node_status{unit="0")"), std::string::npos);

  // Node 1 drops out: it keeps the time it was last seen; node 2 comes.
  copy->units[1].status = 1;
  copy->units[2].status = 0;
  s = scrape(*copy, &memory, 1060);
  EXPECT_EQ(s.at(R"(appliance_node_last_contact_timestamp_seconds{unit="1",name="Node 1"})"), "1000");
  EXPECT_EQ(s.at(R"(appliance_node_last_contact_timestamp_seconds{unit="2",name="Node 2"})"), "1060");
  // A node taken out of use is forgotten.
  copy->units[1].in_use = 0;
  s = scrape(*copy, &memory, 1120);
  copy->units[1].in_use = 1;
  s = scrape(*copy, &memory, 1180);
  EXPECT_EQ(s.at(R"(appliance_node_last_contact_timestamp_seconds{unit="1",name="Node 1"})"), "0");
}

TEST(ImageMetrics, OutletsOfUnitsWithAPowerController) {
  auto copy = empty_copy();
  // Unit 0's pgate_in_use stays 0 from the zeroed copy.
  copy->units[0].pgate_outlet[0].state = 1;  // no power controller: not exported
  copy->units[3].in_use = 1;
  copy->units[3].pgate_in_use = 1;
  dimg::write_text(copy->units[3].pgate_outlet[7].name, "Pump");
  copy->units[3].pgate_outlet[7].state = 2;
  const auto s = scrape(*copy);
  EXPECT_EQ(s.at(R"(appliance_outlet_state{unit="3",outlet="7",name="Pump"})"), "2");
  // Every outlet of such a unit is exported, named or not; this one is at state 0.
  EXPECT_EQ(s.at(R"(appliance_outlet_state{unit="3",outlet="0",name=""})"), "0");
  for (const auto& [key, value] : s) EXPECT_EQ(key.find(R"(outlet_state{unit="0")"), std::string::npos);
}

TEST(ImageMetrics, NamesBecomeValidEscapedLabelValues) {
  // Names are whatever nodes and PC programs wrote: full width without a
  // NUL, bytes that are not UTF-8, quotes, backslashes and line feeds.
  auto copy = empty_copy();
  input(*copy, 0, 0, "Caf\xE9", 0);
  input(*copy, 0, 1, "say \"hi\"\\\nnext", 0);
  input(*copy, 0, 2, std::string(32, 'x').c_str(), 0);
  const std::string text =
      text_of(metrics::build_families(*copy, metrics::ScrapeInputs{}, std::make_unique<metrics::ScrapeMemory>().get()));
  // A lone 0xE9 byte is not valid UTF-8 and becomes U+FFFD, encoded EF BF BD.
  EXPECT_NE(text.find("name=\"Caf\xEF\xBF\xBD\""), std::string::npos);
  // Quote, backslash and line feed come out escaped, as the Prometheus text format requires.
  EXPECT_NE(text.find(R"(name="say \"hi\"\\\nnext")"), std::string::npos);
  // All 32 characters of the name come through.
  EXPECT_NE(text.find("name=\"" + std::string(32, 'x') + "\""), std::string::npos);
  // The whole output is already valid UTF-8, so the conversion leaves it unchanged.
  EXPECT_EQ(dimg::utf8_or_replacement(text), text);
}

TEST(ImageMetrics, LogSizesSumTheFourFilesOfEachLog) {
  testenv::SandboxRoot box({"/datalog"});
  // Only event files A and D exist: 84 + 28 = 112 = 28 * 4, and absent files add nothing. Data log
  // B adds header 10 + data 12 = 22.
  testenv::write_file(box.path("/datalog/al_dat_event_A.dat"), std::string(28 * 3, 'e'));
  testenv::write_file(box.path("/datalog/al_dat_event_D.dat"), std::string(28, 'e'));
  testenv::write_file(box.path("/datalog/tm_hder_log_B.dat"), std::string(10, 'h'));
  testenv::write_file(box.path("/datalog/tm_dat_log_B.dat"), std::string(12, 'd'));
  const metrics::LogSizes sizes = metrics::read_log_sizes();
  EXPECT_EQ(sizes.event_bytes, 28u * 4);
  EXPECT_EQ(sizes.data_bytes, 22u);
}

}  // namespace

namespace {

TEST(ImageMetrics, InputsOfANodeThatIsNotConnectedAreMarkedStale) {
  auto copy = empty_copy();
  input(*copy, 0, 0, "Host Temp", 20);
  const struct {
    int unit;
    uint8_t status;
    const char* stale;
  } cases[] = {{1, 0, "0"}, {2, 1, "1"}, {3, 10, "1"}};
  for (const auto& c : cases) {
    copy->units[c.unit].in_use = 1;
    copy->units[c.unit].status = c.status;
    input(*copy, c.unit, 4, "Probe", 1.25f);
  }
  const auto s = scrape(*copy);
  EXPECT_EQ(s.at(R"(appliance_image_up)"), "1");
  EXPECT_EQ(s.at(R"(appliance_input_stale{unit="0",channel="0",name="Host Temp",type="0"})"), "0");
  for (const auto& c : cases) {
    const std::string l = "{unit=\"" + std::to_string(c.unit) + R"(",channel="4",name="Probe",type="0"})";
    EXPECT_EQ(s.at("appliance_input_stale" + l), c.stale) << c.unit;
    // The last value stays visible, beside its mark.
    EXPECT_EQ(s.at("appliance_input_value" + l), "1.25");
  }
}

TEST(ImageMetrics, TheImageStartTimeWhenTheSourceKnowsIt) {
  auto copy = empty_copy();
  // A start time of 0 counts as unknown and leaves the series out.
  EXPECT_EQ(scrape(*copy).count("appliance_image_start_time_seconds"), 0u);
  copy->started = 1700000123;
  const auto s = scrape(*copy);
  EXPECT_EQ(s.at("appliance_image_start_time_seconds"), "1700000123");
  EXPECT_EQ(s.at("appliance_image_up"), "1");
}

TEST(ImageMetrics, WithoutAnImageOnlyImageUpZero) {
  const auto s = samples(text_of(metrics::no_image_families()));
  // The whole output holds this single sample line.
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s.at("appliance_image_up"), "0");
}

}  // namespace
