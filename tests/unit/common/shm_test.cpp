/*
 * Tests for the device-image shared memory helpers. They cover creating the segment (kImageSize
 * bytes, mode 0600), writing and reading the segment id file under <root>/var/tmp/shared_id/id_no,
 * attaching read-write and read-only with size and owner checks, and parse_image_id. The ShmTest
 * fixture records every segment it makes and every address it attaches, and TearDown releases them
 * all. Tests that need to give files or segments to another user skip unless run as root.
 */
#include "common/shm.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/device_image/molvo_def.h"
#include "common/image_id.h"
#include "common/sandbox.h"
#include "tests/unit/sandbox_root.h"

namespace {

namespace fs = std::filesystem;

// Runs each test in its own sandbox root and removes every segment it made.
class ShmTest : public ::testing::Test {
 protected:
  // Every recorded attachment is detached first, then every recorded segment is removed, so no
  // segment made by a test outlives it.
  void TearDown() override {
    for (void* p : attached_) common::detach_image(p);
    for (int id : segments_) common::remove_segment(id);
  }
  int make_segment() {
    std::string err;
    // A negative id means creation failed, with the reason in err; only valid ids are recorded for
    // removal.
    int id = common::create_image_segment(&err);
    EXPECT_GE(id, 0) << err;
    if (id >= 0) segments_.push_back(id);
    return id;
  }
  int make_raw_segment(std::size_t size) {
    // A private segment of any chosen size, made directly with shmget, for testing the attach size
    // check.
    int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    EXPECT_GE(id, 0);
    if (id >= 0) segments_.push_back(id);
    return id;
  }
  void* attach(int id, std::string* err = nullptr) {
    // Only successful attachments are recorded, so TearDown never detaches a null address.
    void* p = common::attach_image(id, err);
    if (p != nullptr) attached_.push_back(p);
    return p;
  }
  // Writes any bytes as the id file, creating its directory if needed; an empty vector leaves a
  // zero-length file.
  void write_id_bytes(const std::vector<unsigned char>& bytes) {
    fs::create_directories(box_.path("/var/tmp/shared_id"));
    int fd = ::open(box_.path("/var/tmp/shared_id/id_no").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    if (!bytes.empty()) {
      ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ::close(fd);
  }

  testenv::SandboxRoot box_;
  std::vector<int> segments_;
  std::vector<void*> attached_;
};

TEST_F(ShmTest, CreateWriteIdReadIdAttach) {
  int id = make_segment();
  ASSERT_GE(id, 0);

  struct shmid_ds ds {};
  ASSERT_EQ(::shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_segsz, dimg::kImageSize);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);

  ASSERT_TRUE(common::write_shm_id_file(id));
  EXPECT_EQ(common::shm_id_file_path(), box_.path("/var/tmp/shared_id/id_no"));

  // The file is one native int, mode 0644, in a directory of mode 0755.
  struct stat st {};
  ASSERT_EQ(::stat(common::shm_id_file_path().c_str(), &st), 0);
  // The file holds exactly one int.
  EXPECT_EQ(st.st_size, static_cast<off_t>(sizeof(int)));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(box_.path("/var/tmp/shared_id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // No file named id_no.tmp.<pid> remains after the write.
  EXPECT_FALSE(fs::exists(box_.path("/var/tmp/shared_id/id_no.tmp.") + std::to_string(::getpid())));

  std::string err;
  std::optional<int> read = common::read_shm_id_file(&err);
  ASSERT_TRUE(read.has_value()) << err;
  EXPECT_EQ(*read, id);

  // Two attachments see the same zero-filled bytes, and each other's writes.
  auto* a = static_cast<unsigned char*>(attach(*read, &err));
  ASSERT_NE(a, nullptr) << err;
  auto* b = static_cast<unsigned char*>(attach(*read, &err));
  ASSERT_NE(b, nullptr) << err;
  // A fresh segment reads as zeros at its first and last byte, and a byte written through a is
  // seen through b because both map the same segment.
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(a[dimg::kImageSize - 1], 0);
  a[dimg::kImageSize - 1] = 0x5C;
  EXPECT_EQ(b[dimg::kImageSize - 1], 0x5C);
}

TEST_F(ShmTest, IdFileIsReplacedByANewId) {
  // A second write replaces the first id entirely, even though 42 is a much smaller number.
  ASSERT_TRUE(common::write_shm_id_file(1234567));
  ASSERT_TRUE(common::write_shm_id_file(42));
  EXPECT_EQ(common::read_shm_id_file(), std::optional<int>(42));
}

// The id file lives under world-writable /var/tmp: a symlink in its place
// (to a file of the right size), a FIFO (never waited for), another user's
// file or a directory somebody else made first are refused, with the
// reason; the writer refuses a foreign directory too.
TEST_F(ShmTest, IdFileThatIsNotOursIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away (chown)";
  const int id = make_segment();
  ASSERT_TRUE(common::write_shm_id_file(id));
  const std::string file = common::shm_id_file_path();
  const std::string dir = box_.path("/var/tmp/shared_id");
  testenv::TempDir elsewhere("shm_elsewhere");
  // The planted file holds exactly the bytes of a valid id, so any refusal comes from the kind of
  // entry and not from its content.
  const std::string planted = elsewhere.write("id_no", std::string(reinterpret_cast<const char*>(&id), sizeof id));
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* reason;
  };
  // Each case puts one kind of wrong entry in place. The read must fail, report the file as
  // unopened, and name the reason in err.
  const Case cases[] = {
      {"a symlink", [&] { ASSERT_EQ(::symlink(planted.c_str(), file.c_str()), 0); }, "is a symlink"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0); }, "is not a regular file"},
      {"another user's file",
       [&] {
         ASSERT_TRUE(common::write_shm_id_file(id));
         ASSERT_EQ(::chown(file.c_str(), 4321, 4321), 0);
       },
       "is owned by uid 4321"},
      {"another user's directory",
       [&] {
         ASSERT_TRUE(common::write_shm_id_file(id));
         ASSERT_EQ(::chown(dir.c_str(), 4321, 4321), 0);
       },
       "is owned by uid 4321"},
      {"a symlink in place of the directory",
       [&] {
         fs::remove_all(dir);
         ASSERT_EQ(::symlink(elsewhere.path().c_str(), dir.c_str()), 0);
       },
       "is a symlink"},
  };
  // The file is removed so the first case can create its symlink at that path.
  fs::remove(file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    std::string err;
    bool unopened = false;
    EXPECT_FALSE(common::read_shm_id_file(&err, &unopened));
    EXPECT_TRUE(unopened);
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    // Back to a directory of ours for the next case.
    if (fs::is_symlink(dir)) {
      fs::remove(dir);
    } else {
      ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    }
    std::error_code ec;
    fs::remove(file, ec);
  }
  // The writer refuses a directory somebody else made.
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 4321, 4321), 0);
  std::string err;
  // Because the directory belongs to another user, the write fails with the owner in err and
  // creates no file.
  EXPECT_FALSE(common::write_shm_id_file(id, &err));
  EXPECT_NE(err.find("is owned by uid 4321"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(file));
}

