/*
 * Tests a length-framed packet format on pipes: byte 0 is a length N, bytes 1 to N−1 are the body,
 * and byte N is the trailer 0xA5, so N+1 bytes travel in all. write_packet writes the trailer into
 * the caller's buffer before sending, and read_packet blocks until one whole packet has arrived,
 * returning the bytes read and a PipeReadError reason. PipePacketDecoder takes bytes in pieces
 * through feed, hands out whole packets through next, and throws away bad ones. The tests use an
 * anonymous pipe per test, a named FIFO, a writer thread that sends in pieces, and signals that
 * interrupt a blocked read.
 */
#include "common/pipe_packet.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/sandbox_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each test gets a fresh pipe; the close helpers set the descriptor to -1 so TearDown never closes
// an end twice.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(p_), 0); }
  void TearDown() override {
    close_read();
    close_write();
  }
  void close_read() {
    if (p_[0] >= 0) ::close(p_[0]);
    p_[0] = -1;
  }
  void close_write() {
    if (p_[1] >= 0) ::close(p_[1]);
    p_[1] = -1;
  }
  // Switches the read end to non-blocking and reads until read returns 0 or -1, so every byte
  // already written is returned without waiting; then the original flags are restored.
  Bytes read_all_available() {
    int fl = ::fcntl(p_[0], F_GETFL);
    ::fcntl(p_[0], F_SETFL, fl | O_NONBLOCK);
    Bytes out;
    uint8_t b[512];
    ssize_t n;
    while ((n = ::read(p_[0], b, sizeof b)) > 0) out.insert(out.end(), b, b + n);
    ::fcntl(p_[0], F_SETFL, fl);
    return out;
  }
  int p_[2] = {-1, -1};
};

TEST_F(PipeTest, WatchdogPollRoundTripsByteExact) {
  uint8_t pkt[common::kPipeBufSize] = {0x03, 0xFF, 0x07, 0x00};
  ASSERT_TRUE(common::write_packet(p_[1], pkt));
  // write_packet changes the caller's buffer at index N.
  EXPECT_EQ(pkt[3], 0xA5);

  uint8_t in[common::kPipeBufSize] = {};
  // Set to kClosed first so the check shows that read_packet itself sets kNone.
  common::PipeReadError why = common::PipeReadError::kClosed;
  ASSERT_EQ(common::read_packet(p_[0], in, &why), 4);
  EXPECT_EQ(why, common::PipeReadError::kNone);
  EXPECT_EQ(Bytes(in, in + 4), (Bytes{0x03, 0xFF, 0x07, 0xA5}));

  // Answered unchanged: exactly the same four bytes go back, nothing more.
  ASSERT_TRUE(common::write_packet(p_[1], in));
  EXPECT_EQ(read_all_available(), (Bytes{0x03, 0xFF, 0x07, 0xA5}));
}

TEST_F(PipeTest, WriteOverwritesByteNWithTrailerAndSendsNPlusOne) {
  uint8_t pkt[common::kPipeBufSize];
  std::memset(pkt, 0x5A, sizeof pkt);
  pkt[0] = 4;
  ASSERT_TRUE(common::write_packet(p_[1], pkt));
  // N = 4 sends bytes 0 to 3 as they are and byte 4 replaced by the trailer: five bytes.
  EXPECT_EQ(read_all_available(), (Bytes{4, 0x5A, 0x5A, 0x5A, 0xA5}));

  // The largest packet: N = 255 fills the 256-byte buffer.
  pkt[0] = 255;
  ASSERT_TRUE(common::write_packet(p_[1], pkt));
  uint8_t in[common::kPipeBufSize] = {};
  ASSERT_EQ(common::read_packet(p_[0], in), 256);
  EXPECT_EQ(in[255], 0xA5);
}

TEST_F(PipeTest, LengthZeroIsRefusedAndNothingWritten) {
  uint8_t pkt[common::kPipeBufSize] = {0};
  // Length 0 is refused: the buffer is not changed and nothing is written to the pipe.
  EXPECT_FALSE(common::write_packet(p_[1], pkt));
  EXPECT_EQ(pkt[0], 0);
  EXPECT_TRUE(read_all_available().empty());
}

