// The corpus of how a message's raw text is taken, as a regression test.
#include "tests/unit/fuzz_corpus.h"

#define LLVMFuzzerTestOneInput message_kind_entry
#include "fuzz/message_kind_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(FuzzSeeds, MessageKind) { fuzzcorpus::run("message_kind", message_kind_entry); }

}  // namespace
