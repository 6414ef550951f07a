// The event log and data log files that the controller `molvo` writes under
// /datalog/, and the interlock on the four lock bytes at the end of the
// datalog record of the device image.
//
// Both the API library's log readers and the status server read these files
// through this module, so the record layouts, the file rotation and the lock
// protocol exist once.
//
// All numbers in the files are little-endian; floats are IEEE-754 single
// precision. The decoders below assemble the bytes explicitly, so they read
// the same on any host.
//
// Paths returned here are the system's fixed names ("/datalog/..."); open them
// through common::host_path().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace dimg {
struct molvo_def;
}

namespace logs {

// ---------------------------------------------------------------------------
// Event log: four files A..D of 28-byte records, oldest first.

constexpr std::size_t kEventRecordSize = 28;
constexpr std::size_t kInfoRecordSize = 124;   // al_event_info.dat / tm_logger_info.dat
// An end time past every time stamp the files can hold (they keep 32 bits;
// an end of 0x7FFFFFFF would hide everything written after 2038-01-19).
constexpr int64_t kNoUpperBound = int64_t{1} << 32;

extern const char* const kEventInfoFile;       // "/datalog/al_event_info.dat"
extern const char* const kDataInfoFile;        // "/datalog/tm_logger_info.dat"

// Event codes (byte 16 of a record), each with the code text the API shows.
// The alarm dispatcher's queue messages (common/event_queue.h) carry the code
// of the record they become as their kind.
enum EventCode : uint8_t {
  kEventNoData = 0,         // "NO DATA"
  kEventBoot = 1,           // "SYS": the system booted
  kEventLogin = 2,          // "LOGIN": log-in, failed log-in, log-off
  kEventAlarm = 3,          // "ALARM": an input or IP alarm changed state
  kEventAck = 4,            // "ACK": an alarm was acknowledged
  kEventNotify = 5,         // "NOTIFY": a notification was delivered or failed
  kEventInboundCall = 6,    // "LOGIN": an inbound voice call
  kEventNode = 7,           // "SYS": a node connected or disconnected
  kEventDiagnostic = 8,     // "DIAG": a process watchdog failed, modem diagnostics
  kEventPowergate = 9,      // "ZEZEREDUD": an output switched, the unit came or went
  kEventUserFirst = 10,     // "UD10" ... "UD14": user-defined
  kEventUserLast = 14,
  kEventSample = 15,        // "SAMPLE"
};
// Codes above this one have no description; the readers skip them.
constexpr uint8_t kLastDescribedEvent = kEventPowergate;

// A process that failed to answer its watchdog: event code 8, type 1, the
// method naming the process (1-16).
constexpr uint8_t kWatchdogMissed = 1;
constexpr int kWatchdogProcesses = 16;

// Name of the process of watchdog method m (1-16): the four programs of this
// system by their program names, the controller's own processes by theirs;
// "" for any other m.
const char* watchdog_process_name(int method);
// The method of a process by that name; 0 when none has it.
int watchdog_method(const std::string& name);

// Input types with a meaning of their own in the records.
constexpr uint8_t kInputTypeNone = 15;
constexpr uint8_t kInputTypeIpAlarm = 20;
constexpr uint8_t kSubIdNone = 255;

struct EventRecord {
  // Seconds since 1970 in 32 bits, read as unsigned: the 32-bit writer's
  // clock passes 0x7FFFFFFF on 2038-01-19, and read as signed every later
  // event would look negative (and invalid). Unsigned, the field holds times
  // until 2106-02-07 06:28:15. 0 is invalid.
  uint32_t time_stamp = 0;
  float limit = 0;             // limit crossed (ALARM outside limits)
  float reading = 0;           // value read
  uint32_t address = 0;        // IPv4: host order for IP alarms and log-ins, network order for nodes
  uint8_t event_code = 0;
  uint8_t status = 0;
  uint8_t user = 0;            // profile index
  uint8_t unit_id = 0;
  uint8_t sub_id = kSubIdNone; // channel or IP alarm index
  uint8_t input_type = kInputTypeNone;
  uint8_t alarm_type = 0;      // bit 7 is a writer's flag
  uint8_t type = 0;
  uint8_t method = 0;
};

// Decodes the 28 bytes at p.
EventRecord decode_event(const uint8_t* p);
// Writes the 28-byte form (padding zero) to out.
void encode_event(const EventRecord& r, uint8_t* out);
// Every whole record of a file's bytes, in file order (a trailing partial
// record is ignored).
std::vector<EventRecord> decode_event_file(const std::string& bytes);

// Dotted text of an address held with the first octet in the most
// significant byte (host order) ...
std::string dotted_host_order(uint32_t address);
// ... and of an address whose bytes are in wire order as stored in the file
// (network order: the lowest-addressed byte is the first octet).
std::string dotted_network_order(uint32_t address_as_read);

// "/datalog/al_dat_event_" + suffix + ".dat".
std::string event_file_name(char suffix);

// ---------------------------------------------------------------------------
// Data log: four pairs A..D of a header file and a data file.

constexpr std::size_t kHeaderRecordSize = 10;
constexpr std::size_t kSampleSize = 6;

struct HeaderRecord {
  uint32_t time_stamp = 0;   // seconds since 1970, unsigned 32-bit: until 2106-02-07
  uint32_t offset = 0;       // byte offset of the moment's samples in the data file
  uint16_t count = 0;        // number of samples
};

struct Sample {
  uint16_t info = 0;         // type, unit and index, see below
  float value = 0;
};

HeaderRecord decode_header(const uint8_t* p);
void encode_header(const HeaderRecord& h, uint8_t* out);
std::vector<HeaderRecord> decode_header_file(const std::string& bytes);
Sample decode_sample(const uint8_t* p);
void encode_sample(const Sample& s, uint8_t* out);

// Input info (16 bits): bits 15-13 are type bits 4-2, bits 12-8 the unit,
// bits 7-6 type bits 1-0, bits 5-0 the channel or IP alarm index.
inline int sample_type(uint16_t info) { return ((info & 0xE000) >> 11) | ((info >> 6) & 3); }
inline uint16_t convert_input_info(uint16_t info) { return static_cast<uint16_t>(info & 0x1F3F); }
inline int unit_of_converted(uint16_t converted) { return (converted >> 8) & 0x1F; }
inline int index_of_converted(uint16_t converted) { return converted & 0x3F; }
// The info word of a sample (inverse of the above; type 0-31, unit 0-31, index 0-63).
inline uint16_t make_input_info(int type, int unit, int index) {
  return static_cast<uint16_t>(((type & 0x1C) << 11) | ((unit & 0x1F) << 8) | ((type & 3) << 6) | (index & 0x3F));
}

// "/datalog/tm_hder_log_" + suffix + ".dat" and "/datalog/tm_dat_log_" + suffix + ".dat".
std::string header_file_name(char suffix);
std::string data_file_name(char suffix);

// Reads up to `count` samples at byte `offset` of an open data file. Stops
// at the end of the file: only whole samples are returned.
std::vector<Sample> read_samples(std::FILE* data_file, uint32_t offset, uint16_t count);

// ---------------------------------------------------------------------------
// Rotation. The writer fills A, B, C, D, A, ...; lower-case letters are
// accepted alike and keep their case. Anything else has no neighbour (0).

bool is_valid_suffix(char suffix);
char previous_suffix(char suffix);   // the older file: A<-B<-C<-D<-A
char next_suffix(char suffix);       // the newer file: A->B->C->D->A

// Byte 0 of an info file (the letter of the file being written), 0 when the
// file cannot be opened or is empty. `path` is the path to open.
char read_info_suffix(const std::string& path);

// Local time as "%Y-%m-%d %H:%M:%S".
std::string time_stamp_to_formatted_string(int64_t seconds);

}  // namespace logs

