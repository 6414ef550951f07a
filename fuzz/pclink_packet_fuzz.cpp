// PC link input: arbitrary bytes from a client, in reads of varying size,
// through the login dialogue, the packet extractor and the request parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/device_image/molvo_def.h"
#include "runtime/debuglog.h"
#include "pcservers/pclink/login.h"
#include "pcservers/pclink/packet.h"

namespace {

// Built once: a zeroed image whose profile 1 is in use and valid, with user "user", data password
// "pw" and access byte 0x83, so the fuzzer can log in.
const dimg::molvo_def& image() {
  static std::unique_ptr<dimg::molvo_def> img = [] {
    auto p = std::make_unique<dimg::molvo_def>();
    std::memset(p.get(), 0, sizeof(dimg::molvo_def));
    std::memcpy(p->profiles[1].username, "user", 4);
    std::memcpy(p->profiles[1].data_password, "pw", 2);
    p->profiles[1].in_use = 1;
    p->profiles[1].valid = 1;
    p->profiles[1].access_level[0] = 0x83;
    return p;
  }();
  return *img;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  runtime::set_debug_level(-1);
  if (size < 1) return 0;
  // Byte 0 sets the read size, 1 to 64 bytes; for example, 70 gives 1 + 70 % 64 = 7.
  const std::size_t chunk = 1 + data[0] % 64;
  const char* p = reinterpret_cast<const char*>(data + 1);
  const std::size_t n = size - 1;

  pclink::LoginDialogue login(&image(), 0);
  std::string buffer;
  std::string request;
  for (std::size_t i = 0; i < n; i += chunk) {
    const std::size_t len = n - i < chunk ? n - i : chunk;
    // Until the dialogue leaves the waiting step, each read goes to the login; on success its
    // leftover bytes start the packet buffer, so packet bytes that came in the same read are kept.
    if (login.step() == pclink::LoginDialogue::Step::kWaiting) {
      login.feed(p + i, len, 1);
      if (login.step() == pclink::LoginDialogue::Step::kSucceeded) buffer = login.take_leftover();
      continue;
    }
    buffer.append(p + i, len);
    // Each extracted request must begin with a blank and hold no ETX, parse within the word and
    // data limits in both forms, and frame between STX and ETX.
    while (pclink::next_packet(buffer, request, 5)) {
      if (request.empty() || request[0] != ' ' || request.find(pclink::kEtx) != std::string::npos) abort();
      const pclink::Request a = pclink::parse_request(request, pclink::RequestForm::kData);
      const pclink::Request b = pclink::parse_request(request, pclink::RequestForm::kFrequency);
      if (a.data.size() > pclink::kDataLimit || a.command.size() > pclink::kWordLimit ||
          a.name.size() > pclink::kWordLimit || b.name.size() > pclink::kWordLimit)
        abort();
      const std::string framed = pclink::frame_lines(a.data + "\n" + b.name);
      if (framed.front() != pclink::kStx || framed.back() != pclink::kEtx) abort();
    }
    // Whatever stays unextracted is trimmed to the receive cap after every read.
    pclink::enforce_receive_cap(buffer, 5);
    if (buffer.size() > pclink::kReceiveCap) abort();
  }
  // After the input, a closed peer and a late tick drive the dialogue's ending paths.
  login.peer_closed(2);
  login.tick(1000000);
  return 0;
}
