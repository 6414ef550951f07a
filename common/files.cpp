#include "common/files.h"
#include "common/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace rt {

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
    if (::mkdir(cur.c_str(), 0755) == 0) {
      ::chmod(cur.c_str(), 0755);  // whatever the umask
    } else if (errno != EEXIST) {
      return false;
    }
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t w = ::write(fd, p, size);
    if (w < 0 && errno == EINTR) continue;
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
  const std::string tmp = stopped + "." + pid;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = write_all(fd, pid + "\n");
  ::close(fd);
  if (!written || ::rename(tmp.c_str(), stopped.c_str()) != 0) return;
  ::raise(SIGSTOP);
}

}  // namespace

bool replace_file(const std::string& path, std::string_view data, const ReplaceOptions& options,
                  ReplaceFailure* failure) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string tmp = options.temp_name.empty() ? path + ".XXXXXX" : dir + "/" + options.temp_name;
  auto failed = [failure](ReplaceFailure step) {
    if (failure != nullptr) *failure = step;
    return false;
  };
  if (failure != nullptr) *failure = ReplaceFailure::kNone;
  const int fd = ::mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return failed(ReplaceFailure::kCreate);
  auto give_up = [&tmp, &failed](ReplaceFailure step) {
    const int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return failed(step);
  };
  if (::fchmod(fd, static_cast<mode_t>(options.mode)) != 0) {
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
  if (::close(fd) != 0) return give_up(ReplaceFailure::kWrite);
  stop_at_fault_point("before-rename");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return give_up(ReplaceFailure::kRename);
  if (options.sync) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return true;
}

}  // namespace rt
