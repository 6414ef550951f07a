/*
 * Takes framed packets out of a client's receive buffer, drops a buffer that grows past the cap
 * without yielding one, and splits a request text into its fields. The server calls next_packet
 * until it returns false, then enforce_receive_cap. Each request text can then be parsed by
 * parse_request as a command, group, slave, channel and name, followed by data or a frequency.
 */
#include "pcservers/pclink/packet.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "runtime/debuglog.h"

namespace pclink {

bool next_packet(std::string& buffer, std::string& request, int fd, int log_level) {
  if (buffer.empty()) return false;
  runtime::dbgln(log_level, " processing buffer for socket %d", fd);
  if (buffer[0] != kStx) {
    runtime::dbg(log_level, " packet does not start with STX! ");
    runtime::dbg(log_level, " Scanning for STX...");
    // The search starts at 1 because position 0 is already known not to be the STX.
    const std::size_t stx = buffer.find(kStx, 1);
    // Without any STX nothing is discarded, so only the receive cap bounds such a buffer.
    if (stx == std::string::npos) {
      runtime::dbgln(log_level, "...NOT FOUND!");
      runtime::dbgln(log_level, " Unable to process packet.. STX never found, waiting for more data.");
      runtime::dbgln(log_level + 1, "  current buffer=%s", buffer.c_str());
      return false;
    }
    runtime::dbgln(log_level, "...Found.");
    runtime::dbgln(log_level, "  Discarding data prior to STX.");
    buffer.erase(0, stx);
    runtime::dbgln(log_level + 1, " new buffer=%s", buffer.c_str());
  }
  runtime::dbg(log_level, " Scanning for ETX...");
  const std::size_t etx = buffer.find(kEtx);
  if (etx == std::string::npos) {
    runtime::dbgln(log_level, "...NOT FOUND!");
    runtime::dbgln(log_level, "  Packet is incomplete, waiting for more data in buffer.");
    return false;
  }
  runtime::dbgln(log_level, "...Found at byte %d.", static_cast<int>(etx));
  // Example: "<STX>get 1 2 3 x<ETX>tail" gives the request " get 1 2 3 x" and leaves "tail" in the
  // buffer. The blank lets parse_request's %*c skip the first character.
  request.assign(buffer, 0, etx);
  request[0] = ' ';
  runtime::dbgln(log_level, "  Processing packet: %s", request.c_str());
  runtime::dbgln(log_level, "  Removing packet from buffer.");
  buffer.erase(0, etx + 1);
  runtime::dbgln(log_level + 1, "  new buffer=%s", buffer.c_str());
  return true;
}

bool enforce_receive_cap(std::string& buffer, int fd) {
  if (buffer.size() <= kReceiveCap) return false;
  runtime::dbgln(1, "Receive buffer of socket %d over %zu bytes without a packet, dropped.", fd, kReceiveCap);
  buffer.clear();
  // shrink_to_fit also gives back the capacity that the oversized buffer had grown to.
  buffer.shrink_to_fit();
  return true;
}

namespace {

// Length of the first word after the leading character (which %*c skips).
std::size_t first_word_length(const char* s) {
  if (*s == '\0') return 0;
  ++s;
  while (*s != '\0' && std::isspace(static_cast<unsigned char>(*s))) ++s;
  std::size_t n = 0;
  while (s[n] != '\0' && !std::isspace(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

}  // namespace

Request parse_request(const std::string& text, RequestForm form) {
  Request r;
  const char* s = text.c_str();
  // The overlength check runs before sscanf. Otherwise %4095s would stop at 4095 characters and
  // feed the rest of the word to the number conversions.
  if (first_word_length(s) > kWordLimit) {
    r.overlong = true;
    return r;
  }
  // One extra byte holds the terminator that %4095s writes after a full-length word.
  std::vector<char> cmd(kWordLimit + 1, '\0');
  std::vector<char> name(kWordLimit + 1, '\0');
  int after_name = -1;
  // %n is stored only when all five items were read, so after_name stays -1 on a short request.
  // %2d reads at most two digits, so a group written "123" becomes group 12 and slave 3.
  std::sscanf(s, "%*c %4095s %2d %3d %2d %4095s%n", cmd.data(), &r.group, &r.slave, &r.channel, name.data(),
              &after_name);
  r.command = cmd.data();
  r.name = name.data();
  // A name that filled all 4095 characters but still continues is overlong, and the whole result
  // is reset.
  if (after_name >= 0 && s[after_name] != '\0' && !std::isspace(static_cast<unsigned char>(s[after_name]))) {
    // The name did not fit its buffer.
    r = Request();
    r.overlong = true;
    return r;
  }
  // A request with fewer than five items keeps whatever was parsed, with no data and no frequency.
  if (after_name < 0) return r;

  // The rest after the name: blanks skipped, then the data or a frequency.
  const char* rest = s + after_name;
  if (form == RequestForm::kFrequency) {
    int freq = -1;
    // The frequency is optional; without a number after the name, has_frequency stays false.
    if (std::sscanf(rest, " %d", &freq) == 1) {
      r.frequency = freq;
      r.has_frequency = true;
    }
    return r;
  }
  int start = -1;
  int end = -1;
  char data[kDataLimit];
  std::sscanf(rest, " %n%256c%n", &start, data, &end);
  // The data is copied from the text between the two %n positions, at most 256 characters. When
  // nothing follows the blanks, end stays -1 and the data stays empty.
  if (start >= 0 && end > start) r.data.assign(rest + start, static_cast<std::size_t>(end - start));
  return r;
}

}  // namespace pclink
