// libFuzzer target: the exporter's outside input (the credential file, the
// API's request-time log, image names as label values).
#include "fuzz/metricsd_input_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  metricsfuzz::run_one(data, size);
  return 0;
}
