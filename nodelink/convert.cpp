// Transducer conversions and the two temperature sensor tables.
#include "nodelink/convert.h"

#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace nl {

namespace {

// Raw 0-100 maps to table indices. 100 × 31.0576 + 0.164 = 3105.924 rounds to 3106, which stays
// within 0..3108.
constexpr double kIndexScale = 31.0576;
constexpr double kIndexOffset = 0.164;
constexpr double kToF = 1.8;
constexpr double kFromF = 0.5555555555555556;
constexpr double kFOffset = 32.0;

struct anchor {
  int index;
  int value;
};

// Fixed points of each sensor curve (index, hundredths of a degree). The
// entries between them fall evenly; every neighbouring step stays within the
// sensor's range (1-15 low, 2-5 high).
constexpr anchor kLowAnchors[] = {
    {0, 1219},      {1, 1204},      {2, 1190},      {3, 1177},      {4, 1163},      {117, 0},
    {250, -833},    {500, -1853},   {546, -2000},   {750, -2566},   {1000, -3137},  {1250, -3633},
    {1500, -4090},  {1750, -4531},  {2000, -4977},  {2250, -5451},  {2500, -5989},  {2750, -6668},
    {3000, -7740},  {3106, -8628},  {3108, -8652},
};
constexpr anchor kHighAnchors[] = {
    {0, 8039},     {1, 8034},     {2, 8029},     {3, 8024},     {4, 8019},     {250, 6938},  {500, 6063},
    {750, 5323},   {1000, 4670},  {1250, 4074},  {1500, 3515},  {1750, 2979},  {1978, 2500}, {2000, 2452},
    {2250, 1924},  {2500, 1381},  {2750, 807},   {3000, 179},   {3108, -118},
};

using table_t = std::array<int16_t, kTempTableSize>;

// Fills every index by linear interpolation between consecutive anchors. Each inner anchor is
// written twice, as the end of one segment and the start of the next, with the same value.
// Example, low segment {4,1163} to {117,0} at index 60: num = −1163 × 56 = −65128 and den = 113,
// so q = −(130369 / 226) = −576. That stores 587, the nearest hundredth of 586.65.
template <std::size_t N>
table_t build_table(const anchor (&a)[N]) {
  table_t t{};
  for (std::size_t k = 0; k + 1 < N; ++k) {
    const int i0 = a[k].index, i1 = a[k + 1].index;
    const long v0 = a[k].value, v1 = a[k + 1].value;
    for (int i = i0; i <= i1; ++i) {
      // Rounded to the nearest hundredth, halves away from zero.
      const long num = (v1 - v0) * (i - i0);
      const long den = i1 - i0;
      const long q = num >= 0 ? (2 * num + den) / (2 * den) : -((-2 * num + den) / (2 * den));
      t[static_cast<std::size_t>(i)] = static_cast<int16_t>(v0 + q);
    }
  }
  return t;
}

const table_t& low_table() {
  // Built once on first use; a function-local static is initialised only once, even across
  // threads.
  static const table_t t = build_table(kLowAnchors);
  return t;
}
const table_t& high_table() {
  static const table_t t = build_table(kHighAnchors);
  return t;
}

void stdout_sink(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}
void (*g_sink)(const char*) = stdout_sink;

void message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void message(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf truncates lines longer than 255 characters.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_sink(buf);
}

float limit_raw(float p) {
  // !(p > 0) sends negatives, zero and NaN to 0.
  if (!(p > 0.0f)) return 0.0f;  // also NaN
  return p > 100.0f ? 100.0f : p;
}

// Index back to the raw scale, in single precision, limited to 0-100.
float index_to_raw(int i) {
  // Example: index 3106 gives (3106 − 0.164) / 31.0576 ≈ 99.997.
  return limit_raw(static_cast<float>((static_cast<double>(i) - kIndexOffset) / kIndexScale));
}

// trunc(t x 100) in double, clamped so that it always fits.
long hundredths(float t, bool* ok) {
  *ok = !std::isnan(t);
  if (!*ok) return 0;
  // Truncates toward zero: 21.457 gives 2145. The ±1e9 clamp keeps the conversion to long defined
  // even for a 32-bit long.
  double a = std::trunc(static_cast<double>(t) * 100.0);
  if (a > 1e9) a = 1e9;
  if (a < -1e9) a = -1e9;
  return static_cast<long>(a);
}

int temp_to_index(const table_t& table, float t, const char* name) {
  bool ok = false;
  const long target = hundredths(t, &ok);
  // A NaN temperature skips the search and is handled like a target above the table's first entry.
  const int i = ok ? search_falling(table.data(), kTempTableLast, target) : -1;
  if (i < 0) {
    // Only a temperature warmer than index 0 reaches here; it maps to index 0 after a diagnostic
    // line.
    message("Error from %s, (with temp %f) index below range, returning %d\n", name, static_cast<double>(t), 0);
    return 0;
  }
  return i;
}

}  // namespace

const int16_t* low_temp_table() { return low_table().data(); }
const int16_t* high_temp_table() { return high_table().data(); }

void set_convert_sink(void (*sink)(const char* line)) { g_sink = sink ? sink : stdout_sink; }

long raw_to_index(float x) {
  if (std::isnan(x)) return -1;
  // Computed in double, then rounded to float before lrintf. Example: raw 50 gives 1553.044, which
  // becomes index 1553.
  const float f = static_cast<float>(static_cast<double>(x) * kIndexScale + kIndexOffset);
  // The negated comparisons also catch infinities.
  if (!(f < 1e6f)) return 1000000;
  if (!(f > -1e6f)) return -1000000;
  return std::lrintf(f);
}

