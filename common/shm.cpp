/*
 * Reads and writes the identifier of the System V segment holding the device image, and creates,
 * attaches, detaches and removes that segment. A creator makes the segment with
 * create_image_segment and publishes its id with write_shm_id_file; a reader gets the id back with
 * read_shm_id_file and passes it to attach_image or attach_image_readonly, which check the segment
 * through IPC_STAT before calling shmat. Every error out-parameter is optional and is filled
 * through set_error.
 */
#include "common/shm.h"
#include "common/files.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/coding.h"
#include "common/device_image/molvo_def.h"
#include "common/sandbox.h"

namespace common {
namespace {

constexpr const char* kIdDir = "/var/tmp/shared_id";
constexpr const char* kIdFile = "/var/tmp/shared_id/id_no";

// A null pointer means the caller does not want the text.
void set_error(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

std::string shm_id_file_path() { return host_path(kIdFile); }

std::optional<int> read_shm_id_file(std::string* error, bool* unopened) {
  const std::string path = shm_id_file_path();
  // Under world-writable /var/tmp: never through a symlink, never a FIFO
  // or a file of another user (common/files.h).
  std::string why;
  const int fd = open_local(path, LocalType::kRegular, O_RDONLY, &why);
  // Set before the open result is checked, so a caller can tell a file that could not be opened
  // from one that is short or unreadable.
  if (unopened != nullptr) *unopened = fd < 0;
  if (fd < 0) {
    set_error(error, "cannot open " + why);
    return std::nullopt;
  }
  unsigned char raw[4];
  std::size_t got = 0;
  // Retries on EINTR and on partial reads until four bytes arrive, read returns 0, or another
  // error occurs.
  while (got < sizeof raw) {
    ssize_t r = ::read(fd, raw + got, sizeof raw - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  // Saved before close, which may change errno.
  int saved = errno;
  ::close(fd);
  // No bytes with errno set is reported as a read error; any other count below four, such as 2, is
  // reported as a short file.
  if (got != sizeof raw) {
    set_error(error, got == 0 && saved != 0 ? "cannot read " + path + ": " + errno_text(saved)
                                            : "short shared memory id file " + path);
    return std::nullopt;
  }
  // Host byte order, matching store_host_i32 in write_shm_id_file.
  return coding::load_host_i32(raw);
}

namespace {

void* attach_with(int shmid, int flags, std::string* error) {
  struct shmid_ds ds {};
  // Size and owner are checked before attaching, so a wrong segment is refused without being
  // mapped.
  if (::shmctl(shmid, IPC_STAT, &ds) != 0) {
    set_error(error, "shared memory segment " + std::to_string(shmid) + ": " + errno_text(errno));
    return nullptr;
  }
  // A segment larger than the image is accepted; only a smaller one is refused.
  if (static_cast<std::size_t>(ds.shm_segsz) < dimg::kImageSize) {
    set_error(error, "shared memory segment " + std::to_string(shmid) + " is " + std::to_string(ds.shm_segsz) +
                         " bytes, smaller than the device image (" + std::to_string(dimg::kImageSize) + " bytes)");
    return nullptr;
  }
  // Only a segment of root or of this user is the image: another user's
  // segment under a planted id must not be taken for it.
  if (ds.shm_perm.uid != 0 && ds.shm_perm.uid != ::geteuid()) {
    set_error(error, "shared memory segment " + std::to_string(shmid) + " is owned by uid " +
                         std::to_string(ds.shm_perm.uid) + ", not by root or uid " + std::to_string(::geteuid()));
    return nullptr;
  }
  void* p = ::shmat(shmid, nullptr, flags);
  // shmat reports failure with (void*)-1, not nullptr.
  if (p == reinterpret_cast<void*>(-1)) {
    set_error(error, "cannot attach shared memory segment " + std::to_string(shmid) + ": " + errno_text(errno));
    return nullptr;
  }
  return p;
}

}  // namespace

void* attach_image(int shmid, std::string* error) { return attach_with(shmid, 0, error); }

const void* attach_image_readonly(int shmid, std::string* error) { return attach_with(shmid, SHM_RDONLY, error); }

void detach_image(const void* addr) {
  if (addr != nullptr) ::shmdt(addr);
}

int create_image_segment(std::string* error) {
  // IPC_PRIVATE always makes a new segment, which other processes can find only through the id
  // file.
  int id = ::shmget(IPC_PRIVATE, dimg::kImageSize, IPC_CREAT | 0600);
  if (id < 0) set_error(error, "cannot create shared memory segment: " + errno_text(errno));
  return id;
}

bool write_shm_id_file(int shmid, std::string* error) {
  if (!check_local_dir(host_path(kIdDir), true, error)) return false;
  unsigned char raw[4];
  coding::store_host_i32(raw, shmid);
  if (!replace_file(shm_id_file_path(), std::string_view(reinterpret_cast<const char*>(raw), sizeof raw))) {
    set_error(error, "cannot write " + shm_id_file_path() + ": " + errno_text(errno));
    return false;
  }
  return true;
}

void remove_segment(int shmid) {
  // A negative id, such as the -1 from a failed create_image_segment, is ignored.
  if (shmid >= 0) ::shmctl(shmid, IPC_RMID, nullptr);
}

}  // namespace common
