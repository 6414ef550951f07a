/*
 * Detects changes in the watched parts of a device image by keeping a private copy of those fields
 * and comparing the live image against it. Either init points the monitor at an image and fills
 * the snapshot. getValueDiff then walks every unit, channel and IP alarm and returns a triple for
 * each differing record. It refreshes the whole snapshot only when something differed.
 * run_value_monitor drives this in an endless scan-and-sleep loop, and the image is only read,
 * never written.
 */
#include "libapicore/services/value_change_monitor.h"

#include <cmath>
#include <cstdint>

#include "common/device_image/molvo_def.h"
#include "common/clock.h"
#include "common/shm.h"
#include "libapicore/core/image_attach.h"

namespace qel {

// Floats within 0.01 count as equal: 20.00 and 20.005 differ by 0.005 and are no change, while
// 20.00 and 20.02 are. A NaN on either side makes the comparison false, so it never counts as a
// change.
bool float_diff(float a, float b) {
  // In long double, the difference of two large floats of opposite sign cannot overflow to
  // infinity.
  const long double difference = static_cast<long double>(a) - static_cast<long double>(b);
  return std::fabs(difference) > 0.01L;
}

// The watched fields only (a few per cent of the image).
struct ValueChangeMonitor::Snapshot {
  struct Channel {
    float real_value, min, max;
    std::uint32_t last_alarm, last_ack;
    std::uint8_t type, status;
  };
  struct IpAlarm {
    std::uint32_t last_response, last_alarm, last_ack;
    std::uint8_t status;
  };
  struct Unit {
    std::uint8_t status;
    Channel channel[dimg::kChannelsPerUnit];
    IpAlarm ip_alarm[dimg::kIpAlarmsPerUnit];
  };
  Unit units[dimg::kNumUnits];
};

ValueChangeMonitor::ValueChangeMonitor() : snapshot_(new Snapshot{}) {}

ValueChangeMonitor::~ValueChangeMonitor() { detach(); }

void ValueChangeMonitor::detach() {
  // attached_ is set only by the argument-free init(), so an image handed in by the caller is
  // never detached here.
  if (attached_ && image_ != nullptr) common::detach_image(image_);
  attached_ = false;
  image_ = nullptr;
}

bool ValueChangeMonitor::init() {
  // The same attachment, and the same failure texts, as the API object.
  dimg::molvo_def* image = attach_device_image();
  detach();
  image_ = image;
  attached_ = true;
  // The first getValueDiff then reports only what changed since init, not every record.
  updateCurrentValues();
  return true;
}

void ValueChangeMonitor::init(dimg::molvo_def* image) {
  // detach() also clears attached_, so this image stays the caller's and is left attached on
  // destruction.
  detach();
  image_ = image;
  updateCurrentValues();
}

void ValueChangeMonitor::updateCurrentValues() {
  if (image_ == nullptr) return;
  for (int u = 0; u < dimg::kNumUnits; ++u) {
    const dimg::unit_def& unit = image_->units[u];
    Snapshot::Unit& kept = snapshot_->units[u];
    kept.status = unit.status;
    for (int c = 0; c < dimg::kChannelsPerUnit; ++c) {
      const dimg::channel_def& ch = unit.channel[c];
      kept.channel[c] = {ch.real_value, ch.min, ch.max, ch.last_alarm, ch.last_ack, ch.type, ch.status};
    }
    for (int a = 0; a < dimg::kIpAlarmsPerUnit; ++a) {
      const dimg::ip_alarm_def& alarm = unit.ip_alarm[a];
      kept.ip_alarm[a] = {alarm.last_response, alarm.last_alarm, alarm.last_ack, alarm.status};
    }
  }
}

std::vector<ValueChangeMonitor::ChangeTriple> ValueChangeMonitor::getValueDiff() {
  std::vector<ChangeTriple> changes;
  if (image_ == nullptr) return changes;
  const dimg::molvo_def& now = *image_;
  const Snapshot& before = *snapshot_;

  for (int u = 0; u < dimg::kNumUnits; ++u) {
    const dimg::unit_def& unit = now.units[u];
    const Snapshot::Unit& old_unit = before.units[u];
    // Within each unit the order is the unit status, then the channels by index, then the IP
    // alarms by index.
    if (unit.status != old_unit.status) changes.push_back({kUnitCode, u, 0});

    for (int c = 0; c < dimg::kChannelsPerUnit; ++c) {
      const dimg::channel_def& ch = unit.channel[c];
      const Snapshot::Channel& old = old_unit.channel[c];
      if (float_diff(ch.real_value, old.real_value) || float_diff(ch.min, old.min) || float_diff(ch.max, old.max) ||
          ch.type != old.type || ch.status != old.status || ch.last_alarm != old.last_alarm ||
          ch.last_ack != old.last_ack) {
        changes.push_back({kChannelCode, u, c});
      }
    }

    for (int a = 0; a < dimg::kIpAlarmsPerUnit; ++a) {
      const dimg::ip_alarm_def& alarm = unit.ip_alarm[a];
      const Snapshot::IpAlarm& old = old_unit.ip_alarm[a];
      if (alarm.last_response != old.last_response || alarm.status != old.status ||
          alarm.last_alarm != old.last_alarm || alarm.last_ack != old.last_ack) {
        changes.push_back({kIpAlarmCode, u, a});
      }
    }
  }

  // A value creeping by less than 0.01 per scan is still compared with the older snapshot value,
  // so it is reported once its total drift passes 0.01. Any other change in between refreshes the
  // snapshot and so resets that baseline.
  if (!changes.empty()) updateCurrentValues();
  return changes;
}

void run_value_monitor(dimg::molvo_def* image, const std::function<void(int code, int key1, int key2)>& on_change,
                       int scan_interval_ms) {
  ValueChangeMonitor monitor;
  // The caller's attachment: the image is attached once per process.
  monitor.init(image);
  for (;;) {
    // on_change runs on this thread for each triple, in getValueDiff's order, so a slow callback
    // lengthens the scan period.
    for (const auto& change : monitor.getValueDiff()) on_change(change[0], change[1], change[2]);
    common::clock().sleep_ms(scan_interval_ms);
  }
}

}  // namespace qel
