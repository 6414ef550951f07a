// The sandbox gate: which APPLIANCE_ROOT values make a sandbox, and the
// guard of programs that must be the sandbox's own (the restart program).
#include "common/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/unit/sandbox_root.h"

namespace {

namespace fs = std::filesystem;

// Every spelling of the host's own root is refused (as if unset: host paths
// unchanged); a real directory, however spelt, is a sandbox.
TEST(SandboxGate, TheHostsOwnRootIsNoSandbox) {
  testenv::TempDir tmp("sandbox_gate");
  fs::create_directories(tmp.path() + "/sub");
  fs::create_symlink("/", tmp.path() + "/to-slash");
  struct Case {
    std::string root;
    bool sandbox;
  };
  const Case cases[] = {
      {"/", false},
      {"/.", false},
      {"//", false},
      {"///.//", false},
      {"/tmp/..", false},
      {"/tmp/../.", false},
      {"/no-such-dir-of-the-test/..", false},  // resolved by its text while it does not exist
      {tmp.path() + "/to-slash", false},       // a symlink to /
      {tmp.path() + "/to-slash/tmp/..", false},
      {tmp.path() + "/to-slash/tmp/../no-such-dir-of-the-test/..", false},  // its existing part resolved
      {tmp.path(), true},
      {tmp.path() + "/", true},
      {tmp.path() + "/sub/..", true},
      {tmp.path() + "/not-made-yet", true},
  };
  for (const Case& c : cases) {
    testenv::ScopedEnv env("APPLIANCE_ROOT", c.root);
    EXPECT_EQ(common::sandboxed(), c.sandbox) << c.root;
    EXPECT_EQ(common::host_path("/var/tmp/x") == "/var/tmp/x", !c.sandbox) << c.root;
  }
}

// Only a program that really lies in the sandbox passes the guard: paths
// are compared resolved, so "<root>/../" and symlinks out of the root do
// not count, nor does a sibling directory whose name begins like the root.
TEST(SandboxGate, ProgramsInsideTheSandboxAreComparedResolved) {
  testenv::SandboxRoot box({"/bin", "/sbin"});
  testenv::TempDir outside("sandbox_outside");
  testenv::write_file(box.path("/bin/reboot"), "#!/bin/sh\n", 0755);
  testenv::write_file(outside.path() + "/reboot", "#!/bin/sh\n", 0755);
  const std::string sibling = box.root() + "x";
  fs::create_directories(sibling);
  testenv::write_file(sibling + "/reboot", "#!/bin/sh\n", 0755);
  fs::create_symlink(outside.path() + "/reboot", box.path("/sbin/reboot"));
  fs::create_symlink(box.path("/bin/reboot"), outside.path() + "/link-in");
  const std::string up = "/../" + fs::path(outside.path()).filename().string();
  struct Case {
    std::string path;
    bool inside;
  };
  const Case cases[] = {
      {box.path("/bin/reboot"), true},
      {box.path("/sbin/../bin/reboot"), true},
      {outside.path() + "/link-in", true},  // resolves into the sandbox
      {box.path(up + "/reboot"), false},    // <root>/../elsewhere
      {box.path("/bin/.." + up + "/reboot"), false},
      {box.path("/sbin/reboot"), false},  // a symlink out of the root
      {sibling + "/reboot", false},
      {box.path("/bin/missing"), false},
      {box.root(), false},
      {"", false},
      {"/usr/sbin/reboot", false},
  };
  for (const Case& c : cases) EXPECT_EQ(common::inside_sandbox(c.path), c.inside) << c.path;
  fs::remove_all(sibling);
}

}  // namespace
