/*
 * Encodes and decodes the little-endian records of the event and data logs, names their rotating
 * files by letter and implements the interlock between writer and readers. Each log has four
 * files, letters A-D or a-d, and byte 0 of its info file holds the current letter. The interlock
 * uses two bytes of the shared device image per log, writing and reading, each 0 or the lock index
 * 1-4 of one letter. Readers claim the reading byte by compare-and-swap, then wait while the
 * writing byte names their file; a writer publishes its byte, then backs off while a reader holds
 * that file.
 */
#include "common/logfiles.h"

#include <cstring>
#include <ctime>

#include "common/clock.h"
#include "common/coding.h"
#include "common/device_image/molvo_def.h"

namespace logs {
namespace {

std::string dotted(unsigned a, unsigned b, unsigned c, unsigned d) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
}

}  // namespace

const char* const kEventInfoFile = "/datalog/al_event_info.dat";
const char* const kDataInfoFile = "/datalog/tm_logger_info.dat";

EventRecord decode_event(const uint8_t* p) {
  EventRecord r;
  r.time_stamp = coding::load_le32(p);
  r.limit = coding::load_le_f32(p + 4);
  r.reading = coding::load_le_f32(p + 8);
  r.address = coding::load_le32(p + 12);
  r.event_code = p[16];
  r.status = p[17];
  r.user = p[18];
  r.unit_id = p[19];
  r.sub_id = p[20];
  r.input_type = p[21];
  r.alarm_type = p[22];
  r.type = p[23];
  r.method = p[24];
  return r;
}

void encode_event(const EventRecord& r, uint8_t* out) {
  // Zeroing first leaves any record bytes after offset 24 as zero.
  std::memset(out, 0, kEventRecordSize);
  coding::store_le32(out, r.time_stamp);
  coding::store_le_f32(out + 4, r.limit);
  coding::store_le_f32(out + 8, r.reading);
  coding::store_le32(out + 12, r.address);
  out[16] = r.event_code;
  out[17] = r.status;
  out[18] = r.user;
  out[19] = r.unit_id;
  out[20] = r.sub_id;
  out[21] = r.input_type;
  out[22] = r.alarm_type;
  out[23] = r.type;
  out[24] = r.method;
}

std::vector<EventRecord> decode_event_file(const std::string& bytes) {
  std::vector<EventRecord> out;
  // Integer division drops a trailing partial record.
  const std::size_t n = bytes.size() / kEventRecordSize;
  out.reserve(n);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  for (std::size_t i = 0; i < n; ++i) out.push_back(decode_event(p + i * kEventRecordSize));
  return out;
}

std::string dotted_host_order(uint32_t a) { return dotted(a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255); }

std::string dotted_network_order(uint32_t a) { return dotted(a & 255, (a >> 8) & 255, (a >> 16) & 255, a >> 24); }

std::string event_file_name(char suffix) { return std::string("/datalog/al_dat_event_") + suffix + ".dat"; }

HeaderRecord decode_header(const uint8_t* p) {
  HeaderRecord h;
  h.time_stamp = coding::load_le32(p);
  h.offset = coding::load_le32(p + 4);
  h.count = coding::load_le16(p + 8);
  return h;
}

// Bytes 0-3 time stamp, 4-7 offset in the data file, 8-9 sample count.
void encode_header(const HeaderRecord& h, uint8_t* out) {
  coding::store_le32(out, h.time_stamp);
  coding::store_le32(out + 4, h.offset);
  coding::store_le16(out + 8, h.count);
}

std::vector<HeaderRecord> decode_header_file(const std::string& bytes) {
  std::vector<HeaderRecord> out;
  const std::size_t n = bytes.size() / kHeaderRecordSize;
  out.reserve(n);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  for (std::size_t i = 0; i < n; ++i) out.push_back(decode_header(p + i * kHeaderRecordSize));
  return out;
}

Sample decode_sample(const uint8_t* p) {
  Sample s;
  s.info = coding::load_le16(p);
  s.value = coding::load_le_f32(p + 2);
  return s;
}

// Bytes 0-1 info, 2-5 value.
void encode_sample(const Sample& s, uint8_t* out) {
  coding::store_le16(out, s.info);
  coding::store_le_f32(out + 2, s.value);
}

