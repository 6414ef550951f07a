// The reply of "doReadDataLog" is written directly as JSON text. These tests
// hold it to the bytes the reply had when it was built as JSON values and
// serialised:
//   - the value texts against printf's "%7.1f" over awkward floats;
//   - the reply-text splice of a member written beforehand;
//   - whole replies through SystemAPI::doRequest over fixtures (a month over
//     four pairs with the writer wrapped, gaps, partial records, missing
//     files, odd values, empty ranges, errors, several elements in one
//     message), each against the same reply with its data built as values
//     and against fingerprints of the replies of the value-building reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/device_image/molvo_def.h"
#include "common/files.h"
#include "libapicore/core/reply_text.h"
#include "libapicore/core/system_api.h"
#include "libapicore/services/data_log_reader.h"
#include "tests/unit/libapicore/schema_fixture.h"
#include "tests/unit/log_fixture.h"

namespace {

using nlohmann::json;
using logtest::Moment;
using logtest::sample;

std::string printf_text(float value) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%7.1f", static_cast<double>(value));
  return buf;
}

float from_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Floats that printf rounds, pads or spells in ways of their own.
std::vector<float> awkward_values() {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  return {0.0f, -0.0f, nan, -nan, inf, -inf,
          from_bits(1), from_bits(0x807FFFFF), std::numeric_limits<float>::min(),
          std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 1e-30f, -1e-30f,
          0.05f, -0.04f, 0.04f, 0.25f, 0.75f, -0.25f, 12.25f, -12.35f, 99.95f, 999.95f, -999.95f,
          72.5f, 72.45f, 123456.7f, 1234567.0f, 16777216.0f, 16777217.0f, 1e14f, 9.99999e14f, 1e15f, -1e15f,
          1.0000001e15f, 1e20f, -1e20f, 4294967296.0f, 2147483648.0f, -2147483648.0f, 0.95f, -0.95f, 9.95f};
}

TEST(DataLogValueText, FixedNotationAsPrintf) {
  std::vector<float> values = awkward_values();
  // Every exact half of a tenth (the quarters) from -1000 to 1000, where
  // printf rounds to even.
  for (int q = -4000; q <= 4000; ++q) values.push_back(static_cast<float>(q) / 4.0f);
  // Hundredths near common readings, and bit patterns of every kind.
  for (int h = -20000; h <= 20000; ++h) values.push_back(static_cast<float>(h) / 100.0f);
  std::mt19937 bits(20240611);
  for (int i = 0; i < 300000; ++i) values.push_back(from_bits(bits()));
  for (float v : values) {
    for (int type : {0, 31}) {
      ASSERT_EQ(qel::DataLogReader::format_value(v, type), printf_text(v)) << std::hexfloat << v << " type " << type;
    }
  }
}

TEST(DataLogReplyText, MemberWrittenBeforehandGoesInAsItIs) {
  const std::string data = R"({"data":[{"channel_id":1,"time_stamp":5,"unit_id":0,"value":"   72.5"}]})";
  const auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  json as_values = {{"Data", json::parse(data)},
                    {"Request", {{"command", "doReadDataLog"}, {"sequence", 2.5}, {"x\xC3\xA9\"", "bad \xFF"}}},
                    {"Result", {{"detail", ""}, {"error_code", 0}}}};
  json with_text = as_values;
  with_text["Data"] = qel::json_text(bytes(data));
  const auto dump = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
  EXPECT_EQ(qel::reply_text(with_text), dump(as_values));
  // Several elements, some without such a member.
  const json other = {{"Result", {{"error_code", 4}}}};
  EXPECT_EQ(qel::reply_text(json::array({with_text, other, with_text})),
            dump(json::array({as_values, other, as_values})));
  // A binary value of another kind is serialised as before.
  const json binary = {{"Data", json::binary({1, 2}, 7)}};
  EXPECT_EQ(qel::reply_text(binary), binary.dump());
}