// Only a segment of root or of this user is taken for the image.
TEST_F(ShmTest, AnotherUsersSegmentIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a segment away";
  const int id = make_segment();
  struct shmid_ds ds {};
  ASSERT_EQ(::shmctl(id, IPC_STAT, &ds), 0);
  // Mode 0666 would let anyone attach, so the refusal can only come from the owner check on uid
  // 4321.
  ds.shm_perm.uid = 4321;
  ds.shm_perm.mode = 0666;
  ASSERT_EQ(::shmctl(id, IPC_SET, &ds), 0);
  std::string err;
  EXPECT_EQ(attach(id, &err), nullptr);
  EXPECT_NE(err.find("is owned by uid 4321"), std::string::npos) << err;
  EXPECT_EQ(common::attach_image_readonly(id, &err), nullptr);
}

TEST_F(ShmTest, SmallSegmentIsRefused) {
  int id = make_raw_segment(4096);
  ASSERT_GE(id, 0);
  std::string err;
  EXPECT_EQ(attach(id, &err), nullptr);
  // The error names the actual size, 4096.
  EXPECT_NE(err.find("4096"), std::string::npos) << err;

  // One byte short is still too small.
  int almost = make_raw_segment(dimg::kImageSize - 1);
  ASSERT_GE(almost, 0);
  EXPECT_EQ(attach(almost), nullptr);
}

