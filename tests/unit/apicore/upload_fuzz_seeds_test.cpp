// Runs the upload corpus (firmware taken out of requests, upload Base64)
// through the libFuzzer target's entry point, so that every seed and every
// crash input added to the corpus stays a regression test in the normal build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#define LLVMFuzzerTestOneInput upload_entry
#include "fuzz/upload_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(FuzzSeeds, Upload) {
  const std::filesystem::path dir = std::filesystem::path(APPLIANCE_SOURCE_DIR) / "fuzz" / "corpus" / "upload";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(upload_entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0) << entry.path();
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
