/*
 * Pins the exact output of the quoting, escaping and duration functions and the inputs the parsers
 * must refuse. The tests run tables of input and expected text through one function each;
 * non-ASCII input is spelled in bytes, so the cases do not depend on the encoding of the source.
 * Nothing is shared between tests.
 */
#include "platform/core/text.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

using namespace std::chrono_literals;

TEST(Quote, EscapesLikeTheLogLayout) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"", R"("")"},
           {"hello world", R"("hello world")"},
           {"a\"b\\c", R"("a\"b\\c")"},
           {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
           {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
           {"\xff\xfe", R"("\xff\xfe")"},
           {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // printable beyond ASCII stays
           {"\xc2\xa0", R"("\u00a0")"},                     // no-break space is not printable
           {"\xe2\x80\x8b", R"("\u200b")"},
           {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
           {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid UTF-8
       }) {
    EXPECT_EQ(Quote(c.in), c.out) << c.out;
  }
}

TEST(EscapeControls, OnlyWhatIsNotPrintable) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A hex escape in a literal takes every hex digit that follows, so "\x9b" is split from "31m" to
  // stop it from swallowing the 31. The case with a NUL gives its length, since a plain literal
  // would end there.
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"a\"b\\c d", "a\"b\\c d"},
           {"\x1b[2J\a\r\nx", R"(\x1b[2J\a\r\nx)"},
           {std::string("\0\x7f", 2), R"(\x00\x7f)"},
           {"\xc2\x9b" "31m", R"(\u009b31m)"},  // C1 control sequence introducer
           {"\x9b" "31m", R"(\x9b31m)"},          // the same byte on its own is not UTF-8
           {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
           {"\xe2\x80\xae", R"(\u202e)"},  // right-to-left override
       }) {
    EXPECT_EQ(EscapeControls(c.in), c.out) << c.out;
    // The output contains only printable characters, and this function leaves backslashes alone,
    // so a second pass must find nothing to change.
    EXPECT_EQ(EscapeControls(c.out), c.out) << "twice";
  }
}

TEST(IsValidUTF8, RejectsBrokenSequences) {
  EXPECT_TRUE(IsValidUTF8(""));
  EXPECT_TRUE(IsValidUTF8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
  // In order: a byte that never starts a sequence, a lead byte cut off by the end, an overlong
  // slash, a surrogate, a value past U+10FFFF and a continuation byte without a lead.
  for (std::string_view bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"}) {
    EXPECT_FALSE(IsValidUTF8(bad)) << Quote(bad);
  }
}

TEST(FormatDuration, GoForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* out;
  };
  // 3723004 ms is 3600 s + 120 s + 3.004 s, which checks that zeros inside the fraction stay while
  // those at its end go.
  for (Case c : {Case{0ns, "0s"}, Case{1ns, "1ns"}, Case{1500ns, "1.5\xc2\xb5s"}, Case{500ms, "500ms"},
                 Case{1500ms, "1.5s"}, Case{2min, "2m0s"}, Case{1h, "1h0m0s"}, Case{336h, "336h0m0s"},
                 Case{-90s, "-1m30s"}, Case{3723004ms, "1h2m3.004s"}}) {
    EXPECT_EQ(FormatDuration(c.d), c.out);
  }
}

TEST(ParseDuration, Forms) {
  EXPECT_EQ(ParseDuration("30m").value, 30min);
  EXPECT_EQ(ParseDuration("1h30m").value, 90min);
  EXPECT_EQ(ParseDuration("1.5s").value, 1500ms);
  EXPECT_EQ(ParseDuration("-2s").value, -2s);
  EXPECT_TRUE(ParseDuration("0").ok);
  for (const char* bad : {"", "5", "abc", "1x", ".s", "-"}) EXPECT_FALSE(ParseDuration(bad).ok) << bad;
  EXPECT_EQ(ParseDuration("1x").error, R"(time: unknown unit "x" in duration "1x")");
}

TEST(ParseDuration, LongNumbersStayInRange) {
  // Fractions of thousands of digits once came out as NaN and so INT64_MIN.
  const std::string ones(6000, '1');
  struct Case {
    std::string in;
    bool ok;
    std::chrono::nanoseconds want;
  };
  // The limit is about 9223372036.85 s: 2562047h is the last whole hour below it, and 9223372037s
  // is just past it. In the second case the 1 after 6000 zeros lies beyond the digits that are
  // taken, leaving exactly one hour. The fourth has a whole part too large for the range.
  for (const Case& c : {
           Case{"0." + ones + "s", true, 111111111ns},
           Case{"1." + std::string(6000, '0') + "1h", true, 1h},
           Case{"-0." + ones + "ms", true, -111111ns},
           Case{ones + "." + ones + "ns", false, 0ns},
           Case{"2562047h", true, 2562047h},
           Case{"9223372037s", false, 0ns},
           Case{"2562048h", false, 0ns},
       }) {
    const DurationParse d = ParseDuration(c.in);
    // Only the start of the input is printed, to keep thousands of digits out of a failure
    // message.
    EXPECT_EQ(d.ok, c.ok) << c.in.substr(0, 24);
    if (c.ok) {
      EXPECT_EQ(d.value, c.want) << c.in.substr(0, 24);
    }
  }
}

TEST(ParseBool, UsualForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBool(t).ok && ParseBool(t).value) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_TRUE(ParseBool(f).ok && !ParseBool(f).value) << f;
  // Mixed case and a leading space are refused, not normalised.
  for (const char* bad : {"", "yes", "tRUE", " true"}) EXPECT_FALSE(ParseBool(bad).ok) << bad;
}

}  // namespace
}  // namespace vl
