// libFuzzer target: arbitrary bytes as event log and data log files.
//
// Input layout (missing bytes count as 0):
//   byte 0   letter of the current event file (byte 0 of al_event_info.dat)
//   byte 1   letter of the current data pair (byte 0 of tm_logger_info.dat)
//   byte 2   bits 0-2: event_writing, bits 3-5: data_writing, bit 6: filter by unit/input,
//            bit 7: IP alarms instead of inputs
//   byte 3   unit, byte 4 input (filters)
//   then up to 12 files, each a 2-byte little-endian length and that many
//   bytes: event files A-D, header files A-D, data files A-D. A file whose
//   length field is 0xFFFF is left missing.
//
// Both readers run over the files; their replies are serialised the way the
// API does, and the data log reply written directly as text is checked
// against the one built as JSON values. A fake clock makes the lock time-outs instantaneous.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "common/logfiles.h"
#include "common/sandbox.h"
#include "libapicore/services/data_log_reader.h"
#include "libapicore/services/event_log_reader.h"

namespace {

std::string g_root;
common::FakeClock* g_clock = nullptr;
dimg::molvo_def* g_image = nullptr;

void write_file(const std::string& absolute, const uint8_t* data, std::size_t size, bool present) {
  const std::string path = g_root + absolute;
  if (!present) {
    ::unlink(path.c_str());
    return;
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

void remove_root() {
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/log_reader_fuzz.XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) abort();
  g_root = dir;
  std::atexit(remove_root);
  ::mkdir((g_root + "/datalog").c_str(), 0700);
  ::setenv("APPLIANCE_ROOT", g_root.c_str(), 1);
  common::reload_sandbox_root();
  g_clock = new common::FakeClock();
  common::set_clock(g_clock);
  g_image = new dimg::molvo_def();
  dimg::write_text(g_image->units[0].name, "Host");
  dimg::write_text(g_image->units[0].channel[0].name, "Input");
  dimg::write_text(g_image->profiles[0].name, "User");
  // The readers report every odd record; keep the fuzzer's output quiet.
  std::cerr.rdbuf(nullptr);
  std::cout.rdbuf(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto byte = [&](std::size_t i) -> uint8_t { return i < size ? data[i] : 0; };
  const uint8_t flags = byte(2);

  const uint8_t event_letter = byte(0);
  write_file(logs::kEventInfoFile, &event_letter, 1, true);
  const uint8_t data_letter = byte(1);
  write_file(logs::kDataInfoFile, &data_letter, 1, true);

  std::size_t pos = 5;
  for (int i = 0; i < 12; ++i) {
    std::size_t len = 0;
    bool present = true;
    if (pos + 2 <= size) {
      const unsigned field = data[pos] | (data[pos + 1] << 8);
      pos += 2;
      if (field == 0xFFFF) {
        present = false;
      } else {
        len = field;
      }
    }
    if (len > size - pos) len = size - pos;
    const char letter = static_cast<char>('A' + i % 4);
    const std::string name = i < 4 ? logs::event_file_name(letter)
                             : i < 8 ? logs::header_file_name(letter)
                                     : logs::data_file_name(letter);
    write_file(name, data + pos, len, present);
    pos += len;
  }

  g_image->datalog.event_writing = flags & 7;
  g_image->datalog.data_writing = (flags >> 3) & 7;
  g_image->datalog.event_reading = 0;
  g_image->datalog.data_reading = 0;

  const bool filtered = (flags & 0x40) != 0;
  const bool ip = (flags & 0x80) != 0;
  const int unit = filtered ? byte(3) : -1;
  const int input = filtered ? byte(4) : -1;

  qel::EventLogReader events;
  nlohmann::json e = events.read(g_image, unit, input, !ip, ip, -1, byte(3));
  (void)e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  e = events.read(g_image, unit, input, !ip, ip, logs::kNoUpperBound, 0);
  (void)e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  // The reply as the API writes it (text made directly) must be the data
  // built as JSON values and serialised, byte for byte.
  qel::DataLogReader samples(g_image);
  const auto same_text = [&](const nlohmann::json& d, int64_t end, int64_t duration) {
    std::vector<uint8_t> text;
    samples.write_log_for_input(byte(3) & 31, byte(4) & 63, ip, end, duration, text);
    if (std::string(text.begin(), text.end()) != d.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
      abort();
  };
  nlohmann::json d = samples.read_log_for_input(byte(3) & 31, byte(4) & 63, ip, -1, 0);
  same_text(d, -1, 0);
  // A second read exercises the incremental load and the trimming.
  d = samples.read_log_for_input(byte(3) & 31, byte(4) & 63, ip, logs::kNoUpperBound, byte(4));
  same_text(d, logs::kNoUpperBound, byte(4));

  // The lock bytes are free again whatever happened.
  if (g_image->datalog.event_reading != 0 || g_image->datalog.data_reading != 0) abort();
  return 0;
}
