// Settings files: text files of name=value lines (/nolt/nolt.conf and the
// variable files under the configuration and defaults directories).
//
// A line carries a setting when it begins with name + "="; its value is the
// rest of the line. Other lines (blank lines, lines of spaces left by
// earlier rewrites) stay in place and never match. Lines of any length are
// read whole.
//
// Rewrites keep the appliance's in-place results byte for byte: replacing a
// setting moves the lines after it up one line and writes the setting last;
// when the new line is shorter, a line of spaces keeps the file's length.
// Removing a setting moves the following lines up and leaves a line of
// spaces as long as the removed line. The new content is written to a
// temporary file in the same directory, synced and renamed over the old
// one, under an exclusive flock() on "<directory>/.settings.lock" that every
// writer of the directory (the PC servers and the record commands) takes, so
// readers see either the old or the new file and no update is lost.
//
// File names are used as given (callers map fixed paths with common::host_path).
#pragma once

#include "common/files.h"  // read_whole_file, replace_file
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// The lines of a settings file held in memory, with the same rules.
class SettingsText {
 public:
  SettingsText() = default;
  explicit SettingsText(std::string_view bytes);

  // The file's bytes.
  std::string bytes() const;
  const std::vector<std::string>& lines() const { return lines_; }

  // Value of the first line beginning with name + "=", nullopt when none.
  std::optional<std::string> read(std::string_view name) const;
  // Replaces or appends the setting; false (nothing changed) when the name or
  // the value holds CR or LF, or the name is empty.
  bool write(std::string_view name, std::string_view value);
  // Removes the first such setting; false when there is none.
  bool remove(std::string_view name);
  // Index of the first line beginning with name + "=", -1 when none.
  std::ptrdiff_t find(std::string_view name) const;

 private:

  std::vector<std::string> lines_;  // without their line feeds
  bool final_lf_ = true;            // the last line ends with a line feed
};

// Runs `edit` on the file's settings (empty when the file does not exist)
// under the directory's lock and, when it returns true, replaces the file
// atomically with a file of mode 0600. 0 on success or
// when nothing was to be written, -1 when the file could not be written.
int edit_settings_file(const std::string& path, const std::function<bool(SettingsText&)>& edit);

// The value of the setting, nullopt when the file cannot be opened or holds
// no such setting.
std::optional<std::string> ReadSetting(const std::string& filename, std::string_view name);
// The value, or `def` when there is none.
std::string ReadString(const std::string& filename, std::string_view name, std::string_view def);
// The value read as a decimal integer (not a number: 0), or `def`.
int ReadInt(const std::string& filename, std::string_view name, int def);
// The value read as a decimal number (not a number: 0), or `def`.
float ReadFloat(const std::string& filename, std::string_view name, float def);

// Replaces or appends the setting, creating the file when missing. 0 when
// written; -1 when refused (CR or LF in the name or value) or the file
// could not be written.
int WriteSetting(const std::string& filename, std::string_view name, std::string_view value);
int WriteString(const std::string& filename, std::string_view name, std::string_view value);
int WriteInt(const std::string& filename, std::string_view name, int value);    // "%d"
int WriteFloat(const std::string& filename, std::string_view name, float value);  // "%f"

// 0 when the setting was removed; -1 when the file cannot be opened or holds
// no such setting (the file is then unchanged).
int RemoveSetting(const std::string& filename, std::string_view name);

}  // namespace common
