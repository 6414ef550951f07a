// The node-frame corpus as a regression test.
#include "fuzz/nodelink_frames_entry.h"
#include "tests/unit/fuzz_corpus.h"

TEST(NodeFrameSeeds, EveryCorpusInputRuns) { fuzzcorpus::run("node_frames", nlfuzz::run_one); }