namespace loglock {

// Seconds a reader waits for the other reader and for the writer.
constexpr int kLockWaitSeconds = 5;

// "A"/"a" -> 1 ... "D"/"d" -> 4; anything else 0 (invalid).
int convert_file_suffix_to_lock_index(char suffix);

// Calls the predicate; while it is false sleeps 10 ms and tries again, for at
// most `seconds`. Returns the predicate's last result. Sleeps and the time
// limit go through common::clock(), so tests run it on a FakeClock.
bool spin_lock_with_timeout(const std::function<bool()>& predicate, int seconds);

// The writing and reading byte of one log in the device image.
struct LockBytes {
  uint8_t* writing = nullptr;
  uint8_t* reading = nullptr;
};
// `data_writing`/`data_reading` and `event_writing`/`event_reading`. With a
// null image both pointers are null and every lock operation succeeds
// without touching memory.
LockBytes data_log_lock(dimg::molvo_def* image);
LockBytes event_log_lock(dimg::molvo_def* image);

// Atomic access to one lock byte (other processes write it concurrently).
uint8_t peek(const uint8_t* byte);
// Compare-and-swap 0 -> index; true when this caller now holds the byte.
bool try_take(uint8_t* byte, uint8_t index);
// Compare-and-swap index -> 0: clears the byte only while it still holds
// this caller's index.
void release(uint8_t* byte, uint8_t index);

// A reader's hold on a log's reading byte, released when the object goes.
//
//   loglock::ReadLock lock(loglock::event_log_lock(image), index);
//   switch (lock.acquire(loglock::kLockWaitSeconds, on_reader_wait, on_writer_wait)) ...
class ReadLock {
 public:
  enum Outcome {
    kHeld,            // the reading byte holds the index and the writer is elsewhere
    kInvalidIndex,    // the reading byte became free, but the index is not 1-4 (nothing taken)
    kReaderTimeout,   // another reader kept the reading byte
    kWriterTimeout,   // the writer kept writing this file (the reading byte is released)
  };

