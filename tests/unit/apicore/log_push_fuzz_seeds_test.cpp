// Runs the corpora of the log file and local push stream fuzz targets through
// the targets' entry points, so that every seed (and every crash input added
// to a corpus) stays a regression test in the normal build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#define LLVMFuzzerInitialize log_reader_init
#define LLVMFuzzerTestOneInput log_reader_entry
#include "fuzz/log_reader_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#undef LLVMFuzzerInitialize
#define LLVMFuzzerTestOneInput local_push_entry
#include "fuzz/local_push_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

template <typename Entry>
void run_corpus(const char* name, Entry entry) {
  const std::filesystem::path dir = std::filesystem::path(APPLIANCE_SOURCE_DIR) / "fuzz" / "corpus" / name;
  int seen = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(file.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0) << file.path();
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

TEST(FuzzSeeds, LogFiles) {
  ASSERT_EQ(log_reader_init(nullptr, nullptr), 0);
  run_corpus("log_reader", log_reader_entry);
}

TEST(FuzzSeeds, LocalPushStream) { run_corpus("local_push", local_push_entry); }

}  // namespace
