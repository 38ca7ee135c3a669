/*
 * Checks that only the low byte of the prompt options decides the login flag.
 */
#include "api/loginflags/loginflags.h"

#include <gtest/gtest.h>

namespace vl::loginflags {
namespace {

TEST(LoginFlagTest, LowEightBitsOfPromptOptions) {
  struct Case {
    uint32_t promptOptions;
    bool prompt;
    bool maxAge0;
  };
  // 0x101 has low byte 1 and 0xffffff00 has low byte 0, so both act like the small values; 2 and
  // 255 set neither flag.
  const Case cases[] = {
      {0, true, false},  {1, false, true},    {257, false, true},   {256, true, false},
      {2, false, false}, {255, false, false}, {0x101, false, true}, {0xffffff00u, true, false},
  };
  for (const auto& c : cases) {
    LoginFlag f = LoginFlag::FromPromptOptions(c.promptOptions);
    EXPECT_EQ(f.IsPromptLogin(), c.prompt) << c.promptOptions;
    EXPECT_EQ(f.IsMaxAge0Login(), c.maxAge0) << c.promptOptions;
  }
  EXPECT_TRUE(LoginFlag().IsPromptLogin()) << "absent prompt_options read as 0";
}

}  // namespace
}  // namespace vl::loginflags
