#include "varstore/noltconf.h"

#include "common/sandbox.h"
#include "common/settings_file.h"

namespace varstore {

NoltConf read_nolt_conf(int command_line_level, const std::string& path) {
  const std::string file = path.empty() ? rt::host_path("/nolt/nolt.conf") : path;
  NoltConf c;
  for (auto [key, dir] : {std::pair<const char*, std::string*>{"defaultdir", &c.defaultdir},
                          std::pair<const char*, std::string*>{"rootdir", &c.rootdir}}) {
    const std::string v = rt::ReadString(file, key, *dir);
    if (!v.empty() && v.size() <= 127) *dir = v;
  }
  c.progport = rt::ReadInt(file, "progport", c.progport);
  c.pipesnonblock = rt::ReadInt(file, "pipesnonblock", c.pipesnonblock);
  c.debug = rt::ReadInt(file, "debug", command_line_level);
  c.progdebug = rt::ReadInt(file, "progdebug", c.debug);
  c.statusport = rt::ReadInt(file, "statusport", c.statusport);
  c.statusdebug = rt::ReadInt(file, "statusdebug", command_line_level);
  return c;
}

}  // namespace varstore
