// libFuzzer target: bytes from a node connection through frame reassembly
// and message processing.
#include "fuzz/nodelink_frames_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlfuzz::run_one(data, size);
  return 0;
}
