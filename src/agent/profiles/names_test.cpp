/*
 * Checks the name rules through tables of inputs and expected results, with no files involved. One
 * table covers what cleaning keeps; the other covers which message the identity and user checks
 * give. The messages are compared in full, so a change in wording or in the order of the rules
 * shows up here.
 */
#include <gtest/gtest.h>

#include "agent/profiles/profiles.h"

namespace vl::profiles {
namespace {

TEST(NamesTest, SanitizeKeepsLettersAndDigitsOfEveryScriptAndDashUnderscore) {
  struct Case {
    std::string in, want;
  };
  // The text with a NUL needs its explicit length, or the string would end at "a". The invalid
  // bytes and the emoji must both vanish completely.
  for (const Case& tc : {Case{"work", "work"}, Case{"my profile", "myprofile"}, Case{"a.b", "ab"},
                         Case{"../../etc", "etc"}, Case{"DOMAIN\\name", "DOMAINname"}, Case{"x_y-z", "x_y-z"},
                         Case{"Zürich", "Zürich"}, Case{"работа", "работа"}, Case{"工作2", "工作2"},
                         Case{"\xff\xfe", ""}, Case{std::string("a\0b", 3), "ab"}, Case{"🙂", ""}}) {
    EXPECT_EQ(SanitizeProfileName(tc.in), tc.want) << tc.in;
  }
}

TEST(NamesTest, IdentityAndUserRulesFirstFailingRuleWins) {
  struct Case {
    std::string name;
    bool identity;  // CheckIdentityName, else CheckOSUser
    std::string err;  // "" passes
  };
  // The lengths 128 and 129 sit on either side of the limit for identities; 256 is the first
  // length refused for users.
  for (const Case& tc : {
           Case{"", true, "an identity needs a name"},
           Case{"default", true, ""},
           Case{"Default", true, ""},
           Case{std::string(128, 'a'), true, ""},
           Case{std::string(129, 'a'), true, "the identity name is too long"},
           Case{"a.b", true, "an identity name can have letters, digits, - and _, and nothing else"},
           Case{"../x", true, "an identity name can have letters, digits, - and _, and nothing else"},
           Case{"Arbeit_Ü-2", true, ""},
           Case{"仕事", true, ""},
           Case{"", false, "a user name is required"},
           Case{std::string(256, 'u'), false, "the user name is too long"},
           Case{"bob\n", false, "the user name has a control character in it"},
           Case{"bob\xc2\x85", false, "the user name has a control character in it"},
           Case{"a/b", false, "the user name has a path separator in it"},
           Case{"...", false, "that is not a user name"},
           Case{"..", false, "that is not a user name"},
           Case{"CORP\\alice", false, ""},
           Case{"alice.smith", false, ""},
       }) {
    SCOPED_TRACE(tc.name);
    auto r = tc.identity ? CheckIdentityName(tc.name) : CheckOSUser(tc.name);
    if (tc.err.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      // A passing case has no error to look at, so the checks below must be skipped.
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), tc.err);
    // The kind of error must hold for every refusal, whatever its message says.
    EXPECT_TRUE(Is(r.error(), ErrInvalidIdentity));
  }
  // The same empty user name passes with "default" and fails with "work", because only the
  // built-in identity skips the user check.
  EXPECT_TRUE(CheckIdentity("default", ""));
  EXPECT_FALSE(CheckIdentity("work", ""));
  EXPECT_TRUE(ValidProfileName("work-2"));
  EXPECT_FALSE(ValidProfileName(""));
  EXPECT_FALSE(ValidProfileName("my profile"));
}

}  // namespace
}  // namespace vl::profiles
