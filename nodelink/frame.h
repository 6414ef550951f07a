// The frame format of the node link (the wire): a frame is an 8-byte header
// (length, message id, command, three filler bytes), the payload and the
// trailer byte 0xA5. Lengths, ids and most integers travel big-endian.
#pragma once

#include <cstdint>
#include <string>

#include "common/coding.h"

namespace nl {

constexpr int kPort = 9002;
constexpr int kFrameOverhead = 9;       // header (8) + trailer (1)
constexpr int kMaxFrame = 2000;         // largest frame accepted or sent
constexpr uint8_t kTrailer = 0xA5;
constexpr int kSignonReplyLen = 1573;   // 0x33
constexpr int kMaxUnits = 32;           // table entries; units 1..31
constexpr int kFirstNode = 1;
constexpr int kLastNode = 31;

// Offsets inside a frame.
constexpr int kOffLength = 0;
constexpr int kOffId = 2;
constexpr int kOffCommand = 4;
constexpr int kOffFiller = 5;
constexpr int kOffData = 8;

// Payload sizes of the records carried by several messages.
constexpr int kChanDataRec = 16;
constexpr int kChanProgRec = 24;
constexpr int kIpProgRec = 20;
constexpr int kIpStateRec = 8;
constexpr int kSettingsBlock = 20;
constexpr int kWirelessEntry = 38;

// Integers travel big-endian (coding::load_be16 ...), floats little-endian,
// the appliance's own order (coding::load_le_f32 ...).

// Smallest payload a received command must carry to be applied (0 for the
// acknowledgement-only codes). Codes the host does not accept give -1.
int payload_min_length(uint8_t command);

// Fills bytes 0..7 and the trailer of a host frame with `n` payload bytes
// already at out + 8 (or copied from `payload` when it is not null).
// Returns the frame length (n + 9), or -1 when it would exceed 2000 bytes.
int build_frame(uint8_t* out, uint16_t mes_id, uint8_t command, const uint8_t* payload, int n);

// The three filler bytes the host writes for a command.
void host_filler(uint8_t command, uint8_t filler[3]);

// "NLK buff stream- ..." text of up to `n` bytes: two upper-case hex digits a
// byte, '-' after every fifth and a line feed after every 25th byte. Long
// dumps are cut (the text ends with "...") so it stays a bounded line.
std::string hex_dump(const uint8_t* p, int n);

}  // namespace nl
