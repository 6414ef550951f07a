// The node-frame corpus as a regression test.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/nodelink_frames_entry.h"
#include "tests/unit/fuzz_corpus.h"

namespace {

// Ids of the System V message queues this process last sent to or read from
// (/proc/sysvipc/msg: key msqid perms cbytes qnum lspid lrpid ...).
std::vector<long> queues_used_by_us() {
  std::ifstream in("/proc/sysvipc/msg");
  std::string line;
  std::getline(in, line);  // header
  std::vector<long> out;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    long key, id, perms, cbytes, qnum, lspid, lrpid;
    if (!(f >> key >> id >> perms >> cbytes >> qnum >> lspid >> lrpid)) continue;
    if (lspid == ::getpid() || lrpid == ::getpid()) out.push_back(id);
  }
  return out;
}

}  // namespace

// Every seed runs, and the target leaves no message queue behind (a fuzzing
// process that ends would otherwise leave one each time).
TEST(NodeFrameSeeds, EveryCorpusInputRuns) {
  fuzzcorpus::run("node_frames", nlfuzz::run_one);
  EXPECT_EQ(queues_used_by_us(), std::vector<long>{});
}
