// libFuzzer target: arbitrary bytes as the programming server's stream that
// the local push handler reads on 127.0.0.1:9000.
//
// Input layout: byte 0 gives the size of the reads (1 + byte % 16 bytes, as
// the handler reads at most 16 bytes at a time); the rest is the stream. A
// read that ends in the byte 0xFE is followed by a quiet period (the pending
// change is reported, as when a read brings nothing).
//
// The bytes go through the same steps as LocalPushNotificationHandler::run:
// append, parse_stream, keep the unfinished last line. Checked: the pending
// list is empty or one triple, a quiet period empties it, and the kept text
// holds no newline.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "libapicore/services/local_push_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The handler reports unparsable lines; keep the fuzzer's output quiet.
  static const bool quiet = [] {
    std::cerr.rdbuf(nullptr);
    return true;
  }();
  (void)quiet;

  const std::size_t read_size = 1 + data[0] % 16;
  qel::LocalPushNotificationHandler handler([](int, int, int) {});

  std::string buffer;
  std::vector<int> pending;
  for (std::size_t pos = 1; pos < size; pos += read_size) {
    const std::size_t n = pos + read_size <= size ? read_size : size - pos;
    buffer.append(reinterpret_cast<const char*>(data + pos), n);
    pending = handler.parse_stream(buffer, pending);
    buffer = qel::LocalPushNotificationHandler::get_last_line(buffer);
    if (!pending.empty() && pending.size() != 3) std::abort();
    if (buffer.find('\n') != std::string::npos) std::abort();
    if (data[pos + n - 1] == 0xFE) {
      handler.push(pending);
      if (!pending.empty()) std::abort();
    }
  }
  handler.push(pending);
  return 0;
}
