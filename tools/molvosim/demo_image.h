// The demonstration configuration the simulator writes into a new device
// image, and the live values it keeps moving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/device_image/molvo_def.h"

namespace molvosim {

struct DemoSettings {
  std::string admin_user = "admin";
  std::string admin_password;  // never empty when the demo is filled
  uint32_t now = 0;            // seconds since 1970
};

// A channel whose live value the simulator moves.
struct LiveChannel {
  int unit;
  int channel;
  float base;       // middle of the swing
  float amplitude;  // half the swing; 0 for contact inputs
  bool contact;     // on/off input: value 0 or 1, status 0 or 2
};

// Index of the admin profile of the demo configuration.
constexpr int kDemoAdminProfile = 0;

// Fills the image (assumed zero-filled) with the host unit 0, three nodes
// with named channels of several input types, classes, a holiday, an input
// template and the admin profile (Master Admin on every unit). Returns the
// channels whose values move.
std::vector<LiveChannel> fill_demo_image(dimg::molvo_def* image, const DemoSettings& settings);

// The value of live channel `l` (number `index` in the list) at `step` of
// its wave (any step, also before the first), and the status it gives with
// the channel's alarm limits.
struct LiveSample {
  float value;
  uint8_t status;
};
LiveSample live_sample(const LiveChannel& l, std::size_t index, double step, float alarm_low, float alarm_high);

// One step of the live values: each live channel's `real_value` follows a
// slow wave (contacts flip now and then), `min`/`max` follow the value and
// `status` tells low (4), high (5), alarm (2) or normal (0). The system
// record's `time` is set to `now`.
void move_live_values(dimg::molvo_def* image, const std::vector<LiveChannel>& live, uint64_t step,
                      uint32_t now);

// Takes over the host's update bytes as the controller does: clears
// `needs_update` of unit 0, its channels, IP alarms and network record and
// the system record's `schedule_change`. Returns how many were set.
int take_over_host_updates(dimg::molvo_def* image);

}  // namespace molvosim
