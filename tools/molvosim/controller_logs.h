// The controller's event and data logs: what the simulator writes into the
// files under <root>/datalog through the system's log writer
// (common/log_writer.h), as the real controller does.
//
// Events: the boot, alarms and returns to normal of the inputs whose
// values the simulator moves (from their status in the image), the
// delivery of each alarm's message, acknowledgements (the `alarm_ack` mark
// the API writes), and what reaches the dispatcher stand-in: logins and
// logouts and node and powergate events from the event queue, node alarms
// from the alarm pipe, and the watchdog failures of the supervised programs.
//
// Data: every `interval` seconds of the datalog record (while `enable` is
// set) one moment with the value of every input and the status of every IP
// alarm that is in use and marked for the data log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/device_image/molvo_def.h"
#include "common/log_writer.h"
#include "demo_image.h"

namespace molvosim {

struct LogSettings {
  std::size_t event_records_per_file = 2000;
  // Three full pairs hold a month of one-minute moments (and the current one more).
  std::size_t data_moments_per_pair = 15000;
  // Units whose alarms and acknowledgements the simulator itself logs
  // (others' come through the dispatcher).
  std::vector<int> own_units;
};

class ControllerLogs {
 public:
  ControllerLogs(dimg::molvo_def* image, LogSettings settings);

  // "System boot occurred" on the host.
  void boot(uint32_t now);
  // Alarms, returns to normal and acknowledgements seen since the last
  // call; then the data moment when it is due.
  void tick(uint32_t now);
  // Fills the data log with `seconds` of moments before `now` (at the
  // datalog interval), values from `value_at(channel, time)` for the
  // channels it knows and the image's values for the rest. Only when the
  // data log is empty.
  void backfill(uint32_t now, uint32_t seconds,
                const std::function<bool(int unit, int channel, uint32_t time, float* value)>& value_at);

  // A 36-byte event message of the queue (common/event_queue.h).
  void on_queue_event(const uint8_t* body, std::size_t size, uint32_t now);
  // A node alarm message of the alarm pipe (body from byte 0, the length).
  void on_node_alarm(const uint8_t* message, std::size_t size, uint32_t now);
  // "<process> process watchdog failed to respond." for a supervised
  // program ("pcprog", "pcstatus", "nodelink", "pubsite"; others ignored).
  void watchdog_failure(const std::string& program, uint32_t now);

  std::size_t events_written() const { return events_; }
  std::size_t moments_written() const { return moments_; }

 private:
  void write_event(const logs::EventRecord& r);
  void write_moment(uint32_t time, const std::function<bool(int, int, float*)>& value_of);
  void scan_statuses(uint32_t now);
  void scan_acks(uint32_t now);

  dimg::molvo_def* image_;
  LogSettings settings_;
  logs::EventLogWriter events_writer_;
  logs::DataLogWriter data_writer_;
  // Last status seen per unit and channel / IP alarm of the own units.
  uint8_t channel_status_[32][11] = {};
  uint8_t ip_status_[32][64] = {};
  std::size_t events_ = 0;
  std::size_t moments_ = 0;
};

}  // namespace molvosim
