#include "libapicore/services/data_log_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>

#include "common/coding.h"
#include "common/files.h"
#include "common/sandbox.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/logger.h"
#include "libapicore/core/reply_text.h"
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

// A data file open for reading spans of it.
class DataFile {
 public:
  explicit DataFile(const std::string& path) {
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
  }
  ~DataFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  uint64_t size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  // Up to `length` bytes from `offset` into `out`; fewer when the file ends
  // sooner. Returns how many.
  std::size_t read(uint64_t offset, std::size_t length, uint8_t* out) const {
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n = ::pread(fd_, out + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

 private:
  int fd_ = -1;
};

}  // namespace

DataLogReader::~DataLogReader() = default;

std::string DataLogSeries::text(std::size_t i) const { return DataLogReader::format_value(entries[i].value, type_at(i)); }

namespace {

std::size_t put(char* out, const char* text) {
  const std::size_t n = std::strlen(text);
  std::memcpy(out, text, n);
  return n;
}

// printf's "%7.1f" of the value: fixed notation with one decimal, right-
// aligned in 7 characters. A float times ten is exact in a double (24
// significant bits and a factor of ten fit in 53), so rounding that product
// to an integer in the current rounding mode rounds the exact value as
// printf does (an exact half to even); the sign of a negative value that
// rounds to zero (and of -0) stays, as printf shows it. NaN, infinities and
// values too large for the integer path go to printf itself.
std::size_t fixed_one_decimal(float value, char* out) {
  const double d = static_cast<double>(value);
  if (!(std::fabs(d) < 1e15)) {
    const int n = std::snprintf(out, DataLogReader::kMaxValueText, "%7.1f", d);
    return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), DataLogReader::kMaxValueText - 1);
  }
  uint64_t tenths = static_cast<uint64_t>(std::fabs(std::nearbyint(d * 10.0)));
  char digits[24];
  char* p = digits + sizeof digits;
  *--p = static_cast<char>('0' + tenths % 10);
  *--p = '.';
  tenths /= 10;
  do {
    *--p = static_cast<char>('0' + tenths % 10);
    tenths /= 10;
  } while (tenths != 0);
  if (std::signbit(d)) *--p = '-';
  const std::size_t len = static_cast<std::size_t>(digits + sizeof digits - p);
  const std::size_t pad = len < 7 ? 7 - len : 0;
  std::memset(out, ' ', pad);
  std::memcpy(out + pad, p, len);
  return pad + len;
}

}  // namespace

std::size_t DataLogReader::format_value(float value, int type, char* out) {
  const int n = truncate_value(value);
  switch (type) {
    case 3: return put(out, n != 0 ? "Wet" : "Dry");
    case 5: return put(out, n != 0 ? "Open" : "Closed");
    case 6: return put(out, n != 0 ? "Closed" : "Open");
    case 7: return put(out, n != 0 ? "Smoke" : "No Smoke");
    case 8: return put(out, n != 0 ? "Motion" : "No Motion");
    case 17: return put(out, n != 0 ? "Off" : "On");
    case logs::kInputTypeIpAlarm:
      switch (static_cast<unsigned>(n)) {
        case 0:
        case 7: return put(out, "Normal");
        case 1: return put(out, "Pending");
        case 2:
        case 3: return put(out, "Alarm");
        case 4: return put(out, "Too Low");
        case 5: return put(out, "Too High");
        case 6: return put(out, "Timed out");
        case 8: return put(out, "Trouble");
        case 9: return put(out, "IP Down");
        default: return put(out, "Not Defined");
      }
    default: return fixed_one_decimal(value, out);
  }
}

