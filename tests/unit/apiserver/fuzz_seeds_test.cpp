// Runs the fuzz corpus through the same entry points as the libFuzzer
// targets, so that every seed (and every crash input added to the corpus)
// stays a regression test in the normal build.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define LLVMFuzzerTestOneInput fuzz_frames_entry
#include "fuzz/fuzz_frames.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput fuzz_handshake_entry
#include "fuzz/fuzz_handshake.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

std::vector<std::string> corpus(const std::string& name) {
  std::vector<std::string> inputs;
  const std::string dir = std::string(APPLIANCE_SOURCE_DIR) + "/fuzz/corpus/" + name;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return inputs;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  closedir(d);
  return inputs;
}

TEST(FuzzSeeds, Frames) {
  auto inputs = corpus("frames");
  ASSERT_FALSE(inputs.empty());
  for (const auto& in : inputs) {
    EXPECT_EQ(fuzz_frames_entry(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), 0);
  }
}

TEST(FuzzSeeds, Handshake) {
  auto inputs = corpus("handshake");
  ASSERT_FALSE(inputs.empty());
  for (const auto& in : inputs) {
    EXPECT_EQ(fuzz_handshake_entry(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), 0);
  }
}

}  // namespace
