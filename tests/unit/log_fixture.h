// Test helper that writes event log and data log files in their binary form
// into a private sandbox root (APPLIANCE_ROOT), so the readers open them
// through common::host_path exactly as on the appliance.
//
//   logtest::LogSandbox box;
//   box.set_event_current('B');
//   box.write_event_file('B', {logtest::event(100, 3, ...), ...});
//   box.set_data_current('A');
//   box.write_data_pair('A', {{1000, {{info, 72.5f}}}});
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/logfiles.h"
#include "common/sandbox.h"
#include "tests/unit/sandbox_root.h"

namespace logtest {

// One sampling moment of a data log pair.
struct Moment {
  uint32_t time_stamp;
  std::vector<logs::Sample> samples;
};

inline logs::Sample sample(int type, int unit, int index, float value) {
  return logs::Sample{logs::make_input_info(type, unit, index), value};
}

class LogSandbox : public testenv::SandboxRoot {
 public:
  LogSandbox() : SandboxRoot({"/datalog"}, "logtest") {}

  void write_file(const std::string& absolute, const std::string& bytes) const {
    std::ofstream out(path(absolute), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  void append_file(const std::string& absolute, const std::string& bytes) const {
    std::ofstream out(path(absolute), std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  void remove_file(const std::string& absolute) const {
    std::error_code ec;
    std::filesystem::remove(path(absolute), ec);
  }

  // The 124-byte info record whose byte 0 names the file being written.
  static std::string info_record(char letter) {
    std::string rec(logs::kInfoRecordSize, '\0');
    rec[0] = letter;
    return rec;
  }
  void set_event_current(char letter) const { write_file(logs::kEventInfoFile, info_record(letter)); }
  void set_data_current(char letter) const { write_file(logs::kDataInfoFile, info_record(letter)); }

  static std::string event_bytes(const std::vector<logs::EventRecord>& records) {
    std::string bytes(records.size() * logs::kEventRecordSize, '\0');
    for (std::size_t i = 0; i < records.size(); ++i)
      logs::encode_event(records[i], reinterpret_cast<uint8_t*>(&bytes[i * logs::kEventRecordSize]));
    return bytes;
  }

  // Records oldest first, as the writer appends them.
  void write_event_file(char suffix, const std::vector<logs::EventRecord>& records) const {
    write_file(logs::event_file_name(suffix), event_bytes(records));
  }

  // Header and data file of a pair; the samples of each moment are stored
  // back to back in the data file in moment order.
  void write_data_pair(char suffix, const std::vector<Moment>& moments) const {
    std::string header;
    std::string data;
    for (const Moment& m : moments) {
      uint8_t h[logs::kHeaderRecordSize];
      logs::encode_header({m.time_stamp, static_cast<uint32_t>(data.size()), static_cast<uint16_t>(m.samples.size())},
                          h);
      header.append(reinterpret_cast<const char*>(h), sizeof h);
      for (const logs::Sample& s : m.samples) {
        uint8_t b[logs::kSampleSize];
        logs::encode_sample(s, b);
        data.append(reinterpret_cast<const char*>(b), sizeof b);
      }
    }
    write_file(logs::header_file_name(suffix), header);
    write_file(logs::data_file_name(suffix), data);
  }
};

// An event record with the fields most tests set.
inline logs::EventRecord event(uint32_t time_stamp, uint8_t code, uint8_t unit = 0, uint8_t sub_id = 255,
                               uint8_t input_type = 15, uint8_t alarm_type = 0) {
  logs::EventRecord r;
  r.time_stamp = time_stamp;
  r.event_code = code;
  r.unit_id = unit;
  r.sub_id = sub_id;
  r.input_type = input_type;
  r.alarm_type = alarm_type;
  return r;
}

}  // namespace logtest
