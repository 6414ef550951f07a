// The WebSocket frame and handshake corpora as regression tests.
#include "tests/unit/fuzz_corpus.h"

#define LLVMFuzzerTestOneInput fuzz_frames_entry
#include "fuzz/fuzz_frames.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput fuzz_handshake_entry
#include "fuzz/fuzz_handshake.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(FuzzSeeds, Frames) { fuzzcorpus::run("frames", fuzz_frames_entry); }

TEST(FuzzSeeds, Handshake) { fuzzcorpus::run("handshake", fuzz_handshake_entry); }

}  // namespace
