// Pipe packets between the supervisor (or the alarm dispatcher) and a process.
//
// Byte 0 is a length N; bytes 1..N-1 are the body; byte N is 0xA5. A packet
// is N + 1 bytes long and always fits in a 256-byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace common {

constexpr uint8_t kPipeTrailer = 0xA5;
constexpr std::size_t kPipeBufSize = 256;

// Sets pkt[pkt[0]] to the trailer and writes pkt[0] + 1 bytes. Writes cut
// short or interrupted by signals are continued; on a non-blocking pipe a
// full pipe is waited for (briefly) once part of the packet is out.
// Returns false on any other error (errno tells) and for N == 0, which has
// no room for a trailer.
bool write_packet(int fd, uint8_t* pkt);

// Why read_packet() returned early.
enum class PipeReadError {
  kNone,        // a length byte and all N bytes after it were read
  kClosed,      // end of file before the length byte
  kLengthRead,  // error reading the length byte (errno tells)
  kBodyRead,    // error reading the bytes after the length byte (errno tells)
  kShortBody,   // end of file in the middle of the packet
};

// Blocking read of one packet into buf (at least 256 bytes): the length byte,
// then N bytes after it, continuing after partial reads and signals.
// Returns the number of bytes read including the length byte; 0 when the
// pipe was closed, -1 on a read error. The trailer is not checked here: the
// caller checks what it got. `why` (optional) tells how the read ended.
int read_packet(int fd, uint8_t* buf, PipeReadError* why = nullptr);

// Non-blocking reassembly of packets from whatever bytes arrive. Framing is
// that of the blocking reader: each length byte N takes N + 1 bytes off the
// stream. Packets with N < 2 or without the trailer at byte N are dropped
// whole.
class PipePacketDecoder {
 public:
  void feed(const uint8_t* p, std::size_t n);
  // Takes the next complete packet (length byte to trailer, N + 1 bytes).
  bool next(std::vector<uint8_t>& packet);
  // Bytes waiting for the rest of their packet.
  std::size_t pending() const { return buf_.size(); }
  void clear() { buf_.clear(); }

 private:
  std::vector<uint8_t> buf_;
};

}  // namespace common