  ReadLock(LockBytes bytes, int index) : bytes_(bytes), index_(index) {}
  ~ReadLock() { release(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

  // 1. Waits up to `seconds` for the reading byte to be free and takes it
  //    with a compare-and-swap; `on_reader_wait(value seen)` after each
  //    failed try. (With an invalid index it only waits for the byte to be
  //    free and returns kInvalidIndex.)
  // 2. Waits up to `seconds` for the writing byte to differ from the index;
  //    `on_writer_wait(index)` after each failed try.
  Outcome acquire(int seconds, const std::function<void(int)>& on_reader_wait = {},
                  const std::function<void(int)>& on_writer_wait = {});

  // Gives the reading byte back (no-op when not held).
  void release();
  bool held() const { return held_; }

 private:
  LockBytes bytes_;
  int index_;
  bool held_ = false;
};

// The writer's hold on a log's writing byte, released when the object goes.
//
// The writer names the file in the writing byte and then looks at the
// reading byte; a reader takes the reading byte and then looks at the
// writing byte (ReadLock above). Both sides use sequentially consistent
// operations, so at least one of them sees the other: the writer steps back
// (clears its byte and tries again 10 ms later) while a reader holds the
// same file, and the reader waits while the writer holds it.
class WriteLock {
 public:
  WriteLock(LockBytes bytes, int index) : bytes_(bytes), index_(index) {}
  ~WriteLock() { release(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  // Waits up to `seconds` until no reader holds file `index` (1-4) and
  // holds the writing byte. False (nothing held) on a time-out or an
  // invalid index.
  bool acquire(int seconds);
  void release();
  bool held() const { return held_; }

 private:
  LockBytes bytes_;
  int index_;
  bool held_ = false;
};

}  // namespace loglock
