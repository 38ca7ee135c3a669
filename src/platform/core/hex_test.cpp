/*
 * Exercises the hex helpers through a round trip over the byte values, exact error texts, and an
 * output buffer watched for changes after a failed decode.
 */
#include "platform/core/hex.h"

#include <gtest/gtest.h>

#include <array>

namespace vl {
namespace {

TEST(Hex, EncodeDecodeRoundTrip) {
  // The 256 values put each digit in both the high and the low half of a byte.
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  const std::string text = HexEncode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  auto back = HexDecode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
  EXPECT_EQ(*HexDecode("ABcdEf"), (std::vector<uint8_t>{0xab, 0xcd, 0xef}));
  EXPECT_TRUE(HexDecode("")->empty());
}

TEST(Hex, ErrorsNameThePositionNotTheText) {
  struct Case {
    std::string_view in;
    const char* error;
  };
  // The NUL case passes its length, 4, because a plain C string would end at the NUL. Its literal
  // is split so that the last 0 is not read as part of the octal escape.
  for (Case c : {
           Case{"0g", "invalid byte at position 1"},
           Case{"abc", "odd length hex string"},
           Case{"ab c", "invalid byte at position 2"},
           Case{std::string_view("00\0"
                                 "0",
                                 4),
                "invalid byte at position 2"},
           Case{"+1", "invalid byte at position 0"},
       }) {
    auto r = HexDecode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(Hex, DecodeToFixedSize) {
  std::array<uint8_t, 2> out{9, 9};
  EXPECT_TRUE(HexDecodeTo("a0B1", out));
  EXPECT_EQ(out, (std::array<uint8_t, 2>{0xa0, 0xb1}));
  // The nines are set again since the success above overwrote them. "a0bx" has a good first byte,
  // so a partial write would show.
  out = {9, 9};
  for (std::string_view bad : {"a0", "a0b1c2", "a0bx", ""}) {
    auto r = HexDecodeTo(bad, out);
    EXPECT_FALSE(r) << bad;
    EXPECT_EQ(out, (std::array<uint8_t, 2>{9, 9})) << bad;
  }
  EXPECT_EQ(HexDecodeTo("a0", out).error().Message(), "want 4 hex digits, got 2");
}

}  // namespace
}  // namespace vl
