/*
 * Reads the nolt configuration file (the host path of /nolt/nolt.conf unless `path` is given) into
 * a NoltConf. Each value falls back to the struct's default or to the command-line debug level.
 */
#include "pcservers/common/noltconf.h"

#include "common/sandbox.h"
#include "pcservers/common/confintf.h"

namespace pcreg {

NoltConf read_nolt_conf(int command_line_level, const std::string& path) {
  const std::string file = path.empty() ? rt::host_path("/nolt/nolt.conf") : path;
  NoltConf c;
  for (auto [key, dir] : {std::pair<const char*, std::string*>{"defaultdir", &c.defaultdir},
                          std::pair<const char*, std::string*>{"rootdir", &c.rootdir}}) {
    const std::string v = ReadString(file, key, *dir);
    // A directory setting replaces the default only when it is non-empty and at most 127
    // characters long.
    if (!v.empty() && v.size() <= 127) *dir = v;
  }
  c.progport = ReadInt(file, "progport", c.progport);
  c.pipesnonblock = ReadInt(file, "pipesnonblock", c.pipesnonblock);
  c.debug = ReadInt(file, "debug", command_line_level);
  // progdebug falls back to the debug value just resolved, so a file that sets only debug sets
  // both. statusdebug falls back to the command-line level instead.
  c.progdebug = ReadInt(file, "progdebug", c.debug);
  c.statusport = ReadInt(file, "statusport", c.statusport);
  c.statusdebug = ReadInt(file, "statusdebug", command_line_level);
  return c;
}

}  // namespace pcreg
