// Runs a fuzz target's corpus (fuzz/corpus/<name>) through the target's entry
// point, so that every seed, and every crash input added to a corpus, stays a
// regression test in the normal build.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <type_traits>

namespace fuzzcorpus {

// `entry` is called with (data, size) for every file of the corpus; an entry
// that returns an int (a libFuzzer entry point) must return 0.
template <typename Entry>
void run(const char* name, Entry entry) {
  const std::filesystem::path dir = std::filesystem::path(APPLIANCE_SOURCE_DIR) / "fuzz" / "corpus" / name;
  int seen = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    if (file.path().filename().string()[0] == '.') continue;
    std::ifstream in(file.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(file.path().string());
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if constexpr (std::is_same_v<decltype(entry(data, bytes.size())), int>) {
      EXPECT_EQ(entry(data, bytes.size()), 0);
    } else {
      entry(data, bytes.size());
    }
    ++seen;
  }
  EXPECT_GT(seen, 0) << dir;
}

}  // namespace fuzzcorpus
