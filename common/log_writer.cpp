#include "common/log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/files.h"
#include "common/sandbox.h"

namespace logs {
namespace {

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Appends whole records or nothing: a write that stopped part way (a full
// disk, a file size limit) is cut back to the size before, so that readers
// never find a torn record at the end. The writer holds the log's lock.
bool append_bytes(const std::string& path, const void* data, std::size_t n, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  if (!common::write_all(fd, data, n)) {
    const int e = errno;
    *error = "cannot write " + path + ": " + std::strerror(e);
    if (sized && ::ftruncate(fd, st.st_size) != 0) {
      *error += " (and cannot cut it back: " + std::string(std::strerror(errno)) + ")";
    }
    ::close(fd);
    errno = e;
    return false;
  }
  ::close(fd);
  return true;
}

// Cuts a file back to `size` bytes (after its partner could not be written).
void cut_back(const std::string& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  (void)!::ftruncate(fd, static_cast<off_t>(size));
  ::close(fd);
}

bool empty_file(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *error = "cannot empty " + path + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

// One log's files: `counted` is the file whose records fill it up, `other`
// (may be null) the data file of a pair.
struct Rotation {
  loglock::LockBytes lock;
  const char* info_file;
  std::string (*counted)(char);
  std::string (*other)(char);
  std::size_t record_size;
  RotationLimits limits;

  // Holds the writing byte of the file that takes the next record (moving
  // to the next letter first when the current file is full) and returns its
  // letter; 0 with *error on failure.
  char prepare(std::unique_ptr<loglock::WriteLock>* held, std::string* error) const {
    const std::string info = common::host_path(info_file);
    char suffix = read_info_suffix(info);
    bool fresh = !is_valid_suffix(suffix);
    if (fresh) {
      suffix = 'A';
    } else if (file_size(common::host_path(counted(suffix))) / record_size >= limits.per_file) {
      suffix = next_suffix(suffix);
      fresh = true;
    }
    auto lock = std::make_unique<loglock::WriteLock>(this->lock, loglock::convert_file_suffix_to_lock_index(suffix));
    if (!lock->acquire(limits.lock_wait_seconds)) {
      *error = std::string("a reader kept ") + counted(suffix) + " longer than " +
               std::to_string(limits.lock_wait_seconds) + " s";
      return 0;
    }
    if (fresh) {
      if (!empty_file(common::host_path(counted(suffix)), error)) return 0;
      if (other != nullptr && !empty_file(common::host_path(other(suffix)), error)) return 0;
      // Bytes 1-123 are the writer's own; they are kept as they are.
      std::string bytes;
      if (!common::read_whole_file(info, &bytes)) bytes.clear();
      bytes.resize(kInfoRecordSize, '\0');
      bytes[0] = suffix;
      if (!common::replace_file(info, bytes)) {
        *error = "cannot write " + info + ": " + std::strerror(errno);
        return 0;
      }
    }
    *held = std::move(lock);
    return suffix;
  }
};

}  // namespace

EventLogWriter::EventLogWriter(dimg::molvo_def* image, RotationLimits limits) : image_(image), limits_(limits) {}

bool EventLogWriter::append(const EventRecord& record) {
  error_.clear();
  const Rotation rotation{loglock::event_log_lock(image_), kEventInfoFile, &event_file_name, nullptr,
                          kEventRecordSize, limits_};
  std::unique_ptr<loglock::WriteLock> lock;
  const char suffix = rotation.prepare(&lock, &error_);
  if (suffix == 0) return false;
  uint8_t bytes[kEventRecordSize];
  encode_event(record, bytes);
  return append_bytes(common::host_path(event_file_name(suffix)), bytes, sizeof bytes, &error_);
}

DataLogWriter::DataLogWriter(dimg::molvo_def* image, RotationLimits limits) : image_(image), limits_(limits) {}

bool DataLogWriter::empty() { return !is_valid_suffix(read_info_suffix(common::host_path(kDataInfoFile))); }

bool DataLogWriter::append(uint32_t time_stamp, const std::vector<Sample>& samples) {
  error_.clear();
  if (samples.size() > 0xFFFF) {
    error_ = "too many samples in one moment";
    return false;
  }
  const Rotation rotation{loglock::data_log_lock(image_), kDataInfoFile, &header_file_name, &data_file_name,
                          kHeaderRecordSize, limits_};
  std::unique_ptr<loglock::WriteLock> lock;
  const char suffix = rotation.prepare(&lock, &error_);
  if (suffix == 0) return false;
  const std::string data_path = common::host_path(data_file_name(suffix));
  const uint64_t offset = file_size(data_path);
  if (offset > 0xFFFFFFFFull) {
    error_ = data_path + " is too large";
    return false;
  }
  std::vector<uint8_t> data(samples.size() * kSampleSize);
  for (std::size_t i = 0; i < samples.size(); ++i) encode_sample(samples[i], data.data() + i * kSampleSize);
  if (!data.empty() && !append_bytes(data_path, data.data(), data.size(), &error_)) return false;
  HeaderRecord header;
  header.time_stamp = time_stamp;
  header.offset = static_cast<uint32_t>(offset);
  header.count = static_cast<uint16_t>(samples.size());
  uint8_t bytes[kHeaderRecordSize];
  encode_header(header, bytes);
  if (!append_bytes(common::host_path(header_file_name(suffix)), bytes, sizeof bytes, &error_)) {
    // Samples without their header are never read; they go too.
    if (!data.empty()) cut_back(data_path, offset);
    return false;
  }
  return true;
}

}  // namespace logs