TEST_F(ShmTest, BadSegmentIdIsRefused) {
  int id = make_segment();
  ASSERT_GE(id, 0);
  common::remove_segment(id);
  // The id is already removed, so segments_ is cleared to keep TearDown from removing it a second
  // time.
  segments_.clear();
  std::string err;
  EXPECT_EQ(attach(id, &err), nullptr);
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(attach(-1), nullptr);
}

TEST_F(ShmTest, MissingOrShortIdFile) {
  std::string err;
  bool unopened = false;
  // With no file at all, err names id_no and unopened is true.
  EXPECT_FALSE(common::read_shm_id_file(&err, &unopened).has_value());
  EXPECT_NE(err.find("id_no"), std::string::npos) << err;
  EXPECT_TRUE(unopened);

  write_id_bytes({});
  err.clear();
  EXPECT_FALSE(common::read_shm_id_file(&err, &unopened).has_value());
  EXPECT_FALSE(err.empty());
  // The empty file was opened but holds too few bytes, so unopened stays false while err is set.
  EXPECT_FALSE(unopened);

  // Two bytes are fewer than an int, so the read fails.
  write_id_bytes({1, 2});
  EXPECT_FALSE(common::read_shm_id_file().has_value());

  // Extra bytes after the int are not looked at.
  int id = 0x01020304;
  // sizeof id + 2 bytes filled with 0xEE, whose first sizeof id bytes are then replaced by id in
  // native byte order.
  std::vector<unsigned char> bytes(sizeof id + 2, 0xEE);
  std::memcpy(bytes.data(), &id, sizeof id);
  write_id_bytes(bytes);
  EXPECT_EQ(common::read_shm_id_file(), std::optional<int>(id));
}

TEST(ImageId, TheDaemonsArgumentInHexadecimal) {
  struct Case {
    const char* text;
    std::optional<int> id;
  };
  // The text is hexadecimal with an optional 0x prefix and must fit a non-negative int, so
  // 7FFFFFFF is accepted and 80000000 is refused. Signs, empty text, non-hex characters and 17
  // digits are refused.
  const Case cases[] = {
      {"0", 0},           {"1a", 0x1a},        {"7FFFFFFF", 0x7FFFFFFF}, {"0x10", 0x10},
      {"80000000", {}},   {"", {}},            {"-1", {}},               {"-0", {}},
      {"+1", {}},         {"-d", {}},          {"12g", {}},              {"123456789abcdef01", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(common::parse_image_id(c.text), c.id) << c.text;
}

TEST_F(ShmTest, WriteFailsWhenDirectoryCannotBeMade) {
  // A file where the directory should be.
  fs::create_directories(box_.path("/var/tmp"));
  // A plain file at the directory's path makes creating the directory fail.
  int fd = ::open(box_.path("/var/tmp/shared_id").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_FALSE(common::write_shm_id_file(7));
}

TEST_F(ShmTest, ReadOnlyAttachSeesWritesAndCannotWrite) {
  int id = make_segment();
  auto* rw = static_cast<dimg::molvo_def*>(attach(id));
  ASSERT_NE(rw, nullptr);
  std::string err;
  const auto* ro = static_cast<const dimg::molvo_def*>(common::attach_image_readonly(id, &err));
  ASSERT_NE(ro, nullptr) << err;
  rw->units[3].channel[2].real_value = 21.5f;
  // A write through the read-write mapping is seen at once through the read-only one.
  EXPECT_EQ(ro->units[3].channel[2].real_value, 21.5f);
  // A write through the read-only mapping faults.
  EXPECT_DEATH(const_cast<dimg::molvo_def*>(ro)->units[3].channel[2].real_value = 1.0f, "");
  // ro was not recorded in attached_, so it is detached here.
  common::detach_image(ro);
  // The size check holds as for the read-write attach.
  EXPECT_EQ(common::attach_image_readonly(make_raw_segment(4096), &err), nullptr);
  EXPECT_NE(err.find("smaller than the device image"), std::string::npos) << err;
}

}  // namespace