TEST_F(PipeTest, ReadReportsClosedAndShortPackets) {
  const uint8_t partial[] = {5, 1, 2};
  // Length 5 promises six bytes, but only three arrive before the write end closes.
  ASSERT_EQ(::write(p_[1], partial, sizeof partial), 3);
  close_write();
  uint8_t in[common::kPipeBufSize] = {};
  common::PipeReadError why;
  EXPECT_EQ(common::read_packet(p_[0], in, &why), 3);  // what was read; the caller checks
  EXPECT_EQ(why, common::PipeReadError::kShortBody);
  // At end of file with nothing read, the result is 0 and the reason kClosed.
  EXPECT_EQ(common::read_packet(p_[0], in, &why), 0);
  EXPECT_EQ(why, common::PipeReadError::kClosed);
}

TEST_F(PipeTest, ReadOnBadDescriptorIsAnError) {
  uint8_t in[common::kPipeBufSize] = {};
  common::PipeReadError why;
  EXPECT_LT(common::read_packet(-1, in, &why), 0);
  // The first read, for the length byte, fails on the bad descriptor.
  EXPECT_EQ(why, common::PipeReadError::kLengthRead);
  uint8_t pkt[common::kPipeBufSize] = {2, 1};
  EXPECT_FALSE(common::write_packet(-1, pkt));
}

