// The upload corpus (firmware taken out of requests, upload Base64) as a
// regression test.
#include "tests/unit/fuzz_corpus.h"

#define LLVMFuzzerTestOneInput upload_entry
#include "fuzz/upload_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(FuzzSeeds, Upload) { fuzzcorpus::run("upload", upload_entry); }

}  // namespace
