// The file helpers: whole-file reads, complete writes and atomic replacement.
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/unit/sandbox_root.h"

namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  std::string read(const std::string& path) {
    std::string out;
    EXPECT_TRUE(rt::read_whole_file(path, &out)) << path;
    return out;
  }
  // Names in the directory other than `keep`.
  int others(const std::string& keep) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) n += e.path().filename() != keep;
    return n;
  }
  testenv::TempDir tmp_{"files_test"};
  const std::string dir_ = tmp_.path();
};

TEST_F(FilesTest, ReplaceWritesWholeFilesWithTheirModeAndLeavesNoTemporary) {
  const std::string path = dir_ + "/target";
  const std::string big(200000, 'b');
  const mode_t old_umask = ::umask(077);
  struct Case {
    std::string data;
    unsigned mode;
    bool sync;
  };
  const Case cases[] = {
      {"first", 0644, false}, {big, 0600, true}, {std::string("\0x\0", 3), 0755, false}, {"", 0640, true}};
  for (const Case& c : cases) {
    rt::ReplaceOptions o;
    o.mode = c.mode;
    o.sync = c.sync;
    rt::ReplaceFailure why = rt::ReplaceFailure::kWrite;
    ASSERT_TRUE(rt::replace_file(path, c.data, o, &why)) << c.mode;
    EXPECT_EQ(why, rt::ReplaceFailure::kNone);
    EXPECT_EQ(read(path), c.data);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << "whatever the umask";
    EXPECT_EQ(others("target"), 0);
  }
  ::umask(old_umask);
}

TEST_F(FilesTest, ReplaceReportsTheStepThatFailed) {
  rt::ReplaceFailure why = rt::ReplaceFailure::kNone;
  // No directory for the temporary.
  EXPECT_FALSE(rt::replace_file(dir_ + "/missing/target", "x", {}, &why));
  EXPECT_EQ(why, rt::ReplaceFailure::kCreate);
  EXPECT_EQ(errno, ENOENT);
  // A directory where the file should be: the rename fails, the temporary
  // (with its own name) is gone.
  fs::create_directory(dir_ + "/target");
  rt::ReplaceOptions o;
  o.temp_name = ".upload-XXXXXX";
  EXPECT_FALSE(rt::replace_file(dir_ + "/target", "x", o, &why));
  EXPECT_EQ(why, rt::ReplaceFailure::kRename);
  EXPECT_EQ(others("target"), 0);
}

TEST_F(FilesTest, ReadAndWriteWholeFiles) {
  std::string out = "stale";
  EXPECT_FALSE(rt::read_whole_file(dir_ + "/none", &out));
  const std::string path = dir_ + "/data";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string data(300000, 'w');
  EXPECT_TRUE(rt::write_all(fd, data));
  ::close(fd);
  EXPECT_EQ(read(path), data);
  // A closed descriptor: the write fails.
  EXPECT_FALSE(rt::write_all(fd, "x"));
}

}  // namespace
