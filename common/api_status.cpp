#include "common/api_status.h"

#include "common/files.h"
#include "common/sandbox.h"

namespace rt {

const char* const kApiSessionsFile = "/var/tmp/apiserver/sessions";

std::string format_session_count(uint64_t count) { return std::to_string(count) + "\n"; }

std::optional<uint64_t> parse_session_count(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty() || text.size() > 9) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

bool write_session_count(uint64_t count) {
  const std::string path = host_path(kApiSessionsFile);
  if (!make_dirs(path.substr(0, path.rfind('/')))) return false;
  return replace_file(path, format_session_count(count), ReplaceOptions::with_mode(0644));
}

std::optional<uint64_t> read_session_count() {
  std::string text;
  if (!read_whole_file(host_path(kApiSessionsFile), &text) || text.size() > 64) return std::nullopt;
  return parse_session_count(text);
}

}  // namespace rt
