// Value conversions between a node's raw scale (0-100 % of the input's
// range) and the host's engineering units for transducer channels (type 12),
// chosen by the channel's sub_type. All functions are pure apart from the
// diagnostic lines of the temperature searches (see set_convert_sink()).
#pragma once

#include <cstdint>

#include "common/device_image/molvo_def.h"

namespace nl {

// The two temperature tables: 3109 entries in hundredths of a degree Celsius,
// falling strictly from index 0 to index 3108.
constexpr int kTempTableLast = 3108;
constexpr int kTempTableSize = kTempTableLast + 1;
const int16_t* low_temp_table();
const int16_t* high_temp_table();

// Table index of a raw value: x * 31.0576 + 0.164 rounded to single
// precision, then to the nearest integer (ties to even). Values that are not
// finite or far outside the scale are clamped first (NaN counts as below).
long raw_to_index(float x);

float input_to_lowctemp(float x);
float input_to_highctemp(float x);
float input_to_lowftemp(float x);
float input_to_highftemp(float x);
int lowctemp_to_index(float t);
int highctemp_to_index(float t);
float lowctemp_to_input(float t);
float highctemp_to_input(float t);
float lowftemp_to_input(float t);
float highftemp_to_input(float t);
float range_to_value(float p, float high, float low);
float value_to_range(float v, float high, float low);

// Search for `target` (hundredths of a degree) in a falling table over
// indices 0..last; -1 when the target is warmer than the first entry.
int search_falling(const int16_t* table, int last, long target);

// Where the diagnostic lines of the conversions go (standard output unless
// replaced; tests capture them). nullptr restores standard output.
void set_convert_sink(void (*sink)(const char* line));

// A raw value reported by the node in input data (value, minimum or
// maximum) in the channel's host units.
float node_to_host(const dimg::channel_def& ch, float raw);
// The same for the value or limit of a forwarded alarm (sub_types from 8 on
// use the channel's own range here).
float alarm_node_to_host(const dimg::channel_def& ch, float raw);

// The calibration and alarm limits sent to the node for the channel, in its
// raw scale. `for_signon` is the sign-on reply (0x33), otherwise 0x04.
// On entry the three values hold the channel's own settings.
void host_to_node_limits(const dimg::channel_def& ch, bool for_signon, float* calibration, float* low, float* high);

}  // namespace nl
