// Status pages rendered from the device image: the HTML page (data arrays
// for a fixed drawing script) and the deck of WML cards.
//
// Texts of the image are copied through the quote filter (" becomes ') and
// then escaped for where they land: inside a script string of the HTML page
// the characters \ < > & and control characters are written as escapes, so
// a node-supplied name can never close the script element; on a WML card the
// cut name is escaped as XML text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace dimg {
struct molvo_def;
}

namespace pubsite {

// Status word and HTML cell colour of a channel or IP alarm status.
const char* status_word(int status);
const char* status_colour(int status);

// Type code shown on the HTML page: type 12 with a sub type s != 0 is 20 + s.
int html_type_code(int type, int sub_type);

// " becomes '; everything else is kept.
std::string quote_filter(const std::string& text);
// Quote filter, then escapes for a double-quoted script string.
std::string script_text(const std::string& text);
// Quote filter, cut to 13 characters, then XML-escaped (bytes above 0x7F as
// character references, control characters as '?').
std::string wml_name(const std::string& text);

// A name that may be used as a file name on both sides: 1..64 characters of
// [A-Za-z0-9._-], not "." or "..".
bool plain_file_name(const std::string& name);

// Time zone facts of the host at `now`.
struct host_zone {
  long offset_min = 0;     // standard offset from UTC, east positive
  std::string std_name;
  std::string dst_name;
  int dst_now = 0;         // 1 while daylight saving time is in force
};
host_zone current_zone(std::time_t now);

// When the publisher last saw each unit connected (status 0), in seconds
// since 1970; 0 when it has not seen the unit connected since it started.
// The image keeps no such time, so the publisher notes it every tick.
struct unit_contacts {
  std::array<uint32_t, 32> last{};
  void note(const dimg::molvo_def* img, std::time_t now);
};

// A unit the node link has lost: status 1 (not connected) or 10 (declared
// dead). Its values in the image are the last ones it sent, and the pages
// never show them as live.
bool unit_not_connected(int status);

// The HTML page as text. Sets unit 0's in_use to 1 (the host is always
// listed). U[18][u] is the unit's last contact from `contacts` (0 unknown).
std::string render_html(dimg::molvo_def* img, std::time_t now, const host_zone& zone,
                        const unit_contacts* contacts = nullptr);

// Writes the page to `path`. Returns 0, or -1 when it cannot be written
// (`error` tells which of the two messages applies).
int write_html_page(dimg::molvo_def* img, const std::string& path, std::time_t now, std::string* error,
                    const unit_contacts* contacts = nullptr);

// The upload list: WML file names in the order they were written.
struct upload_list {
  static constexpr std::size_t kMaxEntries = 140;
  static constexpr std::size_t kMaxName = 30;
  std::vector<std::string> names;
  // Adds a name; refuses (false) a name that is not a plain file name, is
  // longer than kMaxName or would exceed kMaxEntries.
  bool add(const std::string& name);
};

// One WML card: file name and content.
struct wml_card {
  std::string file;
  std::string text;
};

// The WML deck for base name `base` as cards in writing order. Sets unit 0's
// in_use to 1. A unit that is not connected is "Not responding" in the
// alarm summary; its cards say so with the last contact, and its inputs,
// IP alarms and power controller show "Unknown" (values as "Last:").
std::vector<wml_card> render_wml(dimg::molvo_def* img, const std::string& base,
                                 const unit_contacts* contacts = nullptr);

// Writes the deck into directory `dir` and appends every written file to
// `list`. Messages for cards that could not be written or listed go to
// `log` (one per line). Returns the number of cards written.
int write_wml_deck(dimg::molvo_def* img, const std::string& base, const std::string& dir, upload_list& list,
                   std::vector<std::string>* log, const unit_contacts* contacts = nullptr);

}  // namespace pubsite
