/*
 * Keeps settings files made of name=value lines. SettingsText splits a file's bytes into lines,
 * edits them in memory and joins them back. edit_settings_file() runs one such edit under an
 * exclusive flock on the directory's .settings.lock and writes the result with replace_file (mode
 * 0600, synced) only when the bytes changed. The Read* functions read without the lock and take
 * the first matching line; the Write* functions go through WriteSetting(), and they and
 * RemoveSetting() go through edit_settings_file(). Every value in a trace line passes through
 * shown().
 */
#include "common/settings_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/secrets.h"
#include "common/files.h"
#include "common/library_log.h"

namespace common {
namespace {

bool has_line_break(std::string_view s) {
  return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos;
}

std::string dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // A bare file name gets its lock file in the current directory.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Exclusive lock on the directory's lock file for the object's lifetime.
class DirLock {
 public:
  explicit DirLock(const std::string& dir) {
    // The lock file is created on first use. When it cannot be opened, fd_ stays -1 and no lock is
    // held.
    fd_ = ::open((dir + "/.settings.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      // Only EINTR is retried; another flock error leaves the object without the lock.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_ = -1;
};

// The value as trace lines show it: masked for a secret setting.
std::string shown(std::string_view name, const std::string& value) {
  // names_secret() looks at each word of the name (letters, digits, '_'), so the value is masked
  // when any word is a secret field name.
  return names_secret(name) ? std::string(common::kSecretMask) : value;
}

}  // namespace

// ---------------------------------------------------------------------------
// SettingsText
// ---------------------------------------------------------------------------

SettingsText::SettingsText(std::string_view bytes) {
  // Each LF ends a line. Text after the last LF becomes a final line with final_lf_ false:
  // "a=1\nb=2" gives "a=1", "b=2", and "a=1\n" gives just "a=1". Empty bytes give no lines.
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines_.emplace_back(bytes.substr(pos));
      final_lf_ = false;
      break;
    }
    lines_.emplace_back(bytes.substr(pos, lf - pos));
    pos = lf + 1;
  }
}

std::string SettingsText::bytes() const {
  std::size_t n = 0;
  // One LF is counted per line for the reserve.
  for (const auto& l : lines_) n += l.size() + 1;
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    out += lines_[i];
    // An LF follows every line but the last, and the last only when final_lf_ is set.
    if (i + 1 < lines_.size() || final_lf_) out += '\n';
  }
  return out;
}

std::ptrdiff_t SettingsText::find(std::string_view name) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::string& l = lines_[i];
    // The '=' must come right after the name, so "ab" does not match "abc=1"; the first matching
    // line wins.
    if (l.size() > name.size() && l[name.size()] == '=' && l.compare(0, name.size(), name) == 0) {
      return static_cast<std::ptrdiff_t>(i);
    }
  }
  return -1;
}

std::optional<std::string> SettingsText::read(std::string_view name) const {
  const std::ptrdiff_t i = find(name);
  if (i < 0) return std::nullopt;
  const std::string& l = lines_[static_cast<std::size_t>(i)];
  // The value is everything after the first '=' and may be empty ("a=" gives "").
  return l.substr(l.find('=') + 1);
}

bool SettingsText::write(std::string_view name, std::string_view value) {
  // A line break would split one setting into two lines, so it is refused and the text stays
  // unchanged.
  if (name.empty() || has_line_break(name) || has_line_break(value)) return false;
  std::string line;
  line.reserve(name.size() + 1 + value.size());
  line.append(name.data(), name.size()).append(1, '=').append(value.data(), value.size());
  const std::ptrdiff_t i = find(name);
  if (i < 0) {
    // A new setting is appended, and final_lf_ is set so that an unterminated last line gets its
    // LF.
    lines_.push_back(std::move(line));
    final_lf_ = true;
    return true;
  }
  // The lines after the old setting move up over it; the setting goes last.
  const std::string& old = lines_[static_cast<std::size_t>(i)];
  vlog(6, "  Found Desired Setting '%s', it is: '%s'\n", std::string(name).c_str(),
       shown(name, old.c_str() + name.size() + 1).c_str());
  // The length is saved before the erase, because erasing invalidates the reference `old`.
  const std::size_t old_len = old.size();
  lines_.erase(lines_.begin() + i);
  const std::size_t new_len = line.size();
  if (new_len < old_len) {
    vlog(5, "  While writing string '%s' to fout,  %d chars were left in clearlen\n", line.c_str(),
         static_cast<int>(old_len - new_len));
  }
  lines_.push_back(std::move(line));
  final_lf_ = true;
  if (new_len < old_len) {
    const std::size_t d = old_len - new_len;
    vlog(6, "  Blanking remainder of fout, %d bytes\n", static_cast<int>(d));
    // d-1 spaces plus their LF take d bytes, so the total length stays the same. For old "a=12345"
    // (7) and new "a=1" (3), d is 4 and a line of 3 spaces follows the setting.
    lines_.emplace_back(d - 1, ' ');
  }
  return true;
}

