#include "api/relaytoken/relaytoken.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vl::relaytoken {
namespace {

TEST(RelayToken, BinaryFormIsVersionSignatureThenPayload) {
  TokenStore s;
  EXPECT_TRUE(s.TokenBinary()->empty());
  // "AAEC/w==" is the bytes 00 01 02 FF.
  ASSERT_TRUE(s.UpdateToken(Token{"exp=1;id=x", "AAEC/w=="}));
  EXPECT_EQ(*s.TokenBinary(), std::string("\x01\x00\x01\x02\xff", 5) + "exp=1;id=x");
}

TEST(RelayToken, BadOrAbsentUpdatesKeepTheTokenAndHandedOutBytesNeverChange) {
  TokenStore s;
  ASSERT_TRUE(s.UpdateToken(Token{"p1", "AAEC/w=="}));
  const auto before = s.TokenBinary();
  const std::string copy = *before;

  // Bytes outside the alphabet, those of 0x80 and above included, are refused
  // where they stand.
  struct Bad {
    std::string text;
    std::optional<size_t> at;  // none where only the start of the text is checked
  };
  for (const Bad& bad : {Bad{"AAEC/w=", std::nullopt}, Bad{"AA*C/w==", 2}, Bad{"not base64!", 3}, Bad{"AAEC\x80/w==", 4},
                         Bad{"\xff\xff" "AAEC/w==", 0}, Bad{"AAEC/w==\xc3\xa9", 8}}) {
    auto r = s.UpdateToken(Token{"p2", bad.text});
    ASSERT_FALSE(r) << bad.text;
    EXPECT_TRUE(r.error().Message().starts_with("decode signature: illegal base64 data at input byte"))
        << r.error().Message();
    if (bad.at) {
      EXPECT_EQ(r.error().Message(), fmt::format("decode signature: illegal base64 data at input byte {}", *bad.at));
    }
  }
  ASSERT_TRUE(s.UpdateToken(std::nullopt));
  EXPECT_EQ(*s.TokenBinary(), copy);

  ASSERT_TRUE(s.UpdateToken(Token{"p3", ""}));
  EXPECT_EQ(*s.TokenBinary(), std::string("\x01p3"));
  EXPECT_EQ(*before, copy);
}

}  // namespace
}  // namespace vl::relaytoken
