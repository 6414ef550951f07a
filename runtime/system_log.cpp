/*
 * Keeps one process-wide syslog name and facility and writes each message either through syslog(3)
 * or, in a sandbox, by appending to a syslog file under the host path. openlog is deferred until
 * the first message, and set_system_log closes the connection so that the next message reopens it
 * with the new name.
 */
#include "runtime/system_log.h"

#include <errno.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "common/files.h"
#include "common/sandbox.h"

namespace runtime {
namespace {

struct SystemLog {
  std::string ident = program_invocation_short_name;
  int facility = LOG_LOCAL4;
  bool open = false;
};

SystemLog& state() {
  static SystemLog s;
  return s;
}

}  // namespace

void set_system_log(const char* ident, int facility) {
  SystemLog& s = state();
  // openlog keeps the old name, so the connection is closed before the settings change.
  close_system_log();
  if (ident != nullptr) s.ident = ident;
  s.facility = facility;
}

void system_log(const std::string& message) {
  SystemLog& s = state();
  std::string text = message;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (common::sandboxed()) {
    const std::string line = s.ident + ": " + text + "\n";
    const std::string path = common::host_path("/var/log/syslog");
    auto open_log = [&path] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); };
    int fd = open_log();
    // The open is retried once, and only when the log directory was missing and could be made.
    if (fd < 0 && errno == ENOENT && common::make_dirs(common::host_path("/var/log"))) fd = open_log();
    if (fd < 0) return;
    common::write_all(fd, line.data(), line.size());  // the log's own failures are not reported
    ::close(fd);
    return;
  }
  if (!s.open) {
    ::openlog(s.ident.c_str(), LOG_PID, s.facility);
    s.open = true;
  }
  ::syslog(s.facility | LOG_INFO, "%s", text.c_str());
}

void close_system_log() {
  SystemLog& s = state();
  if (s.open) ::closelog();
  s.open = false;
}

}  // namespace runtime