std::string header_file_name(char suffix) { return std::string("/datalog/tm_hder_log_") + suffix + ".dat"; }

std::string data_file_name(char suffix) { return std::string("/datalog/tm_dat_log_") + suffix + ".dat"; }

std::vector<Sample> read_samples(std::FILE* data_file, uint32_t offset, uint16_t count) {
  std::vector<Sample> out;
  if (data_file == nullptr || count == 0) return out;
  // Never ask for more than the file still holds after the offset.
  if (std::fseek(data_file, 0, SEEK_END) != 0) return out;
  const long size = std::ftell(data_file);
  // An offset at or past the end of the file gives an empty result.
  if (size < 0 || static_cast<uint64_t>(offset) >= static_cast<uint64_t>(size)) return out;
  // Example: a 130-byte file with offset 100 leaves 30 bytes, so at most 30 are read whatever
  // count says; a partial sample at the end is dropped.
  std::size_t want = static_cast<std::size_t>(count) * kSampleSize;
  const std::size_t left = static_cast<std::size_t>(static_cast<uint64_t>(size) - offset);
  if (want > left) want = left;
  // The stream's position is left after the bytes read.
  if (std::fseek(data_file, static_cast<long>(offset), SEEK_SET) != 0) return out;
  std::vector<uint8_t> buf(want);
  const std::size_t got = std::fread(buf.data(), 1, buf.size(), data_file);
  const std::size_t whole = got / kSampleSize;
  out.reserve(whole);
  for (std::size_t i = 0; i < whole; ++i) out.push_back(decode_sample(buf.data() + i * kSampleSize));
  return out;
}

// Upper and lower case form two separate rings of four letters.
bool is_valid_suffix(char suffix) {
  return (suffix >= 'A' && suffix <= 'D') || (suffix >= 'a' && suffix <= 'd');
}

char previous_suffix(char suffix) {
  if (!is_valid_suffix(suffix)) return 0;
  if (suffix == 'A') return 'D';
  if (suffix == 'a') return 'd';
  return static_cast<char>(suffix - 1);
}

// Wraps within its case: 'D' goes to 'A', 'd' to 'a'; an invalid letter gives 0.
char next_suffix(char suffix) {
  if (!is_valid_suffix(suffix)) return 0;
  if (suffix == 'D') return 'A';
  if (suffix == 'd') return 'a';
  return static_cast<char>(suffix + 1);
}

// Returns byte 0 unchecked, or 0 when the file cannot be opened or is empty, so callers test it
// with is_valid_suffix.
char read_info_suffix(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  int c = std::fgetc(f);
  std::fclose(f);
  return c == EOF ? 0 : static_cast<char>(c);
}

std::string time_stamp_to_formatted_string(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // Local time; an empty string when the conversion fails.
  if (::localtime_r(&t, &tm) == nullptr) return {};
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

const char* watchdog_process_name(int method) {
  static const char* const kNames[kWatchdogProcesses + 1] = {
      "",          "inputscan",      "dispatcher", "que",          "phone",     "snmp",
      "inbound_email", "datalogger", "pcprog",     "outbound_email", "local_ip", "local_config",
      "enabler",   "nodelink",       "pcstatus",   "eventlogger",  "pubsite"};
  // Index 0 is the empty string; any method outside 1..kWatchdogProcesses also gives "".
  return method >= 1 && method <= kWatchdogProcesses ? kNames[method] : "";
}

// Linear search over the names; 0 for an unknown name, including the empty one.
int watchdog_method(const std::string& name) {
  for (int m = 1; m <= kWatchdogProcesses; ++m) {
    if (name == watchdog_process_name(m)) return m;
  }
  return 0;
}

}  // namespace logs

