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
};

// Replaces `path` atomically: writes `data` to a new temporary file beside
// it ("<path>.XXXXXX") and renames that over `path`. Readers see the old
// file or the new one, never a part. The temporary is removed on failure.
bool replace_file(const std::string& path, std::string_view data, const ReplaceOptions& options = {});

}  // namespace rt
