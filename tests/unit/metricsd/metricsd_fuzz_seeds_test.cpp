// The exporter's fuzz corpus as a regression test.
#include "fuzz/metricsd_input_entry.h"
#include "tests/unit/fuzz_corpus.h"

TEST(MetricsdFuzzSeeds, EveryCorpusInputRuns) { fuzzcorpus::run("metricsd_input", metricsfuzz::run_one); }
