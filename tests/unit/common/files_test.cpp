// The file helpers: whole-file reads, complete writes and atomic replacement.
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>
#include <string>

#include "tests/unit/sandbox_root.h"

namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT, so a failed read returns an empty string and the caller's
  // comparison still runs.
  std::string read(const std::string& path) {
    std::string out;
    EXPECT_TRUE(common::read_whole_file(path, &out)) << path;
    return out;
  }
  // Names in the directory other than `keep`.
  int others(const std::string& keep) {
    int n = 0;
    // Any name besides keep after replace_file means a temporary was left beside the target.
    for (const auto& e : fs::directory_iterator(dir_)) n += e.path().filename() != keep;
    return n;
  }
  testenv::TempDir tmp_{"files_test"};
  // Declared after tmp_ because members are initialised in declaration order, and this one reads
  // tmp_.
  const std::string dir_ = tmp_.path();
};

TEST_F(FilesTest, ReplaceWritesWholeFilesWithTheirModeAndLeavesNoTemporary) {
  const std::string path = dir_ + "/target";
  const std::string big(200000, 'b');
  // A restrictive umask shows that the requested mode is applied exactly: 0644 under umask 077
  // would otherwise end up as 0600.
  const mode_t old_umask = ::umask(077);
  struct Case {
    std::string data;
    unsigned mode;
    bool sync;
  };
  // The cases cover a short write, 200000 bytes with sync, data with embedded NULs that a C-string
  // path would cut short, and an empty file.
  const Case cases[] = {
      {"first", 0644, false}, {big, 0600, true}, {std::string("\0x\0", 3), 0755, false}, {"", 0640, true}};
  for (const Case& c : cases) {
    common::ReplaceOptions o;
    o.mode = c.mode;
    o.sync = c.sync;
    // Starts at a failure value, so the test proves that a success resets it to kNone.
    common::ReplaceFailure why = common::ReplaceFailure::kWrite;
    ASSERT_TRUE(common::replace_file(path, c.data, o, &why)) << c.mode;
    EXPECT_EQ(why, common::ReplaceFailure::kNone);
    EXPECT_EQ(read(path), c.data);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << "whatever the umask";
    EXPECT_EQ(others("target"), 0);
  }
  ::umask(old_umask);
}

TEST_F(FilesTest, ReplaceReportsTheStepThatFailed) {
  common::ReplaceFailure why = common::ReplaceFailure::kNone;
  // No directory for the temporary.
  EXPECT_FALSE(common::replace_file(dir_ + "/missing/target", "x", {}, &why));
  EXPECT_EQ(why, common::ReplaceFailure::kCreate);
  // errno still holds the cause from the failed step when replace_file returns.
  EXPECT_EQ(errno, ENOENT);
  // A directory where the file should be: the rename fails, the temporary
  // (with its own name) is gone.
  fs::create_directory(dir_ + "/target");
  common::ReplaceOptions o;
  o.temp_name = ".upload-XXXXXX";
  // Renaming a file over a directory fails, so the call gets as far as kRename after the temporary
  // was written, and others shows that the temporary named from the pattern was removed.
  EXPECT_FALSE(common::replace_file(dir_ + "/target", "x", o, &why));
  EXPECT_EQ(why, common::ReplaceFailure::kRename);
  EXPECT_EQ(others("target"), 0);
}

TEST_F(FilesTest, ReadAndWriteWholeFiles) {
  std::string out = "stale";
  EXPECT_FALSE(common::read_whole_file(dir_ + "/none", &out));
  const std::string path = dir_ + "/data";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // A large buffer checks that write_all writes all of it and that read_whole_file reads all of it
  // back.
  const std::string data(300000, 'w');
  EXPECT_TRUE(common::write_all(fd, data));
  ::close(fd);
  EXPECT_EQ(read(path), data);
  // A closed descriptor: the write fails.
  EXPECT_FALSE(common::write_all(fd, "x"));
}

