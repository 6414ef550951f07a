// The system log in a sandbox root: one file for every program, one line
// per message under the program's name.
#include "runtime/system_log.h"

#include <syslog.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/unit/sandbox_root.h"

namespace {

TEST(SystemLog, EachMessageIsOneLineOfTheSandboxFile) {
  testenv::SandboxRoot box;  // no var/log yet: it is made
  runtime::set_system_log("first", LOG_LOCAL4);
  struct Case {
    const char* message;
    const char* line;
  };
  const Case cases[] = {
      {"plain", "first: plain\n"},
      {"ends in line feeds\n\n", "first: ends in line feeds\n"},
      {"two\nlines\n", "first: two\nlines\n"},
      {"", "first: \n"},
  };
  std::string expected;
  for (const Case& c : cases) {
    runtime::system_log(c.message);
    expected += c.line;
  }
  // Another program (name and facility) appends to the same file.
  runtime::set_system_log("second", LOG_USER);
  runtime::system_log("FTP - version");
  expected += "second: FTP - version\n";
  const std::string path = box.path("/var/log/syslog");
  EXPECT_EQ(testenv::read_file(path), expected);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  runtime::close_system_log();
}

}  // namespace
