// Runs the SNMP agent file corpus through the libFuzzer target's entry point,
// so that every seed (and every crash input added to the corpus) stays a
// regression test in the normal build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#define LLVMFuzzerTestOneInput snmp_config_entry
#include "fuzz/snmp_config_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(FuzzSeeds, SnmpConfig) {
  const std::filesystem::path dir = std::filesystem::path(APPLIANCE_SOURCE_DIR) / "fuzz" / "corpus" / "snmp_config";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(snmp_config_entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0)
        << entry.path();
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
