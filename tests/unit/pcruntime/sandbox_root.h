// A private sandbox root (APPLIANCE_ROOT) for one test, removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/sandbox.h"

namespace pcrttest {

class SandboxRoot {
 public:
  // Makes a fresh directory under /tmp, points APPLIANCE_ROOT at it and reloads the sandbox root
  // so that later path lookups use it, then creates var/tmp/molvopipes and var/log inside it.
  SandboxRoot() {
    char tmpl[] = "/tmp/pcrt-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    const char* old = ::getenv("APPLIANCE_ROOT");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    ::setenv("APPLIANCE_ROOT", root_.c_str(), 1);
    rt::reload_sandbox_root();
    std::filesystem::create_directories(root_ + "/var/tmp/molvopipes");
    std::filesystem::create_directories(root_ + "/var/log");
  }
  // Restores APPLIANCE_ROOT to its earlier value, or unsets it, and reloads before deleting the
  // tree; removal errors are ignored.
  ~SandboxRoot() {
    if (had_old_) {
      ::setenv("APPLIANCE_ROOT", old_.c_str(), 1);
    } else {
      ::unsetenv("APPLIANCE_ROOT");
    }
    rt::reload_sandbox_root();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::string path(const std::string& abs) const { return root_ + abs; }

 private:
  std::string root_;
  std::string old_;
  bool had_old_ = false;
};

}  // namespace pcrttest
