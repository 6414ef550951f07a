// File and Base64 helpers.
#include "libapicore/services/file_functions.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/unit/sandbox_root.h"

namespace {

// Fixture whose helpers all work inside dir_, the path of the testenv::TempDir made for this
// fixture. They build paths, write raw bytes, list entries and read link targets through POSIX
// calls, so the checks do not depend on the helpers under test.
class TempDir : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The stream is opened in binary mode and truncates any old file. operator<< writes all size()
  // bytes of the string, so embedded NULs from all_bytes() reach the file intact.
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(path(name), std::ios::binary);
    out << bytes;
  }
  // An empty sub lists dir_ itself. A directory that cannot be opened leaves d null, so the loop
  // condition yields nullptr at once and the result is an empty set instead of a crash.
  std::set<std::string> entries(const std::string& sub = "") const {
    std::set<std::string> names;
    DIR* d = ::opendir((sub.empty() ? dir_ : path(sub)).c_str());
    while (dirent* e = d ? ::readdir(d) : nullptr) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    if (d) ::closedir(d);
    return names;
  }
  // readlink does not NUL-terminate, so the returned length n builds the string. A missing path or
  // a non-link gives n < 0 and therefore "". Targets longer than 512 bytes come back cut at 512.
  std::string link_target(const std::string& name) const {
    char buf[512];
    const ssize_t n = ::readlink(path(name).c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, std::size_t(n));
  }

  // tmp_ is declared before dir_, so it exists when dir_ is initialised from tmp_.path(). Swapping
  // the two declarations would read an unconstructed member.
  testenv::TempDir tmp_{"file_functions_test"};
  const std::string dir_ = tmp_.path();
};

// Every byte value 0..255 once, then "\0\0tail". The explicit length 6 is needed because a char*
// constructor would stop at the first NUL. The total is 262 bytes, and 262 = 87*3 + 1, so the
// encoding is 88 groups ending in "==".
std::string all_bytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s + std::string("\0\0tail", 6);
}

// ---------------------------------------------------------------------------
// Base64
// ---------------------------------------------------------------------------

TEST(Base64, EncodesStandardVectors) {
  // Inputs of length 0 to 6 cover each padding case: length % 3 == 1 ends in "==", == 2 ends in
  // "=", and == 0 has no padding.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  // Each vector goes through the encoder, the lenient decoder and the strict decoder. The strict
  // result lands in a fresh string each time.
  for (const auto& v : vectors) {
    EXPECT_EQ(qel::FileFunctions::base64_encode(std::string(v.first)), v.second);
    EXPECT_EQ(qel::FileFunctions::base64_decode(v.second), v.first);
    std::string strict;
    EXPECT_TRUE(qel::FileFunctions::base64_decode_strict(v.second, strict)) << v.second;
    EXPECT_EQ(strict, v.first);
  }
  // Input 0xfb 0xff encodes to the characters '+' and '/', the two alphabet entries that no
  // alphanumeric vector reaches.
  EXPECT_EQ(qel::FileFunctions::base64_encode(std::string("\xfb\xff", 2)), "+/8=");

  // A 262-byte round trip with embedded NULs and high bytes. It checks that neither decoder treats
  // NUL as an end and that no char sign extension corrupts a byte.
  const std::string bytes = all_bytes();
  const std::string text = qel::FileFunctions::base64_encode(bytes);
  EXPECT_EQ(qel::FileFunctions::base64_decode(text), bytes);
  std::string strict;
  ASSERT_TRUE(qel::FileFunctions::base64_decode_strict(text, strict));
  EXPECT_EQ(strict, bytes);
}

// The lenient decoder keeps what it decoded before the first non-alphabet character. Padding also
// ends it: "Zg==Zm9v" yields only "f". A trailing lone character such as the 'Y' in "Zm9vY" holds
// 6 bits, too few for a byte, so it is dropped.
TEST(Base64, LenientDecoderStopsAtTheFirstForeignCharacter) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zm9v YmFy", "foo"},  {"Zm9v\nYmFy", "foo"}, {"Zm9v\r\nYmFy", "foo"}, {"Zg==Zm9v", "f"},
      {"Zm9vYm", "foob"},    {"Zm9vYmE", "fooba"}, {"Zm9vY", "foo"},        {"*Zm9v", ""},
      {"Zm9v-YmFy", "foo"},
  };
  for (const auto& c : cases) EXPECT_EQ(qel::FileFunctions::base64_decode(c.first), c.second) << c.first;
}

