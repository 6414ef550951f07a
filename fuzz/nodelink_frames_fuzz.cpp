// libFuzzer target: bytes from a node connection through frame reassembly
// and message processing.
#include <fcntl.h>
#include <unistd.h>

#include "fuzz/nodelink_frames_entry.h"

// The node link prints some of its lines on standard output whatever the
// debug switches say; libFuzzer reports on standard error, so standard
// output goes to /dev/null and a run stays readable.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 1);
    ::close(null);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlfuzz::run_one(data, size);
  return 0;
}
