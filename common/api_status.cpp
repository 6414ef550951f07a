/*
 * Reads and writes the API server's session count at a fixed path mapped through host_path.
 * write_session_count checks the parent directory, then replaces the file with
 * format_session_count's text at mode 0644. read_session_count reads at most 64 bytes through
 * read_local_file and hands them to parse_session_count.
 */
#include "common/api_status.h"

#include "common/files.h"
#include "common/sandbox.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common {

const char* const kApiSessionsFile = "/var/tmp/apiserver/sessions";

std::string format_session_count(uint64_t count) { return std::to_string(count) + "\n"; }

std::optional<uint64_t> parse_session_count(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Nine digits keep n below 10^9, so the multiply-add cannot overflow: "42\n" gives 42, while an
  // empty text or ten digits give nullopt.
  if (text.empty() || text.size() > 9) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

bool write_session_count(uint64_t count, std::string* error) {
  const std::string path = host_path(kApiSessionsFile);
  if (!check_local_dir(parent_dir(path), true, error)) return false;
  if (!replace_file(path, format_session_count(count), ReplaceOptions::with_mode(0644))) {
    if (error != nullptr) *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::optional<uint64_t> read_session_count(std::string* error) {
  // The file lives under world-writable /var/tmp: a FIFO, /dev/zero or a
  // huge file in its place must cost neither a wait nor memory.
  std::string text, why;
  bool missing = false;
  if (!read_local_file(host_path(kApiSessionsFile), 64, &text, &why, &missing)) {
    // An empty *error marks a missing file, so callers can tell absence apart from a refused or
    // unreadable file.
    if (error != nullptr) *error = missing ? std::string() : why;
    return std::nullopt;
  }
  const std::optional<uint64_t> n = parse_session_count(text);
  if (!n && error != nullptr) *error = host_path(kApiSessionsFile) + " does not hold a session count";
  return n;
}

}  // namespace common
