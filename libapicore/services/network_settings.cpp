// Switch files, the SNMP agent file and the security flags file.
#include "libapicore/services/network_settings.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>

#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "common/files.h"
#include "common/runner.h"
#include "common/sandbox.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/logger.h"
#include "libapicore/services/file_functions.h"

namespace qel {

namespace {

// Each switch path is passed through common::host_path before every read or write, never used
// directly.
const char* const kDhcpFile = "/part2/etc2/DHCP";
const char* const kDhcpWarningFile = "/part2/etc2/DHCP_WARNING";
const char* const kLocatorFile = "/part2/etc2/LOCATOR";

void log_error(const std::string& text) { Logger(std::cerr) << text; }

// Replaces the file's content atomically and durably (temporary file, fsync,
// rename): a crash leaves the old text or the new one, never an empty file.
// False with errno set when it cannot.
bool write_whole_file(const std::string& path, const std::string& text) {
  // Only sync is set, so the switch files and the security flags file keep replace_file's default
  // mode; the SNMP agent file sets mode 0600 on its own options instead.
  common::ReplaceOptions options;
  options.sync = true;
  return common::replace_file(path, text, options);
}

}  // namespace

// ---------------------------------------------------------------------------
// Switch files
// ---------------------------------------------------------------------------

Enable::Enable(std::string path) : path_(std::move(path)) {}
Enable::~Enable() = default;

bool Enable::setEnabled(bool enabled) {
  // The text is written without a line end, so getEnabled's prefix test sees exactly "on" or
  // "off"; strerror(errno) is evaluated before log_error runs, so it reports the failed replace.
  if (!write_whole_file(common::host_path(path_), enabled ? on_ : off_)) {
    log_error(std::string("Error: ") + std::strerror(errno));
    return false;
  }
  return true;
}

bool Enable::getEnabled() const {
  const std::string text = FileFunctions::read_file_to_string(common::host_path(path_));
  // rfind starting at position 0 can only match at position 0, so this is a prefix test: "on",
  // "on\n" and "only" read as enabled, while "off" and an empty or unreadable file read as
  // disabled.
  return text.rfind(on_, 0) == 0;
}

DHCPEnable::DHCPEnable() : Enable(kDhcpFile) {}

DHCPWarningEnable::DHCPWarningEnable() : Enable(kDhcpWarningFile) {
  // Only a file that cannot be opened is created; an existing file keeps whatever it holds, and a
  // failed write here is logged by setEnabled but does not stop construction.
  std::ifstream in(common::host_path(path()));
  if (!in.is_open()) setEnabled(true);
}

LocatorEnable::LocatorEnable() : Enable(kLocatorFile) {}

// ---------------------------------------------------------------------------
// SNMP agent file
// ---------------------------------------------------------------------------

SnmpConfigSource::~SnmpConfigSource() = default;

const char* const SnmpConfigSourceFile::kPath = "/nolt/etc/snmpd.conf";

// The host path is resolved once, here, so read and write always address the same file.
SnmpConfigSourceFile::SnmpConfigSourceFile() : path_(common::host_path(kPath)) {}

std::string SnmpConfigSourceFile::read() { return FileFunctions::read_file_to_string(path_); }

bool SnmpConfigSourceFile::write(const std::string& text) {
  common::ReplaceOptions o;
  o.mode = 0600;
  o.sync = true;
  if (common::replace_file(path_, text, o)) return true;
  log_error(std::string("Error: ") + std::strerror(errno));
  return false;
}

namespace {

// Text before the first blank (the whole line when it has none).
std::string first_word(const std::string& line) { return line.substr(0, line.find(' ')); }

// Text after the last blank with every white-space character removed; false
// when the line has no blank.
bool last_word(const std::string& line, std::string& out) {
  // Example: "rocommunity public\r" gives "public" with the carriage return stripped, "rocommunity
  // a b" gives "b", and "rocommunity " gives true with an empty word.
  const std::size_t blank = line.rfind(' ');
  if (blank == std::string::npos) return false;
  out.clear();
  for (std::size_t i = blank + 1; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') out.push_back(line[i]);
  }
  return true;
}

// A version number: an optional sign and decimal digits, within the range
// of an int.
bool parse_version(const std::string& word, int& out) {
  // Example: "-5" gives -5 and "007" gives 7; an empty word and a lone "-" or "+" give false
  // because no digit follows the sign.
  std::size_t i = 0;
  const bool negative = !word.empty() && word[0] == '-';
  if (!word.empty() && (word[0] == '-' || word[0] == '+')) i = 1;
  if (i == word.size()) return false;
  long long v = 0;
  for (; i < word.size(); ++i) {
    const char c = word[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Accumulation stops just past 2147483648, so the long long never overflows; that bound still
    // admits "-2147483648", and the check after negation rejects "2147483648".
    if (v > 2147483648LL) return false;
  }
  if (negative) v = -v;
  if (v > 2147483647LL) return false;
  out = static_cast<int>(v);
  return true;
}

void report_invalid_version(const std::string& value) {
  log_error("Invalid SNMP version detected. The value " + value + " is not a valid version.");
}

}  // namespace

void SnmpConfig::init() {
  version = 0;
  privacy = 0;
  rocommunity.clear();
  rwcommunity.clear();
  rouser.clear();
  roauthpass.clear();
  roprivpass.clear();
  rwuser.clear();
  rwauthpass.clear();
  rwprivpass.clear();
}

bool SnmpConfig::load() {
  // init runs before the source check, so even a failed load leaves every field reset.
  init();
  if (!source) return false;
  std::istringstream in(source->read());
  std::string line;
  while (std::getline(in, line)) {
    std::string last;
    // Until a valid version is found every other line is skipped, so directives placed before the
    // iqueryVersion line are never read; any line containing that text and a blank decides, and
    // "iqueryVersion 2" reports 2 and ends the load with false.
    if (version == 0) {
      if (line.find("iqueryVersion") == std::string::npos) continue;
      if (!last_word(line, last)) continue;  // not a directive with a value
      int v = 0;
      if (!parse_version(last, v) || (v != 1 && v != 3)) {
        // A number is reported by its value ("007" as 7).
        report_invalid_version(parse_version(last, v) ? std::to_string(v) : last);
        version = 0;
        return false;
      }
      version = v;
      continue;
    }
    const std::string first = first_word(line);
    // Only the first word is searched, as a substring, so "rocommunity6" matches as well; for
    // version 1 a later matching line overwrites an earlier one.
    if (version == 1) {
      if (first.find("rocommunity") != std::string::npos) {
        if (last_word(line, last)) rocommunity = last;
      } else if (first.find("rwcommunity") != std::string::npos) {
        if (last_word(line, last)) rwcommunity = last;
      }
    } else {
      // Both tests apply to every line.
      if (rouser.empty() && first.find("rouser") != std::string::npos) {
        // For version 3 the first matching line with a non-empty value wins, because later lines
        // are ignored once the name is set.
        if (last_word(line, last)) rouser = last;
      }
      if (rwuser.empty() && first.find("rwuser") != std::string::npos) {
        if (last_word(line, last)) rwuser = last;
      }
    }
  }
  // Passwords and privacy are never read from the file; after load they stay empty and 0 until the
  // caller sets them.
  return true;
}

std::string SnmpConfig::text() const {
  if (version != 1 && version != 3) return std::string();
  // The pass and agentAddress lines open the text for both versions.
  std::string t = "pass .1.3.6.1.4.1." + std::to_string(kEnterpriseNumber) + ".1.1.1 /nolt/qelagent\n";
  t += "agentAddress udp:161\n";
  if (version == 1) {
    t += "iqueryVersion 1\n";
    t += "rocommunity " + rocommunity + "\n";
    t += "rwcommunity " + rwcommunity + "\n";
    return t;
  }
  t += "iqueryVersion 3\n";
  t += "rouser " + rouser + "\n";
  t += "rwuser " + rwuser + "\n";
  // Example: user "ro", auth "a", priv "p" and privacy 1 give the line createUser ro SHA "a" AES
  // "p"; with privacy 0 the AES part is left out.
  auto user_line = [this](const std::string& user, const std::string& auth, const std::string& priv) {
    std::string l = "createUser " + user + " SHA \"" + auth + "\"";
    if (privacy != 0) l += " AES \"" + priv + "\"";
    return l + "\n";
  };
  t += user_line(rouser, roauthpass, roprivpass);
  t += user_line(rwuser, rwauthpass, rwprivpass);
  return t;
}

bool SnmpConfig::save() {
  if (!source) return false;
  // The version is checked first, so an invalid version is reported even when every value would be
  // acceptable.
  if (version != 1 && version != 3) {
    report_invalid_version(std::to_string(version));
    return false;
  }
  // The values come from the device image, which other programs write as
  // well: nothing that would change the file's directives goes into it.
  const std::pair<const char*, const std::string*> words[] = {
      {"rocommunity", &rocommunity}, {"rwcommunity", &rwcommunity}, {"rouser", &rouser}, {"rwuser", &rwuser}};
  const std::pair<const char*, const std::string*> quoted[] = {
      {"ropass", &roauthpass}, {"roprivpass", &roprivpass}, {"rwpass", &rwauthpass}, {"rwprivpass", &rwprivpass}};
  const bool v1 = version == 1;
  for (const auto& w : words) {
    // used is true for the community words under version 1 and for the user words under version 3;
    // for example under version 3 "rocommunity" gives false == true, so it is not checked,
    // matching text(), which leaves it out.
    const bool used = v1 == (std::strstr(w.first, "community") != nullptr);
    const char* problem = used ? snmp_values::word_problem(*w.second) : nullptr;
    if (problem != nullptr) {
      log_error(std::string("Error: SNMP ") + w.first + " not written to the agent file: " + problem);
      return false;
    }
  }
  for (const auto& q : quoted) {
    // Under version 3 the auth passwords are always checked and the priv ones only when privacy is
    // set, the same cases in which text() writes them; under version 1 none is checked.
    const bool used = !v1 && (privacy != 0 || std::strstr(q.first, "priv") == nullptr);
    const char* problem = used ? snmp_values::quoted_problem(*q.second) : nullptr;
    if (problem != nullptr) {
      log_error(std::string("Error: SNMP ") + q.first + " not written to the agent file: " + problem);
      return false;
    }
  }
  // The result is whatever the source reports; nothing is written when any check above fails.
  return source->write(text());
}

namespace snmp_values {

namespace {
const char* common_problem(const std::string& value) {
  for (char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Bytes 0x80 and above pass, so multi-byte UTF-8 text is accepted; only C0 controls, DEL and
    // the double quote are refused.
    if (c < 0x20 || c == 0x7f) return "control characters are not allowed";
    if (c == '"') return "the character '\"' is not allowed";
  }
  return nullptr;
}
}  // namespace

const char* word_problem(const std::string& value) {
  const char* problem = common_problem(value);
  if (problem != nullptr) return problem;
  // A word stands unquoted in its directive, so a blank would split it into two values; quoted
  // passwords skip this test.
  if (value.find(' ') != std::string::npos) return "blanks are not allowed";
  return nullptr;
}

const char* quoted_problem(const std::string& value) { return common_problem(value); }

}  // namespace snmp_values

// ---------------------------------------------------------------------------
// Security flags file
// ---------------------------------------------------------------------------

const char* const kSecurityFlagsPath = "/part2/etc2/SECURITY";

SecurityFlagUpdate update_security_snmp_flag(bool enabled) {
  const std::string path = common::host_path(kSecurityFlagsPath);
  std::string text;
  // read_whole_file failing leaves errno for the message, and the file is left untouched.
  if (!common::read_whole_file(path, &text)) {
    log_error("Error: security file cannot be read: " + std::string(std::strerror(errno)));
    return SecurityFlagUpdate::kInvalidFile;
  }
  // Seven characters is the shortest text that has an index 6 to change.
  if (text.size() < 7) {
    log_error("Error: security file string is invalid: \"" + text + "\"");
    return SecurityFlagUpdate::kInvalidFile;
  }
  // Only character 6 changes; the rest of the text, including any line end, is written back as it
  // was read, so "xxxxxx0\n" becomes "xxxxxx1\n" when enabling.
  text[6] = enabled ? '1' : '0';
  if (!write_whole_file(path, text)) {
    log_error(std::string("Error: ") + std::strerror(errno));
    return SecurityFlagUpdate::kNotWritten;
  }
  return SecurityFlagUpdate::kWritten;
}

}  // namespace qel
