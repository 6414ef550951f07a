// Transducer conversions: the sensor tables, both directions of every
// conversion, and the choice of conversion by the channel's sub_type.
#include "nodelink/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// Every line the conversion code reports through its sink, in order; each add() call clears it
// before converting.
std::vector<std::string> g_lines;
void capture(const char* line) { g_lines.emplace_back(line); }

class Convert : public ::testing::Test {
 protected:
  // The sink is installed for each test so that messages land in g_lines rather than elsewhere.
  void SetUp() override {
    g_lines.clear();
    nl::set_convert_sink(capture);
  }
  // Removing the sink keeps later tests from appending to g_lines.
  void TearDown() override { nl::set_convert_sink(nullptr); }
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST_F(Convert, TablesFallStrictlyThroughTheFixedRows) {
  struct Row {
    int index, low, high;
  };
  const Row rows[] = {{0, 1219, 8039},     {250, -833, 6938},   {500, -1853, 6063},  {750, -2566, 5323},
                      {1000, -3137, 4670}, {1250, -3633, 4074}, {1500, -4090, 3515}, {1750, -4531, 2979},
                      {2000, -4977, 2452}, {2250, -5451, 1924}, {2500, -5989, 1381}, {2750, -6668, 807},
                      {3000, -7740, 179},  {3108, -8652, -118}};
  // Fixed rows of both tables: the entries are hundredths of a degree, as lo[0] = 1219 comes back
  // below as 12.19 for an input of 0.
  const int16_t* lo = nl::low_temp_table();
  const int16_t* hi = nl::high_temp_table();
  for (const Row& r : rows) {
    EXPECT_EQ(lo[r.index], r.low) << r.index;
    EXPECT_EQ(hi[r.index], r.high) << r.index;
  }
  const int first_low[] = {1219, 1204, 1190, 1177, 1163}, first_high[] = {8039, 8034, 8029, 8024, 8019};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(lo[i], first_low[i]);
    EXPECT_EQ(hi[i], first_high[i]);
  }
  // Both tables must fall at every step: the low table by 1 to 15 per index, the high table by 2
  // to 5.
  for (int i = 1; i <= nl::kTempTableLast; ++i) {
    const int dl = lo[i - 1] - lo[i], dh = hi[i - 1] - hi[i];
    ASSERT_TRUE(dl >= 1 && dl <= 15) << "low step at " << i << " is " << dl;
    ASSERT_TRUE(dh >= 2 && dh <= 5) << "high step at " << i << " is " << dh;
  }
}

// Every entry found back by the search; every value between two entries
// lands within one index of them.
TEST_F(Convert, SearchRoundTrip) {
  for (const int16_t* t : {nl::low_temp_table(), nl::high_temp_table()}) {
    for (int i = 0; i <= nl::kTempTableLast; ++i) {
      // An exact entry always maps back to its own index, even where neighbours are close.
      ASSERT_EQ(nl::search_falling(t, nl::kTempTableLast, t[i]), i);
      if (i > 0 && t[i - 1] - t[i] > 1) {
        const int found = nl::search_falling(t, nl::kTempTableLast, t[i] + 1);
        ASSERT_TRUE(found == i || found == i - 1) << i << " -> " << found;
      }
    }
    // A value above the first entry gives -1, and one far below the last entry gives the last
    // index.
    EXPECT_EQ(nl::search_falling(t, nl::kTempTableLast, t[0] + 1), -1);
    EXPECT_EQ(nl::search_falling(t, nl::kTempTableLast, t[nl::kTempTableLast] - 1000), nl::kTempTableLast);
  }
}

