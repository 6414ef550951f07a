// A private sandbox root for a fuzz target: a fresh directory under /tmp,
// named in APPLIANCE_ROOT (so every fixed path of the code under test lands
// inside it) and removed with everything in it when the process exits.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/sandbox.h"

namespace fuzzenv {

inline std::string& sandbox_dir() {
  static std::string dir;
  return dir;
}

// Makes the root on the first call ("/tmp/<prefix>-XXXXXX") and returns it.
inline const std::string& sandbox_root(const char* prefix) {
  std::string& dir = sandbox_dir();
  if (!dir.empty()) return dir;
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  dir = tmpl;
  ::setenv("APPLIANCE_ROOT", dir.c_str(), 1);
  common::reload_sandbox_root();
  // libFuzzer ends a run (time or run limit) with exit(), which runs this;
  // only a crash leaves the directory for inspection.
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(sandbox_dir(), ec);
  });
  return dir;
}

}  // namespace fuzzenv
