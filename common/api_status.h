// The API server's count of open sessions, published for the metrics
// exporter: the file /var/tmp/apiserver/sessions holds the number as
// decimal digits and a line feed, replaced atomically whenever it changes
// (and written at start, when a new server has no session).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rt {

extern const char* const kApiSessionsFile;  // "/var/tmp/apiserver/sessions"

std::string format_session_count(uint64_t count);
// The count of a file's text; nullopt for anything but 1-9 digits and an
// optional final line feed.
std::optional<uint64_t> parse_session_count(std::string_view text);

// Writes the file (its directory made when missing). False on failure.
bool write_session_count(uint64_t count);
// Reads it; nullopt when missing or malformed.
std::optional<uint64_t> read_session_count();

}  // namespace rt
