// A private sandbox root (APPLIANCE_ROOT) with the configuration and
// defaults directories, a zero-filled device image and a FakeClock, for the
// tests of the variable code.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/device_image/molvo_def.h"
#include "common/files.h"
#include "common/sandbox.h"
#include "common/settings_file.h"
#include "varstore/registry.h"
#include "varstore/variables.h"

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pcregistry-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The flag separates an unset variable from one set to an empty value, so TearDown can restore
    // either case exactly.
    if (const char* old = std::getenv("APPLIANCE_ROOT")) old_root_ = old, had_root_ = true;
    ::setenv("APPLIANCE_ROOT", root_.c_str(), 1);
    // Reloaded after each change of APPLIANCE_ROOT, here and in TearDown.
    rt::reload_sandbox_root();
    for (const char* d : {"/nolt/conf", "/nolt/defaults", "/nolt/etc", "/part2/etc2", "/var/log"}) {
      ASSERT_TRUE(rt::make_dirs(path(d)));
    }
    // The image is kImageSize zero bytes; image_ wraps mem_'s storage and vars_ wraps image_, so
    // mem_ must outlive both.
    mem_.assign(dimg::kImageSize, 0);
    image_ = std::make_unique<varstore::Image>(mem_.data());
    vars_ = std::make_unique<varstore::Variables>(*image_);
  }

  void TearDown() override {
    // Torn down in the reverse order of construction, because vars_ was built on image_.
    vars_.reset();
    image_.reset();
    if (had_root_) {
      ::setenv("APPLIANCE_ROOT", old_root_.c_str(), 1);
    } else {
      ::unsetenv("APPLIANCE_ROOT");
    }
    rt::reload_sandbox_root();
    const std::string cmd = "rm -rf '" + root_ + "'";
    // A failed removal is reported as a test failure but does not stop teardown.
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
  }

  // For example, path("/nolt/conf") gives root_ + "/nolt/conf".
  std::string path(const std::string& absolute) const { return root_ + absolute; }

  static void write_file(const std::string& p, const std::string& text, mode_t mode = 0644) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
    // The stream is closed first so the mode applies to the finished file.
    f.close();
    ::chmod(p.c_str(), mode);
  }
  static std::string read_file(const std::string& p) {
    std::string out;
    rt::read_whole_file(p, &out);
    return out;
  }
  static bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

  // A fake outside program at the sandbox path of `absolute` that appends
  // its arguments to <root>/var/log/<log>.
  void fake_program(const std::string& absolute, const std::string& log) {
    const std::string p = path(absolute);
    // Creates the script's parent directory, the part of the path before the last '/'.
    rt::make_dirs(p.substr(0, p.rfind('/')));
    write_file(p, "#!/bin/sh\necho \"$0 $*\" >> '" + path("/var/log/" + log) + "'\n", 0755);
  }

  // Same buffer as image_, so writes through this pointer are seen by the variable code.
  dimg::molvo_def* img() { return reinterpret_cast<dimg::molvo_def*>(mem_.data()); }

  std::string root_, old_root_;
  bool had_root_ = false;
  std::vector<uint8_t> mem_;
  std::unique_ptr<varstore::Image> image_;
  std::unique_ptr<varstore::Variables> vars_;
  rt::FakeClock clock_{1600000000};
  // Declared after clock_, so clock_ exists when this is built and is destroyed only after it.
  rt::ScopedClock scoped_clock_{&clock_};
};
