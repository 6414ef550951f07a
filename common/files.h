// Small file-system helpers shared by the programs and tools.
#pragma once

#include <string>

namespace rt {

// Creates `path` and its missing parents ("mkdir -p"), each new directory
// with mode 0755 whatever the umask. True when `path` is a directory at the
// end.
bool make_dirs(const std::string& path);

}  // namespace rt
