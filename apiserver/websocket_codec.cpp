/*
 * Implements the server side of the WebSocket wire format: it parses the opening request, derives
 * the accept key and builds the 101 reply, builds server frame headers and close payloads, and
 * decodes client frames incrementally. Callers alternate FrameReader::feed, which appends received
 * bytes to buffer_, with next(), which decodes frames past offset_ until it answers kNeedMore.
 * next() unmasks each frame, joins fragments in fragmented_payload_ and reports messages and
 * control frames as events. A close, an unmasked frame or an oversized message sets finished_;
 * after that, feed ignores input and next keeps answering kNeedMore.
 */
#include "apiserver/websocket_codec.h"

// The digest context functions work without the library's provider set-up,
// which the one-shot SHA1() and the EVP digests start on first use and which
// stays resident (about 2 MiB) for the life of the server. They are
// deprecated in OpenSSL 3 but kept for such uses.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "common/coding.h"

namespace ws {

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // Only ASCII capitals are lowered, and bytes compare as unsigned, so bytes above 0x7F sort
    // after all ASCII.
    auto lx = static_cast<unsigned char>(x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x);
    auto ly = static_cast<unsigned char>(y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
    return lx < ly;
  });
}

bool parse_handshake_request(std::string_view head, HandshakeRequest& out) {
  // Without a newline, npos makes substr take the whole head as the request line.
  std::size_t line_end = head.find('\n');
  std::string_view line = head.substr(0, line_end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  std::size_t method_end = line.find(' ');
  if (method_end == std::string_view::npos) return false;
  std::size_t target_end = line.find(' ', method_end + 1);
  if (target_end == std::string_view::npos) return false;
  std::string_view target = line.substr(method_end + 1, target_end - method_end - 1);
  std::string_view protocol = line.substr(target_end + 1);
  // For example, "GET /ws?x=1 HTTP/1.1" gives method "GET", path "/ws", query "x=1" and version
  // "1.1".
  if (protocol.substr(0, 5) != "HTTP/") return false;

  out.method = std::string(line.substr(0, method_end));
  std::size_t question = target.find('?');
  // Without a '?', npos keeps the whole target as the path and leaves the query empty.
  out.path = std::string(target.substr(0, question));
  out.query_string = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
  out.http_version = std::string(protocol.substr(5));
  out.header.clear();

  // Header lines up to the first line without a colon (normally the blank
  // line). The value skips one blank after the colon and ends before the
  // line's last character, the CR of the line end.
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 1;
  while (pos < head.size()) {
    std::size_t end = head.find('\n', pos);
    std::string_view header_line = head.substr(pos, end == std::string_view::npos ? head.size() - pos : end - pos);
    pos = end == std::string_view::npos ? head.size() : end + 1;
    std::size_t colon = header_line.find(':');
    if (colon == std::string_view::npos) break;
    std::size_t value_start = colon + 1;
    if (value_start < header_line.size() && header_line[value_start] == ' ') ++value_start;
    // For "Upgrade: websocket\r", value_start lands on 'w' and the stored value is "websocket".
    if (value_start < header_line.size()) {
      out.header.emplace(std::string(header_line.substr(0, colon)),
                         std::string(header_line.substr(value_start, header_line.size() - value_start - 1)));
    }
  }
  return true;
}

std::string accept_key(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA_CTX context;
  SHA1_Init(&context);
  SHA1_Update(&context, text.data(), text.size());
  SHA1_Final(digest, &context);
  // 20 digest bytes take 4 * 7 = 28 Base64 characters; EVP_EncodeBlock also writes a terminating
  // NUL, hence the extra byte, and returns 28.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

std::string handshake_response(std::string_view key) {
  std::string response = "HTTP/1.1 101 Web Socket Protocol Handshake\r\n";
  response += "Upgrade: websocket\r\n";
  response += "Connection: Upgrade\r\n";
  response += "Sec-WebSocket-Accept: ";
  response += accept_key(key);
  response += "\r\n\r\n";
  return response;
}

std::string frame_header(unsigned char fin_rsv_opcode, std::uint64_t length) {
  std::string h;
  h.push_back(static_cast<char>(fin_rsv_opcode));
  // For example, 125 takes one byte; 300 takes 126 followed by 0x01 0x2C; 70000 takes 127 followed
  // by eight bytes.
  if (length < 126) {
    h.push_back(static_cast<char>(length));
  } else if (length < 65536) {
    h.push_back(static_cast<char>(126));
    coding::append_be16(&h, static_cast<std::uint16_t>(length));
  } else {
    h.push_back(static_cast<char>(127));
    coding::append_be64(&h, length);
  }
  return h;
}

std::string close_payload(int status, std::string_view reason) {
  std::string p;
  // The cast keeps only the low 16 bits of status.
  coding::append_be16(&p, static_cast<std::uint16_t>(status));
  p.append(reason);
  return p;
}

FrameReader::FrameReader(std::uint64_t max_message_size) : max_message_size_(max_message_size) {}

void FrameReader::feed(const char* data, std::size_t size) {
  if (finished_ || size == 0) return;
  // When only part was consumed, the consumed prefix is erased once it exceeds 64 KiB and is more
  // than half the buffer; with offset 100000 and size 150000, 100000 bytes are dropped.
  if (offset_ == buffer_.size()) {
    // Everything was consumed: a large message's buffer is given back.
    if (buffer_.capacity() > 65536) {
      std::string().swap(buffer_);
    } else {
      buffer_.clear();
    }
    offset_ = 0;
  } else if (offset_ > 65536 && offset_ * 2 > buffer_.size()) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(data, size);
}

void FrameReader::discard() {
  finished_ = true;
  // Swapping with an empty string gives the memory back, which clear() would keep.
  std::string().swap(buffer_);
  offset_ = 0;
  std::string().swap(fragmented_payload_);
  fragmented_ = false;
}

FrameReader::Event FrameReader::next() {
  for (;;) {
    Event ev;
    if (finished_) return ev;
    const std::size_t available = buffer_.size() - offset_;
    if (available < 2) return ev;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
    const unsigned char header = p[0];
    // A client frame must carry the mask bit; without it, the reader ends.
    if ((p[1] & 0x80) == 0) {
      discard();
      ev.kind = Kind::kNotMasked;
      return ev;
    }
    std::size_t pos = 2;
    std::uint64_t length = p[1] & 0x7f;
    if (length == 126) {
      if (available < 4) return ev;
      length = coding::load_be16(p + 2);
      pos = 4;
    } else if (length == 127) {
      if (available < 10) return ev;
      length = coding::load_be64(p + 2);
      pos = 10;
    }
    const std::uint64_t assembled = fragmented_ ? fragmented_payload_.size() : 0;
    // The check runs before the payload arrives, so a declared length is refused without buffering
    // it. Testing length first keeps the subtraction from wrapping. With a limit of 65536, 60000
    // bytes assembled and a 6000-byte frame, 60000 > 59536 gives kTooBig.
    if (length > max_message_size_ || assembled > max_message_size_ - length) {
      discard();
      ev.kind = Kind::kTooBig;
      return ev;
    }
    // The reader waits for the 4 mask bytes and the whole payload; subtracting avoids overflow in
    // pos + 4 + length.
    if (available < pos + 4 || available - pos - 4 < length) return ev;

    const unsigned char* mask = p + pos;
    const char* payload_start = buffer_.data() + offset_ + pos + 4;
    std::string payload(payload_start, static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    // The frame is consumed before any event is returned, so the next call starts at the following
    // frame.
    offset_ += pos + 4 + static_cast<std::size_t>(length);

    const bool fin = (header & 0x80) != 0;
    const unsigned opcode = header & 0x0f;
    // A frame with FIN set and a nonzero opcode is a whole message; any other frame is a fragment.
    const bool own_message = fin && opcode != 0;

    // The message this frame belongs to.
    unsigned char message_header = 0;
    std::string message_payload;
    if (own_message) {
      message_header = header;
      message_payload = std::move(payload);
    } else {
      if (!fragmented_) {
        fragmented_ = true;
        // The first fragment's header gets FIN forced on, so the assembled message reports as
        // complete.
        fragmented_header_ = static_cast<unsigned char>(header | 0x80);
        fragmented_payload_ = std::move(payload);
      } else {
        fragmented_payload_ += payload;
      }
    }

    switch (opcode) {
      case 8: {
        // A close frame inside an unfinished fragmented message reads its body from the assembled
        // payload.
        const std::string& body = own_message ? message_payload : fragmented_payload_;
        ev.kind = Kind::kClose;
        if (body.size() >= 2) {
          ev.status = coding::load_be16(body.data());
          ev.reason = body.substr(2);
        } else {
          // With fewer than 2 body bytes there is no status, so 0 is reported.
          ev.status = 0;
          ev.reason = body;
        }
        finished_ = true;
        return ev;
      }
      case 9:
        ev.kind = Kind::kPing;
        ev.header = header;
        // The ping payload is returned so that the caller can echo it.
        ev.payload = own_message ? std::move(message_payload) : std::string();
        return ev;
      case 10:
        ev.kind = Kind::kPong;
        ev.header = header;
        return ev;
      default:
        break;
    }
    // A fragment that is not the last produces no event; the loop goes on to the next buffered
    // frame.
    if (!fin) continue;
    ev.kind = Kind::kMessage;
    if (own_message) {
      ev.header = message_header;
      ev.payload = std::move(message_payload);
    } else {
      ev.header = fragmented_header_;
      ev.payload = std::move(fragmented_payload_);
      fragmented_ = false;
      // The moved-from payload is cleared so the next message starts empty.
      fragmented_payload_.clear();
    }
    return ev;
  }
}

}  // namespace ws
