// The API server's count of open sessions, published for the metrics
// exporter: the file /var/tmp/apiserver/sessions holds the number as
// decimal digits and a line feed, replaced atomically whenever it changes
// (and written at start, when a new server has no session).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

extern const char* const kApiSessionsFile;  // "/var/tmp/apiserver/sessions"

std::string format_session_count(uint64_t count);
// The count of a file's text; nullopt for anything but 1-9 digits and an
// optional final line feed.
std::optional<uint64_t> parse_session_count(std::string_view text);

// Writes the file (its directory made when missing; one of another owner,
// writable by others or a symlink is refused). False on failure, *error
// (when given) telling why.
bool write_session_count(uint64_t count, std::string* error = nullptr);
// Reads it; nullopt when missing, refused (a symlink, a FIFO, not a regular
// file of root or this user, longer than 64 bytes) or malformed. *error
// (when given) tells why, and stays empty when the file is simply missing.
// Never waits and never reads more than 65 bytes.
std::optional<uint64_t> read_session_count(std::string* error = nullptr);

}  // namespace common