// FNV-1a over the reply text: a fingerprint that reads the same on every host.
uint64_t fingerprint(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

constexpr uint32_t kFirst = 1790000000;
constexpr int kMonth = 31 * 24 * 60;
constexpr int kPerPair = 12000;

// A month of one-minute moments, four series of inputs, one IP alarm and
// now and then an odd value, starting in pair B so that the writer has
// wrapped to A by the end (A is current, B the oldest).
std::vector<Moment> month_moments(int from, int to) {
  const std::vector<float> odd = awkward_values();
  std::vector<Moment> out;
  for (int m = from; m < to; ++m) {
    Moment moment{kFirst + 60u * static_cast<uint32_t>(m), {}};
    float temp = static_cast<float>(std::round((70.0 + 20.0 * std::sin(m / 300.0)) * 10.0) / 10.0);
    if (m % 997 == 0) temp = odd[static_cast<std::size_t>(m / 997) % odd.size()];
    moment.samples.push_back(sample(0, 0, 0, temp));
    moment.samples.push_back(sample(5, 0, 1, static_cast<float>((m / 7) % 2)));
    moment.samples.push_back(sample(2, 3, 10, static_cast<float>(m % 1000) / 8.0f));
    moment.samples.push_back(sample(20, 0, 3, static_cast<float>(m % 12)));
    if (m % 5 == 0) moment.samples.push_back(sample(31, 31, 10, -static_cast<float>(m) / 3.0f));
    out.push_back(std::move(moment));
  }
  return out;
}

struct Golden {
  const char* name;
  std::size_t size;
  uint64_t fingerprint;
};

class DataLogReplyTest : public StubbedAuthTest {
 protected:
  void SetUp() override {
    StubbedAuthTest::SetUp();
    stub_auth(api_, [] { return 0; }, [] { return 3; });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  void TearDown() override { release_output(); }
  void release_output() {
    if (!capturing_) return;
    capturing_ = false;
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
  }

  static json element(const json& members, int sequence = 1) {
    json request = {{"Request", {{"command", "doReadDataLog"}, {"mode", "read"}, {"sequence", sequence}}}};
    json data = json::object();
    for (const auto& [k, v] : members.items()) data[k] = {{"value", v}};
    request["Data"] = data;
    return request;
  }

  static json ask_for(int unit, int input, bool ip, json end = nullptr, json duration = nullptr) {
    json m = {{"unit_id", unit}, {"input_id", input}, {"is_ip_alarm", ip}};
    if (!end.is_null()) m["time_range_end"] = end;
    if (!duration.is_null()) m["duration"] = duration;
    return m;
  }

  // Asks through the pipeline. A reply is the serialiser's own form of its
  // value (parsed and written again: the same bytes), and the data of a
  // single element are those of the same reader built as JSON values
  // (read_log_for_input) and serialised.
  std::string ask(const std::string& name, const json& message) {
    const std::string text = api_.doRequest(message.dump(), "127.0.0.1", 5000);
    if (text.size() < 65536) {
      EXPECT_EQ(json::parse(text).dump(-1, ' ', false, json::error_handler_t::replace), text) << name;
    }
    if (message.is_object() && text.rfind("{\"Data\":", 0) == 0) {
      const json& d = message["Data"];
      const auto value = [&](const char* k, int64_t absent) {
        return d.contains(k) ? d[k]["value"].get<int64_t>() : absent;
      };
      const json data = api_.component<qel::DataLogReader>().read_log_for_input(
          static_cast<int>(value("unit_id", -1)), static_cast<int>(value("input_id", -1)),
          d["is_ip_alarm"]["value"].get<bool>(), value("time_range_end", -1), value("duration", 0));
      const std::string as_values = "{\"Data\":" + qel::reply_text(data) + ",\"Request\":";
      EXPECT_TRUE(text.compare(0, as_values.size(), as_values) == 0) << name;
    }
    replies_.push_back({name, text});
    return text;
  }

  void expect_goldens(const std::vector<Golden>& goldens) {
    release_output();  // the reader's lines go, the failures show
    ASSERT_EQ(replies_.size(), goldens.size());
    for (std::size_t i = 0; i < goldens.size(); ++i) {
      const std::string& text = replies_[i].second;
      EXPECT_EQ(replies_[i].first, goldens[i].name);
      EXPECT_TRUE(text.size() == goldens[i].size && fingerprint(text) == goldens[i].fingerprint)
          << "now: {\"" << replies_[i].first << "\", " << text.size() << ", 0x" << std::hex << fingerprint(text)
          << "ull},\n" << text.substr(0, 600);
    }
  }

  logtest::LogSandbox box_;
  common::FakeClock clock_;
  common::ScopedClock scoped_{&clock_};
  qel::SystemAPI api_{true};
  std::vector<std::pair<std::string, std::string>> replies_;
  bool capturing_ = true;
};

TEST_F(DataLogReplyTest, MonthAcrossWrappedPairs) {
  const std::vector<Moment> month = month_moments(0, kMonth);
  const auto part = [&](int from, int to) {
    return std::vector<Moment>(month.begin() + from, month.begin() + std::min(to, kMonth));
  };
  box_.write_data_pair('B', part(0, kPerPair));
  box_.write_data_pair('C', part(kPerPair, 2 * kPerPair));
  box_.write_data_pair('D', part(2 * kPerPair, 3 * kPerPair));
  box_.write_data_pair('A', part(3 * kPerPair, kMonth));
  box_.set_data_current('A');
  const uint32_t last = month.back().time_stamp;
  const uint32_t boundary = month[kPerPair].time_stamp;  // first moment of C

  ask("month", element(ask_for(0, 0, false, last + 1, 60 * kMonth + 1)));
  ask("default end", element(ask_for(0, 0, false)));
  ask("day across pairs", element(ask_for(0, 1, false, boundary + 12 * 3600, 24 * 3600)));
  ask("ip alarm", element(ask_for(0, 3, true, last + 1)));
  ask("duration only", element(ask_for(3, 10, false, nullptr, 7 * 24 * 3600)));
  ask("every fifth", element(ask_for(31, 10, false, last + 1, 0)));
  ask("no series", element(ask_for(5, 5, false, last + 1)));
  ask("input as ip alarm", element(ask_for(0, 1, true, last + 1)));
  ask("empty range", element(ask_for(0, 0, false, kFirst, 60)));
  ask("before the data", element(ask_for(0, 0, false, kFirst - 600)));
  ask("end zero", element(ask_for(0, 0, false, 0)));
  ask("out of range", element(ask_for(99, 0, false)));
  ask("two elements", json::array({element(ask_for(0, 0, false, kFirst + 600, 300), 7),
                                   element(ask_for(0, 3, true, kFirst + 3600, 600), 8)}));
  json odd_header = element(ask_for(0, 0, false, kFirst + 120), 1);
  odd_header["Request"]["sequence"] = 2.5;
  odd_header["Request"]["requestId"] = "r\xC3\xA9q\"\x01";
  ask("odd header", odd_header);

  // The writer goes on in A: a later request loads only what is new.
  const std::vector<Moment> more = month_moments(kMonth, kMonth + 90);
  std::vector<Moment> a = part(3 * kPerPair, kMonth);
  a.insert(a.end(), more.begin(), more.end());
  box_.write_data_pair('A', a);
  ask("later request", element(ask_for(0, 0, false, more.back().time_stamp + 1, 60 * kMonth + 1)));
  // ... then starts over in B: C is the oldest pair and B's month leaves.
  box_.write_data_pair('B', month_moments(kMonth + 90, kMonth + 100));
  box_.set_data_current('B');
  ask("after the wrap", element(ask_for(0, 0, false)));
  ask("ip alarm after the wrap", element(ask_for(0, 3, true, logs::kNoUpperBound - 1)));

  expect_goldens({
      {"month", 3169783, 0x7cc17d41abdb2086ull},
      {"default end", 3169641, 0xfc365b5341bc3265ull},
      {"day across pairs", 99526, 0x9e2c1134ba983c36ull},
      {"ip alarm", 3232844, 0xded56443031b6be5ull},
      {"duration only", 725924, 0xf26e81797830d33bull},
      {"every fifth", 654836, 0xad9e229090569a89ull},
      {"no series", 165, 0xdb15725483fde7abull},
      {"input as ip alarm", 165, 0xdb15725483fde7abull},
      {"empty range", 165, 0xdb15725483fde7abull},
      {"before the data", 165, 0xdb15725483fde7abull},
      {"end zero", 165, 0xdb15725483fde7abull},
      {"out of range", 246, 0xbece50ed2c00d5b9ull},
      {"two elements", 1412, 0x6a105d2f3278bde2ull},
      {"odd header", 335, 0x719eaf59f941df82ull},
      {"later request", 3169854, 0x63fc7db6bb5dd415ull},
      {"after the wrap", 2324672, 0x66a3f09f96c0b743ull},
      {"ip alarm after the wrap", 2371079, 0x95704809e6234b49ull},
  });
}

TEST_F(DataLogReplyTest, GapsPartialRecordsAndMissingFiles) {
  std::vector<Moment> a = {{1000, {sample(0, 1, 2, 70.25f), sample(20, 1, 2, 6)}},
                           {1060, {sample(0, 1, 2, 70.35f), sample(0, 1, 2, 99.0f)}},  // the second one is not kept
                           {5000, {}},                                                // a moment without samples
                           {5060, {sample(0, 1, 2, -0.04f), sample(3, 1, 3, 1)}}};
  box_.write_data_pair('A', a);
  // B repeats A's last moment (the one cached first stays) and has a gap.
  box_.write_data_pair('B', {{5060, {sample(0, 1, 2, 55.0f)}}, {9000, {sample(0, 1, 2, 1e-40f)}},
                             {9060, {sample(0, 1, 2, -1e-40f), sample(17, 1, 4, 0)}}});
  // C: the last sample cut in half, a moment past the end of the data file,
  // one that claims more samples than the file holds, and half a header
  // record at the end.
  std::vector<Moment> c = {{10000, {sample(0, 1, 2, 10.0f), sample(8, 1, 5, 1)}},
                           {10060, {sample(0, 1, 2, 11.0f), sample(8, 1, 5, 0)}}};
  box_.write_data_pair('C', c);
  std::string header;
  std::string data;
  common::read_whole_file(box_.path(logs::header_file_name('C')), &header);
  common::read_whole_file(box_.path(logs::data_file_name('C')), &data);
  const auto header_record = [](uint32_t t, uint32_t offset, uint16_t count) {
    uint8_t h[logs::kHeaderRecordSize];
    logs::encode_header({t, offset, count}, h);
    return std::string(reinterpret_cast<const char*>(h), sizeof h);
  };
  header += header_record(10120, 6, 5);      // more samples than the file has after byte 6
  header += header_record(10180, 100000, 2);  // past the end
  header += header_record(10240, 18, 2);      // its second sample is cut
  header += std::string(5, '\x01');
  box_.write_file(logs::header_file_name('C'), header);
  box_.write_file(logs::data_file_name('C'), data.substr(0, data.size() - 3));
  // D's header is missing; its data file alone does not count.
  box_.write_file(logs::data_file_name('D'), data);
  box_.set_data_current('C');

  ask("temperature", element(ask_for(1, 2, false, logs::kNoUpperBound - 1)));
  ask("default end", element(ask_for(1, 2, false)));
  ask("gap window", element(ask_for(1, 2, false, 9001, 4001)));
  ask("ip alarm", element(ask_for(1, 2, true, 20000)));
  ask("water", element(ask_for(1, 3, false, 20000)));
  ask("relay", element(ask_for(1, 4, false, 20000)));
  ask("motion", element(ask_for(1, 5, false, 20000)));

  // The info file names no pair, then is missing.
  box_.set_data_current('E');
  ask("invalid current pair", element(ask_for(1, 2, false)));
  box_.remove_file(logs::kDataInfoFile);
  ask("no info file", element(ask_for(1, 2, false)));

  expect_goldens({
      {"temperature", 687, 0xd15c5c4126dc81aaull},
      {"default end", 687, 0xd15c5c4126dc81aaull},
      {"gap window", 294, 0xf7e81866777d3c4ull},
      {"ip alarm", 232, 0x9bf289fd3815a397ull},
      {"water", 225, 0xf0a42dd0fd8d9a5ull},
      {"relay", 224, 0xb9aa4c72908fda27ull},
      {"motion", 294, 0xa540b6eb8574c216ull},
      {"invalid current pair", 165, 0xdb15725483fde7abull},
      {"no info file", 165, 0xdb15725483fde7abull},
  });
}

// An input whose type changed while it was logged (a temperature channel
// rewired as a door contact): each sample keeps the text of its own type,
// also when a moment comes out of order and when the oldest pair goes.
TEST_F(DataLogReplyTest, TypeChangesWithinASeries) {
  box_.write_data_pair('A', {{100, {sample(0, 2, 0, 72.5f), sample(2, 2, 1, 40.0f)}},
                             {220, {sample(0, 2, 0, 3.0f), sample(2, 2, 1, 41.0f)}},
                             {160, {sample(5, 2, 0, 1), sample(2, 2, 1, 42.0f)}},
                             {190, {sample(7, 2, 0, 0), sample(0, 2, 0, 9.0f)}}});
  box_.write_data_pair('B', {{300, {sample(0, 2, 0, 4.0f)}}, {360, {sample(3, 2, 0, 1)}}});
  box_.set_data_current('B');
  ask("mixed", element(ask_for(2, 0, false, 1000)));
  ask("one type", element(ask_for(2, 1, false, 1000)));
  ask("window", element(ask_for(2, 0, false, 300, 140)));

  box_.write_data_pair('C', {{400, {sample(0, 2, 0, 5.0f)}}});
  box_.write_data_pair('D', {{460, {sample(5, 2, 0, 0)}}});
  box_.write_data_pair('A', {{520, {sample(0, 2, 0, 6.0f)}}});
  box_.set_data_current('A');  // B is the oldest now: A's first samples go
  ask("mixed after the wrap", element(ask_for(2, 0, false, 1000)));
  ask("one type after the wrap", element(ask_for(2, 1, false, 1000)));

  expect_goldens({
      {"mixed", 542, 0xeb2cffb3484edc00ull},
      {"one type", 356, 0xa40515cccd93d7ccull},
      {"window", 354, 0x71a1f550e2b49384ull},
      {"mixed after the wrap", 479, 0x1e24e0753d7d8222ull},
      {"one type after the wrap", 165, 0xdb15725483fde7abull},
  });
}

TEST_F(DataLogReplyTest, NoFilesAtAll) {
  ask("nothing", element(ask_for(0, 0, false)));
  ask("nothing ip", element(ask_for(0, 0, true, 5000, 10)));
  expect_goldens({{"nothing", 165, 0xdb15725483fde7abull},
                  {"nothing ip", 165, 0xdb15725483fde7abull}});
}

}  // namespace
