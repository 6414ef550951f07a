/*
 * Wraps POSIX calls for three jobs: creating directory trees and moving whole buffers through
 * descriptors, replacing a file atomically, and opening files in world-writable directories
 * without following a symlink. replace_file first tries replace_through_tmpfile, which writes an
 * unnamed O_TMPFILE file and names it only when complete; on kUnsupported it falls back to a named
 * mkostemp temporary, and both paths end in a rename over the target. open_local checks the parent
 * directory through open_local_dir, opens the last name relative to that descriptor with openat
 * and checks the result with fstat; read_local_file reads through it with a size cap.
 */
#include "common/files.h"
#include "common/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>

#include "common/coding.h"

namespace common {

// Walks the path prefix by prefix: for "/var/tmp/a" it tries "/var", "/var/tmp" and "/var/tmp/a";
// the empty prefix before a leading slash is skipped. Directories that already exist keep their
// mode.
bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  std::string cur;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    cur = path.substr(0, slash);
    pos = slash + 1;
    if (cur.empty()) continue;
    // EEXIST is also what an existing file or symlink of that name gives, so the loop goes on and
    // the final stat decides.
    if (::mkdir(cur.c_str(), 0755) == 0) {
      ::chmod(cur.c_str(), 0755);  // whatever the umask
    } else if (errno != EEXIST) {
      return false;
    }
  }
  // stat follows symlinks, so a symlink to a directory also counts as success.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t w = ::write(fd, p, size);
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure so the loop cannot spin forever; errno may then
    // not describe it.
    if (w <= 0) return false;
    p += w;
    size -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_whole_file(const std::string& path, std::string* out) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  // *out is cleared only after the open succeeds; a later read error leaves the bytes read so far
  // in it.
  out->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

namespace {

// Crash tests of a sandboxed run (never outside one, never without
// APPLIANCE_FAULT_POINTS in the environment): when the file
// <root>/var/tmp/fault/<point> names this program, the first such process
// takes the file, writes its pid to <point>.stopped beside it and stops
// itself, so that the test kills it by that pid at exactly this point.
void stop_at_fault_point(const char* point) {
  if (std::getenv("APPLIANCE_FAULT_POINTS") == nullptr || !sandboxed()) return;
  const std::string trigger = host_path("/var/tmp/fault/") + point;
  std::string wanted;
  if (!read_whole_file(trigger, &wanted)) return;
  while (!wanted.empty() && (wanted.back() == '\n' || wanted.back() == ' ')) wanted.pop_back();
  if (wanted != program_invocation_short_name) return;
  const std::string pid = std::to_string(::getpid());
  if (::rename(trigger.c_str(), (trigger + ".taken." + pid).c_str()) != 0) return;  // another took it
  const std::string stopped = trigger + ".stopped";
  // The pid goes to a per-process temporary that is renamed into place, so the test never reads a
  // half-written <point>.stopped.
  const std::string tmp = stopped + "." + pid;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = write_all(fd, pid + "\n");
  ::close(fd);
  // The process stops itself only once <point>.stopped holds its pid; any earlier failure just
  // returns and the run goes on normally.
  if (!written || ::rename(tmp.c_str(), stopped.c_str()) != 0) return;
  ::raise(SIGSTOP);
}

}  // namespace

