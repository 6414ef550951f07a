// Runs the node-frame fuzz corpus through the fuzzer's entry point, so every
// seed (and every crash input added to the corpus) stays a regression test.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/nodelink_frames_entry.h"

TEST(NodeFrameSeeds, EveryCorpusInputRuns) {
  const std::string dir = std::string(APPLIANCE_SOURCE_DIR) + "/fuzz/corpus/node_frames";
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    SCOPED_TRACE(e->d_name);
    nlfuzz::run_one(bytes.data(), bytes.size());
    ++n;
  }
  ::closedir(d);
  EXPECT_GT(n, 0);
}
