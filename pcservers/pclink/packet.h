// Packets of the PC link as the servers read them: the packet scanner with
// its log, the receive cap and the request parser. The framing itself
// (kStx, kEtx, frame(), frame_lines()) is common/pclink_framing.h.
#pragma once

#include <cstddef>
#include <string>

#include "common/pclink_framing.h"

namespace pclink {

// A client's receive buffer may hold at most this many bytes without a
// complete packet; beyond it the buffered bytes are dropped.
constexpr std::size_t kReceiveCap = 64 * 1024;

// Takes the next complete packet out of `buffer`.
//  - Bytes before the first STX are dropped; without any STX the buffer is
//    kept (waiting for more data) and false is returned.
//  - Without an end byte after the STX, false (waiting for more data).
//  - Otherwise `request` becomes the packet's text with the STX replaced by
//    a blank, the packet is removed from the buffer, and true is returned.
// Logs the scanning steps (fd names the socket in the log) at `log_level`.
bool next_packet(std::string& buffer, std::string& request, int fd = -1, int log_level = 7);

// Called once the complete packets are taken out: a buffer still above the
// cap holds no packet and never will; it is dropped (logged) and true is
// returned.
bool enforce_receive_cap(std::string& buffer, int fd);

// A request text parsed the way both servers read it:
//   command word, group (<= 2 digits), slave (<= 3), channel (<= 2), name,
// then either the data (pcprog: everything after the blanks that follow the
// name, up to 256 characters) or a frequency number (pcstatus).
struct Request {
  std::string command;
  int group = -1;
  int slave = -1;
  int channel = -1;
  std::string name;
  std::string data;
  int frequency = -1;
  bool has_frequency = false;
  // The command word or the name was longer than 4095 characters; the
  // other items are not parsed then.
  bool overlong = false;
};

constexpr std::size_t kWordLimit = 4095;
constexpr std::size_t kDataLimit = 256;

enum class RequestForm { kData, kFrequency };

// `text` is the request text as next_packet() gives it (leading blank).
Request parse_request(const std::string& text, RequestForm form = RequestForm::kData);

}  // namespace pclink
