/*
 * Turns changes in the device image, and raw queue and node messages, into event-log and data-log
 * records. The constructor snapshots the channel and IP alarm statuses of the own units; each tick
 * compares the live statuses with that snapshot to write alarm and notify events, consumes
 * acknowledge marks, and writes a data-log moment when the interval schedule is due. write_event
 * and write_moment count successful appends and pass writer errors to complain. The two on_
 * handlers decode fixed byte offsets of incoming messages into event records.
 */
#include "controller_logs.h"

#include "common/coding.h"
#include "common/event_queue.h"
#include "util.h"

namespace molvosim {
namespace {

constexpr uint8_t kAlarmContact = 2;
constexpr uint8_t kAlarmLow = 4;
constexpr uint8_t kAlarmHigh = 5;
constexpr uint8_t kAlarmNormal = 7;
constexpr uint8_t kAlarmTrouble = 8;

constexpr uint8_t kAckFromWebPage = 5;
constexpr uint8_t kNotifyEmail = 4;
constexpr uint8_t kNoUser = 99;

// A record of one input or IP alarm of a unit.
logs::EventRecord item_event(uint32_t now, uint8_t code, int unit, int sub_id, uint8_t input_type) {
  logs::EventRecord r;
  r.time_stamp = now;
  r.event_code = code;
  r.unit_id = static_cast<uint8_t>(unit);
  r.sub_id = static_cast<uint8_t>(sub_id);
  r.input_type = input_type;
  return r;
}

// Statuses 0, 1 and 7 count as calm; scan_statuses maps 4 to low, 5 to high, 8 to trouble and 2 or
// 3 to contact.
bool alarming(uint8_t status) { return status == 2 || status == 3 || status == 4 || status == 5 || status == 8; }

}  // namespace

ControllerLogs::ControllerLogs(dimg::molvo_def* image, LogSettings settings)
    : image_(image),
      settings_(std::move(settings)),
      events_writer_(image, logs::RotationLimits{settings_.event_records_per_file, loglock::kLockWaitSeconds}),
      data_writer_(image, logs::RotationLimits{settings_.data_moments_per_pair, loglock::kLockWaitSeconds}) {
  // Taking the statuses present at construction means the first tick logs only changes made after
  // it, not every status already in place.
  for (int u : settings_.own_units) {
    const dimg::unit_def& unit = image_->units[u];
    for (int c = 0; c < 11; ++c) channel_status_[u][c] = unit.channel[c].status;
    for (int a = 0; a < 64; ++a) ip_status_[u][a] = unit.ip_alarm[a].status;
  }
}

void ControllerLogs::write_event(const logs::EventRecord& r) {
  // events_ grows only on a successful append; on failure the writer's error text goes to
  // complain.
  if (events_writer_.append(r)) {
    ++events_;
  } else {
    complain("event log: " + events_writer_.error());
  }
}

void ControllerLogs::boot(uint32_t now) {
  logs::EventRecord r;
  r.time_stamp = now;
  r.event_code = logs::kEventBoot;
  r.unit_id = 0;
  write_event(r);
}

void ControllerLogs::watchdog_failure(const std::string& program, uint32_t now) {
  const int method = logs::watchdog_method(program);
  // A method of 0 writes no event at all.
  if (method == 0) return;
  logs::EventRecord r;
  r.time_stamp = now;
  r.event_code = logs::kEventDiagnostic;
  r.type = logs::kWatchdogMissed;
  r.method = static_cast<uint8_t>(method);
  write_event(r);
}

void ControllerLogs::tick(uint32_t now) {
  // Both scans run on every tick, even when data logging is off or not yet due.
  scan_statuses(now);
  scan_acks(now);
  dimg::datalog_def& d = image_->datalog;
  if (d.enable == 0 || d.interval == 0) return;
  // Skips while the next log time lies ahead by at most one interval. With interval 60 and now
  // 1000, nextlog 1020 skips, but nextlog 2000 (more than an interval ahead) logs at once.
  if (d.nextlog != 0 && now < d.nextlog && d.nextlog - now <= d.interval) return;
  write_moment(now, [this](int u, int c, float* v) {
    *v = image_->units[u].channel[c].real_value;
    return true;
  });
  // Aligns the next log time to the following multiple of the interval: now 1005 and interval 60
  // give 1005 - 45 + 60 = 1020.
  d.nextlog = now - now % d.interval + d.interval;
}

// Only in-use units contribute; a channel needs in_use, datalog and a type, and value_of returning
// false drops it. IP alarms log their status as the value.
void ControllerLogs::write_moment(uint32_t time, const std::function<bool(int, int, float*)>& value_of) {
  std::vector<logs::Sample> samples;
  for (int u = 0; u < 32; ++u) {
    const dimg::unit_def& unit = image_->units[u];
    if (unit.in_use == 0) continue;
    for (int c = 0; c < 11; ++c) {
      const dimg::channel_def& ch = unit.channel[c];
      if (ch.in_use == 0 || ch.datalog == 0 || ch.type == logs::kInputTypeNone) continue;
      float v = 0;
      if (!value_of(u, c, &v)) continue;
      samples.push_back(logs::Sample{logs::make_input_info(ch.type, u, c), v});
    }
    for (int a = 0; a < 64; ++a) {
      const dimg::ip_alarm_def& ip = unit.ip_alarm[a];
      if (ip.in_use == 0 || ip.datalog == 0) continue;
      samples.push_back(logs::Sample{logs::make_input_info(logs::kInputTypeIpAlarm, u, a), static_cast<float>(ip.status)});
    }
  }
  // A moment with no samples is not written and moments_ stays unchanged.
  if (samples.empty()) return;
  if (data_writer_.append(time, samples)) {
    ++moments_;
  } else {
    complain("data log: " + data_writer_.error());
  }
}

void ControllerLogs::backfill(uint32_t now, uint32_t seconds,
                              const std::function<bool(int, int, uint32_t, float*)>& value_at) {
  const uint32_t interval = image_->datalog.interval;
  // Backfill runs only when logging is enabled, the interval and span are nonzero and the data log
  // is still empty.
  if (image_->datalog.enable == 0 || interval == 0 || seconds == 0 || !logs::DataLogWriter::empty()) return;
  uint32_t t = now - seconds;
  // Rounds the start down to the interval. With now 1000, seconds 300 and interval 60, t starts at
  // 660 and moments 660, 720, 780, 840, 900 and 960 are written.
  t -= t % interval;
  for (; t < now; t += interval) {
    write_moment(t, [&](int u, int c, float* v) {
      // A missing past value falls back to the current reading, so each eligible channel gets a
      // sample at every moment.
      if (value_at(u, c, t, v)) return true;
      *v = image_->units[u].channel[c].real_value;
      return true;
    });
  }
}

void ControllerLogs::scan_statuses(uint32_t now) {
  for (int u : settings_.own_units) {
    dimg::unit_def& unit = image_->units[u];
    for (int c = 0; c < 11; ++c) {
      dimg::channel_def& ch = unit.channel[c];
      const uint8_t before = channel_status_[u][c];
      const uint8_t after = ch.status;
      // The snapshot is updated before the in_use check, so a change on an unused input is
      // absorbed and never logged later.
      channel_status_[u][c] = after;
      if (before == after || ch.in_use == 0) continue;
      logs::EventRecord r = item_event(now, logs::kEventAlarm, u, c, ch.type);
      r.reading = ch.real_value;
      if (alarming(after)) {
        if (after == 4) {
          r.alarm_type = kAlarmLow;
          r.limit = ch.alarm_low;
        } else if (after == 5) {
          r.alarm_type = kAlarmHigh;
          r.limit = ch.alarm_high;
        } else {
          r.alarm_type = after == 8 ? kAlarmTrouble : kAlarmContact;
        }
      } else if (alarming(before)) {
        r.alarm_type = kAlarmNormal;
      } else {
        continue;
      }
      write_event(r);
      // Return-to-normal events send no notification.
      if (r.alarm_type == kAlarmNormal) continue;
      // The alarm's message goes to the first profile's first contact.
      const dimg::profile_def& p = image_->profiles[kDemoAdminProfile];
      if (p.in_use != 0) {
        logs::EventRecord n = item_event(now, logs::kEventNotify, u, c, ch.type);
        n.type = kNotifyEmail;
        n.user = static_cast<uint8_t>(kDemoAdminProfile);
        n.method = 0;  // the profile's first contact
        write_event(n);
      }
    }
    for (int a = 0; a < 64; ++a) {
      dimg::ip_alarm_def& ip = unit.ip_alarm[a];
      const uint8_t before = ip_status_[u][a];
      const uint8_t after = ip.status;
      ip_status_[u][a] = after;
      if (before == after || ip.in_use == 0) continue;
      logs::EventRecord r = item_event(now, logs::kEventAlarm, u, a, logs::kInputTypeIpAlarm);
      r.address = ip.ip_address;
      // IP alarms: 0 or 7 log Normal, 1 logs nothing, any other status logs alarm type 6, and none
      // of them notifies.
      if (after == 0 || after == 7) {
        r.alarm_type = kAlarmNormal;
      } else if (after == 1) {
        continue;
      } else {
        r.alarm_type = 6;
      }
      write_event(r);
    }
  }
}

void ControllerLogs::scan_acks(uint32_t now) {
  auto ack = [&](int u, int sub, uint8_t input_type, uint8_t& mark, uint8_t& phone, uint32_t& last_ack,
                 uint32_t address) {
    // A zero mark means no acknowledgement is pending.
    if (mark == 0) return;
    logs::EventRecord r = item_event(now, logs::kEventAck, u, sub, input_type);
    r.method = kAckFromWebPage;
    // The mark is "A" + the acknowledging profile's index.
    r.user = mark >= 'A' ? static_cast<uint8_t>(mark - 'A') : 0;
    r.address = address;
    write_event(r);
    // Clearing both marks after logging makes each acknowledgement log exactly once.
    last_ack = now;
    mark = 0;
    phone = 0;
  };
  for (int u : settings_.own_units) {
    dimg::unit_def& unit = image_->units[u];
    for (int c = 0; c < 11; ++c) {
      dimg::channel_def& ch = unit.channel[c];
      ack(u, c, ch.type, ch.alarm_ack, ch.phone_ack, ch.last_ack, 0);
    }
    for (int a = 0; a < 64; ++a) {
      dimg::ip_alarm_def& ip = unit.ip_alarm[a];
      ack(u, a, logs::kInputTypeIpAlarm, ip.alarm_ack, ip.phone_ack, ip.last_ack, ip.ip_address);
    }
  }
}

void ControllerLogs::on_queue_event(const uint8_t* b, std::size_t size, uint32_t now) {
  // Messages shorter than the event body are ignored, so every fixed offset read below lies inside
  // the buffer.
  if (size < common::kEventBodySize) return;
  logs::EventRecord r;
  const uint32_t sent = coding::load_le32(b + 4);
  // A zero send time is replaced by the local time.
  r.time_stamp = sent != 0 ? sent : now;
  switch (b[0]) {
    case logs::kEventLogin:
      r.event_code = logs::kEventLogin;
      r.status = b[21];
      r.user = b[22];
      r.address = coding::load_le32(b + 16);  // the client's address, first octet most significant
      r.method = b[28] == 1 ? 1 : 0;  // 1: through the web (the API library)
      break;
    case logs::kEventNode:
      r.event_code = logs::kEventNode;
      r.unit_id = b[23];
      // Any type other than 2 is logged as 1, and an input type outside 1 to 4 is logged as 1.
      r.type = b[27] == 2 ? 2 : 1;
      r.input_type = b[25] >= 1 && b[25] <= 4 ? b[25] : 1;
      r.address = coding::load_le32(b + 16);  // network order as it lies in memory
      break;
    case logs::kEventPowergate:
      r.event_code = logs::kEventPowergate;
      r.method = 0;
      r.status = b[21];
      r.unit_id = b[23];
      r.sub_id = b[24];
      break;
    default:
      return;
  }
  // Logins with a status other than 0 or 3 name no user (99), whatever byte 22 held.
  if (r.event_code == logs::kEventLogin && r.status != 0 && r.status != 3) r.user = kNoUser;
  write_event(r);
}

void ControllerLogs::on_node_alarm(const uint8_t* m, std::size_t size, uint32_t now) {
  // The last read is the 32-bit time at offset 16, ending at byte 19, so 20 bytes is the minimum
  // length.
  if (size < 20) return;
  logs::EventRecord r;
  const uint32_t at = coding::load_le32(m + 16);
  // As with queue events, a zero time falls back to now.
  r.time_stamp = at != 0 ? at : now;
  r.event_code = logs::kEventAlarm;
  r.sub_id = m[4];
  r.unit_id = m[5];
  r.input_type = m[6];
  r.alarm_type = m[7];
  r.limit = coding::load_le_f32(m + 8);
  r.reading = coding::load_le_f32(m + 12);
  write_event(r);
}

}  // namespace molvosim