TEST_F(PipeTest, PacketArrivingInPiecesIsAssembled) {
  // One byte every 5 ms makes read_packet gather the packet over several short reads.
  std::thread writer([fd = p_[1]] {
    const uint8_t bytes[] = {6, 0x10, 0x20, 0x30, 0x40, 0x50, 0xA5};
    for (uint8_t b : bytes) {
      ASSERT_EQ(::write(fd, &b, 1), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  uint8_t in[common::kPipeBufSize] = {};
  EXPECT_EQ(common::read_packet(p_[0], in), 7);
  writer.join();
  EXPECT_EQ(Bytes(in, in + 7), (Bytes{6, 0x10, 0x20, 0x30, 0x40, 0x50, 0xA5}));
}

// Does nothing; it exists only to interrupt the blocked read.
void on_usr1(int) {}

TEST_F(PipeTest, ReadContinuesAfterSignals) {
  // A handler without SA_RESTART makes the blocked read fail with EINTR.
  struct sigaction sa {}, old {};
  sa.sa_handler = on_usr1;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  std::atomic<int> result{-2};
  std::atomic<bool> started{false};
  uint8_t in[common::kPipeBufSize] = {};
  std::thread reader([&] {
    started = true;
    result = common::read_packet(p_[0], in);
  });
  while (!started) std::this_thread::yield();
  pthread_t tid = reader.native_handle();

  for (int i = 0; i < 3; ++i) {  // interrupted before the length byte
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::pthread_kill(tid, SIGUSR1);
  }
  const uint8_t head[] = {3, 0xFF};
  ASSERT_EQ(::write(p_[1], head, 2), 2);
  for (int i = 0; i < 3; ++i) {  // and in the middle of the packet
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::pthread_kill(tid, SIGUSR1);
  }
  // The -2 set earlier is still there after six interruptions, so EINTR made read_packet try again
  // rather than return.
  EXPECT_EQ(result.load(), -2);  // still waiting for the rest
  const uint8_t tail[] = {0x07, 0xA5};
  ASSERT_EQ(::write(p_[1], tail, 2), 2);
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(result.load(), 4);
  EXPECT_EQ(Bytes(in, in + 4), (Bytes{0x03, 0xFF, 0x07, 0xA5}));
}

TEST(PipePacketFifo, RoundTripThroughNamedPipe) {
  testenv::TempDir dir("pipe_packet_test");
  const std::string path = dir.path() + "/molvo2test";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The read end is opened non-blocking so that open does not wait for a writer; the blocking
  // write open then succeeds, and O_NONBLOCK is cleared so later reads block.
  int r = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(r, 0);
  int w = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  ::fcntl(r, F_SETFL, ::fcntl(r, F_GETFL) & ~O_NONBLOCK);

  uint8_t startup[common::kPipeBufSize] = {0x04, 0x00, 0xFF, 0xFF};
  ASSERT_TRUE(common::write_packet(w, startup));
  uint8_t poll[common::kPipeBufSize] = {0x03, 0xFF, 0x07};
  ASSERT_TRUE(common::write_packet(w, poll));

  uint8_t in[common::kPipeBufSize] = {};
  // The two packets written back to back come out separately, so read_packet reads no further than
  // the end of the first packet.
  ASSERT_EQ(common::read_packet(r, in), 5);
  EXPECT_EQ(Bytes(in, in + 5), (Bytes{0x04, 0x00, 0xFF, 0xFF, 0xA5}));
  ASSERT_EQ(common::read_packet(r, in), 4);
  EXPECT_EQ(Bytes(in, in + 4), (Bytes{0x03, 0xFF, 0x07, 0xA5}));

  ::close(w);
  EXPECT_EQ(common::read_packet(r, in), 0);
  ::close(r);
}

// ---------------------------------------------------------------------------
// Decoder

std::vector<Bytes> decode(const std::vector<Bytes>& feeds, std::size_t* pending = nullptr) {
  // Feeds each chunk in turn and takes out every whole packet after each feed; pending reports
  // bytes left in the decoder.
  common::PipePacketDecoder d;
  std::vector<Bytes> out;
  Bytes pkt;
  for (const Bytes& f : feeds) {
    d.feed(f.data(), f.size());
    while (d.next(pkt)) out.push_back(pkt);
  }
  if (pending != nullptr) *pending = d.pending();
  return out;
}

TEST(PipePacketDecoder, Cases) {
  const Bytes poll{0x03, 0xFF, 0x07, 0xA5};
  const Bytes ack{0x04, 0x0C, 0x12, 0x34, 0xA5};
  struct Case {
    const char* what;
    std::vector<Bytes> feeds;
    std::vector<Bytes> want;
    std::size_t pending;
  };
  // A length-0 byte is skipped alone. A candidate whose byte N is not 0xA5, or whose length is 1,
  // is dropped as a whole N+1 bytes, so decoding picks up right after it. Bytes of a packet not
  // yet complete are kept.
  const Case cases[] = {
      {"whole packet", {poll}, {poll}, 0},
      {"byte by byte", {{0x03}, {0xFF}, {0x07}, {0xA5}}, {poll}, 0},
      {"split across feeds", {{0x03, 0xFF}, {0x07, 0xA5, 0x04}, {0x0C, 0x12, 0x34, 0xA5}}, {poll, ack}, 0},
      {"two in one feed", {{0x03, 0xFF, 0x07, 0xA5, 0x04, 0x0C, 0x12, 0x34, 0xA5}}, {poll, ack}, 0},
      {"empty lengths before", {{0x00, 0x00, 0x03, 0xFF, 0x07, 0xA5}}, {poll}, 0},
      {"bad packet before", {{0x02, 0x33, 0x44}, {0x03, 0xFF, 0x07, 0xA5}}, {poll}, 0},
      {"bad packet split", {{0x05, 0x01}, {0x02, 0x03, 0x04}, {0x05, 0x03, 0xFF, 0x07, 0xA5}}, {poll}, 0},
      {"length one dropped", {{0x01, 0xA5}, {0x01, 0xA5, 0x03, 0xFF, 0x07, 0xA5}}, {poll}, 0},
      {"length zero dropped", {{0x00, 0x00, 0x00}}, {}, 0},
      {"missing trailer dropped, next found", {{0x03, 0xFF, 0x07, 0x00, 0x03, 0xFF, 0x07, 0xA5}}, {poll}, 0},
      {"incomplete kept", {{0x04, 0x0C, 0x12}}, {}, 3},
  };
  for (const Case& c : cases) {
    std::size_t pending = 99;
    EXPECT_EQ(decode(c.feeds, &pending), c.want) << c.what;
    EXPECT_EQ(pending, c.pending) << c.what;
  }
}

TEST(PipePacketDecoder, LongestPacket) {
  Bytes big(256, 0x11);
  big[0] = 255;
  big[255] = 0xA5;
  Bytes first(big.begin(), big.begin() + 100), rest(big.begin() + 100, big.end());
  // A 256-byte packet, split at byte 100, is put back together across two feeds.
  EXPECT_EQ(decode({first, rest}), std::vector<Bytes>{big});
}

TEST(PipePacketDecoder, ClearForgetsPartialPacket) {
  common::PipePacketDecoder d;
  const uint8_t head[] = {0x03, 0xFF};
  d.feed(head, 2);
  // Without clear, 03 FF would join the next bytes into a candidate whose byte 3 is not the
  // trailer, and the poll would be lost.
  d.clear();
  const uint8_t poll[] = {0x03, 0xFF, 0x07, 0xA5};
  d.feed(poll, 4);
  Bytes pkt;
  ASSERT_TRUE(d.next(pkt));
  EXPECT_EQ(pkt, Bytes(poll, poll + 4));
  EXPECT_FALSE(d.next(pkt));
}

}  // namespace
