// The PC servers' settings in /nolt/nolt.conf (name=value lines, read with
// confintf).
#pragma once

#include <string>

namespace varstore {

struct NoltConf {
  std::string defaultdir = "/nolt/defaults/";  // "defaultdir" (pcprog)
  std::string rootdir = "/nolt/conf/";         // "rootdir" (pcprog)
  int progport = 9000;                         // "progport" (pcprog)
  int pipesnonblock = 0;                       // "pipesnonblock" (both)
  int debug = 0;                               // "debug": level during start-up (pcprog)
  int progdebug = 0;                           // "progdebug": level after start-up (pcprog)
  int statusport = 9001;                       // "statusport" (pcstatus)
  int statusdebug = 0;                         // "statusdebug" (pcstatus)
};

// Reads `path` (default: /nolt/nolt.conf through common::host_path). Missing
// keys keep the defaults above; the three debug levels default to
// `command_line_level` (the level set with -d), and "progdebug" to the value
// of "debug". Directory names longer than 127 characters are ignored, and
// so is a port that is not a number from 1 to 65535 (logged at level 1).
NoltConf read_nolt_conf(int command_line_level, const std::string& path = "");

}  // namespace varstore