namespace loglock {

// Both cases of a letter share one index, so 'A' and 'a' lock the same slot; 0 for anything else.
int convert_file_suffix_to_lock_index(char suffix) {
  switch (suffix) {
    case 'A': case 'a': return 1;
    case 'B': case 'b': return 2;
    case 'C': case 'c': return 3;
    case 'D': case 'd': return 4;
    default: return 0;
  }
}

// The predicate runs once before any wait, then every 10 ms until it holds or the monotonic
// deadline passes; with seconds 0 or less it gets exactly one try.
bool spin_lock_with_timeout(const std::function<bool()>& predicate, int seconds) {
  common::Clock& clock = common::clock();
  const int64_t deadline = clock.monotonic_ms() + static_cast<int64_t>(seconds) * 1000;
  bool ok = predicate();
  while (!ok && clock.monotonic_ms() < deadline) {
    clock.sleep_ms(10);
    ok = predicate();
  }
  return ok;
}

LockBytes data_log_lock(dimg::molvo_def* image) {
  // Without an image an empty LockBytes is returned; peek, try_take and release treat a null byte
  // as free.
  if (image == nullptr) return {};
  return {&image->datalog.data_writing, &image->datalog.data_reading};
}

LockBytes event_log_lock(dimg::molvo_def* image) {
  if (image == nullptr) return {};
  return {&image->datalog.event_writing, &image->datalog.event_reading};
}

uint8_t peek(const uint8_t* byte) { return byte == nullptr ? 0 : __atomic_load_n(byte, __ATOMIC_SEQ_CST); }

bool try_take(uint8_t* byte, uint8_t index) {
  if (byte == nullptr) return true;
  uint8_t expected = 0;
  // Succeeds only when no reader holds any index; the byte then names this reader's file.
  return __atomic_compare_exchange_n(byte, &expected, index, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

void release(uint8_t* byte, uint8_t index) {
  if (byte == nullptr) return;
  // Clears the byte only if it still holds this index, so a release never wipes another holder's
  // claim.
  uint8_t expected = index;
  __atomic_compare_exchange_n(byte, &expected, static_cast<uint8_t>(0), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

ReadLock::Outcome ReadLock::acquire(int seconds, const std::function<void(int)>& on_reader_wait,
                                    const std::function<void(int)>& on_writer_wait) {
  // Calling acquire again first drops an earlier hold.
  release();
  const bool valid = index_ >= 1 && index_ <= 4;
  const auto index = static_cast<uint8_t>(index_);
  bool got = spin_lock_with_timeout(
      [&]() {
        // With an invalid index the reader takes nothing; it only waits until no reader holds the
        // byte, then reports kInvalidIndex.
        bool ok = valid ? try_take(bytes_.reading, index) : peek(bytes_.reading) == 0;
        if (!ok && on_reader_wait) on_reader_wait(peek(bytes_.reading));
        return ok;
      },
      seconds);
  if (!got) return kReaderTimeout;
  if (!valid) return kInvalidIndex;
  // Marked held before the second wait so that release() below frees the reading byte on a writer
  // timeout.
  held_ = true;
  got = spin_lock_with_timeout(
      [&]() {
        // Waits only while the writer is on this same file; a writer on another letter does not
        // block the reader.
        bool ok = peek(bytes_.writing) != index;
        if (!ok && on_writer_wait) on_writer_wait(index_);
        return ok;
      },
      seconds);
  if (!got) {
    release();
    return kWriterTimeout;
  }
  return kHeld;
}

void ReadLock::release() {
  if (!held_) return;
  loglock::release(bytes_.reading, static_cast<uint8_t>(index_));
  held_ = false;
}

bool WriteLock::acquire(int seconds) {
  release();
  if (index_ < 1 || index_ > 4) return false;
  const auto index = static_cast<uint8_t>(index_);
  // Without a writing byte the lock counts as held at once.
  if (bytes_.writing == nullptr) {
    held_ = true;
    return true;
  }
  held_ = spin_lock_with_timeout(
      [&]() {
        // Publish first, then look: with sequentially consistent ordering either this writer sees
        // the reader's index or the reader's wait sees this one, so the two never proceed on the
        // same file.
        __atomic_store_n(bytes_.writing, index, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(bytes_.reading, __ATOMIC_SEQ_CST) != index) return true;
        // Backing off clears the byte so a reader waiting for this file can finish its acquire.
        __atomic_store_n(bytes_.writing, static_cast<uint8_t>(0), __ATOMIC_SEQ_CST);
        return false;
      },
      seconds);
  return held_;
}

void WriteLock::release() {
  if (!held_) return;
  // The store is unconditional: the byte is cleared whatever value it holds.
  if (bytes_.writing != nullptr) __atomic_store_n(bytes_.writing, static_cast<uint8_t>(0), __ATOMIC_SEQ_CST);
  held_ = false;
}

}  // namespace loglock