namespace {

// Replaces the trailing XXXXXX of `name` with random letters and digits.
void fill_template(std::string* name) {
  // sizeof alphabet - 1 leaves out the terminating NUL, so each random byte maps to one of the 62
  // letters and digits by r[i] % 62.
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char r[6] = {};
  // A short or failed getrandom (GRND_NONBLOCK returns early while the pool is not ready) falls
  // back to mixing the pid, the time and the string's address.
  if (::getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    // Only a name, never a secret: the pid and the time will do.
    const unsigned long long v = static_cast<unsigned long long>(::getpid()) * 2654435761ull ^
                                 static_cast<unsigned long long>(::time(nullptr)) ^ reinterpret_cast<uintptr_t>(name);
    coding::store_le(r, sizeof r, v);
  }
  // Precondition: name holds at least six characters; the last six are overwritten whatever they
  // are.
  const std::size_t at = name->size() - 6;
  for (std::size_t i = 0; i < 6; ++i) (*name)[at + i] = alphabet[r[i] % (sizeof alphabet - 1)];
}

// Flushes the directory entry so a finished rename survives a crash; open or fsync errors are
// ignored.
void sync_dir(const std::string& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

enum class TmpfileOutcome { kDone, kFailed, kUnsupported };

// The data goes to an unnamed file of the directory (O_TMPFILE) that gets
// the temporary's name only once it is complete, just before the rename:
// a writer killed while writing (an upload of 64 MiB takes a while) leaves
// nothing behind. kUnsupported when the file system (or a missing /proc)
// does not allow it: the caller writes a named temporary instead.
TmpfileOutcome replace_through_tmpfile(const std::string& path, const std::string& dir, const std::string& tmpl,
                                       std::string_view data, const ReplaceOptions& options,
                                       const std::function<bool(ReplaceFailure)>& failed) {
  // Opened 0600; fchmod below sets options.mode exactly, whatever the umask. Any failure here,
  // such as a kernel or file system without O_TMPFILE, is reported as kUnsupported rather than as
  // an error.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return TmpfileOutcome::kUnsupported;
  if (::fchmod(fd, static_cast<mode_t>(options.mode)) != 0 || !write_all(fd, data.data(), data.size()) ||
      (options.sync && ::fsync(fd) != 0)) {
    // errno is saved across close so the caller sees the cause of the failed step.
    const int e = errno;
    ::close(fd);
    errno = e;
    failed(ReplaceFailure::kWrite);
    return TmpfileOutcome::kFailed;
  }
  stop_at_fault_point("before-rename");
  // linkat with AT_SYMLINK_FOLLOW on the /proc/self/fd link gives the unnamed inode its first
  // name.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  std::string tmp;
  int linked = -1;
  // Up to 100 random names are tried while they collide (EEXIST); any other error stops at once,
  // and with the descriptor closed the unnamed file disappears, leaving nothing to clean up before
  // the named fallback.
  for (int attempt = 0; attempt < 100 && linked != 0; ++attempt) {
    tmp = tmpl;
    fill_template(&tmp);
    linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno != EEXIST) break;
  }
  ::close(fd);
  // The data written so far is discarded here; replace_file writes it again through mkostemp.
  if (linked != 0) return TmpfileOutcome::kUnsupported;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    failed(ReplaceFailure::kRename);
    return TmpfileOutcome::kFailed;
  }
  if (options.sync) sync_dir(dir);
  return TmpfileOutcome::kDone;
}

}  // namespace

// "/var/tmp/x" gives "/var/tmp", "x" gives "." and "/x" gives "/"; a trailing slash is cut, so
// "dir/" gives "dir".
std::string parent_dir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool replace_file(const std::string& path, std::string_view data, const ReplaceOptions& options,
                  ReplaceFailure* failure) {
  const std::string dir = parent_dir(path);
  // The default template sits beside the target: "/etc/a.conf" becomes "/etc/a.conf.XXXXXX"; a
  // temp_name is joined to the target's directory. Either way the temporary is on the target's
  // file system, which rename needs.
  std::string tmp = options.temp_name.empty() ? path + ".XXXXXX" : dir + "/" + options.temp_name;
  // Records the failing step and yields false, so each failure path can end with return
  // failed(step).
  std::function<bool(ReplaceFailure)> failed = [failure](ReplaceFailure step) {
    if (failure != nullptr) *failure = step;
    return false;
  };
  if (failure != nullptr) *failure = ReplaceFailure::kNone;
  switch (replace_through_tmpfile(path, dir, tmp, data, options, failed)) {
    case TmpfileOutcome::kDone: return true;
    case TmpfileOutcome::kFailed: return false;
    case TmpfileOutcome::kUnsupported: break;
  }
  if (failure != nullptr) *failure = ReplaceFailure::kNone;
  // mkostemp rewrites the XXXXXX of tmp in place and creates the file 0600, which fchmod then
  // changes to options.mode.
  const int fd = ::mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return failed(ReplaceFailure::kCreate);
  // Removes the named temporary while keeping errno from the failed call.
  auto give_up = [&tmp, &failed](ReplaceFailure step) {
    const int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return failed(step);
  };
  if (::fchmod(fd, static_cast<mode_t>(options.mode)) != 0) {
    // close may change errno, so it is saved first; the same is done before each give_up below.
    const int e = errno;
    ::close(fd);
    errno = e;
    return give_up(ReplaceFailure::kCreate);
  }
  if (!write_all(fd, data.data(), data.size()) || (options.sync && ::fsync(fd) != 0)) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return give_up(ReplaceFailure::kWrite);
  }
  // A failing close can report a delayed write error, so it counts as kWrite.
  if (::close(fd) != 0) return give_up(ReplaceFailure::kWrite);
  stop_at_fault_point("before-rename");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return give_up(ReplaceFailure::kRename);
  if (options.sync) sync_dir(dir);
  return true;
}

// ---------------------------------------------------------------------------
// Local files in world-writable places
// ---------------------------------------------------------------------------

