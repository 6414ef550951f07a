// Network service settings kept in small files that the system's start-up
// scripts and service tools read: the on/off switch files for DHCP, the DHCP
// warning and the locator service, the SNMP agent's configuration file and
// the security flags file.
//
// Every path here is a fixed path of the appliance and is opened through
// common::host_path.
#pragma once

#include <memory>
#include <string>

namespace qel {

// An on/off switch file holding "on" or "off" (no line end).
class Enable {
 public:
  virtual ~Enable();

  // Writes the on- or off-text, replacing the file atomically (temporary
  // file, fsync, rename). False (and "Error: <reason>" on the error stream)
  // when the file cannot be written; the old file then stays as it was.
  bool setEnabled(bool enabled);
  // True when the file's text begins with "on"; an unreadable file reads as
  // empty (false).
  bool getEnabled() const;

  const std::string& path() const { return path_; }

 protected:
  explicit Enable(std::string path);

 private:
  std::string path_;
  std::string on_ = "on";
  std::string off_ = "off";
};

class DHCPEnable : public Enable {
 public:
  DHCPEnable();
};

// Created with "on" when the file cannot be opened for reading.
class DHCPWarningEnable : public Enable {
 public:
  DHCPWarningEnable();
};

class LocatorEnable : public Enable {
 public:
  LocatorEnable();
};

// Where the SNMP agent's configuration text comes from and goes to.
class SnmpConfigSource {
 public:
  virtual ~SnmpConfigSource();
  virtual std::string read() = 0;
  // True when the whole text was stored.
  virtual bool write(const std::string& text) = 0;
};

// The agent's file /nolt/etc/snmpd.conf. It holds communities and passwords,
// so it is written with mode 0600: a temporary file in the same directory,
// renamed over the old one.
class SnmpConfigSourceFile : public SnmpConfigSource {
 public:
  SnmpConfigSourceFile();
  std::string read() override;
  bool write(const std::string& text) override;

  static const char* const kPath;  // "/nolt/etc/snmpd.conf"

 private:
  std::string path_;
};

class SnmpConfig {
 public:
  // The private enterprise number under which the appliance's own agent
  // answers ("pass" line).
  static constexpr int kEnterpriseNumber = 47811;

  SnmpConfig() = default;
  explicit SnmpConfig(std::shared_ptr<SnmpConfigSource> source) : source(std::move(source)) {}

  // Version and privacy 0, every text empty.
  void init();
  // Reads the version, the communities (version 1) or the user names
  // (version 3) from the source's text. False when the file names no valid
  // version (it is then reported on the error stream). A line the loader
  // cannot take apart is skipped; nothing in the text raises an error.
  bool load();
  // The agent file's text for the current members; empty for a version
  // other than 1 and 3.
  std::string text() const;
  // Writes text() through the source. False (and nothing written) without a
  // source, for an invalid version (reported on the error stream), for a
  // value that cannot be written safely into the file, or when the source
  // could not store it.
  bool save();

  int version = 0;
  int privacy = 0;
  std::string rocommunity;
  std::string rwcommunity;
  std::string rouser;
  std::string roauthpass;
  std::string roprivpass;
  std::string rwuser;
  std::string rwauthpass;
  std::string rwprivpass;
  std::shared_ptr<SnmpConfigSource> source;
};

namespace snmp_values {

// Values written into the agent file. A word value (community, user name)
// stands unquoted and must be one word: no blank, no control character, no
// '"'. A quoted value (password) may hold blanks but no control character
// and no '"'. Null when the value is acceptable; otherwise the reason.
const char* word_problem(const std::string& value);
const char* quoted_problem(const std::string& value);

}  // namespace snmp_values

// The security flags file: character 6 tells whether the SNMP agent is on.
// The file is replaced atomically (temporary file, fsync, rename).
enum class SecurityFlagUpdate {
  kWritten,
  kInvalidFile,  // missing, unreadable (a directory) or shorter than 7 characters: reported on
                 // the error stream, left alone; the flag is not stored
  kNotWritten,   // could not be written: reported on the error stream, the old file stays
};
SecurityFlagUpdate update_security_snmp_flag(bool enabled);

// Path of the security flags file, "/part2/etc2/SECURITY".
extern const char* const kSecurityFlagsPath;

}  // namespace qel