// Binary search where larger values lie at lower indices, so a target above e[mid] moves hi down.
// It returns mid on an exact match or when the target falls strictly between mid's neighbours.
// When lo meets hi it returns that index. A target colder than every entry ends at last, and one
// warmer than e[0] drives hi to −1 and returns −1.
int search_falling(const int16_t* e, int last, long a) {
  int lo = 0, hi = last;
  for (;;) {
    if (lo == hi) return lo;
    if (hi < lo) return -1;
    const int mid = (lo + hi) / 2;
    if (e[mid] == a) return mid;
    if (mid > 0 && e[mid + 1] < a && a < e[mid - 1]) return mid;
    if (a > e[mid])
      hi = mid - 1;
    else
      lo = mid + 1;
  }
}

float input_to_lowctemp(float x) {
  long i = raw_to_index(x);
  // Out-of-range indices are clamped silently here, while the high table logs them.
  if (i < 0) i = 0;
  if (i > kTempTableLast) i = kTempTableLast;
  return static_cast<float>(low_table()[static_cast<std::size_t>(i)]) / 100.0f;
}

float input_to_highctemp(float x) {
  long i = raw_to_index(x);
  if (i < 0) {
    message("Error from input_to_highctemp, index below range\n");
    i = 0;
  } else if (i > kTempTableLast) {
    message("Error from input_to_highctemp, index above range \n");
    i = kTempTableLast;
  }
  return static_cast<float>(high_table()[static_cast<std::size_t>(i)]) / 100.0f;
}

float input_to_lowftemp(float x) { return static_cast<float>(input_to_lowctemp(x) * kToF + kFOffset); }
float input_to_highftemp(float x) { return static_cast<float>(input_to_highctemp(x) * kToF + kFOffset); }

int lowctemp_to_index(float t) { return temp_to_index(low_table(), t, "lowctemp_to_index"); }
int highctemp_to_index(float t) { return temp_to_index(high_table(), t, "highctemp_to_index"); }

float lowctemp_to_input(float t) { return index_to_raw(lowctemp_to_index(t)); }
float highctemp_to_input(float t) { return index_to_raw(highctemp_to_index(t)); }

float lowftemp_to_input(float t) {
  return lowctemp_to_input(static_cast<float>((static_cast<double>(t) - kFOffset) * kFromF));
}
float highftemp_to_input(float t) {
  return highctemp_to_input(static_cast<float>((static_cast<double>(t) - kFOffset) * kFromF));
}

float range_to_value(float p, float high, float low) {
  // A zero-width range returns high rather than dividing by zero.
  if (high == low) return high;
  return low + (high - low) * (p / 100.0f);
}

float value_to_range(float v, float high, float low) {
  if (high == low) return high;
  return (v - low) * 100.0f / (high - low);
}

namespace {

float convert_in(uint8_t sub_type, const dimg::channel_def& ch, float raw, bool alarm) {
  switch (sub_type) {
    // 0 and 4 pass the raw value through. 3 is the inverse of the ×5 in host_to_node_limits. 5
    // maps the percentage onto the channel's range. Sub_types from 8 on do the same only for
    // alarms.
    case 0:
    case 4:
      return raw;
    case 1:
      return input_to_lowctemp(raw);
    case 2:
      return input_to_lowftemp(raw);
    case 3:
      return raw * 0.2f;
    case 5:
      return range_to_value(raw, ch.table_high, ch.table_low);
    case 6:
      return input_to_highctemp(raw);
    case 7:
      return input_to_highftemp(raw);
    default:
      return alarm ? range_to_value(raw, ch.table_high, ch.table_low) : raw;
  }
}

}  // namespace

float node_to_host(const dimg::channel_def& ch, float raw) { return convert_in(ch.sub_type, ch, raw, false); }
float alarm_node_to_host(const dimg::channel_def& ch, float raw) { return convert_in(ch.sub_type, ch, raw, true); }

void host_to_node_limits(const dimg::channel_def& ch, bool for_signon, float* cal, float* lo, float* hi) {
  // The originals are saved first because the same pointers carry the results.
  const float alarm_low = *lo, alarm_high = *hi;
  float (*temp)(float) = nullptr;
  switch (ch.sub_type) {
    case 0:
      return;
    case 1: temp = lowctemp_to_input; break;
    case 2: temp = lowftemp_to_input; break;
    case 6: temp = highctemp_to_input; break;
    case 7: temp = highftemp_to_input; break;
    case 3:
      *lo = alarm_low * 5.0f;
      *hi = alarm_high * 5.0f;
      *cal = *cal * 5.0f;
      return;
    case 4:
      *cal = 0.0f;
      return;
    default:
      // Sub_types from 8 on keep host values in the sign-on reply. Otherwise limits become
      // percentages of the range, and the calibration is divided by range/100: range 0-200 with
      // calibration 10 sends 5.
      if (ch.sub_type >= 8 && for_signon) return;
      *lo = value_to_range(alarm_low, ch.table_high, ch.table_low);
      *hi = value_to_range(alarm_high, ch.table_high, ch.table_low);
      // A channel without a range keeps its calibration as it is.
      if (ch.table_high != ch.table_low) *cal = *cal / ((ch.table_high - ch.table_low) / 100.0f);
      return;
  }
  // The temperature curve runs opposite to the raw scale.
  *lo = temp(alarm_high);
  *hi = temp(alarm_low);
  *cal = 0.0f;
}

}  // namespace nl
