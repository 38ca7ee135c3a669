/*
 * Checks the fixed bits and uniqueness of buffered UUIDs, and the text layout.
 */
#include "platform/core/rand.h"

#include <gtest/gtest.h>

#include <set>

namespace vl {
namespace {

TEST(CryptoRandTest, BufferedUUIDsAreVersion4AndDistinctAcrossRefills) {
  std::set<std::array<uint8_t, 16>> seen;
  // 16 bytes each: 1000 draws cross the 4 KiB buffer several times.
  for (int i = 0; i < 1000; ++i) {
    const auto u = CryptoRand::UUIDv4Bytes();
    EXPECT_EQ(u[6] >> 4, 4);
    EXPECT_EQ(u[8] & 0xc0, 0x80);
    EXPECT_TRUE(seen.insert(u).second);
  }
}

TEST(CryptoRandTest, UUIDTextLayout) {
  std::array<uint8_t, 16> u{};
  // Multiplying by 17 gives bytes 0x00, 0x11 up to 0xff, so each byte prints as its index twice
  // and a misplaced one shows.
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(CryptoRand::UUIDText(u), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(CryptoRand::UUIDv4().size(), 36u);
}

}  // namespace
}  // namespace vl
