/*
 * Tests the debug log through its public calls: debug_setup reads a command line whose first entry
 * is the program name, and dbg and dbgln then write to a file, to standard output or to a system
 * log kept as a file under the sandbox root. Each test moves the working directory into the
 * sandbox, so a relative name such as debug.log lands there. TearDown closes the log before it
 * restores the directory, so no test's level or file carries into the next. New text is checked by
 * noting a file's size before a write and reading only what comes after it.
 */
#include "runtime/debuglog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/sandbox_root.h"

namespace {

// What was appended to a file since `mark` (its size before).
std::size_t size_of(const std::string& path) { return std::filesystem::file_size(path); }
// substr(mark) keeps only the bytes appended after mark, and std::string throws out_of_range if
// the file has shrunk below mark.
std::string since(const std::string& path, std::size_t mark) { return testenv::read_file(path).substr(mark); }

void setup(const std::vector<std::string>& args) {
  // "pcprog" fills argv[0], so args holds only the options; the c_str pointers borrow from args
  // and stay valid for the duration of this call.
  std::vector<const char*> argv{"pcprog"};
  for (const auto& a : args) argv.push_back(a.c_str());
  runtime::debug_setup(static_cast<int>(argv.size()), argv.data(), "pcprog");
}

class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    // A bare -l gives the name debug.log, which is relative, so it resolves inside the sandbox
    // root where CommandLineOptions reads it.
    std::filesystem::current_path(box_.root());
  }
  void TearDown() override {
    runtime::debug_close();
    std::filesystem::current_path(old_cwd_);
  }
  // The sandbox provides /var/log, and the tests read the system log from /var/log/syslog under
  // it.
  testenv::SandboxRoot box_{{"/var/tmp/molvopipes", "/var/log"}};
  std::filesystem::path old_cwd_;
};

TEST_F(DebugLogTest, LongMessagesEndInTheMarkerAt399Characters) {
  const std::string file = box_.path("/trunc.log");
  setup({"-d", "3", "-l", file});
  struct Case {
    std::size_t length;
    std::string expected_tail;  // "" = written whole
  };
  // Over 399 characters, the marker holds the length minus 400; for example 1000 gives 392 'x's
  // followed by "[.600.]", 399 bytes in all.
  const Case cases[] = {
      {1, ""}, {398, ""}, {399, ""}, {400, "[.0.]"}, {401, "[.1.]"}, {1000, "[.600.]"}, {100400, "[.100000.]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // The file keeps growing over the loop, so each case takes a new mark.
    const std::size_t mark = size_of(file);
    const std::string msg(c.length, 'x');
    runtime::dbg(1, "%s", msg.c_str());
    const std::string got = since(file, mark);
    if (c.expected_tail.empty()) {
      EXPECT_EQ(got, msg);
    } else {
      ASSERT_EQ(got.size(), 399u);
      EXPECT_EQ(got.substr(399 - c.expected_tail.size()), c.expected_tail);
      EXPECT_EQ(got.substr(0, 399 - c.expected_tail.size()), std::string(399 - c.expected_tail.size(), 'x'));
    }
  }
  // The line-end variant adds a line feed after the (cut) text.
  const std::size_t mark = size_of(file);
  // 450 characters become 393 'y's, then "[.50.]" and a line feed, 400 bytes.
  runtime::dbgln(1, "%s", std::string(450, 'y').c_str());
  const std::string got = since(file, mark);
  ASSERT_EQ(got.size(), 400u);
  EXPECT_EQ(got.substr(393), "[.50.]\n");
}

TEST_F(DebugLogTest, LevelsFilterAndCloseStopsEverything) {
  const std::string file = box_.path("/levels.log");
  // -l takes the next word as its file name, in whichever order the options come.
  setup({"-l", file, "-d", "4"});
  EXPECT_EQ(runtime::debug_level(), 4);
  const std::size_t mark = size_of(file);
  // dbg adds no line feed, so this text and the next accepted one join; level 5 is above 4 and is
  // dropped, while level 0 always passes.
  runtime::dbg(4, "four ");
  runtime::dbg(5, "five ");
  runtime::dbgln(0, "zero");
  EXPECT_EQ(since(file, mark), "four zero\n");
  runtime::debug_close();
  EXPECT_EQ(runtime::debug_level(), -1);
  EXPECT_FALSE(runtime::debug_to_file());
  runtime::dbg(0, "after close");  // must not crash nor write
  EXPECT_EQ(since(file, mark), "four zero\n");
}

TEST_F(DebugLogTest, CommandLineOptions) {
  struct Case {
    std::vector<std::string> args;
    int level;
    bool console;
    std::string file;  // "" = no file
  };
  // A bare -l, or an -l followed by another option, uses debug.log; a -d without a value keeps the
  // default level 2; unknown words are skipped.
  const Case cases[] = {
      {{}, 2, false, ""},
      {{"1234abcd"}, 2, false, ""},
      {{"-d", "7", "-l"}, 7, false, "debug.log"},
      {{"-l", "-d", "5"}, 5, false, "debug.log"},
      {{"-l", "x.log", "-s"}, 2, true, "x.log"},
      {{"abc", "-s", "-d", "9"}, 9, true, ""},
      {{"-d"}, 2, false, ""},
      {{"-debug", "3", "-silent"}, 3, true, ""},  // first two characters count
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    setup(c.args);
    EXPECT_EQ(runtime::debug_level(), c.level);
    EXPECT_EQ(runtime::debug_to_console(), c.console);
    EXPECT_EQ(runtime::debug_to_file(), !c.file.empty());
    EXPECT_EQ(runtime::debug_file_name(), c.file);
    if (!c.file.empty()) {
      // The set-up report is the first thing in the file.
      const std::string got = testenv::read_file(box_.path("/" + c.file));
      // rfind with position 0 checks only for a prefix.
      EXPECT_EQ(got.rfind("Setting up debug lib:\n", 0), 0u) << got;
      EXPECT_NE(got.find("Debug logging to '" + c.file + "'."), std::string::npos) << got;
    }
    // Closing here means each case's setup starts from the defaults.
    runtime::debug_close();
  }
}

TEST_F(DebugLogTest, UncreatableFileLeavesFileLoggingOffAndSaysSo) {
  // Without -s the failure report goes to the system log, and the set-up report is not written
  // there.
  setup({"-l", box_.path("/no/such/dir/x.log")});
  EXPECT_FALSE(runtime::debug_to_file());
  // Not console: the report went to the (sandboxed) system log.
  const std::string sys = testenv::read_file(box_.path("/var/log/syslog"));
  EXPECT_NE(sys.find("pcprog: Debug logging disabled!"), std::string::npos) << sys;
  EXPECT_EQ(sys.find("Setting up"), std::string::npos) << sys;
}

TEST_F(DebugLogTest, SystemLogInASandboxIsAFileUnderTheRoot) {
  setup({"-d", "3"});
  runtime::dbg(3, "hello %d", 42);
  const std::string sys = testenv::read_file(box_.path("/var/log/syslog"));
  EXPECT_NE(sys.find("pcprog: hello 42\n"), std::string::npos) << sys;
  // Console mode writes to standard output instead.
  runtime::debug_toggle_console();
  EXPECT_TRUE(runtime::debug_to_console());
  // CaptureStdout holds standard output until GetCapturedStdout, so the console line can be
  // compared exactly.
  testing::internal::CaptureStdout();
  runtime::dbgln(3, "on console");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "on console\n");
  // While console mode is on, the system log does not change.
  EXPECT_EQ(testenv::read_file(box_.path("/var/log/syslog")), sys);
  runtime::debug_toggle_console();
  EXPECT_FALSE(runtime::debug_to_console());
}

