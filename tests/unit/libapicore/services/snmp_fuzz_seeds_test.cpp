// The SNMP agent file corpus as a regression test.
#include "tests/unit/fuzz_corpus.h"

#define LLVMFuzzerTestOneInput snmp_config_entry
#include "fuzz/snmp_config_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(FuzzSeeds, SnmpConfig) { fuzzcorpus::run("snmp_config", snmp_config_entry); }

}  // namespace