// Whitespace anywhere, '-' and '_', wrong padding counts ("Zg=", "Zg==="), a lone trailing
// character and data after padding all make the strict decoder return false.
TEST(Base64, StrictDecoderRefusesAnythingOutsideTheAlphabet) {
  const char* refused[] = {"Zm9v YmFy", "Zm9v\nYmFy", "Zm9v\n", " Zm9v", "Zm9v*", "Zg==Zm9v",
                           "Zg=",       "Zg===",      "Zm9vY",  "=",     "Zm9-",  "Zm9v_A=="};
  for (const char* text : refused) {
    // out is preset so the test can see that a refusal also clears it, and no partial output
    // survives.
    std::string out = "previous";
    EXPECT_FALSE(qel::FileFunctions::base64_decode_strict(text, out)) << text;
    EXPECT_TRUE(out.empty()) << text;
  }
  // Unpadded final groups are whole bytes.
  std::string out;
  // Unlike a wrong padding count, a two- or three-character final group without '=' is accepted:
  // "Ym" gives the one byte 'b'.
  EXPECT_TRUE(qel::FileFunctions::base64_decode_strict("Zm9vYm", out));
  EXPECT_EQ(out, "foob");
}

// ---------------------------------------------------------------------------
// Names and files
// ---------------------------------------------------------------------------

TEST(FileNames, Slashes) {
  EXPECT_TRUE(qel::FileFunctions::does_file_name_contain_slashes("a/b"));
  EXPECT_TRUE(qel::FileFunctions::does_file_name_contain_slashes("/"));
  EXPECT_TRUE(qel::FileFunctions::does_file_name_contain_slashes("../x"));
  // ".." holds no slash and so passes this check. The check alone does not rule out
  // parent-directory names.
  EXPECT_FALSE(qel::FileFunctions::does_file_name_contain_slashes(".."));
  EXPECT_FALSE(qel::FileFunctions::does_file_name_contain_slashes("voice.wav"));
}

