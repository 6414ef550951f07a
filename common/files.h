// Small file-system helpers shared by the programs and tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct stat;

namespace common {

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

// ---------------------------------------------------------------------------
// Local files of the system in world-writable places (/var/tmp/...): the
// API's session count, the supervisor and alarm FIFOs, the image id file.
// Anybody may create a name there first, so every such path is opened
// without following a symlink (O_NOFOLLOW), then checked with fstat for its
// type and for its owner (root or the effective user); its directory (the
// last one of the path, e.g. /var/tmp/molvopipes) must be a real directory
// of the same owners that others cannot write to. Paths are already mapped
// (common::host_path).
// ---------------------------------------------------------------------------

enum class LocalType { kRegular, kFifo, kDirectory };

// True when `st` is of `type` and owned by root or the effective user (a
// directory also not writable by others); else false with *why set.
bool local_stat_trusted(const struct stat& st, LocalType type, std::string* why);

// Opens the directory `dir` (O_DIRECTORY | O_NOFOLLOW), first creating it
// and its missing parents (mode 0755) when `create`, and checks it as
// above. The descriptor (close-on-exec), or -1 with *error telling why (a
// symlink, another owner, writable by others, ...).
int open_local_dir(const std::string& dir, bool create, std::string* error);
// The same check where only the verdict is wanted (errno kept on failure).
bool check_local_dir(const std::string& dir, bool create, std::string* error);

// The directory part of `path`: "." when it has none, "/" for a name at the
// top.
std::string parent_dir(const std::string& path);

// Opens `path` (its directory checked as by open_local_dir without
// creating it) with `flags` plus O_NOFOLLOW and O_CLOEXEC, and checks it is
// of `type` and owner. A FIFO-capable open gets O_NONBLOCK unless
// `may_block`: only the supervisor pipes wait for their peer on purpose, a
// reader of a regular file must never hang on a FIFO put in its place. The
// descriptor, or -1 with *error the reason ("... is a symlink", "... is
// owned by uid 1234", ...).
int open_local(const std::string& path, LocalType type, int flags, std::string* error, bool may_block = false);

// Reads a local regular file of at most `limit` bytes (open_local). False
// with *error the reason when it cannot be opened, is refused, cannot be
// read or is longer than `limit` (nothing more than limit + 1 bytes is
// read, so /dev/zero or a huge file costs nothing). *missing (when given)
// tells whether the file simply does not exist.
bool read_local_file(const std::string& path, std::size_t limit, std::string* out, std::string* error,
                     bool* missing = nullptr);

}  // namespace common