TEST_F(Convert, ListedValues) {
  struct Case {
    const char* what;
    float got, want, tol;
    const char* message;  // start of the expected line, or nullptr
  };
  std::vector<Case> cases;
  // Runs f on x and checks the reported output: no line at all when msg is null, otherwise exactly
  // one line beginning with msg (rfind at position 0 is a prefix test).
  auto add = [&](const char* what, float (*f)(float), float x, float want, float tol, const char* msg) {
    g_lines.clear();
    const float got = f(x);
    Case c{what, got, want, tol, msg};
    if (msg == nullptr) {
      EXPECT_TRUE(g_lines.empty()) << what << ": " << (g_lines.empty() ? "" : g_lines[0]);
    } else {
      ASSERT_EQ(g_lines.size(), 1u) << what;
      EXPECT_EQ(g_lines[0].rfind(msg, 0), 0u) << what << ": " << g_lines[0];
    }
    EXPECT_NEAR(c.got, c.want, c.tol) << what;
  };
  add("lowc(0)", nl::input_to_lowctemp, 0.0f, 12.19f, 1e-6f, nullptr);
  add("lowc(100)", nl::input_to_lowctemp, 100.0f, -86.28f, 1e-5f, nullptr);
  // Negative input ends at the table's first entry without a message, whereas
  // input_to_highctemp(-1) below reports one.
  add("lowc(-5)", nl::input_to_lowctemp, -5.0f, 12.19f, 1e-6f, nullptr);
  add("highc(101)", nl::input_to_highctemp, 101.0f, -1.18f, 1e-6f,
      "Error from input_to_highctemp, index above range \n");
  add("highc(-1)", nl::input_to_highctemp, -1.0f, 80.39f, 1e-5f, "Error from input_to_highctemp, index below range");
  add("lowc->in(12.2)", nl::lowctemp_to_input, 12.2f, 0.0f, 0.0f, nullptr);
  add("lowc->in(13.0)", nl::lowctemp_to_input, 13.0f, 0.0f, 0.0f,
      "Error from lowctemp_to_index, (with temp 13.000000) index below range, returning 0\n");
  add("lowc->in(12.19)", nl::lowctemp_to_input, 12.19f, 0.0269f, 5e-5f, nullptr);
  add("lowc->in(0)", nl::lowctemp_to_input, 0.0f, 3.7619f, 5e-5f, nullptr);
  add("lowc->in(-20)", nl::lowctemp_to_input, -20.0f, 17.575f, 5e-4f, nullptr);
  add("lowc->in(-90)", nl::lowctemp_to_input, -90.0f, 100.0f, 0.0f, nullptr);
  add("highc->in(25)", nl::highctemp_to_input, 25.0f, 63.6828f, 5e-5f, nullptr);
  add("highc->in(90)", nl::highctemp_to_input, 90.0f, 0.0f, 0.0f,
      "Error from highctemp_to_index, (with temp 90.000000) index below range, returning 0\n");
  // The Fahrenheit forms go through the Celsius ones: 12.19 * 1.8 + 32 = 53.942, and high(101)
  // gives -1.18 * 1.8 + 32 = 29.876, with the message naming input_to_highctemp.
  add("lowf(0)", nl::input_to_lowftemp, 0.0f, 53.942f, 1e-4f, nullptr);
  add("highf(101)", nl::input_to_highftemp, 101.0f, 29.876f, 1e-4f, "Error from input_to_highctemp, index above");
  // 32 °F is 0 °C, so the result equals lowc->in(0); likewise 77 °F is 25 °C.
  add("lowf->in(32)", nl::lowftemp_to_input, 32.0f, 3.7619f, 5e-5f, nullptr);
  add("highf->in(77)", nl::highftemp_to_input, 77.0f, 63.6828f, 5e-5f, nullptr);
  EXPECT_EQ(nl::lowctemp_to_index(0.0f), 117);
  EXPECT_EQ(nl::lowctemp_to_index(12.19f), 1);
  EXPECT_EQ(nl::highctemp_to_index(25.0f), 1978);
  EXPECT_EQ(nl::raw_to_index(0.0f), 0);
  // Inputs 0 to 100 are spread over table indices 0 to 3106.
  EXPECT_EQ(nl::raw_to_index(100.0f), 3106);
  EXPECT_FLOAT_EQ(nl::range_to_value(50, 200, 100), 150);
  EXPECT_FLOAT_EQ(nl::value_to_range(150, 200, 100), 50);
  // With both range ends equal to 10, both directions return 10 rather than a scaled value.
  EXPECT_FLOAT_EQ(nl::value_to_range(7, 10, 10), 10);
  EXPECT_FLOAT_EQ(nl::range_to_value(7, 10, 10), 10);
}

// Values that are not numbers or far out of scale end at the table ends and
// never reach an integer conversion unchecked (run under UBSan in CI).
TEST_F(Convert, NonFiniteAndHugeValuesAreClamped) {
  // NaN and minus infinity end at index 0 (12.19), while plus infinity and 3e38 end at the last
  // entry (-86.52).
  EXPECT_FLOAT_EQ(nl::input_to_lowctemp(kNaN), 12.19f);
  EXPECT_FLOAT_EQ(nl::input_to_lowctemp(kInf), -86.52f);
  EXPECT_FLOAT_EQ(nl::input_to_lowctemp(-kInf), 12.19f);
  EXPECT_FLOAT_EQ(nl::input_to_lowctemp(3e38f), -86.52f);
  EXPECT_FLOAT_EQ(nl::input_to_highctemp(kInf), -1.18f);
  EXPECT_FLOAT_EQ(nl::input_to_highctemp(kNaN), 80.39f);
  // In the other direction NaN gives input 0, and minus infinity gives the top input, 100.
  EXPECT_FLOAT_EQ(nl::lowctemp_to_input(kNaN), 0.0f);
  EXPECT_FLOAT_EQ(nl::lowctemp_to_input(-kInf), 100.0f);
  EXPECT_FLOAT_EQ(nl::lowctemp_to_input(kInf), 0.0f);
  EXPECT_FLOAT_EQ(nl::highftemp_to_input(-3e38f), 100.0f);
}

