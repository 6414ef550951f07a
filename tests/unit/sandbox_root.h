// The unit tests' file fixtures: a private temporary directory, an
// environment variable set for a while, and a private sandbox root
// (APPLIANCE_ROOT, common/sandbox.h) made of both. Each is undone when it
// goes: the directory is removed with everything in it and the variable gets
// back the value it had.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/files.h"
#include "common/sandbox.h"

namespace testenv {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "unit-test") {
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `rel` (parents made as needed) with `text` and `mode`; its path.
  std::string write(const std::string& rel, const std::string& text,
                    std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                  std::filesystem::perms::owner_write) const {
    const std::string p = path_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
    std::filesystem::permissions(p, mode);
    return p;
  }

 private:
  std::string path_;
};

// Sets an environment variable for the lifetime of the object. The sandbox
// root is read again both ways, so APPLIANCE_ROOT takes effect at once.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
    common::reload_sandbox_root();
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
    common::reload_sandbox_root();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

// A private sandbox root with the appliance directories `dirs` made in it.
class SandboxRoot {
 public:
  explicit SandboxRoot(std::initializer_list<const char*> dirs = {}, const std::string& prefix = "sandbox")
      : dir_(prefix), env_("APPLIANCE_ROOT", dir_.path()) {
    for (const char* d : dirs) {
      if (!common::make_dirs(path(d))) throw std::runtime_error("cannot make " + path(d));
    }
  }

  const std::string& root() const { return dir_.path(); }
  // Where the appliance path `absolute` is inside this root.
  std::string path(const std::string& absolute) const { return root() + absolute; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Whole files, for tests that set up or check what the code reads or wrote.
// While it lives, no file of this process (or of the programs it starts)
// can grow beyond `bytes`: a write past that stops part way (what was
// written so far counts) and the next fails with EFBIG, as on a disk that
// fills up in the middle of a record (the output captured into files
// included).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limited = old_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
    // The captured output streams failed too; they work again.
    std::cout.clear();
    std::cerr.clear();
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_signal_)(int);
};

inline void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace testenv
