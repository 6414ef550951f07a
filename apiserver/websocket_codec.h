// WebSocket wire format of the API endpoint: the opening handshake request
// and response, and the reader that turns received bytes into client frames
// and messages. Pure functions and classes without I/O, so that they can be
// tested and fuzzed on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ws {

// Largest message (all fragments together) accepted from a client. Large
// enough for firmware uploads; a longer one takes the "message too big" path.
constexpr std::uint64_t kMaxMessageSize = 64ull * 1024 * 1024;

// Largest message of a connection that has not yet authenticated as a
// profile that may upload files: every request but an upload fits.
constexpr std::uint64_t kSmallMessageSize = 64 * 1024;

// Bytes of unfinished messages all connections together may hold.
constexpr std::uint64_t kAssemblyBudget = 96ull * 1024 * 1024;

// Seconds a connection may stay silent in the middle of a message.
constexpr long kPartialMessageTimeout = 30;

// While more than this many bytes of frames wait in a connection's send
// queue, no further client frames are read from it: a client that sends
// requests without reading the replies cannot make the server buffer them
// without bound.
constexpr std::size_t kMaxQueuedSendBytes = 16 * 1024 * 1024;

// A push notice that would take a connection's unsent bytes (replies and
// notices) past this is dropped for that connection: a client that never
// reads cannot make the server keep every notice.
constexpr std::size_t kMaxQueuedNoticeBytes = 256 * 1024;

// Largest opening handshake request (request line and headers) accepted
// before the connection is dropped.
constexpr std::size_t kMaxHandshakeSize = 64 * 1024;

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// Header names compare without regard to letter case; repeated names are all
// kept, in the order received.
using CaseInsensitiveMultimap = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct HandshakeRequest {
  std::string method;
  std::string path;
  std::string query_string;
  std::string http_version;
  CaseInsensitiveMultimap header;
};

// Parses the request head (everything up to and including the blank line).
// False when the request line does not have the form
// "<method> <path>[?<query>] HTTP/<version>".
bool parse_handshake_request(std::string_view head, HandshakeRequest& out);

// Base64 of the SHA-1 digest of key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11".
std::string accept_key(std::string_view key);

// The complete "101" response for a request with the given key.
std::string handshake_response(std::string_view key);

// Server frame header: header byte, then the payload length in the shortest
// form (7 bits, 16 bits after 126, 64 bits after 127). Never masked.
std::string frame_header(unsigned char fin_rsv_opcode, std::uint64_t payload_length);

// Payload of a close frame: status (2 bytes, most significant first) + reason.
std::string close_payload(int status, std::string_view reason);

// Incremental reader of client frames.
class FrameReader {
 public:
  enum class Kind {
    kNeedMore,   // all complete frames consumed; feed more bytes
    kMessage,    // a complete data message (header byte with FIN set, payload)
    kPing,       // a ping frame (header byte, payload)
    kPong,       // a pong frame
    kClose,      // a close frame (status, reason)
    kNotMasked,  // a client frame without mask; nothing more is read
    kTooBig,     // the message would exceed the limit; nothing more is read
  };
  struct Event {
    Kind kind = Kind::kNeedMore;
    unsigned char header = 0;
    std::string payload;
    int status = 0;
    std::string reason;
  };

  explicit FrameReader(std::uint64_t max_message_size = kMaxMessageSize);

  void feed(const char* data, std::size_t size);
  void feed(std::string_view data) { feed(data.data(), data.size()); }

  // The next event. After kClose, kNotMasked or kTooBig the reader is
  // finished and keeps answering kNeedMore.
  Event next();

  bool finished() const { return finished_; }
  // Bytes held back (incomplete frame); for tests.
  std::size_t buffered() const { return buffer_.size() - offset_; }
  // Bytes of unfinished messages held: the incomplete frame and the
  // fragments assembled so far.
  std::uint64_t held() const { return buffered() + fragmented_payload_.size(); }
  // True while a message has begun and not ended (a frame not all received
  // or a fragmented message without its last fragment).
  bool mid_message() const { return !finished_ && (buffered() > 0 || fragmented_); }
  // Changes the limit for the frames not yet read.
  void set_max_message_size(std::uint64_t size) { max_message_size_ = size; }
  std::uint64_t max_message_size() const { return max_message_size_; }
  // Ends the reader (as after kTooBig) and gives its buffers back.
  void discard();

 private:
  std::uint64_t max_message_size_;
  std::string buffer_;
  std::size_t offset_ = 0;
  bool fragmented_ = false;
  unsigned char fragmented_header_ = 0;
  std::string fragmented_payload_;
  bool finished_ = false;
};

}  // namespace ws