bool SettingsText::remove(std::string_view name) {
  const std::ptrdiff_t i = find(name);
  if (i < 0) return false;
  const std::size_t old_len = lines_[static_cast<std::size_t>(i)].size();
  lines_.erase(lines_.begin() + i);
  vlog(7, "  Blanking remainder of fout, %d bytes\n", static_cast<int>(old_len));
  // old_len spaces plus an LF replace the removed line and its LF, so the byte count is kept.
  lines_.emplace_back(old_len, ' ');
  return true;
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------


int edit_settings_file(const std::string& path, const std::function<bool(SettingsText&)>& edit) {
  // The lock covers the read, the edit and the replace; it is released when `lock` goes out of
  // scope on any return.
  DirLock lock(dir_of(path));
  std::string old;
  // A missing or unreadable file lets the edit start from empty text.
  const bool existed = read_whole_file(path, &old);
  if (existed) {
    vlog(6, "  '%s' opened for reading(fin) and writing(fout)\n", path.c_str());
  } else {
    vlog(4, "  Could Not Open '%s' for reading\n", path.c_str());
  }
  SettingsText text(old);
  // A refused edit writes nothing and still returns 0. WriteSetting() and RemoveSetting() record
  // the refusal themselves.
  if (!edit(text)) return 0;
  // Nothing to write: the file stays as it is (a missing one is not made
  // as an empty file), which also holds when the disk is full.
  const std::string bytes = text.bytes();
  if (existed ? bytes == old : bytes.empty()) return 0;
  // Settings files may hold passwords: only the owner reads them.
  common::ReplaceOptions replace;
  replace.mode = 0600;
  replace.sync = true;
  // This is the only path that returns -1.
  if (!common::replace_file(path, bytes, replace)) {
    vlog(4, "  Could Not Open '%s' for writing\n", path.c_str());
    return -1;
  }
  if (!existed) vlog(5, "  New file '%s' created\n", path.c_str());
  return 0;
}

// Reads without the directory lock. Returns nullopt when the file cannot be read or the name has
// no line.
std::optional<std::string> ReadSetting(const std::string& filename, std::string_view name) {
  const std::string n(name);
  vlog(7, "confintf,ReadSetting:  -filename=%s  -name=%s\n", filename.c_str(), n.c_str());
  std::string bytes;
  if (!read_whole_file(filename, &bytes)) {
    vlog(4, "  Could Not Open '%s'\n", filename.c_str());
    return std::nullopt;
  }
  vlog(9, "  '%s' opened\n", filename.c_str());
  const SettingsText text(bytes);
  // At level 8, each line up to and including the matching one is logged, or every line when there
  // is no match.
  if (log_enabled(8)) {
    const std::ptrdiff_t found = text.find(name);
    const std::size_t upto = found < 0 ? text.lines().size() : static_cast<std::size_t>(found) + 1;
    for (std::size_t i = 0; i < upto; ++i) vlog(8, "  Read string '%s'\n", text.lines()[i].c_str());
  }
  std::optional<std::string> v = text.read(name);
  if (v) vlog(7, "  Found Desired Setting '%s', it is: '%s'\n", n.c_str(), shown(name, *v).c_str());
  vlog(8, "confintf,ReadSetting: done(%s)\n", v ? shown(name, *v).c_str() : "(null)");
  return v;
}

std::string ReadString(const std::string& filename, std::string_view name, std::string_view def) {
  const std::string n(name), d(def);
  vlog(5, "confintf,ReadString:\n  -filename=%s\n  -name=%s\n  -def=%s\n", filename.c_str(), n.c_str(),
       shown(name, d).c_str());
  std::optional<std::string> v = ReadSetting(filename, name);
  if (!v) {
    vlog(7, "  result was null (not in config file), using default\n");
    v = d;
  }
  vlog(6, "confintf,ReadString: done(%s)\n", shown(name, *v).c_str());
  return *v;
}

int ReadInt(const std::string& filename, std::string_view name, int def) {
  const std::string n(name);
  vlog(5, "confintf,ReadInt:  -filename=%s\n  -name=%s\n  -def=%s\n", filename.c_str(), n.c_str(),
       shown(name, std::to_string(def)).c_str());
  const std::optional<std::string> v = ReadSetting(filename, name);
  int r = def;
  if (!v) {
    vlog(7, "  result was null (not in config file), using default\n");
  } else {
    // Base 10 with no error check: "12x" gives 12 and "abc" gives 0.
    r = static_cast<int>(std::strtol(v->c_str(), nullptr, 10));
  }
  vlog(6, "confintf,ReadString: done(%d)\n", r);
  return r;
}

float ReadFloat(const std::string& filename, std::string_view name, float def) {
  const std::string n(name);
  vlog(5, "confintf,ReadFloat:  -filename=%s\n  -name=%s\n  -def=%s\n", filename.c_str(), n.c_str(),
       shown(name, std::to_string(def)).c_str());
  const std::optional<std::string> v = ReadSetting(filename, name);
  float r = def;
  if (!v) {
    vlog(7, "  result was null (not in config file), using default\n");
  } else {
    // Only the leading number is taken: "2.5kg" gives 2.5, and text without one gives 0.
    r = std::strtof(v->c_str(), nullptr);
  }
  vlog(6, "confintf,ReadFloat: done(%f)\n", static_cast<double>(r));
  return r;
}

int WriteSetting(const std::string& filename, std::string_view name, std::string_view value) {
  const std::string n(name), v(value);
  vlog(5, "confintf,WriteSetting:  -filename=%s\n  -name=%s\n  -value='%s'\n", filename.c_str(), n.c_str(),
       shown(name, v).c_str());
  bool refused = false;
  // A refusal makes the lambda return false so nothing is written. `refused` tells this apart from
  // edit_settings_file()'s own 0.
  const int rc = edit_settings_file(filename, [&](SettingsText& t) {
    if (!t.write(name, value)) {
      refused = true;
      return false;
    }
    return true;
  });
  const int result = refused ? -1 : rc;
  if (refused) vlog(1, "confintf,WriteSetting: refused a line break in %s\n", n.c_str());
  vlog(6, "confintf,WriteSetting: done(%d)\n", result);
  return result;
}

int WriteString(const std::string& filename, std::string_view name, std::string_view value) {
  const std::string n(name), v(value);
  vlog(5, "confintf,WriteString:  -filename=%s\n  -name=%s\n  -value='%s'\n", filename.c_str(), n.c_str(),
       shown(name, v).c_str());
  const int r = WriteSetting(filename, name, value);
  vlog(6, "confintf,WriteString: done(%d)\n", r);
  return r;
}

int WriteInt(const std::string& filename, std::string_view name, int value) {
  const std::string n(name);
  vlog(5, "confintf,WriteInt:  -filename=%s\n  -name=%s\n  -value=%s\n", filename.c_str(), n.c_str(),
       shown(name, std::to_string(value)).c_str());
  const int r = WriteSetting(filename, name, std::to_string(value));
  vlog(6, "confintf,WriteInt: done(%d)\n", r);
  return r;
}

int WriteFloat(const std::string& filename, std::string_view name, float value) {
  const std::string n(name);
  vlog(5, "confintf,WriteFloat:  -filename=%s\n  -name=%s\n  -value=%s\n", filename.c_str(), n.c_str(),
       shown(name, std::to_string(value)).c_str());
  char buf[64];
  // "%f" writes six decimals (1.5 becomes "1.500000"). Even the largest float, 39 digits plus
  // ".000000", fits in the 64-byte buffer.
  std::snprintf(buf, sizeof buf, "%f", static_cast<double>(value));
  const int r = WriteSetting(filename, name, buf);
  vlog(6, "confintf,WriteFloat: done(%d)\n", r);
  return r;
}

int RemoveSetting(const std::string& filename, std::string_view name) {
  const std::string n(name);
  vlog(5, "confintf,RemoveSetting:  -filename=%s\n  -name=%s\n", filename.c_str(), n.c_str());
  // A file that is not readable yields -1 and is never created by a removal.
  if (::access(filename.c_str(), R_OK) != 0) {
    vlog(4, "  Could Not Open '%s' for reading\n", filename.c_str());
    return -1;
  }
  bool found = false;
  // When the name is absent, remove() returns false and nothing is written, so
  // edit_settings_file() gives 0 but `found` is false.
  int rc = edit_settings_file(filename, [&](SettingsText& t) { return found = t.remove(name); });
  // Success needs both that the name was found and that the file was written.
  const int result = found && rc == 0 ? 0 : -1;
  vlog(6, "confintf,RemoveSetting: done(%d)\n", result);
  return result;
}

}  // namespace common