// does_file_exist is true for directories and false for a dangling symlink, so it follows links.
// is_directory follows a link to a directory.
TEST_F(TempDir, ExistenceAndDirectories) {
  write("file", "x");
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(path("sub").c_str(), path("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);

  EXPECT_TRUE(qel::FileFunctions::does_file_exist(path("file")));
  EXPECT_TRUE(qel::FileFunctions::does_file_exist(path("sub")));
  EXPECT_FALSE(qel::FileFunctions::does_file_exist(path("missing")));
  // The link exists, but its target does not, and the test expects false.
  EXPECT_FALSE(qel::FileFunctions::does_file_exist(path("dangling")));
  EXPECT_TRUE(qel::FileFunctions::is_directory(path("sub")));
  EXPECT_TRUE(qel::FileFunctions::is_directory(path("dirlink")));
  EXPECT_FALSE(qel::FileFunctions::is_directory(path("file")));
  EXPECT_FALSE(qel::FileFunctions::is_directory(path("missing")));
}

// force_symlink returns false on success and true on failure. It replaces an existing link or a
// regular file, stores the target text verbatim even when relative or missing, and leaves no extra
// names in the directory.
TEST_F(TempDir, ForceSymlinkReplacesInOneStep) {
  write("old.pem", "old");
  write("new.pem", "new");
  EXPECT_FALSE(qel::FileFunctions::force_symlink(path("old.pem"), path("live.pem")));
  EXPECT_EQ(link_target("live.pem"), path("old.pem"));

  EXPECT_FALSE(qel::FileFunctions::force_symlink(path("new.pem"), path("live.pem")));
  EXPECT_EQ(link_target("live.pem"), path("new.pem"));

  write("plain", "was a file");
  // "plain" was a regular file, and it is still replaced. The relative target is kept as given and
  // is not resolved against dir_.
  EXPECT_FALSE(qel::FileFunctions::force_symlink("relative-target", path("plain")));
  EXPECT_EQ(link_target("plain"), "relative-target");

  // No temporary names are left behind.
  EXPECT_EQ(entries(), (std::set<std::string>{"live.pem", "new.pem", "old.pem", "plain"}));

  // Failure is reported as true.
  EXPECT_TRUE(qel::FileFunctions::force_symlink(path("new.pem"), path("missing-dir/live.pem")));
}

// An empty directory and a missing one both give "". Only regular files whose names do not start
// with '.' qualify: a_dir, .hidden and the symlink b_link are passed over for "target".
TEST_F(TempDir, FirstRegularFileSkipsDirectoriesLinksAndHiddenFiles) {
  EXPECT_EQ(qel::FileFunctions::read_first_file_name_in_dir(dir_), "");
  EXPECT_EQ(qel::FileFunctions::read_first_file_name_in_dir(path("missing")), "");

  ASSERT_EQ(::mkdir(path("a_dir").c_str(), 0755), 0);
  write(".hidden", "x");
  write("target", "x");
  ASSERT_EQ(::symlink(path("target").c_str(), path("b_link").c_str()), 0);
  EXPECT_EQ(qel::FileFunctions::read_first_file_name_in_dir(dir_), "target");

  // With target gone, b_link dangles and a_dir is a directory, so no entry qualifies and the
  // result is "".
  ASSERT_EQ(::unlink(path("target").c_str()), 0);
  EXPECT_EQ(qel::FileFunctions::read_first_file_name_in_dir(dir_), "");
}

// The directory name holds a space and one file name holds shell syntax. The test expects both to
// be handled as literal names, with no "injected" file created anywhere.
TEST_F(TempDir, DeleteAllFilesUsesNoShell) {
  ASSERT_EQ(::mkdir(path("pending dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("pending dir/sub").c_str(), 0755), 0);
  write("keep", "outside");
  write("pending dir/a.bin", "1");
  write("pending dir/*; touch injected", "2");
  write("pending dir/.hidden", "3");
  ASSERT_EQ(::symlink(path("keep").c_str(), path("pending dir/link").c_str()), 0);

  // Regular files and the symlink are removed, but "keep", the link's target outside the
  // directory, survives. Hidden files and subdirectories are left in place.
  qel::FileFunctions::delete_all_files_in_dir(path("pending dir"));
  EXPECT_EQ(entries("pending dir"), (std::set<std::string>{".hidden", "sub"}));
  EXPECT_EQ(entries(), (std::set<std::string>{"keep", "pending dir"}));
  EXPECT_TRUE(qel::FileFunctions::does_file_exist(path("keep")));

  // A missing directory is a silent no-op; the test only requires that it does not throw or crash.
  qel::FileFunctions::delete_all_files_in_dir(path("missing"));  // nothing to do, no failure
}

// The path overload returns an unsigned size and 0 for a missing file, so an empty file and a
// missing one look the same.
TEST_F(TempDir, SizesAndWholeFileReads) {
  const std::string bytes = all_bytes();
  write("blob", bytes);
  EXPECT_EQ(qel::FileFunctions::get_file_size(path("blob")), bytes.size());
  EXPECT_EQ(qel::FileFunctions::get_file_size(path("missing")), 0u);

  std::FILE* f = std::fopen(path("blob").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // The FILE* overload returns a long and, as the next check shows, leaves the position at the end
  // of the file. A caller must rewind before reading.
  EXPECT_EQ(qel::FileFunctions::get_file_size(f), long(bytes.size()));
  EXPECT_EQ(std::ftell(f), long(bytes.size()));
  std::fclose(f);
  // The cast picks the FILE* overload for the null pointer, which then returns 0.
  EXPECT_EQ(qel::FileFunctions::get_file_size(static_cast<std::FILE*>(nullptr)), 0);

  // The whole file comes back with its NULs kept. A missing file and an empty file both give "",
  // and read_file_as_base64 then gives "" as well.
  EXPECT_EQ(qel::FileFunctions::read_file_to_string(path("blob")), bytes);
  EXPECT_EQ(qel::FileFunctions::read_file_as_base64(path("blob")), qel::FileFunctions::base64_encode(bytes));
  EXPECT_EQ(qel::FileFunctions::read_file_to_string(path("missing")), "");
  EXPECT_EQ(qel::FileFunctions::read_file_as_base64(path("missing")), "");
  write("empty", "");
  EXPECT_EQ(qel::FileFunctions::read_file_to_string(path("empty")), "");
}

}  // namespace
