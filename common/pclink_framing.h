// The framing of the PC link (the programming server on port 9000 and the
// status server on port 9001): a packet is 0x02 (STX), a text, 0x07 (the end
// byte, called "ETX" in the servers' log). Requests and replies are framed
// alike; a reply of several lines travels as several packets back to back.
//
// The servers (pcservers/pclink), the API library's push source, which reads
// the programming server's echo of changes, and the simulator's stand-in for
// that echo all frame and unframe through these.
#pragma once

#include <cstddef>
#include <string>

namespace pclink {

constexpr char kStx = '\x02';
constexpr char kEtx = '\x07';

// 0x02, text, 0x07.
inline std::string frame(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(kStx);
  out.append(text);
  out.push_back(kEtx);
  return out;
}

// A reply of several lines as back-to-back packets: 0x07 0x02 after every
// line feed that ends a line but the last, then framed.
inline std::string frame_lines(const std::string& text) {
  std::string body;
  body.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    body.push_back(text[i]);
    if (text[i] == '\n' && i + 1 < text.size()) {
      body.push_back(kEtx);
      body.push_back(kStx);
    }
  }
  return frame(body);
}

}  // namespace pclink