TEST_F(DebugLogTest, SecretsAreMaskedInWrittenLines) {
  const std::string file = box_.path("/secret.log");
  setup({"-d", "9", "-l", file});
  const std::size_t mark = size_of(file);
  runtime::dbgln(3, "  Processing packet: %s", " SET 4 2 0 data_password topsecret");
  const std::string got = since(file, mark);
  EXPECT_EQ(got.find("topsecret"), std::string::npos) << got;
  // The value after the password word is replaced by eight asterisks.
  EXPECT_NE(got.find("data_password ********"), std::string::npos) << got;
}

}  // namespace

namespace {

// The debug file is private (0600 whatever the umask, also when it existed
// with a wider mode), never written through a symlink, and closed on exec.
TEST_F(DebugLogTest, FileIsPrivateNotFollowedThroughASymlinkAndCloseOnExec) {
  // Under umask 022 a new file would get 0644, so the 0600 that is expected shows the mode is set
  // explicitly.
  const mode_t old_umask = ::umask(022);
  const std::string fresh = box_.path("/fresh.log");
  const std::string wide = box_.path("/wide.log");
  testenv::write_file(wide, "old content\n");
  // The wide file starts out with content and mode 0644; setup is expected to narrow the mode and
  // truncate the old text.
  ASSERT_EQ(::chmod(wide.c_str(), 0644), 0);
  for (const std::string& file : {fresh, wide}) {
    SCOPED_TRACE(file);
    setup({"-d", "3", "-l", file});
    ASSERT_TRUE(runtime::debug_to_file());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(testenv::read_file(file).find("old content"), std::string::npos);
    // No descriptor of the file survives an exec.
    bool found = false;
    // Each entry in /proc/self/fd is a link to the file open on that descriptor.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // An entry that cannot be read, such as the iterator's own descriptor, sets ec and yields an
      // empty path, which matches nothing.
      if (std::filesystem::read_symlink(e.path(), ec) != std::filesystem::path(file)) continue;
      found = true;
      const int fd = std::stoi(e.path().filename().string());
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_TRUE(found);
    runtime::debug_close();
  }
  ::umask(old_umask);

  // A symlink in the file's place is not followed: its target stays as it
  // was and file logging is off.
  const std::string target = box_.path("/target.txt");
  const std::string link = box_.path("/link.log");
  testenv::write_file(target, "keep me\n");
  // The link points at an existing file, so a logger that followed it would overwrite "keep me".
  std::filesystem::create_symlink(target, link);
  setup({"-d", "3", "-l", link});
  EXPECT_FALSE(runtime::debug_to_file());
  runtime::dbgln(1, "after the symlink");
  EXPECT_EQ(testenv::read_file(target), "keep me\n");
}

}  // namespace
