// A private sandbox root (APPLIANCE_ROOT) with the configuration and
// defaults directories, a zero-filled device image and a FakeClock, for the
// tests of the variable code.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/device_image/molvo_def.h"
#include "common/files.h"
#include "common/sandbox.h"
#include "common/settings_file.h"
#include "tests/unit/sandbox_root.h"
#include "varstore/registry.h"
#include "varstore/variables.h"

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_.assign(dimg::kImageSize, 0);
    image_ = std::make_unique<varstore::Image>(mem_.data());
    vars_ = std::make_unique<varstore::Variables>(*image_);
  }

  void TearDown() override {
    vars_.reset();
    image_.reset();
  }

  std::string path(const std::string& absolute) const { return box_.path(absolute); }

  static void write_file(const std::string& p, const std::string& text, mode_t mode = 0644) {
    testenv::write_file(p, text, mode);
  }
  static std::string read_file(const std::string& p) { return testenv::read_file(p); }
  static bool exists(const std::string& p) { return testenv::exists(p); }

  // A fake outside program at the sandbox path of `absolute` that appends
  // its arguments to <root>/var/log/<log>.
  void fake_program(const std::string& absolute, const std::string& log) {
    const std::string p = path(absolute);
    common::make_dirs(p.substr(0, p.rfind('/')));
    write_file(p, "#!/bin/sh\necho \"$0 $*\" >> '" + path("/var/log/" + log) + "'\n", 0755);
  }

  dimg::molvo_def* img() { return reinterpret_cast<dimg::molvo_def*>(mem_.data()); }

  testenv::SandboxRoot box_{{"/nolt/conf", "/nolt/defaults", "/nolt/etc", "/part2/etc2", "/var/log"}};
  std::vector<uint8_t> mem_;
  std::unique_ptr<varstore::Image> image_;
  std::unique_ptr<varstore::Variables> vars_;
  common::FakeClock clock_{1600000000};
  common::ScopedClock scoped_clock_{&clock_};
};
