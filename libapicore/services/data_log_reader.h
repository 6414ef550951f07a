// DataLogReader: caches the samples of the four rotating data log pairs and
// answers them per input or IP alarm.
//
// The cache lives as long as the reader (one per API facade). Every read
// first loads what the writer added since the last read (samples newer than
// the newest cached one) and then drops what the oldest pair no longer
// covers, so the cache follows the files without reading them whole again.
//
// A month of one-minute moments of every input is a large cache, so it is
// kept small and quick to fill: each series is a vector in time order (the
// writer appends in time order, so a sample is nearly always appended), an
// entry holds the value as logged, and the text of a value is made only when
// a reply shows it. The reply of a request is written directly as JSON text
// (write_log_for_input): a month of one-minute samples is 44,640 entries,
// and building a JSON object of each cost many times reading the files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/logfiles.h"

namespace dimg {
struct molvo_def;
}

namespace qel {

// One cached sample: its time and its value as logged.
struct DataLogEntry {
  uint32_t time_stamp;
  float value;
};

// The samples of one input or IP alarm in time order, one per time stamp,
// and the input types that make their texts (format_value): one type for
// all while the series has had only one (as good as always), else one per
// entry, so that an entry takes 8 bytes rather than 12.
struct DataLogSeries {
  std::vector<DataLogEntry> entries;
  uint8_t type = 0;
  std::vector<uint8_t> types;  // empty while every entry is of `type`

  int type_at(std::size_t i) const { return types.empty() ? type : types[i]; }
  std::string text(std::size_t i) const;
};

class DataLogReader {
 public:
  using json = nlohmann::json;
  using Series = DataLogSeries;
  // Unit -> channel (or IP alarm) index -> series.
  using Cache = std::unordered_map<int, std::unordered_map<int, Series>>;

  // The image provides the data log lock bytes; without one (null) no lock
  // is taken.
  explicit DataLogReader(dimg::molvo_def* image = nullptr) : image_(image) {}
  virtual ~DataLogReader();

  // {"data": [{"channel_id" or "ip_alarm_id", "time_stamp", "unit_id", "value"}, ...]}
  // for start <= time < end in time order. end -1: the time stamp chosen by
  // get_max_time_stamp() from the current pair; duration 0: no lower bound.
  virtual json read_log_for_input(int unit, int input, bool is_ip_alarm, int64_t end, int64_t duration);

  // The same answer as JSON text, byte for byte what serialising
  // read_log_for_input's value gives, appended to `out`.
  void write_log_for_input(int unit, int input, bool is_ip_alarm, int64_t end, int64_t duration,
                           std::vector<uint8_t>& out);

  // Loads the samples of one pair with start <= time < end into the cache.
  // False when a file is missing or the lock could not be had.
  virtual bool load_log_file_data(const std::string& suffix, int64_t start, int64_t end);

  // Loads all four pairs (oldest first) from the newest cached time stamp on
  // and trims the cache to what the oldest pair still covers.
  virtual void load();

  // Stores one sample (an entry already cached for that time stays).
  virtual void cache_log_entry(uint16_t info, float value, uint32_t time_stamp);

  // The value text of a sample of this input type.
  static std::string format_value(float value, int type);
  // The same text written to `out` (room for kMaxValueText bytes); returns
  // its length. No terminating NUL.
  static constexpr std::size_t kMaxValueText = 64;
  static std::size_t format_value(float value, int type, char* out);

  static int get_type_from_input_info(uint16_t info) { return logs::sample_type(info); }
  static uint16_t convert_input_info(uint16_t info) { return logs::convert_input_info(info); }
  static int get_unit_id_from_converted_input_info(uint16_t c) { return logs::unit_of_converted(c); }
  static int get_input_id_from_converted_input_info(uint16_t c) { return logs::index_of_converted(c); }

  // Fixed names ("/datalog/tm_hder_log_A.dat", "/datalog/tm_dat_log_A.dat").
  static std::string get_header_file_name(const std::string& suffix);
  static std::string get_data_file_name(const std::string& suffix);
  // Letter of the pair being written (empty when the info file is missing).
  static std::string get_current_file_suffix();
  // The newer neighbour (A->B, B->C, C->D, D->A); empty for anything else.
  static std::string get_next_file_suffix(const std::string& suffix);

  // Returned by get_max_time_stamp() for a header file that exists but holds
  // no whole record.
  static constexpr int64_t kNoWholeRecord = -1;
  // Time stamp of the record at byte ((size - 1) / 10 - 1) * 10 of a header
  // file (the second-to-last whole record; the only one of a one-record
  // file); 0 when the file cannot be opened. `path` is the path to open.
  static int64_t get_max_time_stamp(const std::string& path);
  // Time stamp of the first record; 0 when there is none.
  static int64_t get_min_time_stamp(const std::string& path);

  void set_image(dimg::molvo_def* image) { image_ = image; }
  // The newest time stamp loaded so far (0 before the first load).
  uint32_t highest_time_stamp() const { return max_time_stamp_; }
  const Cache& input_cache() const { return inputs_; }
  const Cache& ip_alarm_cache() const { return ip_alarms_; }

 private:
  void trim(int64_t min_time);

  // Loads, then picks the cached entries of one series in [start, end) as
  // read_log_for_input describes; an empty range when there is none.
  struct Entries {
    const Series* series = nullptr;
    std::size_t first = 0;
    std::size_t last = 0;
  };
  Entries entries_for(int unit, int input, bool is_ip_alarm, int64_t end, int64_t duration);

  // The moments of one pair to load and the samples of each that its data
  // file holds.
  struct PairSamples {
    std::vector<logs::HeaderRecord> moments;
    // Per moment: where its whole samples begin in `bytes` and how many.
    struct Run {
      std::size_t at = 0;
      std::size_t count = 0;
    };
    std::vector<Run> runs;
    std::unique_ptr<uint8_t[]> bytes;
  };
  // Reads what load_log_file_data loads (all its checks, messages and the
  // lock) and raises the newest time stamp loaded; caches nothing.
  bool read_pair(const std::string& suffix, int64_t start, int64_t end, PairSamples* out);
  // Caches the samples of the pairs read, in their order.
  void cache_pairs(const std::vector<PairSamples>& pairs);

  // The index of a sample's series in series_index_ (inputs, then IP
  // alarms, by converted info) and that series, made when missing.
  static unsigned slot_of(uint16_t info);
  Series& series_of(unsigned slot);
  // What cache_log_entry does.
  void store(uint16_t info, float value, uint32_t time_stamp);

  Cache inputs_;
  Cache ip_alarms_;
  // The series of each converted input info (inputs, then IP alarms), so
  // that caching a sample needs no map look-up; cleared when series go.
  std::array<Series*, 2 * 0x2000> series_index_{};
  uint32_t max_time_stamp_ = 0;
  dimg::molvo_def* image_;
};

namespace log_commands {

// Request members: "unit_id", "input_id" (required; missing count as -1,
// which matches nothing), "is_ip_alarm", "time_range_end" (missing: the
// newest complete moment of the current pair), "duration" (default 0).
// {"Data": {"data": [...]}, "Result": code 0}.
nlohmann::json read_data_log(DataLogReader& reader, const nlohmann::json& request, const nlohmann::json& validation);

}  // namespace log_commands

}  // namespace qel
