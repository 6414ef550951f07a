// Opening handshake parser, accept key, frame headers and the client frame
// reader of the API endpoint.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <string>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "apiserver/request_log.h"
#include "apiserver/websocket_codec.h"

namespace {

using Kind = ws::FrameReader::Kind;

// A masked client frame.
std::string client_frame(unsigned char header, const std::string& payload, bool masked = true,
                         const char mask[4] = "\x11\x22\x33\x44") {
  std::string f;
  f.push_back(static_cast<char>(header));
  // The second byte carries the mask flag in its top bit, so a masked frame's length byte is 0x80
  // plus the length or a length marker.
  const unsigned char m = masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  // Lengths up to 125 fit in the seven low bits; 126 and 127 are reserved as markers for the
  // longer forms.
  if (n < 126) {
    f.push_back(static_cast<char>(m | n));
  } else if (n < 65536) {
    // Marker 126 announces a two-byte big-endian length, e.g. 300 gives the bytes 0x01 0x2c.
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    // Marker 127 announces an eight-byte big-endian length, most significant byte first, as the
    // loop from shift 56 down to 0 writes it.
    f.push_back(static_cast<char>(m | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xff));
  }
  // An unmasked frame carries no key and its payload as is, which lets tests build frames a server
  // must refuse.
  if (!masked) return f + payload;
  // The four key bytes follow the length and come before the masked payload.
  f.append(mask, 4);
  // Byte i is XORed with key byte i % 4, so the fifth byte of "hello" ('o', index 4) uses the
  // first key byte 0x11 again.
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

TEST(Handshake, ParsesRequestLineAndHeaders) {
  ws::HandshakeRequest r;
  // The request mixes header name cases, a header without a blank after its colon, empty values
  // and a repeated X-Real-IP, to pin down lookups that ignore case and keep every occurrence.
  ASSERT_TRUE(ws::parse_handshake_request(
      "GET /api?a=1&b HTTP/1.1\r\nHost: 127.0.0.1\r\nsec-websocket-key: abc==\r\nX-Real-IP:10.0.0.1\r\n"
      "Empty:\r\nBlank: \r\nTwo:  x\r\nX-Real-IP: 10.0.0.2\r\n\r\n",
      r));
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/api");
  EXPECT_EQ(r.query_string, "a=1&b");
  EXPECT_EQ(r.http_version, "1.1");
  // The lookup ignores case: the header arrived as sec-websocket-key.
  EXPECT_EQ(r.header.find("Sec-WebSocket-Key")->second, "abc==");
  // Both X-Real-IP lines are kept even though the spellings of their names differ.
  EXPECT_EQ(r.header.count("x-real-ip"), 2u);
  EXPECT_EQ(r.header.find("X-REAL-IP")->second, "10.0.0.1");  // first one received
  EXPECT_EQ(r.header.find("Empty")->second, "");
  EXPECT_EQ(r.header.find("Blank")->second, "");
  EXPECT_EQ(r.header.find("Two")->second, " x");  // only one blank is skipped

  // The last character of a header line is dropped whatever it is.
  ASSERT_TRUE(ws::parse_handshake_request("GET /api HTTP/1.1\nKey: value\n\n", r));
  EXPECT_EQ(r.header.find("Key")->second, "valu");
  // Parsing into the same request resets it: the earlier query does not linger, and a path without
  // '?' leaves the query empty.
  EXPECT_EQ(r.query_string, "");
  // A line ending right after its colon (or the blank) adds nothing.
  ASSERT_TRUE(ws::parse_handshake_request("GET / HTTP/1.1\r\nA:", r));
  EXPECT_EQ(r.header.count("A"), 0u);
  ASSERT_TRUE(ws::parse_handshake_request("GET / HTTP/1.1\r\nA: ", r));
  EXPECT_EQ(r.header.count("A"), 0u);
  // Headers stop at the first line without a colon.
  ASSERT_TRUE(ws::parse_handshake_request("GET / HTTP/1.1\r\nA: 1\r\ngarbage\r\nB: 2\r\n\r\n", r));
  EXPECT_EQ(r.header.size(), 1u);
}

TEST(Handshake, RejectsMalformedRequestLines) {
  // Each of these lacks a part of the request line or has a version not spelled exactly "HTTP/" in
  // upper case, and is refused.
  for (const char* head : {"", "\r\n\r\n", "GET\r\n\r\n", "GET /api\r\n\r\n", "GET /api HTTP\r\n\r\n",
                           "GET /api FTP/1.1\r\n\r\n", "GET /api http/1.1\r\n\r\n", "\x16\x03\x01\x02\x00\x01\r\n\r\n"}) {
    ws::HandshakeRequest r;
    EXPECT_FALSE(ws::parse_handshake_request(head, r)) << head;
  }
  ws::HandshakeRequest r;
  // Two blanks split the line into method X, an empty path and "HTTP/" with nothing after the
  // slash; empty parts are accepted.
  ASSERT_TRUE(ws::parse_handshake_request("X  HTTP/\r\n\r\n", r));  // empty path and version
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(r.http_version, "");
}

TEST(Handshake, AcceptKeyAndResponse) {
  // accept_key turns the client's key into the value the response must carry; this pair is a fixed
  // known answer.
  EXPECT_EQ(ws::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The response is the status line, the upgrade headers and the accept value, ended by an empty
  // line.
  EXPECT_EQ(ws::handshake_response("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

// frame_header takes the first byte whole (129 is 0x81, a final text frame; 136 is 0x88, a close)
// and never sets the mask bit.
TEST(Frames, ServerHeaderLengthForms) {
  EXPECT_EQ(ws::frame_header(129, 0), std::string("\x81\x00", 2));
  EXPECT_EQ(ws::frame_header(129, 125), "\x81\x7d");
  // 126 is the first length that no longer fits the one-byte form, so it gets marker 0x7e and the
  // two bytes 0x00 0x7e.
  EXPECT_EQ(ws::frame_header(129, 126), std::string("\x81\x7e\x00\x7e", 4));
  // 65535 is the largest length the two-byte form holds.
  EXPECT_EQ(ws::frame_header(136, 65535), std::string("\x88\x7e\xff\xff", 4));
  // 65536 needs the eight-byte form: marker 0x7f, then 0x0000000000010000.
  EXPECT_EQ(ws::frame_header(129, 65536), std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
  // The close payload is the status in two big-endian bytes, 1009 being 0x03 0xf1, followed by the
  // reason text with no terminator.
  EXPECT_EQ(ws::close_payload(1009, "message too big"), "\x03\xf1message too big");
}

TEST(Frames, ReadsMaskedMessagesInAnyChunking) {
  // 70000 bytes puts an eight-byte length form into the stream.
  const std::string big(70000, 'x');
  const std::string stream = client_frame(0x81, "hello") + client_frame(0x82, big) + client_frame(0x81, "");
  // Feeding one byte, seven bytes or the whole stream at a time must give the same three events,
  // so no state may depend on where a chunk ends.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    ws::FrameReader reader;
    std::vector<ws::FrameReader::Event> events;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      reader.feed(stream.substr(i, chunk));
      // After each feed, events are drained until the reader asks for more; a frame split across
      // feeds surfaces only once it is complete.
      for (auto ev = reader.next(); ev.kind != Kind::kNeedMore; ev = reader.next()) events.push_back(ev);
    }
    ASSERT_EQ(events.size(), 3u) << chunk;
    EXPECT_EQ(events[0].payload, "hello");
    EXPECT_EQ(events[0].header, 0x81);
    EXPECT_EQ(events[1].payload, big);
    EXPECT_EQ(events[1].header, 0x82);
    // An empty final frame is still a message event, with an empty payload.
    EXPECT_EQ(events[2].payload, "");
    // Everything fed was consumed, so no bytes stay buffered.
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(Frames, FragmentsControlFramesAndClose) {
  ws::FrameReader reader;
  // A text fragment without FIN, a ping, a continuation, a pong and the final continuation: both
  // control frames sit between fragments of one message.
  reader.feed(client_frame(0x01, "one ") + client_frame(0x89, "ping!") + client_frame(0x00, "two ") +
              client_frame(0x8a, "") + client_frame(0x80, "three"));
  // Control frames come out as soon as they are read, before the message they interrupt is
  // complete.
  auto ping = reader.next();
  EXPECT_EQ(ping.kind, Kind::kPing);
  EXPECT_EQ(ping.header, 0x89);
  EXPECT_EQ(ping.payload, "ping!");
  EXPECT_EQ(reader.next().kind, Kind::kPong);
  auto message = reader.next();
  ASSERT_EQ(message.kind, Kind::kMessage);
  EXPECT_EQ(message.header, 0x81);  // first fragment's opcode, FIN set
  // Continuation payloads are joined in order, with the control payloads left out.
  EXPECT_EQ(message.payload, "one two three");
  EXPECT_EQ(reader.next().kind, Kind::kNeedMore);

  // An empty close gives status 0; a one-byte payload is too short for a status and becomes the
  // reason; two or more bytes give a big-endian status (0x03e8 is 1000) and the rest as reason.
  struct Case { std::string payload; int status; std::string reason; } closes[] = {
      {"", 0, ""}, {"x", 0, "x"}, {"\x03\xe8", 1000, ""}, {"\x03\xe9going away", 1001, "going away"}};
  for (const auto& k : closes) {
    ws::FrameReader r;
    // The text frame after the close shows whether the reader stops at the close.
    r.feed(client_frame(0x88, k.payload) + client_frame(0x81, "after close"));
    auto ev = r.next();
    ASSERT_EQ(ev.kind, Kind::kClose);
    EXPECT_EQ(ev.status, k.status);
    EXPECT_EQ(ev.reason, k.reason);
    EXPECT_EQ(r.next().kind, Kind::kNeedMore);  // nothing is read after a close
    EXPECT_TRUE(r.finished());
  }
}

TEST(Frames, UnmaskedAndOversizedFramesEndTheReader) {
  ws::FrameReader unmasked;
  unmasked.feed(client_frame(0x81, "hi", false));
  // An unmasked client frame is an error event and ends the reader, so the next call only asks for
  // more.
  EXPECT_EQ(unmasked.next().kind, Kind::kNotMasked);
  EXPECT_EQ(unmasked.next().kind, Kind::kNeedMore);

  // The length alone decides: no payload needs to arrive.
  ws::FrameReader huge;
  // 0xff is the mask bit plus marker 127; the eight length bytes read 0x7fffffffffffffff, far
  // beyond any limit.
  huge.feed(std::string("\x81\xff\x7f\xff\xff\xff\xff\xff\xff\xff", 10));
  EXPECT_EQ(huge.next().kind, Kind::kTooBig);
  ws::FrameReader max_len;
  // A length with its top bit set is refused as well, not taken for something small or negative.
  max_len.feed(std::string("\x81\xff\xff\xff\xff\xff\xff\xff\xff\xff", 10));
  EXPECT_EQ(max_len.next().kind, Kind::kTooBig);

  // With a limit of 10 bytes: exactly 10 pass, fragments summing to 11 fail.
  ws::FrameReader limited(10);
  limited.feed(client_frame(0x81, std::string(10, 'a')));
  // Ten bytes equal the limit and pass.
  EXPECT_EQ(limited.next().kind, Kind::kMessage);
  limited.feed(client_frame(0x01, std::string(6, 'a')));
  // The 6-byte first fragment is under the limit, so the reader waits for the rest.
  EXPECT_EQ(limited.next().kind, Kind::kNeedMore);
  limited.feed(client_frame(0x80, std::string(5, 'a')));
  // The final 5 bytes bring the message to 11, one over, and the whole message is refused.
  EXPECT_EQ(limited.next().kind, Kind::kTooBig);

  // The default limit sits at 64 MiB.
  ws::FrameReader standard;
  // The eight length bytes read 0x0000000004000001, that is 67108865, one byte over 64 MiB
  // (67108864).
  standard.feed(std::string("\x82\xff\x00\x00\x00\x00\x04\x00\x00\x01", 10));
  EXPECT_EQ(standard.next().kind, Kind::kTooBig);
  ws::FrameReader at_limit;
  at_limit.feed(std::string("\x82\xff\x00\x00\x00\x00\x04\x00\x00\x00", 10));
  // Exactly 67108864 is allowed, so the reader waits for the payload instead.
  EXPECT_EQ(at_limit.next().kind, Kind::kNeedMore);
}

TEST(Frames, ManyEmptyFragmentsNeedNoStack) {
  std::string stream;
  const std::string empty_fragment = client_frame(0x00, "");
  // Each empty continuation frame is 6 bytes: the header byte, the length byte with the mask bit,
  // and four key bytes.
  for (int i = 0; i < 200000; ++i) stream += empty_fragment;
  ws::FrameReader reader;
  // 200000 empty continuations lie between the first fragment "a" and the final "b" and add
  // nothing to the payload.
  reader.feed(client_frame(0x01, "a") + stream + client_frame(0x80, "b"));
  auto ev = reader.next();
  ASSERT_EQ(ev.kind, Kind::kMessage);
  EXPECT_EQ(ev.payload, "ab");
}

// What an unfinished message holds is what has arrived, not what its header
// announces; the limit can be raised between messages; discard() gives
// everything back.
TEST(Frames, UnfinishedMessagesHoldWhatArrived) {
  ws::FrameReader reader(64 * 1024);
  // A masked 70000-byte frame has 14 header bytes (two, eight length bytes, four key bytes);
  // keeping only these announces 70000 bytes without sending them.
  std::string head = client_frame(0x82, std::string(70000, 'x')).substr(0, 14);  // 8-byte length form
  reader.feed(head + "0123456789");
  // Refusal is decided from the announced length alone, and nothing is kept afterwards.
  EXPECT_EQ(reader.next().kind, Kind::kTooBig);  // 70000 > 64 KiB
  EXPECT_EQ(reader.held(), 0u);

  ws::FrameReader raised(64 * 1024);
  // Raising the limit to 60 MiB (62914560 bytes) lets the next announcement wait for its payload
  // instead of being refused.
  raised.set_max_message_size(60u << 20);
  // The length bytes read 0x0000000003c00000, which is 62914560, exactly the raised limit; "mask"
  // serves as the four key bytes.
  std::string announced = std::string("\x82\xff") + std::string("\0\0\0\0\x03\xc0\0\0", 8) + "mask";  // 60 MiB
  raised.feed(announced + "0123456789");
  EXPECT_EQ(raised.next().kind, Kind::kNeedMore);
  // held() counts bytes received, here 2 + 8 + 4 header bytes and 10 payload bytes, 24 in all, not
  // the 60 MiB announced.
  EXPECT_EQ(raised.held(), announced.size() + 10);
  EXPECT_TRUE(raised.mid_message());
  // discard() drops the partial frame and leaves the reader between messages.
  raised.discard();
  EXPECT_EQ(raised.held(), 0u);
  EXPECT_FALSE(raised.mid_message());

  // Fragments count while they wait for the last one.
  ws::FrameReader fragments(64 * 1024);
  EXPECT_FALSE(fragments.mid_message());
  fragments.feed(client_frame(0x01, std::string(1000, 'a')));
  EXPECT_EQ(fragments.next().kind, Kind::kNeedMore);
  EXPECT_TRUE(fragments.mid_message());
  // The 1000-byte first fragment counts as held while the final one is awaited.
  EXPECT_EQ(fragments.held(), 1000u);
  fragments.feed(client_frame(0x80, "b"));
  EXPECT_EQ(fragments.next().kind, Kind::kMessage);
  EXPECT_FALSE(fragments.mid_message());
  // Delivering the message releases everything it held.
  EXPECT_EQ(fragments.held(), 0u);
}

TEST(RequestLog, LoggedCommandAndClientAddress) {
  struct Case { const char* payload; const char* command; } cases[] = {
      {R"({"Request":{"command":"doReadHost","mode":"read"}})", "doReadHost"},
      {R"({"Request":{"mode":"read","command":"doReadHost"}})", "invalid command"},
      {R"({"Request":{"command":"doReadHost"}})", "invalid command"},  // the name runs to the end
      {R"({"Request": {"command": "doReadHost"}})", "invalid command"},
      {"not json", "invalid command"},
      {R"(x{"command":"doAuth","b{"command":"c")", "doAuth"},
      {R"({"Request":{"command":"doReadHostX","mode":"read"}})", "invalid command"},
      // A line end in the name would forge a line of its own.
      {"{\"Request\":{\"command\":\"fake\\\" from 0x1\t\t999999999999ms\nServer: x\",\"mode\":\"read\"}}",
       "invalid command"},
      {"{\"Request\":{\"command\":\"doReadHost\r\n\",\"mode\":\"read\"}}", "invalid command"},
  };
  // A name is taken from between {"command":" and the following ","; the x-prefixed case shows the
  // pattern need not open the payload, while spaces, another key order, a name closing the object,
  // line ends or a near miss such as doReadHostX all give invalid command.
  for (const auto& k : cases) EXPECT_EQ(apisrv::logged_command(k.payload), k.command) << k.payload;
  // An 8 MiB name adds a short line, not 8 MiB.
  const std::string huge = "{\"Request\":{\"command\":\"" + std::string(8u << 20, 'x') + "\",\"mode\":\"read\"}}";
  // An 8 MiB name yields the same short fallback text.
  EXPECT_EQ(apisrv::logged_command(huge), "invalid command");

  ws::CaseInsensitiveMultimap h;
  // With neither header present the address is empty.
  EXPECT_EQ(apisrv::client_address(h), "");
  h.emplace("x-forwarded-for", "1.2.3.4, 5.6.7.8");
  // X-Forwarded-For is returned whole, list and all.
  EXPECT_EQ(apisrv::client_address(h), "1.2.3.4, 5.6.7.8");
  h.emplace("X-Real-Ip", "9.9.9.9");
  // Once X-Real-Ip is present it wins over X-Forwarded-For.
  EXPECT_EQ(apisrv::client_address(h), "9.9.9.9");

  // Only an accepted reboot switches the server off; a refused one (no
  // login, too low a level) must not let anyone silence the API.
  // Asking about the command ("info", "auth") answers code 0 but restarts
  // nothing.
  EXPECT_TRUE(apisrv::reboot_accepted(R"({"Request":{"command":"reboot","mode":"write"},"Result":{"error_code":0}})"));
  EXPECT_FALSE(apisrv::reboot_accepted(R"({"Request":{"command":"reboot","mode":"write"},"Result":{"error_code":4}})"));
  EXPECT_FALSE(apisrv::reboot_accepted(R"({"Request":{"command":"reboot"},"Result":{"error_code":0}})"));
  EXPECT_FALSE(apisrv::reboot_accepted(R"({"Request":{"command":"reboot","mode":"info"},"Result":{"error_code":0}})"));
  EXPECT_FALSE(apisrv::reboot_accepted(R"({"Request":{"command":"reboot","mode":"auth"},"Result":{"error_code":0}})"));
  EXPECT_FALSE(apisrv::reboot_accepted(R"({"Request":{"command":"reboot","mode":7},"Result":{"error_code":0}})"));
  EXPECT_FALSE(apisrv::reboot_accepted(R"({"Request":{"command":"reboot"}})"));
  EXPECT_FALSE(apisrv::reboot_accepted(R"({"Request":{"command":"doReadHost"},"Result":{"error_code":0}})"));
  EXPECT_FALSE(apisrv::reboot_accepted(R"([{"Request":{"command":"reboot"},"Result":{"error_code":0}}])"));

  int object = 0;
  // The line names the command and the object's address in hex, then two tabs and the
  // milliseconds.
  std::string line = apisrv::request_time_line("doReadHost", &object, 12);
  EXPECT_EQ(line.rfind("Server: Message responded: \"doReadHost\" from 0x", 0), 0u);
  // The last seven characters are the two tabs, "12ms" and the newline.
  EXPECT_EQ(line.substr(line.size() - 7), "\t\t12ms\n");
  // Byte for byte what a stream writes, for any address and time.
  for (const long long ms : {0LL, 7LL, 12LL, 1234567LL}) {
    std::ostringstream expected;
    expected << "Server: Message responded: \"doAuth\" from " << static_cast<const void*>(&object) << "\t\t" << ms
             << "ms\n";
    EXPECT_EQ(apisrv::request_time_line("doAuth", &object, ms), expected.str());
  }
  std::ostringstream heap;
  auto on_heap = std::make_unique<int>(0);
  heap << "Server: Message responded: \"\" from " << static_cast<const void*>(on_heap.get()) << "\t\t1ms\n";
  // An empty command still gets its quotes, and a heap address is formatted the same way.
  EXPECT_EQ(apisrv::request_time_line("", on_heap.get(), 1), heap.str());
}

// The log is bounded: at its size limit it becomes <path>.1 and a new file
// starts; metricsd follows the new file.
TEST(RequestLog, RotatesAtItsSizeLimit) {
  char dir_template[] = "/tmp/request-log-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/webserver-request-time";
  int object = 0;
  const std::string line = apisrv::request_time_line("doReadHost", &object, 1);
  {
    // The limit is ten lines; the enclosing scope destroys the log before the file sizes are read.
    apisrv::RequestTimeLog log(path, 10 * line.size());
    // 25 lines roll the file over twice, and the second rollover replaces .1 rather than making a
    // .2.
    for (int i = 0; i < 25; ++i) log.append(line);
  }
  // size_of gives -1 for a file that does not exist.
  auto size_of = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
  };
  // .1 holds ten lines, the live file the last five, and no .2 exists.
  EXPECT_EQ(size_of(path + ".1"), static_cast<long long>(10 * line.size()));
  EXPECT_EQ(size_of(path), static_cast<long long>(5 * line.size()));
  EXPECT_EQ(size_of(path + ".2"), -1);
  ::unlink(path.c_str());
  ::unlink((path + ".1").c_str());
  ::rmdir(dir_template);
}

// A log moved away by someone else (a rotation tool) is followed: within a
// second the next line starts a new file at the path.
TEST(RequestLog, FollowsALogMovedAwayBySomeoneElse) {
  char dir_template[] = "/tmp/request-log-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/webserver-request-time";
  int object = 0;
  const std::string line = apisrv::request_time_line("doReadHost", &object, 1);
  // With a limit of 100 lines no rollover happens here; only the rename moves the file.
  apisrv::RequestTimeLog log(path, 100 * line.size());
  log.append(line);
  ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
  // Waiting 1.1 seconds passes the one-second window within which the log notices the move.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  log.append(line);
  log.append(line);
  auto size_of = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
  };
  // The moved file keeps only the first line; the next two go to a new file at the original path.
  EXPECT_EQ(size_of(path + ".moved"), static_cast<long long>(line.size()));
  EXPECT_EQ(size_of(path), static_cast<long long>(2 * line.size()));
  ::unlink(path.c_str());
  ::unlink((path + ".moved").c_str());
  ::rmdir(dir_template);
}

}  // namespace
