/*
 * Reads the PC servers' settings from a name=value file through common::ReadSetting, ReadString
 * and ReadInt, starting from NoltConf's defaults. Port keys pass read_port's strict check,
 * directory keys a length check, and the debug levels take their defaults from the command-line
 * level.
 */
#include "varstore/noltconf.h"

#include "common/library_log.h"
#include "common/sandbox.h"
#include "common/settings_file.h"

namespace varstore {
namespace {

// A port setting: a decimal number 1-65535, blanks around it allowed.
// Anything else counts as absent (the default), with a log line.
int read_port(const std::string& file, const char* key, int def) {
  const std::optional<std::string> v = common::ReadSetting(file, key);
  if (!v) return def;
  // Blanks are trimmed from both ends. An all-blank value leaves first at npos and is rejected.
  const std::size_t first = v->find_first_not_of(" \t\r");
  const std::size_t last = v->find_last_not_of(" \t\r");
  long port = 0;
  // More than six characters is refused before the loop, so port cannot overflow; " 8080 " gives
  // first 1, last 4 and port 8080.
  bool ok = first != std::string::npos && last - first < 6;
  for (std::size_t i = first; ok && i <= last; ++i) {
    const char c = (*v)[i];
    ok = c >= '0' && c <= '9';
    port = port * 10 + (c - '0');
  }
  if (ok && port >= 1 && port <= 65535) return static_cast<int>(port);
  common::vlog(1, "nolt.conf: %s '%s' is not a port number, using %d\n", key, v->c_str(), def);
  return def;
}

}  // namespace

NoltConf read_nolt_conf(int command_line_level, const std::string& path) {
  const std::string file = path.empty() ? common::host_path("/nolt/nolt.conf") : path;
  NoltConf c;
  for (auto [key, dir] : {std::pair<const char*, std::string*>{"defaultdir", &c.defaultdir},
                          std::pair<const char*, std::string*>{"rootdir", &c.rootdir}}) {
    const std::string v = common::ReadString(file, key, *dir);
    // An empty value or one over 127 characters keeps the built-in directory.
    if (!v.empty() && v.size() <= 127) *dir = v;
  }
  c.progport = read_port(file, "progport", c.progport);
  c.pipesnonblock = common::ReadInt(file, "pipesnonblock", c.pipesnonblock);
  c.debug = common::ReadInt(file, "debug", command_line_level);
  // Read after debug, so progdebug defaults to the level just read rather than the command-line
  // one.
  c.progdebug = common::ReadInt(file, "progdebug", c.debug);
  c.statusport = read_port(file, "statusport", c.statusport);
  // statusdebug defaults to the command-line level, not to "debug".
  c.statusdebug = common::ReadInt(file, "statusdebug", command_line_level);
  return c;
}

}  // namespace varstore
