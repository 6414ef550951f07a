#include "libapicore/services/data_log_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>

#include "common/files.h"
#include "common/sandbox.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/logger.h"
#include "libapicore/services/event_log_reader.h"
#include "libapicore/services/file_functions.h"

namespace qel {

using json = nlohmann::json;

namespace {

// The value truncated to an integer. Values outside the int range (and NaN)
// give INT_MIN, as the processor's truncating conversion does.
int truncate_value(float value) {
  const double d = static_cast<double>(value);
  if (!(d > -2147483649.0 && d < 2147483648.0)) return std::numeric_limits<int>::min();
  return static_cast<int>(d);
}

bool file_exists(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

char suffix_char(const std::string& suffix) { return suffix.size() == 1 ? suffix[0] : '\0'; }

}  // namespace

DataLogReader::~DataLogReader() = default;

std::string DataLogEntry::text() const { return DataLogReader::format_value(value, type); }

std::string DataLogReader::format_value(float value, int type) {
  const int n = truncate_value(value);
  switch (type) {
    case 3: return n != 0 ? "Wet" : "Dry";
    case 5: return n != 0 ? "Open" : "Closed";
    case 6: return n != 0 ? "Closed" : "Open";
    case 7: return n != 0 ? "Smoke" : "No Smoke";
    case 8: return n != 0 ? "Motion" : "No Motion";
    case 17: return n != 0 ? "Off" : "On";
    case logs::kInputTypeIpAlarm:
      switch (static_cast<unsigned>(n)) {
        case 0:
        case 7: return "Normal";
        case 1: return "Pending";
        case 2:
        case 3: return "Alarm";
        case 4: return "Too Low";
        case 5: return "Too High";
        case 6: return "Timed out";
        case 8: return "Trouble";
        case 9: return "IP Down";
        default: return "Not Defined";
      }
    default: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%7.1f", static_cast<double>(value));
      return buf;
    }
  }
}

std::string DataLogReader::get_header_file_name(const std::string& suffix) {
  return "/datalog/tm_hder_log_" + suffix + ".dat";
}

std::string DataLogReader::get_data_file_name(const std::string& suffix) {
  return "/datalog/tm_dat_log_" + suffix + ".dat";
}

std::string DataLogReader::get_current_file_suffix() {
  const char c = logs::read_info_suffix(common::host_path(logs::kDataInfoFile));
  return c == '\0' ? std::string() : std::string(1, c);
}

std::string DataLogReader::get_next_file_suffix(const std::string& suffix) {
  const char n = logs::next_suffix(suffix_char(suffix));
  return n == '\0' ? std::string() : std::string(1, n);
}

int64_t DataLogReader::get_max_time_stamp(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  const unsigned size = FileFunctions::get_file_size(path);
  int64_t result = kNoWholeRecord;
  if (size >= logs::kHeaderRecordSize) {
    // The writer may be appending to the last record; the one before it is
    // complete. A one-record file has only that record.
    int64_t offset = (static_cast<int64_t>(size - 1) / 10 - 1) * 10;
    if (offset < 0) offset = 0;
    uint8_t rec[logs::kHeaderRecordSize];
    if (std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(rec, 1, sizeof rec, f) == sizeof rec)
      result = logs::decode_header(rec).time_stamp;
  }
  std::fclose(f);
  return result;
}

int64_t DataLogReader::get_min_time_stamp(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  uint8_t rec[logs::kHeaderRecordSize];
  const bool ok = std::fread(rec, 1, sizeof rec, f) == sizeof rec;
  std::fclose(f);
  return ok ? static_cast<int64_t>(logs::decode_header(rec).time_stamp) : 0;
}

DataLogReader::Series& DataLogReader::series_of(uint16_t converted, bool ip_alarm) {
  Series*& slot = series_index_[(ip_alarm ? 0x2000u : 0u) + (converted & 0x1FFFu)];
  if (slot == nullptr) {
    Cache& cache = ip_alarm ? ip_alarms_ : inputs_;
    // Elements of the unordered maps stay where they are until erased.
    slot = &cache[get_unit_id_from_converted_input_info(converted)][get_input_id_from_converted_input_info(converted)];
  }
  return *slot;
}

void DataLogReader::cache_log_entry(uint16_t info, float value, uint32_t time_stamp) {
  const int type = get_type_from_input_info(info);
  Series& series = series_of(convert_input_info(info), type == logs::kInputTypeIpAlarm);
  const DataLogEntry entry{time_stamp, value, static_cast<uint8_t>(type)};
  if (series.empty() || series.back().time_stamp < time_stamp) {
    series.push_back(entry);
    return;
  }
  auto at = std::lower_bound(series.begin(), series.end(), time_stamp,
                             [](const DataLogEntry& e, uint32_t t) { return e.time_stamp < t; });
  if (at != series.end() && at->time_stamp == time_stamp) return;  // the first one cached stays
  series.insert(at, entry);
}

bool DataLogReader::load_log_file_data(const std::string& suffix, int64_t start, int64_t end) {
  const std::string header_name = get_header_file_name(suffix);
  const std::string data_name = get_data_file_name(suffix);
  const std::string header_path = common::host_path(header_name);
  const std::string data_path = common::host_path(data_name);
  if (!file_exists(header_path)) {
    Logger(std::cerr) << "ERROR: data log header file does not exist: " << header_name;
    return false;
  }
  if (!file_exists(data_path)) {
    Logger(std::cerr) << "ERROR: data log file does not exist: " << data_name;
    return false;
  }

  const int index = loglock::convert_file_suffix_to_lock_index(suffix_char(suffix));
  if (index == 0) return false;  // only A-D name a pair
  loglock::ReadLock lock(loglock::data_log_lock(image_), index);
  bool locked_message = false;
  const auto outcome = lock.acquire(
      loglock::kLockWaitSeconds,
      [](int value) { Logger(std::cerr) << "Waiting for data log read lock release " << value; },
      [&](int i) {
        if (!locked_message) {
          Logger(std::cout) << "Locking data log read file " << i;
          locked_message = true;
        }
      });
  switch (outcome) {
    case loglock::ReadLock::kReaderTimeout:
    case loglock::ReadLock::kInvalidIndex:
      Logger(std::cerr) << "ERROR: timed out while waiting to read data log.";
      return false;
    case loglock::ReadLock::kWriterTimeout:
      Logger(std::cerr) << "ERROR: timed out while waiting to read data log while write was occurring.";
      return false;
    case loglock::ReadLock::kHeld:
      if (!locked_message) Logger(std::cout) << "Locking data log read file " << index;
      break;
  }

  std::string header_bytes;
  if (!common::read_whole_file(header_path, &header_bytes)) {
    Logger(std::cerr) << "ERROR: data log failed to read file " << header_name;
    return false;
  }
  std::FILE* data = std::fopen(data_path.c_str(), "rb");
  if (data == nullptr) {
    Logger(std::cerr) << "ERROR: data log failed to read file " << data_name;
    return false;
  }

  const std::vector<logs::HeaderRecord> headers = logs::decode_header_file(header_bytes);
  // Does the pair reach into [start, end) at all?
  if (!headers.empty() && headers.front().time_stamp < end && headers.back().time_stamp >= start) {
    for (const logs::HeaderRecord& h : headers) {
      if (h.time_stamp < start) continue;
      if (h.time_stamp >= end) break;
      for (const logs::Sample& s : logs::read_samples(data, h.offset, h.count)) {
        cache_log_entry(s.info, s.value, h.time_stamp);
      }
      if (h.time_stamp > max_time_stamp_) max_time_stamp_ = h.time_stamp;
    }
  }
  std::fclose(data);
  return true;  // the lock is given back with `lock`
}

void DataLogReader::trim(int64_t min_time) {
  if (min_time <= 0) return;
  for (Cache* cache : {&inputs_, &ip_alarms_}) {
    for (auto unit = cache->begin(); unit != cache->end();) {
      for (auto input = unit->second.begin(); input != unit->second.end();) {
        Series& series = input->second;
        series.erase(series.begin(), std::lower_bound(series.begin(), series.end(), static_cast<uint32_t>(min_time),
                                                      [](const DataLogEntry& e, uint32_t t) { return e.time_stamp < t; }));
        if (series.empty()) {
          series_index_.fill(nullptr);  // series are erased: look them up afresh
          input = unit->second.erase(input);
        } else {
          input = std::next(input);
        }
      }
      unit = unit->second.empty() ? cache->erase(unit) : std::next(unit);
    }
  }
}

void DataLogReader::load() {
  const std::string current = get_current_file_suffix();
  const std::string oldest = get_next_file_suffix(current);
  if (oldest.empty()) return;  // no valid pair is being written
  std::string suffix = oldest;
  for (int i = 0; i < 4; ++i) {
    load_log_file_data(suffix, max_time_stamp_, logs::kNoUpperBound);
    suffix = get_next_file_suffix(suffix);
  }
  trim(get_min_time_stamp(common::host_path(get_header_file_name(oldest))));
}

json DataLogReader::read_log_for_input(int unit, int input, bool is_ip_alarm, int64_t end, int64_t duration) {
  load();
  if (end == -1) {
    end = get_max_time_stamp(common::host_path(get_header_file_name(get_current_file_suffix())));
    // Just after the writer moved on, the current header holds no whole
    // record yet: everything loaded so far is then the newest there is.
    if (end == kNoWholeRecord) end = static_cast<int64_t>(max_time_stamp_) + 1;
  }
  int64_t start = 0;
  if (duration != 0 && __builtin_sub_overflow(end, duration, &start))
    start = duration > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();

  json result = {{"data", json::array()}};
  const Cache& cache = is_ip_alarm ? ip_alarms_ : inputs_;
  auto u = cache.find(unit);
  if (u == cache.end()) return result;
  auto s = u->second.find(input);
  if (s == u->second.end()) return result;
  json& data = result["data"];
  const Series& series = s->second;
  const auto earlier = [](const DataLogEntry& e, int64_t t) { return static_cast<int64_t>(e.time_stamp) < t; };
  const auto first = std::lower_bound(series.begin(), series.end(), start, earlier);
  const auto last = std::lower_bound(first, series.end(), end, earlier);
  data.get_ref<json::array_t&>().reserve(static_cast<std::size_t>(last - first));
  const char* const id_name = is_ip_alarm ? "ip_alarm_id" : "channel_id";
  for (auto e = first; e != last; ++e) {
    json item = json::object();
    item["time_stamp"] = e->time_stamp;
    item["value"] = e->text();
    item["unit_id"] = unit;
    item[id_name] = input;
    data.push_back(std::move(item));
  }
  return result;
}

namespace log_commands {

json read_data_log(DataLogReader& reader, const json& request, const json& validation) {
  const int64_t unit = member_int(request, validation, "unit_id", -1);
  const int64_t input = member_int(request, validation, "input_id", -1);
  const bool is_ip_alarm = member_bool(request, validation, "is_ip_alarm");
  const json end_value = member_value(request, validation, "time_range_end");
  int64_t end = end_value.is_number() ? member_int(request, validation, "time_range_end", -1) : -1;
  const int64_t duration = member_int(request, validation, "duration", 0);
  auto as_id = [](int64_t v) { return v < -1 || v > 0xFFFF ? -1 : static_cast<int>(v); };

  json data = reader.read_log_for_input(as_id(unit), as_id(input), is_ip_alarm, end, duration);
  return reader_reply(std::move(data));
}

}  // namespace log_commands

}  // namespace qel
