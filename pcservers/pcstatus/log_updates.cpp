/*
 * Pushes new event log records and data log moments to the connected status clients as hex text
 * packets. A LogUpdater holds one mark per file. tick counts idle ticks down to a pass.
 * send_events and send_data read each of the four files or pairs under a non-waiting read lock and
 * hand every packet to the caller's Sender. skip_to moves all marks forward while nobody listens.
 * Event marks also remember, by content, the records already sent at the mark's second, so records
 * sharing a second are neither lost nor repeated.
 */
#include "pcservers/pcstatus/log_updates.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/clock.h"
#include "common/coding.h"
#include "common/env_setting.h"
#include "common/device_image/molvo_def.h"
#include "common/logfiles.h"
#include "common/sandbox.h"
#include "runtime/debuglog.h"
#include "pcservers/pclink/packet.h"

namespace pcstatus {

namespace {

// Index i of the four files maps to suffix letter kSuffixes[i]; log lines and locks number them
// i+1.
constexpr char kSuffixes[4] = {'A', 'B', 'C', 'D'};

// Two upper-case digits per byte, high nibble first: the byte 0x3A gives "3A".
std::string hex(const uint8_t* p, std::size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// Modification time in seconds on the programs' clock (the marks are on
// it); false when the file cannot be examined.
bool file_time(const std::string& path, int64_t* out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  *out = common::from_host_time(static_cast<int64_t>(st.st_mtime));
  return true;
}

// The moment block of one header record and its samples.
std::string moment_block(const logs::HeaderRecord& h, const std::vector<logs::Sample>& samples) {
  std::string b;
  // Six header bytes (a 32-bit time stamp and a 16-bit count, both little-endian) plus seven per
  // sample.
  b.reserve(6 + 7 * samples.size());
  coding::append_le32(&b, h.time_stamp);
  coding::append_le16(&b, static_cast<uint16_t>(samples.size()));
  for (const logs::Sample& s : samples) {
    // Each sample contributes its unit and index from the converted input info, then its type.
    const uint16_t converted = logs::convert_input_info(s.info);
    b.push_back(static_cast<char>(logs::unit_of_converted(converted)));
    b.push_back(static_cast<char>(logs::index_of_converted(converted)));
    b.push_back(static_cast<char>(logs::sample_type(s.info)));
    uint8_t raw[logs::kSampleSize];
    logs::encode_sample(s, raw);
    // Only bytes 2 to 5 of the encoded sample are appended; three samples thus make a block of 6 +
    // 21 = 27 bytes.
    b.append(reinterpret_cast<const char*>(raw + 2), 4);
  }
  return b;
}

}  // namespace

// Read with bounds 1 to 100000, with kLogUpdateTicks as the fallback.
int log_update_ticks() { return common::env_int("PCSTATUS_LOG_TICKS", kLogUpdateTicks, 1, 100000); }

std::string event_packet(const uint8_t* record28) {
  return pclink::frame("ELU " + hex(record28, logs::kEventRecordSize) + "\n");
}

std::string data_packet(const std::string& block) {
  return pclink::frame("DLU " + hex(reinterpret_cast<const uint8_t*>(block.data()), block.size()) + "\n");
}

LogUpdater::LogUpdater(dimg::molvo_def* image, uint32_t start_time, int ticks)
    : image_(image), ticks_(ticks < 1 ? 1 : ticks), ticker_(ticks_) {
  skip_to(start_time);
}

// Post-decrement: with ticks_ 30, calls 1 to 29 see before = 30..2 and return false. The 30th sees
// 1, returns true and reloads 30.
bool LogUpdater::tick() {
  const int before = ticker_--;
  if (before > 1) return false;
  ticker_ = ticks_;
  return true;
}

// The per-record sent counts belong to the old mark, so they are dropped with it.
void LogUpdater::skip_to(uint32_t now) {
  for (int i = 0; i < 4; ++i) {
    events_[i].after = now;
    events_[i].sent_at_after.clear();
    data_after_[i] = now;
  }
}

int LogUpdater::send_events(const Sender& send) {
  int sent = 0;
  for (int i = 0; i < 4; ++i) sent += send_event_file(i, send);
  return sent;
}

int LogUpdater::send_data(const Sender& send) {
  // With no image the data log is treated as enabled.
  if (image_ != nullptr && image_->datalog.enable == 0) return 0;
  int sent = 0;
  for (int i = 0; i < 4; ++i) sent += send_data_pair(i, send);
  return sent;
}

int LogUpdater::send_event_file(int i, const Sender& send) {
  const int index = i + 1;
  runtime::dbgln(6, "In SendNewEvents main loop, i=%d", index);
  // The lock index is 1-based like the file numbering. acquire(0) does not wait, so a busy file is
  // skipped and keeps its mark.
  loglock::ReadLock lock(loglock::event_log_lock(image_), index);
  switch (lock.acquire(0)) {
    case loglock::ReadLock::kHeld:
      break;
    case loglock::ReadLock::kWriterTimeout:
      runtime::dbgln(3, " .. eventlog file %d is being written, skipped this time ..", index);
      return 0;
    default:
      runtime::dbgln(3, " .. eventlog is being read by another reader, file %d skipped this time ..", index);
      return 0;
  }
  EventMark& mark = events_[i];
  const std::string name = logs::event_file_name(kSuffixes[i]);
  const std::string path = common::host_path(name);
  runtime::dbgln(6, "  getting file date for %s", name.c_str());
  int64_t mtime = 0;
  // A file unchanged since its mark is not opened. A time equal to the mark still opens it, since
  // records of that same second may be new.
  if (!file_time(path, &mtime) || mtime < static_cast<int64_t>(mark.after)) return 0;
  runtime::dbgln(6, "  file date=%lld", static_cast<long long>(mtime));
  runtime::dbgln(6, "Processing: %s", name.c_str());
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    runtime::dbgln(2, "Failed to open %s", name.c_str());
    return 0;
  }
  int sent = 0;
  uint32_t newest = mark.after;
  std::map<std::string, int> seen_at_after;  // records at the old mark met in this pass
  std::map<std::string, int> sent_at_newest;
  uint8_t rec[logs::kEventRecordSize];
  for (;;) {
    const std::size_t got = std::fread(rec, 1, sizeof rec, f);
    // A partial trailing record ends the pass unsent; only a short read with some bytes, or a
    // stream error, is logged.
    if (got != sizeof rec) {
      if (got != 0 || std::ferror(f)) runtime::dbgln(2, "There was an error reading the eventlog record.");
      break;
    }
    const uint32_t ts = coding::load_le32(rec);
    if (ts < mark.after) {
      runtime::dbgln(7, "Event before aftertime, skipping.");
      continue;
    }
    const std::string key(reinterpret_cast<const char*>(rec), sizeof rec);
    // Example: the mark is 100 and record X was sent once at 100. This pass meets X twice at 100:
    // the first gives nth 1 <= 1 and is skipped, the second gives 2 > 1 and is sent.
    if (ts == mark.after) {
      // The same record met again at the mark: sent in an earlier pass.
      const int nth = ++seen_at_after[key];
      auto was = mark.sent_at_after.find(key);
      if (was != mark.sent_at_after.end() && nth <= was->second) continue;
    }
    const std::string packet = event_packet(rec);
    send(packet);
    ++sent;
    // sent_at_newest counts only the records at the highest time stamp sent in this pass, and
    // restarts when a later stamp appears.
    if (ts > newest) {
      newest = ts;
      sent_at_newest.clear();
    }
    if (ts == newest) ++sent_at_newest[key];
  }
  std::fclose(f);
  // Sending nothing leaves the mark untouched. If everything sent was at the old mark, its counts
  // are added to the old ones; otherwise the mark moves to the newest stamp with fresh counts.
  if (sent > 0) {
    if (newest == mark.after) {
      for (const auto& kv : sent_at_newest) mark.sent_at_after[kv.first] += kv.second;
    } else {
      mark.after = newest;
      mark.sent_at_after = std::move(sent_at_newest);
    }
  }
  return sent;
}

int LogUpdater::send_data_pair(int i, const Sender& send) {
  const int index = i + 1;
  runtime::dbgln(6, "In SendNewDatalog main loop, i=%d", index);
  loglock::ReadLock lock(loglock::data_log_lock(image_), index);
  switch (lock.acquire(0)) {
    case loglock::ReadLock::kHeld:
      break;
    case loglock::ReadLock::kWriterTimeout:
      runtime::dbgln(3, " .. datalog pair %d is being written, skipped this time ..", index);
      return 0;
    default:
      runtime::dbgln(3, " .. datalog is being read by another reader, pair %d skipped this time ..", index);
      return 0;
  }
  // A data pair keeps only a time, with no per-record memory, so its moments must be strictly
  // later than the mark.
  uint32_t& after = data_after_[i];
  const std::string header_name = logs::header_file_name(kSuffixes[i]);
  const std::string data_name = logs::data_file_name(kSuffixes[i]);
  const std::string header_path = common::host_path(header_name);
  int64_t mtime = 0;
  // A moment in the same second as the mark may still be later than it.
  if (!file_time(header_path, &mtime) || mtime < static_cast<int64_t>(after)) return 0;
  runtime::dbgln(6, "Processing: %s, %s", header_name.c_str(), data_name.c_str());
  std::FILE* hf = std::fopen(header_path.c_str(), "rb");
  if (hf == nullptr) {
    runtime::dbgln(2, "Failed to open %s", header_name.c_str());
    return 0;
  }
  std::FILE* df = std::fopen(common::host_path(data_name).c_str(), "rb");
  if (df == nullptr) {
    runtime::dbgln(2, "Failed to open %s", data_name.c_str());
    std::fclose(hf);
    return 0;
  }
  int points = 0;
  uint32_t newest = after;
  uint8_t rec[logs::kHeaderRecordSize];
  while (std::fread(rec, 1, sizeof rec, hf) == sizeof rec) {
    const logs::HeaderRecord h = logs::decode_header(rec);
    if (h.time_stamp <= after) continue;
    const std::vector<logs::Sample> samples = logs::read_samples(df, h.offset, h.count);
    // A moment whose samples cannot all be read is skipped and not counted; the mark still passes
    // it if a later moment is sent.
    if (samples.size() != h.count) {
      runtime::dbgln(7, "GetNextData returned NULL");
      continue;
    }
    const std::string block = moment_block(h, samples);
    runtime::dbgln(5, "GetNextData returned %d bytes, %d points", static_cast<int>(block.size()),
                static_cast<int>(samples.size()));
    send(data_packet(block));
    points += static_cast<int>(samples.size());
    if (h.time_stamp > newest) newest = h.time_stamp;
  }
  std::fclose(df);
  std::fclose(hf);
  // The mark moves only to the newest moment actually sent; the return value counts samples, not
  // packets.
  after = newest;
  return points;
}

}  // namespace pcstatus
