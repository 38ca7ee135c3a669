#include "api/relaytoken/relaytoken.h"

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

  for (const char* bad : {"AAEC/w=", "AA*C/w==", "not base64!"}) {
    auto r = s.UpdateToken(Token{"p2", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("decode signature: illegal base64 data at input byte"))
        << r.error().Message();
  }
  ASSERT_TRUE(s.UpdateToken(std::nullopt));
  EXPECT_EQ(*s.TokenBinary(), copy);

  ASSERT_TRUE(s.UpdateToken(Token{"p3", ""}));
  EXPECT_EQ(*s.TokenBinary(), std::string("\x01p3"));
  EXPECT_EQ(*before, copy);
}

}  // namespace
}  // namespace vl::relaytoken
