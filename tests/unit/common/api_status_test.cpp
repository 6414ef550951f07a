/*
 * Checks the text form of the API session count, its round trip through a file inside a test
 * sandbox, and how the reader and writer refuse a file or directory that is not what the writer
 * made. Reads that could block or run long are done in a forked child under a time limit, so a
 * planted FIFO or an endless device fails the test instead of hanging it. The cases that change
 * ownership need root and are skipped otherwise.
 */
#include "common/api_status.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/sandbox.h"
#include "tests/unit/sandbox_root.h"

namespace {

TEST(ApiStatus, SessionCountText) {
  EXPECT_EQ(common::format_session_count(0), "0\n");
  EXPECT_EQ(common::parse_session_count("0\n"), 0u);
  EXPECT_EQ(common::parse_session_count("42"), 42u);
  EXPECT_EQ(common::parse_session_count("999999999\n"), 999999999u);
  // The text must be digits with at most one trailing newline; blanks, signs, exponents, a second
  // newline and a ten-digit value are refused while 999999999 is accepted.
  for (const char* bad : {"", "\n", "-1\n", "1 \n", "12\n\n", "1e3", "1234567890", " 7"}) {
    EXPECT_FALSE(common::parse_session_count(bad)) << bad;
  }
}

TEST(ApiStatus, WrittenAndReadThroughTheSandbox) {
  testenv::SandboxRoot box;
  // Nothing has been written in the fresh sandbox, so there is no count to read.
  EXPECT_FALSE(common::read_session_count());
  ASSERT_TRUE(common::write_session_count(3));
  EXPECT_EQ(testenv::read_file(box.path(common::kApiSessionsFile)), "3\n");
  ASSERT_TRUE(common::write_session_count(0));
  EXPECT_EQ(common::read_session_count(), 0u);
  // Content that does not parse makes the read fail rather than return a number.
  testenv::write_file(box.path(common::kApiSessionsFile), "lots\n");
  EXPECT_FALSE(common::read_session_count());
}

// Runs `fn` in a child process and tells whether it ended by itself within
// `ms` (its exit status in *status); a child that hangs or grows is killed.
bool finishes_within(int ms, const std::function<int()>& fn, int* status) {
  // The child runs fn and leaves through _exit with its result, so none of the parent's exit
  // handlers run in it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(0);
    ::_exit(fn());
  }
  // The parent polls with WNOHANG every 10 ms until ms have passed, so the limit holds to about 10
  // ms.
  for (int waited = 0; waited < ms; waited += 10) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return true;
    }
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // A child still running at the limit has been killed and reaped, so no zombie is left behind.
  return false;
}

// The file lives under world-writable /var/tmp: whatever somebody else put
// in its place is refused at once, with the reason, and never read whole.
TEST(ApiStatus, WhatOthersPutInPlaceOfTheFileIsRefusedPromptly) {
  // Giving a file to another uid with chown needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away (chown)";
  testenv::SandboxRoot box({"/var/tmp/apiserver"});
  const std::string file = box.path(common::kApiSessionsFile);
  testenv::TempDir elsewhere("api_status_elsewhere");
  const std::string planted = elsewhere.write("sessions", "7\n");
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* reason;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0); }, "is not a regular file"},
      {"a symlink to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", file.c_str()), 0); }, "is a symlink"},
      {"a symlink to a count", [&] { ASSERT_EQ(::symlink(planted.c_str(), file.c_str()), 0); }, "is a symlink"},
      {"another user's file",
       [&] {
         testenv::write_file(file, "5\n");
         ASSERT_EQ(::chown(file.c_str(), 4321, 4321), 0);
       },
       "is owned by uid 4321"},
      {"a huge file", [&] { testenv::write_file(file, std::string(100000, '1')); }, "is longer than 64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(file.c_str());
    c.make();
    int status = -1;
    // Reading in a child bounds a FIFO's blocking open or an endless read of /dev/zero to 5000 ms;
    // exit status 0 means the read gave no count.
    ASSERT_TRUE(finishes_within(5000, [] { return common::read_session_count() ? 1 : 0; }, &status));
    EXPECT_EQ(status, 0) << "refused";
    std::string error;
    // The read is repeated in this process to get the error text, which the child cannot pass
    // back.
    EXPECT_FALSE(common::read_session_count(&error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }

  // A directory that somebody else made first (or one anybody may write
  // to) is refused by the writer and the reader.
  ::unlink(file.c_str());
  ASSERT_TRUE(common::write_session_count(2));
  const std::string dir = box.path("/var/tmp/apiserver");
  // Handing the directory to uid 4321 makes both the writer and the reader refuse it.
  ASSERT_EQ(::chown(dir.c_str(), 4321, 4321), 0);
  std::string error;
  EXPECT_FALSE(common::write_session_count(3, &error));
  EXPECT_NE(error.find("is owned by uid 4321"), std::string::npos) << error;
  EXPECT_FALSE(common::read_session_count(&error));
  EXPECT_NE(error.find("is owned by uid 4321"), std::string::npos) << error;
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  // Owned by root again but open to all, the directory is refused by the reader for being writable
  // by others.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  EXPECT_FALSE(common::read_session_count(&error));
  EXPECT_NE(error.find("is writable by others"), std::string::npos) << error;
  // A symlink in place of the directory.
  ASSERT_EQ(::rmdir(dir.c_str()) == 0 || std::filesystem::remove_all(dir) > 0, true);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), dir.c_str()), 0);
  EXPECT_FALSE(common::write_session_count(4, &error));
  EXPECT_NE(error.find("is a symlink"), std::string::npos) << error;
  EXPECT_FALSE(common::read_session_count(&error));
  // The planted count is unchanged, so the write did not go through the symlinked directory.
  EXPECT_EQ(testenv::read_file(planted), "7\n");
}

}  // namespace
