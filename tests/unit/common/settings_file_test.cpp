// Settings files: byte-exact in-place results of the rewrites, lookups, and
// writers in several processes at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/library_log.h"
#include "common/settings_file.h"
#include "tests/unit/sandbox_root.h"

using namespace common;
using testenv::exists;
using testenv::read_file;
using testenv::write_file;

namespace {

// Each test gets a private sandbox root with /nolt/conf and /var/log made; file() is the settings
// file inside it.
class SettingsFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& absolute) const { return box_.path(absolute); }
  std::string file() const { return path("/nolt/conf/test.conf"); }

  testenv::SandboxRoot box_{{"/nolt/conf", "/var/log"}};
};

TEST_F(SettingsFileTest, RewritesKeepTheInPlaceResults) {
  struct Case {
    const char* what;
    std::string before;
    const char* name;
    std::string value;     // nullptr-like "\x01" means remove
    int rc;
    std::string after;
  };
  // line600 is 605 characters: "k600=" plus 600 'v'.
  const std::string line600 = "k600=" + std::string(600, 'v');
  // A rewritten setting moves to the end of the file. If the new line is shorter, the freed bytes
  // become spaces plus a newline, so the size stays the same. For example, "alpha=123456789012\n"
  // (19 bytes) is replaced by "alpha=123\n" (10 bytes), and the 9 bytes left over become 8 spaces
  // and "\n", keeping all 34 bytes. A longer value grows the file, and a match needs the name
  // followed directly by '='.
  const Case cases[] = {
      {"shorter first of three", "alpha=123456789012\nbeta=2\ngamma=3\n", "alpha", "123", 0,
       "beta=2\ngamma=3\nalpha=123\n" + std::string(8, ' ') + "\n"},
      {"longer moves to the end and grows", "a=1\nb=2\n", "a", "12345", 0, "b=2\na=12345\n"},
      {"same length", "a=1\nb=2\n", "a", "9", 0, "b=2\na=9\n"},
      {"one shorter leaves an empty line", "a=12\nb=2\n", "a", "1", 0, "b=2\na=1\n\n"},
      {"appended when missing", "a=1\n", "b", "2", 0, "a=1\nb=2\n"},
      {"created when missing", "", "x", "1", 0, "x=1\n"},
      {"prefix needs the equals sign", "0 0 0 time_server=pool\n", "0 0 0 time", "5", 0,
       "0 0 0 time_server=pool\n0 0 0 time=5\n"},
      {"blank and space lines stay", "\n   \na=1\n", "a", "2", 0, "\n   \na=2\n"},
      {"a 600-character line is one line", line600 + "\nb=2\n", "b", "3", 0, line600 + "\nb=3\n"},
      {"a 600-character line is replaced whole", "a=1\n" + line600 + "\n", "k600", "short", 0,
       "a=1\nk600=short\n" + std::string(600 - 5 - 1, ' ') + "\n"},
      {"line feed in the value refused", "a=1\n", "a", "x\ny", -1, "a=1\n"},
      {"carriage return in the value refused", "a=1\n", "a", "x\r", -1, "a=1\n"},
      {"remove the only setting", "abc=12345\n", "abc", "\x01", 0, std::string(9, ' ') + "\n"},
      {"remove moves the rest up", "a=1\nbb=22\nc=3\n", "bb", "\x01", 0, "a=1\nc=3\n     \n"},
      {"remove of a missing setting", "a=1\n", "b", "\x01", -1, "a=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(file().c_str());
    if (!c.before.empty()) write_file(file(), c.before, 0600);
    const bool remove = c.value == "\x01";
    const int rc = remove ? RemoveSetting(file(), c.name) : WriteSetting(file(), c.name, c.value);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(read_file(file()), c.after);
    if (remove && c.rc == 0) {
      // A removal blanks the freed bytes rather than shortening the file; for example,
      // "abc=12345\n" becomes 9 spaces and "\n".
      EXPECT_EQ(read_file(file()).size(), c.before.size());
    }
  }
  // Removing from a file that does not exist fails with -1 and does not create the file.
  EXPECT_EQ(RemoveSetting(path("/nolt/conf/none"), "a"), -1);
  EXPECT_FALSE(exists(path("/nolt/conf/none")));
}

// The sink is a plain function, so trace reaches the test's vector through this global, which is
// set only for the duration of that test.
std::vector<std::string>* g_trace = nullptr;
void trace(int, const std::string& m) { g_trace->push_back(m); }

TEST_F(SettingsFileTest, RewritesAndLookupsLeaveTheirTraceLines) {
  std::vector<std::string> lines;
  g_trace = &lines;
  // Library trace lines go to trace until the sink is reset below. It is reset before g_trace is
  // cleared, so trace never writes through a null pointer.
  set_log_sink(trace, 9);
  WriteSetting(file(), "alpha", "123456789012");
  WriteSetting(file(), "beta", "2");
  WriteSetting(file(), "alpha", "123");
  ReadSetting(file(), "alpha");
  set_log_sink(nullptr, 0);
  g_trace = nullptr;
  const std::string f = file();
  // The first write finds no file and creates it. The third finds alpha with its 12-digit value
  // and writes the 10-byte "alpha=123\n" over a 19-byte line, leaving the 9 bytes it blanks. The
  // lookup then reads beta=2 and alpha=123 in that order.
  const std::string expected[] = {
      "  Could Not Open '" + f + "' for reading\n",
      "  New file '" + f + "' created\n",
      "  '" + f + "' opened for reading(fin) and writing(fout)\n",
      "  Found Desired Setting 'alpha', it is: '123456789012'\n",
      "  While writing string 'alpha=123' to fout,  9 chars were left in clearlen\n",
      "  Blanking remainder of fout, 9 bytes\n",
      "  Read string 'beta=2'\n",
      "  Read string 'alpha=123'\n",
      "  Found Desired Setting 'alpha', it is: '123'\n",
  };
  for (const std::string& want : expected) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
  // The lookup stops at the line it was looking for.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "  Read string '" + std::string(8, ' ') + "'\n"), lines.end());
}

TEST_F(SettingsFileTest, ReadersTakeTheFirstMatchAndTheirDefaults) {
  const std::string long_value(700, 'q');
  // The file holds a duplicate key, a value that contains '=', a 700-character value and an empty
  // value.
  write_file(file(), "port=9000\nport=1\nname=a=b\nrate=2.5\nbad=x\nlong=" + long_value + "\nempty=\n");
  EXPECT_EQ(ReadSetting(file(), "port"), std::optional<std::string>("9000"));
  EXPECT_EQ(ReadSetting(file(), "name"), std::optional<std::string>("a=b"));
  EXPECT_EQ(ReadSetting(file(), "long"), std::optional<std::string>(long_value));
  EXPECT_EQ(ReadSetting(file(), "empty"), std::optional<std::string>(""));
  // "por" is only a prefix of "port", so nothing matches.
  EXPECT_EQ(ReadSetting(file(), "por"), std::nullopt);
  EXPECT_EQ(ReadSetting(path("/nolt/conf/none"), "port"), std::nullopt);
  EXPECT_EQ(ReadString(file(), "missing", "dflt"), "dflt");
  EXPECT_EQ(ReadInt(file(), "port", 7), 9000);
  // A value that is present but not numeric gives 0, not the default; the default is used only for
  // a missing key.
  EXPECT_EQ(ReadInt(file(), "bad", 7), 0);
  EXPECT_EQ(ReadInt(file(), "missing", 7), 7);
  EXPECT_FLOAT_EQ(ReadFloat(file(), "rate", 1.0f), 2.5f);
  EXPECT_FLOAT_EQ(ReadFloat(file(), "missing", 1.5f), 1.5f);
  ASSERT_EQ(WriteInt(file(), "port", -3), 0);
  ASSERT_EQ(WriteFloat(file(), "rate", 0.5f), 0);
  // WriteInt moved the rewritten port line to the end, so the old second line, port=1, is now the
  // first match.
  EXPECT_EQ(ReadSetting(file(), "port"), std::optional<std::string>("1"));  // the second line is now first
  // WriteFloat stores the value with six decimal places.
  EXPECT_EQ(ReadSetting(file(), "rate"), std::optional<std::string>("0.500000"));
}

TEST_F(SettingsFileTest, RewrittenFilesArePrivate) {
  ASSERT_EQ(WriteSetting(file(), "a", "1"), 0);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(file().c_str(), 0644);
  ASSERT_EQ(WriteSetting(file(), "a", "2"), 0);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The rewrite sets the mode back to 0600 even after the file was made 0644.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary files are left behind.
  const std::string ls = "ls -A '" + path("/nolt/conf") + "' > '" + path("/var/log/ls") + "'";
  ASSERT_EQ(std::system(ls.c_str()), 0);
  // ls -A lists hidden entries but not . and .., so only the lock file and the settings file may
  // remain.
  EXPECT_EQ(read_file(path("/var/log/ls")), ".settings.lock\ntest.conf\n");
}

TEST_F(SettingsFileTest, EditsThatChangeNothingWriteNothing) {
  // A section edit that stores no field makes no empty file.
  ASSERT_EQ(edit_settings_file(file(), [](SettingsText&) { return true; }), 0);
  EXPECT_FALSE(exists(file()));
  // Writing the value a file already holds leaves the file (same inode).
  ASSERT_EQ(WriteSetting(file(), "a", "1"), 0);
  struct stat before {}, after {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  ASSERT_EQ(WriteSetting(file(), "a", "1"), 0);
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  // The same inode shows the file was not replaced by a new one.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(read_file(file()), "a=1\n");
}

TEST_F(SettingsFileTest, WritersInSeveralProcessesLoseNothing) {
  // Four processes with 40 keys each make 160 distinct keys written concurrently into one file.
  constexpr int kProcs = 4, kKeys = 40;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int k = 0; k < kKeys; ++k) {
        bad += WriteSetting(file(), "p" + std::to_string(p) + "k" + std::to_string(k), std::to_string(k)) != 0;
      }
      ::_exit(bad == 0 ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Every key must be present with its own value; any rewrite that overwrote another process's
  // writes would lose some of them.
  for (int p = 0; p < kProcs; ++p) {
    for (int k = 0; k < kKeys; ++k) {
      EXPECT_EQ(ReadSetting(file(), "p" + std::to_string(p) + "k" + std::to_string(k)),
                std::optional<std::string>(std::to_string(k)));
    }
  }
}

}  // namespace
