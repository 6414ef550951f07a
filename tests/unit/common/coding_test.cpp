#include "common/coding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace {

// The loads are constant expressions: formats may be checked at compile time.
constexpr uint8_t kBytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
static_assert(coding::load_le16(kBytes) == 0x0201, "");
static_assert(coding::load_be16(kBytes) == 0x0102, "");
static_assert(coding::load_le32(kBytes) == 0x04030201u, "");
static_assert(coding::load_be32(kBytes) == 0x01020304u, "");
static_assert(coding::load_le64(kBytes) == 0x8807060504030201ull, "");
static_assert(coding::load_be64(kBytes) == 0x0102030405060788ull, "");
static_assert(coding::load_le(kBytes, 3) == 0x030201u, "");

// Every width and order at every alignment, against the bytes spelled out,
// with the top bit set so that no sign extension or narrowing slips by.
TEST(Coding, IntegersAtEveryOffsetInBothOrders) {
  const uint8_t le16[] = {0xFE, 0x81};
  const uint8_t le32[] = {0xFD, 0xFE, 0x7F, 0x80};
  const uint8_t le64[] = {0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0x81};
  for (std::size_t at = 0; at < 8; ++at) {
    SCOPED_TRACE(at);
    uint8_t buf[24] = {};
    uint8_t* p = buf + at;

    coding::store_le16(p, 0x81FE);
    EXPECT_EQ(0, std::memcmp(p, le16, 2));
    EXPECT_EQ(coding::load_le16(p), 0x81FE);
    EXPECT_EQ(coding::load_be16(p), 0xFE81);
    coding::store_be16(p, 0x81FE);
    EXPECT_EQ(p[0], 0x81);
    EXPECT_EQ(p[1], 0xFE);

    coding::store_le32(p, 0x807FFEFDu);
    EXPECT_EQ(0, std::memcmp(p, le32, 4));
    EXPECT_EQ(coding::load_le32(p), 0x807FFEFDu);
    EXPECT_EQ(coding::load_be32(p), 0xFDFE7F80u);
    coding::store_be32(p, 0x807FFEFDu);
    EXPECT_EQ(coding::load_le32(p), 0xFDFE7F80u);

    coding::store_le64(p, 0x81FEFDFCFBFAF9F8ull);
    EXPECT_EQ(0, std::memcmp(p, le64, 8));
    EXPECT_EQ(coding::load_le64(p), 0x81FEFDFCFBFAF9F8ull);
    EXPECT_EQ(coding::load_be64(p), 0xF8F9FAFBFCFDFE81ull);
    coding::store_be64(p, 0x81FEFDFCFBFAF9F8ull);
    EXPECT_EQ(coding::load_le64(p), 0xF8F9FAFBFCFDFE81ull);

    // Nothing around the value is touched.
    for (std::size_t i = 0; i < at; ++i) EXPECT_EQ(buf[i], 0);
    for (std::size_t i = at + 8; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0);
  }
}

// The sized forms of element access: the low `size` bytes, high bits dropped
// on store, zero-extended on load.
TEST(Coding, SizedLittleEndianKeepsOnlyItsBytes) {
  const uint64_t v = 0xF1E2D3C4B5A69788ull;
  for (unsigned size = 0; size <= 8; ++size) {
    SCOPED_TRACE(size);
    uint8_t buf[9];
    std::memset(buf, 0xEE, sizeof buf);
    coding::store_le(buf, size, v);
    EXPECT_EQ(buf[size], 0xEE);
    const uint64_t mask = size == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * size)) - 1;
    EXPECT_EQ(coding::load_le(buf, size), v & mask);
  }
}

TEST(Coding, FloatsTravelAsTheirBits) {
  uint8_t b[9] = {};
  coding::store_le_f32(b + 1, 1.0f);  // 0x3F800000
  EXPECT_EQ(b[1], 0x00);
  EXPECT_EQ(b[4], 0x3F);
  EXPECT_EQ(coding::load_le_f32(b + 1), 1.0f);

  // A quiet NaN's payload and the sign of zero survive the trip. (A
  // signalling NaN would come back quietened on i386, where a float is
  // returned in an x87 register.)
  const uint32_t nan_bits = 0x7FC00123u;
  coding::store_le32(b, nan_bits);
  EXPECT_EQ(coding::float_bits(coding::load_le_f32(b)), nan_bits);
  coding::store_le_f32(b, -0.0f);
  EXPECT_EQ(coding::load_le32(b), 0x80000000u);

  coding::store_le_f64(b + 1, -2.5);  // 0xC004000000000000
  EXPECT_EQ(b[8], 0xC0);
  EXPECT_EQ(b[7], 0x04);
  EXPECT_EQ(coding::load_le_f64(b + 1), -2.5);
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(coding::double_from_bits(coding::double_bits(inf)), inf);
}

TEST(Coding, AppendsToByteStrings) {
  std::string s = "x";
  coding::append_le16(&s, 0x0102);
  coding::append_le32(&s, 0x03040506u);
  coding::append_be16(&s, 0x0708);
  coding::append_be64(&s, 0x090A0B0C0D0E0F10ull);
  EXPECT_EQ(s, std::string("x\x02\x01\x06\x05\x04\x03\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10", 17));
  EXPECT_EQ(coding::load_be16(s.data() + 7), 0x0708);
}

TEST(Coding, HostOrderKeepsTheBytesAsTheyLie) {
  const uint8_t addr[4] = {192, 168, 10, 31};
  uint8_t back[4] = {};
  coding::store_host32(back, coding::load_host32(addr));
  EXPECT_EQ(0, std::memcmp(addr, back, 4));
  uint8_t id[5] = {};
  coding::store_host_i32(id + 1, -123456);
  EXPECT_EQ(coding::load_host_i32(id + 1), -123456);
}

}  // namespace
