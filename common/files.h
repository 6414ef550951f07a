// Small file-system helpers shared by the programs and tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rt {

// Creates `path` and its missing parents ("mkdir -p"), each new directory
// with mode 0755 whatever the umask. True when `path` is a directory at the
// end.
bool make_dirs(const std::string& path);

// Writes all `size` bytes to `fd`, going on after EINTR and short writes.
// False when a write failed (errno tells why) or wrote nothing.
bool write_all(int fd, const void* data, std::size_t size);
inline bool write_all(int fd, const std::string& data) { return write_all(fd, data.data(), data.size()); }

// Reads the whole file into *out. False when it cannot be opened or read.
bool read_whole_file(const std::string& path, std::string* out);

// How replace_file writes.
struct ReplaceOptions {
  unsigned mode = 0644;  // mode of the new file, whatever the umask
  bool sync = false;     // fsync the data before the rename and the directory after it
  // Name of the temporary in the target's directory, ending in XXXXXX
  // (mkstemp); empty: the target's name + ".XXXXXX".
  std::string temp_name;

  static ReplaceOptions with_mode(unsigned m) {
    ReplaceOptions o;
    o.mode = m;
    return o;
  }
};

// The step at which replace_file failed.
enum class ReplaceFailure { kNone, kCreate, kWrite, kRename };

// Replaces `path` atomically: writes `data` to a new temporary file beside
// it and renames that over `path`. Readers see the old file or the new one,
// never a part. On failure the temporary is removed, errno tells why and
// *failure (when given) at which step.
bool replace_file(const std::string& path, std::string_view data, const ReplaceOptions& options = {},
                  ReplaceFailure* failure = nullptr);

}  // namespace rt