std::string DataLogReader::format_value(float value, int type) {
  char buf[kMaxValueText];
  return std::string(buf, format_value(value, type, buf));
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

inline unsigned DataLogReader::slot_of(uint16_t info) {
  return (get_type_from_input_info(info) == logs::kInputTypeIpAlarm ? 0x2000u : 0u) + convert_input_info(info);
}

inline DataLogReader::Series& DataLogReader::series_of(unsigned slot) {
  Series*& series = series_index_[slot];
  if (series == nullptr) {
    Cache& cache = (slot & 0x2000u) != 0 ? ip_alarms_ : inputs_;
    const auto converted = static_cast<uint16_t>(slot & 0x1FFFu);
    // Elements of the unordered maps stay where they are until erased.
    series = &cache[get_unit_id_from_converted_input_info(converted)][get_input_id_from_converted_input_info(converted)];
  }
  return *series;
}

namespace {

// Notes the type of the entry just put at `index` of the series.
void note_type(DataLogSeries& series, std::size_t index, uint8_t type) {
  std::vector<uint8_t>& types = series.types;
  if (series.entries.size() == 1) {
    series.type = type;
    types.clear();
    return;
  }
  if (types.empty()) {
    if (type == series.type) return;
    types.assign(series.entries.size() - 1, series.type);
  }
  types.insert(types.begin() + static_cast<std::ptrdiff_t>(index), type);
}

}  // namespace

inline void DataLogReader::store(uint16_t info, float value, uint32_t time_stamp) {
  Series& series = series_of(slot_of(info));
  std::vector<DataLogEntry>& entries = series.entries;
  const auto type = static_cast<uint8_t>(get_type_from_input_info(info));
  if (entries.empty() || entries.back().time_stamp < time_stamp) {
    entries.push_back({time_stamp, value});
    if (type != series.type || !series.types.empty() || entries.size() == 1) note_type(series, entries.size() - 1, type);
    return;
  }
  auto at = std::lower_bound(entries.begin(), entries.end(), time_stamp,
                             [](const DataLogEntry& e, uint32_t t) { return e.time_stamp < t; });
  if (at != entries.end() && at->time_stamp == time_stamp) return;  // the first one cached stays
  const auto index = static_cast<std::size_t>(at - entries.begin());
  entries.insert(at, {time_stamp, value});
  note_type(series, index, type);
}

void DataLogReader::cache_log_entry(uint16_t info, float value, uint32_t time_stamp) { store(info, value, time_stamp); }

bool DataLogReader::read_pair(const std::string& suffix, int64_t start, int64_t end, PairSamples* out) {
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
  DataFile data(data_path);
  if (!data.is_open()) {
    Logger(std::cerr) << "ERROR: data log failed to read file " << data_name;
    return false;
  }

  const std::vector<logs::HeaderRecord> headers = logs::decode_header_file(header_bytes);
  // Does the pair reach into [start, end) at all?
  if (headers.empty() || headers.front().time_stamp >= end || headers.back().time_stamp < start) return true;
  // The moments to load: those before the first one at or past the end,
  // from the start on.
  for (const logs::HeaderRecord& h : headers) {
    if (h.time_stamp < start) continue;
    if (h.time_stamp >= end) break;
    out->moments.push_back(h);
    if (h.time_stamp > max_time_stamp_) max_time_stamp_ = h.time_stamp;
  }

  // The bytes of each moment's samples that the file holds.
  const uint64_t size = data.size();
  uint64_t low = UINT64_MAX, high = 0, needed = 0;
  for (const logs::HeaderRecord& h : out->moments) {
    if (h.count == 0 || h.offset >= size) continue;
    const uint64_t stop = std::min<uint64_t>(size, uint64_t{h.offset} + uint64_t{h.count} * logs::kSampleSize);
    low = std::min<uint64_t>(low, h.offset);
    high = std::max(high, stop);
    needed += stop - h.offset;
  }
  out->runs.assign(out->moments.size(), PairSamples::Run{});
  if (needed == 0) return true;
  if (needed > std::numeric_limits<std::size_t>::max() / 4) {
    Logger(std::cerr) << "ERROR: data log failed to read file " << data_name;
    return true;
  }
  const auto whole = [](std::size_t bytes) { return bytes / logs::kSampleSize; };
  if (high - low <= needed + needed / 2 + 65536) {
    // As good as always: the moments' samples lie back to back, and one
    // read takes them all (a seek and a read per moment cost ten times
    // reading the whole file). Not filled beforehand: the read is the
    // first to touch these pages.
    const auto length = static_cast<std::size_t>(high - low);
    out->bytes.reset(new uint8_t[length]);
    const uint64_t got_end = low + data.read(low, length, out->bytes.get());
    for (std::size_t i = 0; i < out->moments.size(); ++i) {
      const logs::HeaderRecord& h = out->moments[i];
      if (h.count == 0 || h.offset < low || h.offset >= got_end) continue;
      const uint64_t stop = std::min<uint64_t>(got_end, uint64_t{h.offset} + uint64_t{h.count} * logs::kSampleSize);
      out->runs[i] = {static_cast<std::size_t>(h.offset - low), whole(static_cast<std::size_t>(stop - h.offset))};
    }
  } else {
    // Scattered over the file: each moment's samples on their own.
    out->bytes.reset(new uint8_t[static_cast<std::size_t>(needed)]);
    std::size_t used = 0;
    for (std::size_t i = 0; i < out->moments.size(); ++i) {
      const logs::HeaderRecord& h = out->moments[i];
      if (h.count == 0 || h.offset >= size) continue;
      const auto length = static_cast<std::size_t>(
          std::min<uint64_t>(size, uint64_t{h.offset} + uint64_t{h.count} * logs::kSampleSize) - h.offset);
      out->runs[i] = {used, whole(data.read(h.offset, length, out->bytes.get() + used))};
      used += length;
    }
  }
  return true;  // the lock is given back with `lock`, the file closed with `data`
}

void DataLogReader::cache_pairs(const std::vector<PairSamples>& pairs) {
  // Each series grows once for all it is about to get (a month of samples
  // appended one by one would be copied a dozen times over).
  std::vector<uint32_t> counts(series_index_.size());
  for (const PairSamples& pair : pairs) {
    for (const PairSamples::Run& run : pair.runs) {
      const uint8_t* p = pair.bytes.get() + run.at;
      for (std::size_t n = run.count; n != 0; --n, p += logs::kSampleSize) ++counts[slot_of(coding::load_le16(p))];
    }
  }
  for (std::size_t slot = 0; slot < counts.size(); ++slot) {
    if (counts[slot] == 0) continue;
    std::vector<DataLogEntry>& entries = series_of(static_cast<unsigned>(slot)).entries;
    const std::size_t wanted = entries.size() + counts[slot];
    if (entries.capacity() < wanted) entries.reserve(std::max(wanted, entries.capacity() + entries.capacity() / 2));
  }
  // Each sample as cache_log_entry stores it, in file order.
  for (const PairSamples& pair : pairs) {
    for (std::size_t i = 0; i < pair.moments.size(); ++i) {
      const uint32_t time_stamp = pair.moments[i].time_stamp;
      const uint8_t* p = pair.bytes.get() + pair.runs[i].at;
      for (std::size_t n = pair.runs[i].count; n != 0; --n, p += logs::kSampleSize) {
        store(coding::load_le16(p), coding::load_le_f32(p + 2), time_stamp);
      }
    }
  }
}

bool DataLogReader::load_log_file_data(const std::string& suffix, int64_t start, int64_t end) {
  std::vector<PairSamples> pairs(1);
  if (!read_pair(suffix, start, end, &pairs[0])) return false;
  cache_pairs(pairs);
  return true;
}

void DataLogReader::trim(int64_t min_time) {
  if (min_time <= 0) return;
  for (Cache* cache : {&inputs_, &ip_alarms_}) {
    for (auto unit = cache->begin(); unit != cache->end();) {
      for (auto input = unit->second.begin(); input != unit->second.end();) {
        Series& series = input->second;
        std::vector<DataLogEntry>& entries = series.entries;
        const auto older = std::lower_bound(entries.begin(), entries.end(), static_cast<uint32_t>(min_time),
                                            [](const DataLogEntry& e, uint32_t t) { return e.time_stamp < t; });
        if (!series.types.empty()) series.types.erase(series.types.begin(), series.types.begin() + (older - entries.begin()));
        entries.erase(entries.begin(), older);
        if (entries.empty()) {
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
  // Each pair is read under its lock from the newest moment loaded so far
  // on (that of the pairs before it included); the samples of all four are
  // then cached at once.
  std::vector<PairSamples> pairs(4);
  std::string suffix = oldest;
  for (PairSamples& pair : pairs) {
    read_pair(suffix, max_time_stamp_, logs::kNoUpperBound, &pair);
    suffix = get_next_file_suffix(suffix);
  }
  cache_pairs(pairs);
  trim(get_min_time_stamp(common::host_path(get_header_file_name(oldest))));
}

DataLogReader::Entries DataLogReader::entries_for(int unit, int input, bool is_ip_alarm, int64_t end,
                                                  int64_t duration) {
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

  const Cache& cache = is_ip_alarm ? ip_alarms_ : inputs_;
  auto u = cache.find(unit);
  if (u == cache.end()) return {};
  auto s = u->second.find(input);
  if (s == u->second.end()) return {};
  const std::vector<DataLogEntry>& entries = s->second.entries;
  const auto earlier = [](const DataLogEntry& e, int64_t t) { return static_cast<int64_t>(e.time_stamp) < t; };
  const auto first = std::lower_bound(entries.begin(), entries.end(), start, earlier);
  const auto last = std::lower_bound(first, entries.end(), end, earlier);
  return {&s->second, static_cast<std::size_t>(first - entries.begin()), static_cast<std::size_t>(last - entries.begin())};
}

json DataLogReader::read_log_for_input(int unit, int input, bool is_ip_alarm, int64_t end, int64_t duration) {
  const Entries entries = entries_for(unit, input, is_ip_alarm, end, duration);
  json result = {{"data", json::array()}};
  json& data = result["data"];
  data.get_ref<json::array_t&>().reserve(static_cast<std::size_t>(entries.last - entries.first));
  const char* const id_name = is_ip_alarm ? "ip_alarm_id" : "channel_id";
  for (std::size_t i = entries.first; i != entries.last; ++i) {
    json item = json::object();
    item["time_stamp"] = entries.series->entries[i].time_stamp;
    item["value"] = entries.series->text(i);
    item["unit_id"] = unit;
    item[id_name] = input;
    data.push_back(std::move(item));
  }
  return result;
}

namespace {

char* put_decimal(char* p, int64_t value) {
  char digits[24];
  char* d = digits + sizeof digits;
  uint64_t n = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    *--d = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  if (value < 0) *--d = '-';
  const std::size_t len = static_cast<std::size_t>(digits + sizeof digits - d);
  std::memcpy(p, d, len);
  return p + len;
}

// A value text as a JSON string. The texts of format_value are plain ASCII
// with nothing to escape; anything else goes through the serialiser.
char* put_string(char* p, const char* text, std::size_t len) {
  bool plain = true;
  for (std::size_t i = 0; i < len && plain; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    plain = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  }
  if (plain) {
    *p++ = '"';
    std::memcpy(p, text, len);
    p += len;
    *p++ = '"';
    return p;
  }
  const std::string escaped = json(std::string(text, len)).dump(-1, ' ', false, json::error_handler_t::replace);
  std::memcpy(p, escaped.data(), escaped.size());
  return p + escaped.size();
}

}  // namespace

void DataLogReader::write_log_for_input(int unit, int input, bool is_ip_alarm, int64_t end, int64_t duration,
                                        std::vector<uint8_t>& out) {
  const Entries entries = entries_for(unit, input, is_ip_alarm, end, duration);
  // What the serialiser writes for {"data": [{id, "time_stamp", "unit_id",
  // "value"}, ...]}: members in the order of their names, no spaces.
  char lead[48];  // {"channel_id":<input>,"time_stamp":
  char* p = lead;
  p += put(p, is_ip_alarm ? "{\"ip_alarm_id\":" : "{\"channel_id\":");
  p = put_decimal(p, input);
  p += put(p, ",\"time_stamp\":");
  const std::size_t lead_len = static_cast<std::size_t>(p - lead);
  char middle[40];  // ,"unit_id":<unit>,"value":
  p = middle;
  p += put(p, ",\"unit_id\":");
  p = put_decimal(p, unit);
  p += put(p, ",\"value\":");
  const std::size_t middle_len = static_cast<std::size_t>(p - middle);

  const auto count = static_cast<std::size_t>(entries.last - entries.first);
  // Most texts are 7 characters ("   72.5") and time stamps 10 digits.
  out.reserve(out.size() + 12 + count * (lead_len + middle_len + 10 + 7 + 5));
  const auto append = [&out](const char* text, std::size_t len) {
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(text), reinterpret_cast<const uint8_t*>(text) + len);
  };
  append("{\"data\":[", 9);
  // One entry: a comma, lead, time stamp, middle, the quoted (at most
  // escaped six-fold) value text, '}'.
  char item[1 + sizeof lead + 24 + sizeof middle + 6 * kMaxValueText + 2 + 1];
  char text[kMaxValueText];
  for (std::size_t i = entries.first; i != entries.last; ++i) {
    const DataLogEntry& e = entries.series->entries[i];
    p = item;
    if (i != entries.first) *p++ = ',';
    std::memcpy(p, lead, lead_len);
    p = put_decimal(p + lead_len, e.time_stamp);
    std::memcpy(p, middle, middle_len);
    p = put_string(p + middle_len, text, format_value(e.value, entries.series->type_at(i), text));
    *p++ = '}';
    append(item, static_cast<std::size_t>(p - item));
  }
  append("]}", 2);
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

  // The reader never fails as a whole (a pair it cannot read is left out):
  // the reply is always its data and code 0.
  std::vector<uint8_t> data;
  reader.write_log_for_input(as_id(unit), as_id(input), is_ip_alarm, end, duration, data);
  json reply = json::object();
  reply["Data"] = json_text(std::move(data));
  reply["Result"] = create_result(kOk, "");
  return reply;
}

}  // namespace log_commands

}  // namespace qel
