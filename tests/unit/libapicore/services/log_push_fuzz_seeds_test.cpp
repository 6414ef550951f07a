// The corpora of the log file and local push stream fuzz targets as
// regression tests.
#include "tests/unit/fuzz_corpus.h"

#define LLVMFuzzerInitialize log_reader_init
#define LLVMFuzzerTestOneInput log_reader_entry
#include "fuzz/log_reader_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#undef LLVMFuzzerInitialize
#define LLVMFuzzerTestOneInput local_push_entry
#include "fuzz/local_push_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(FuzzSeeds, LogFiles) {
  ASSERT_EQ(log_reader_init(nullptr, nullptr), 0);
  fuzzcorpus::run("log_reader", log_reader_entry);
}

TEST(FuzzSeeds, LocalPushStream) { fuzzcorpus::run("local_push", local_push_entry); }

}  // namespace
