/*
 * Keeps a private copy of the whole device image and compares the live image against it, reporting
 * one change triple (group code, unit, item) for each unit status, channel or IP alarm that
 * differs. init attaches the shared image through the id file, or takes an image the caller
 * already has, and takes the first copy. getValueDiff then compares the live image against that
 * copy. Before any init, image_ is null and getValueDiff returns no changes. The copy is refreshed
 * only when a scan finds something, so small drifts add up until they cross the float threshold.
 */
#include "libapicore/core/value_change_monitor.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/device_image/molvo_def.h"
#include "common/shm.h"
#include "libapicore/core/exceptions.h"

// Subtracts in long double and counts only differences above 0.01: 20.00 against 20.005 is no
// change, 20.00 against 20.02 is one. A NaN on either side never counts, since the comparison is
// then false.
bool float_diff(float a, float b) {
  const long double difference = static_cast<long double>(a) - static_cast<long double>(b);
  return std::fabs(difference) > 0.01L;
}

// Zero-filled so that the copy holds defined bytes before the first updateCurrentValues.
ValueChangeMonitor::ValueChangeMonitor() : snapshot_(new dimg::molvo_def) {
  std::memset(static_cast<void*>(snapshot_.get()), 0, sizeof(dimg::molvo_def));
}

ValueChangeMonitor::~ValueChangeMonitor() { detach(); }

void ValueChangeMonitor::detach() {
  if (attached_ && image_ != nullptr) rt::detach_image(image_);
  attached_ = false;
  image_ = nullptr;
}

bool ValueChangeMonitor::init() {
  // The same attachment, and the same failure texts, as the API object.
  const std::string path = rt::shm_id_file_path();
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw qel::GenericException("shmat failed to assign");

  int shmid = 0;
  if (std::fread(&shmid, sizeof shmid, 1, file) != 1) {
    std::fclose(file);
    throw qel::GenericExceptionStream() << "multiple elements fread from " << path;
  }
  void* address = rt::attach_image(shmid);
  if (address == nullptr) {
    std::fclose(file);
    throw qel::GenericException("shmat failed to assign");
  }
  // The earlier attachment is let go only once the new one has succeeded, so a failed init leaves
  // the monitor as it was.
  detach();
  image_ = static_cast<dimg::molvo_def*>(address);
  attached_ = true;
  if (std::fclose(file) != 0) {
    detach();
    throw qel::GenericExceptionStream() << "can not close file " << path;
  }
  updateCurrentValues();
  return true;
}

// detach clears attached_, so this caller-owned image is never detached by detach or the
// destructor.
void ValueChangeMonitor::init(dimg::molvo_def* image) {
  detach();
  image_ = image;
  updateCurrentValues();
}

void ValueChangeMonitor::updateCurrentValues() {
  if (image_ == nullptr) return;
  std::memcpy(static_cast<void*>(snapshot_.get()), static_cast<const void*>(image_), sizeof(dimg::molvo_def));
}

std::vector<ValueChangeMonitor::ChangeTriple> ValueChangeMonitor::getValueDiff() {
  std::vector<ChangeTriple> changes;
  if (image_ == nullptr) return changes;
  const dimg::molvo_def& now = *image_;
  const dimg::molvo_def& before = *snapshot_;

  for (int u = 0; u < dimg::kNumUnits; ++u) {
    const dimg::unit_def& unit = now.units[u];
    const dimg::unit_def& old_unit = before.units[u];
    if (unit.status != old_unit.status) changes.push_back({kUnitCode, u, 0});

    for (int c = 0; c < dimg::kChannelsPerUnit; ++c) {
      const dimg::channel_def& ch = unit.channel[c];
      const dimg::channel_def& old = old_unit.channel[c];
      if (float_diff(ch.real_value, old.real_value) || float_diff(ch.min, old.min) || float_diff(ch.max, old.max) ||
          ch.type != old.type || ch.status != old.status || ch.last_alarm != old.last_alarm ||
          ch.last_ack != old.last_ack) {
        changes.push_back({kChannelCode, u, c});
      }
    }

    for (int a = 0; a < dimg::kIpAlarmsPerUnit; ++a) {
      const dimg::ip_alarm_def& alarm = unit.ip_alarm[a];
      const dimg::ip_alarm_def& old = old_unit.ip_alarm[a];
      if (alarm.last_response != old.last_response || alarm.status != old.status ||
          alarm.last_alarm != old.last_alarm || alarm.last_ack != old.last_ack) {
        changes.push_back({kIpAlarmCode, u, a});
      }
    }
  }

  // The whole image is copied only when something changed, so a value creeping 0.006 per scan goes
  // unreported once and is reported at 0.012 on the next scan.
  if (!changes.empty()) updateCurrentValues();
  return changes;
}
