// The system log of the node link and its standard output lines.
#include "nodelink/log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/sandbox.h"

namespace nl {

namespace {

// In a sandbox root the system log is the file <root>/var/log/syslog (as for
// the other processes), so nothing reaches the host's log.
int sandbox_log_fd() {
  static int fd = -1;
  static std::string path;
  const std::string want = rt::host_path("/var/log/syslog");
  if (fd >= 0 && want == path) return fd;
  if (fd >= 0) ::close(fd);
  path = want;
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  return fd;
}

}  // namespace

void nlk_log(const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (!rt::sandboxed()) {
    syslog(LOG_LOCAL4 | LOG_INFO, "%s", buf);
    return;
  }
  std::string line = std::string("nodelink: ") + buf;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  line += '\n';
  const int fd = sandbox_log_fd();
  if (fd < 0) return;
  const char* p = line.data();
  std::size_t n = line.size();
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void nlk_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

}  // namespace nl