namespace {

const char* type_name(LocalType type) {
  switch (type) {
    case LocalType::kRegular: return "a regular file";
    case LocalType::kFifo: return "a FIFO";
    case LocalType::kDirectory: return "a directory";
  }
  return "?";
}

void set_reason(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

}  // namespace

// Checks type, then owner, then for directories only the others-write bit; the first failure sets
// *why. Regular files and FIFOs may be writable by others as long as the owner is root or the
// effective uid.
bool local_stat_trusted(const struct stat& st, LocalType type, std::string* why) {
  const bool type_ok = type == LocalType::kRegular   ? S_ISREG(st.st_mode)
                       : type == LocalType::kFifo    ? S_ISFIFO(st.st_mode)
                                                     : S_ISDIR(st.st_mode);
  if (!type_ok) {
    set_reason(why, std::string("is not ") + type_name(type));
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    set_reason(why, "is owned by uid " + std::to_string(st.st_uid) + ", not by root or uid " +
                        std::to_string(::geteuid()));
    return false;
  }
  if (type == LocalType::kDirectory && (st.st_mode & S_IWOTH) != 0) {
    set_reason(why, "is writable by others");
    return false;
  }
  return true;
}

int open_local_dir(const std::string& dir, bool create, std::string* error) {
  if (create && !make_dirs(dir)) {
    // make_dirs fails on a symlink to a file or on a file; a symlink to a
    // directory passes it and is refused below.
    set_reason(error, dir + ": cannot create: " + std::strerror(errno));
    return -1;
  }
  int fd;
  do {
    // O_NOFOLLOW only refuses a symlink in the last component; symlinks higher up the path are
    // followed.
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    struct stat st {};
    // O_NOFOLLOW reports a symlink as ELOOP (or ENOTDIR with O_DIRECTORY); lstat tells a symlink
    // apart from other causes of those errors for the message.
    if ((e == ELOOP || e == ENOTDIR) && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      set_reason(error, dir + " is a symlink");
    } else {
      set_reason(error, dir + ": " + std::strerror(e));
    }
    errno = e;
    return -1;
  }
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0 || !local_stat_trusted(st, LocalType::kDirectory, &why)) {
    set_reason(error, dir + " " + (why.empty() ? std::string("cannot be examined") : why));
    ::close(fd);
    // EPERM marks a refused directory, so callers can tell it apart from ENOENT.
    errno = EPERM;
    return -1;
  }
  return fd;
}

bool check_local_dir(const std::string& dir, bool create, std::string* error) {
  const int fd = open_local_dir(dir, create, error);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int open_local(const std::string& path, LocalType type, int flags, std::string* error, bool may_block) {
  const std::string dir = parent_dir(path);
  const int dfd = open_local_dir(dir, false, error);
  if (dfd < 0) {
    // A missing directory is reported against the full path and errno stays ENOENT, so
    // read_local_file sets *missing.
    if (errno == ENOENT) set_reason(error, path + ": " + std::strerror(ENOENT));
    return -1;
  }
  // The name after the last slash; a path without one is used whole and its directory is ".".
  const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (type == LocalType::kDirectory) flags |= O_DIRECTORY;
  // Without O_NONBLOCK, opening a FIFO for reading waits for a writer; with it a read-only open
  // returns at once and a write-only open without a reader fails with ENXIO.
  if (!may_block) flags |= O_NONBLOCK;
  int fd;
  do {
    fd = ::openat(dfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR && !may_block);
  const int e = errno;
  if (fd < 0) {
    struct stat st {};
    if ((e == ELOOP || e == ENOTDIR) && ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      set_reason(error, path + " is a symlink");
    } else {
      set_reason(error, path + ": " + std::strerror(e));
    }
    ::close(dfd);
    errno = e;
    return -1;
  }
  ::close(dfd);
  struct stat st {};
  std::string why;
  // The check runs on the opened descriptor, so it applies to the object actually opened, not to
  // whatever the name points to later.
  if (::fstat(fd, &st) != 0 || !local_stat_trusted(st, type, &why)) {
    set_reason(error, path + " " + (why.empty() ? std::string("cannot be examined") : why));
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  // Only regular files lose O_NONBLOCK; a FIFO opened without may_block keeps it for its reads and
  // writes.
  if (!may_block && type == LocalType::kRegular && (flags & O_NONBLOCK) != 0) {
    // Back to ordinary reads and writes (no effect on a regular file
    // anyway, but the caller asked for none).
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return fd;
}

bool read_local_file(const std::string& path, std::size_t limit, std::string* out, std::string* error,
                     bool* missing) {
  if (missing != nullptr) *missing = false;
  out->clear();
  const int fd = open_local(path, LocalType::kRegular, O_RDONLY, error);
  if (fd < 0) {
    // Only ENOENT counts as missing; a refused symlink, owner or type leaves it false.
    if (missing != nullptr) *missing = errno == ENOENT;
    return false;
  }
  char buf[4096];
  for (;;) {
    // Reads at most limit + 1 bytes in total: with limit 10 the first read asks for 11, and an
    // eleventh byte makes the file too long.
    const std::size_t want = std::min(sizeof buf, limit + 1 - out->size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set_reason(error, path + ": " + std::strerror(errno));
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
    if (out->size() > limit) {
      set_reason(error, path + " is longer than " + std::to_string(limit) + " bytes");
      ::close(fd);
      // On overflow the partial content is dropped; a read error instead leaves what was read in
      // *out.
      out->clear();
      return false;
    }
  }
  ::close(fd);
  return true;
}

}  // namespace common