// A channel of type 12, the transducer type that node_to_host chooses its conversion for by
// sub_type.
dimg::channel_def chan(uint8_t sub, float tl = 0, float th = 0) {
  dimg::channel_def c{};
  c.type = 12;
  c.sub_type = sub;
  c.table_low = tl;
  c.table_high = th;
  return c;
}

TEST_F(Convert, NodeToHostBySubType) {
  struct Case {
    uint8_t sub;
    float raw, data, alarm;
  };
  // The range here is table_low 100 and table_high 200: sub_type 5 maps 50 to 150. Sub_types 8 and
  // 200 leave the data raw but still scale the alarm value by that range. Sub_type 3 divides by
  // five (40 gives 8).
  const Case cases[] = {
      {0, 40, 40, 40},
      {1, 0, 12.19f, 12.19f},
      {2, 0, 53.942f, 53.942f},
      {3, 40, 8, 8},
      {4, 40, 40, 40},
      {5, 50, 150, 150},
      {6, 101, -1.18f, -1.18f},
      {7, 101, 29.876f, 29.876f},
      {8, 50, 50, 150},
      {200, 50, 50, 150},
  };
  for (const Case& c : cases) {
    const dimg::channel_def ch = chan(c.sub, 100, 200);
    EXPECT_NEAR(nl::node_to_host(ch, c.raw), c.data, 1e-4) << int(c.sub);
    EXPECT_NEAR(nl::alarm_node_to_host(ch, c.raw), c.alarm, 1e-4) << int(c.sub);
  }
}

TEST_F(Convert, HostToNodeBySubType) {
  struct Case {
    uint8_t sub;
    bool signon;
    float tl, th;
    float cal_in, low_in, high_in;
    float cal, low, high;
  };
  // Temperature limits swap ends because the tables fall: a low limit of -20 °C becomes the high
  // input 17.575, and 0 °C becomes the low input 3.7619. Calibration is zeroed for temperature and
  // for sub_type 4, and sub_type 3 multiplies by five. Sub_type 9 scales by the range only when
  // not signing on, while sign-on does not change sub_type 1.
  const Case cases[] = {
      {0, false, 0, 0, 1.5f, -20, 0, 1.5f, -20, 0},
      {1, false, 0, 0, 1.5f, -20, 0, 0, 3.7619f, 17.575f},
      {1, true, 0, 0, 1.5f, -20, 0, 0, 3.7619f, 17.575f},
      {2, false, 0, 0, 1.5f, -4, 32, 0, 3.7619f, 17.575f},
      {6, false, 0, 0, 1.5f, 25, 90, 0, 0, 63.6828f},
      {7, false, 0, 0, 1.5f, 77, 194, 0, 0, 63.6828f},
      {3, false, 0, 0, 1.5f, 2, 4, 7.5f, 10, 20},
      {4, false, 0, 0, 1.5f, 2, 4, 0, 2, 4},
      {5, false, 100, 200, 2, 150, 175, 2, 50, 75},
      {5, false, 10, 10, 2, 7, 8, 2, 10, 10},  // no range: calibration unchanged
      {9, false, 100, 200, 2, 150, 175, 2, 50, 75},
      {9, true, 100, 200, 2, 150, 175, 2, 150, 175},
  };
  for (const Case& c : cases) {
    const dimg::channel_def ch = chan(c.sub, c.tl, c.th);
    float cal = c.cal_in, lo = c.low_in, hi = c.high_in;
    nl::host_to_node_limits(ch, c.signon, &cal, &lo, &hi);
    EXPECT_NEAR(cal, c.cal, 5e-4) << int(c.sub) << (c.signon ? " sign-on" : "");
    EXPECT_NEAR(lo, c.low, 5e-4) << int(c.sub) << (c.signon ? " sign-on" : "");
    EXPECT_NEAR(hi, c.high, 5e-4) << int(c.sub) << (c.signon ? " sign-on" : "");
  }
}

}  // namespace