// Local paths under world-writable directories: each open checks the type
// and owner of the file and of its directory, and never follows a symlink
// or waits on a FIFO it did not ask for.
TEST_F(FilesTest, LocalPathsAreOpenedOnlyWhenTheyAreOurs) {
  // Only root can hand a file to another uid with chown.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away (chown)";
  const std::string d = dir_ + "/var-tmp-dir";
  std::string error;
  // d does not exist yet; with true this call creates it, since the files below are made inside
  // it.
  const int dfd = common::open_local_dir(d, true, &error);
  ASSERT_GE(dfd, 0) << error;
  ::close(dfd);
  testenv::write_file(d + "/file", "x");
  // Opening this FIFO for reading with no writer would normally block, so the kFifo O_RDONLY case
  // shows that open_local does not wait.
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  fs::create_directory(d + "/sub");
  fs::create_symlink(d + "/file", d + "/link");
  testenv::write_file(d + "/foreign", "x");
  ASSERT_EQ(::chown((d + "/foreign").c_str(), 4321, 4321), 0);
  struct Case {
    const char* name;
    common::LocalType type;
    int flags;
    const char* refusal;  // nullptr: opened
  };
  const Case cases[] = {
      {"file", common::LocalType::kRegular, O_RDONLY, nullptr},
      {"fifo", common::LocalType::kFifo, O_RDONLY, nullptr},
      {"fifo", common::LocalType::kFifo, O_RDWR, nullptr},
      {"sub", common::LocalType::kDirectory, O_RDONLY, nullptr},
      {"fifo", common::LocalType::kRegular, O_RDONLY, "is not a regular file"},  // opened without waiting
      {"file", common::LocalType::kFifo, O_RDONLY, "is not a FIFO"},
      {"sub", common::LocalType::kRegular, O_RDONLY, "is not a regular file"},
      {"link", common::LocalType::kRegular, O_RDONLY, "is a symlink"},
      {"foreign", common::LocalType::kRegular, O_RDONLY, "is owned by uid 4321"},
      {"missing", common::LocalType::kRegular, O_RDONLY, "No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    error.clear();
    const int fd = common::open_local(d + "/" + c.name, c.type, c.flags, &error);
    if (c.refusal == nullptr) {
      EXPECT_GE(fd, 0) << error;
    } else {
      EXPECT_LT(fd, 0);
      // Refusals are matched on a substring of the error text, so rewording those messages breaks
      // these cases.
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    }
    if (fd >= 0) ::close(fd);
  }

  // The directory itself: somebody else's, writable by others, a symlink.
  const std::pair<std::function<void()>, const char*> dirs[] = {
      {[&] { ASSERT_EQ(::chown(d.c_str(), 4321, 4321), 0); }, "is owned by uid 4321"},
      {[&] {
         ASSERT_EQ(::chown(d.c_str(), 0, 0), 0);
         ASSERT_EQ(::chmod(d.c_str(), 01777), 0);
       },
       "is writable by others"},
      {[&] {
         ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
         fs::rename(d, d + "-real");
         fs::create_directory_symlink(d + "-real", d);
       },
       "is a symlink"},
  };
  for (const auto& c : dirs) {
    SCOPED_TRACE(c.second);
    c.first();
    error.clear();
    EXPECT_LT(common::open_local(d + "/file", common::LocalType::kRegular, O_RDONLY, &error), 0);
    EXPECT_NE(error.find(c.second), std::string::npos) << error;
    // open_local_dir refuses the directory for the same reason as open_local.
    EXPECT_LT(common::open_local_dir(d, true, &error), 0);
    EXPECT_NE(error.find(c.second), std::string::npos) << error;
  }

  // Reads are bounded.
  std::string out;
  // d is now a symlink, so the real directory is used, which passes the directory checks.
  testenv::write_file(d + "-real/big", std::string(1000, 'b'));
  EXPECT_TRUE(common::read_local_file(d + "-real/big", 1000, &out, &error)) << error;
  EXPECT_EQ(out.size(), 1000u);
  // The limit is inclusive: the same 1000 bytes pass with a limit of 1000 and fail with 999.
  EXPECT_FALSE(common::read_local_file(d + "-real/big", 999, &out, &error));
  EXPECT_NE(error.find("is longer than 999 bytes"), std::string::npos) << error;
}

// A writer killed while it writes (an upload of up to 64 MiB takes a while)
// leaves no temporary beside the target, whatever the temporary's name.
TEST_F(FilesTest, AWriterKilledWhileWritingLeavesNoTemporary) {
  testenv::SandboxRoot box({"/var/tmp/fault", "/data"});
  testenv::ScopedEnv faults("APPLIANCE_FAULT_POINTS", "1");
  for (const char* temp_name : {"", ".upload-XXXXXX"}) {
    SCOPED_TRACE(temp_name);
    // Written before each fork, so the file naming this program is in place for both runs.
    testenv::write_file(box.path("/var/tmp/fault/before-rename"), std::string(program_invocation_short_name) + "\n");
    const pid_t pid = ::fork();
    if (pid == 0) {
      common::ReplaceOptions o;
      o.temp_name = temp_name;
      common::replace_file(box.path("/data/target"), std::string(1 << 20, 'n'), o);
      ::_exit(0);
    }
    // The child stops itself at the rename, its data written: killed there.
    for (int i = 0; i < 500 && !testenv::exists(box.path("/var/tmp/fault/before-rename.stopped")); ++i)
      ::usleep(10000);
    ASSERT_TRUE(testenv::exists(box.path("/var/tmp/fault/before-rename.stopped")));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(box.path("/data"))) left.push_back(e.path().filename().string());
    // /data must be empty, with neither a temporary nor the target, since the child died before
    // renaming; left.front() is evaluated only when the expectation fails, and then left is not
    // empty.
    EXPECT_TRUE(left.empty()) << left.front();
    // Clears the marker and anything left in /data, so the second temporary name starts from an
    // empty directory.
    fs::remove(box.path("/var/tmp/fault/before-rename.stopped"));
    for (const auto& e : fs::directory_iterator(box.path("/data"))) fs::remove(e.path());
  }
}

}  // namespace
