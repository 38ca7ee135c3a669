/*
 * Pins the exact texts and hashed names that the filter rule values produce, along with the errors
 * for bad ports. Domain sets are built from the same names in different orders to show that order
 * does not change the result.
 */
#include "api/filterrules/filterrules.h"

#include <gtest/gtest.h>

namespace vl::filterrules {
namespace {

netmap::Domain D(std::string_view s) {
  // FromPunycode returns a plain Domain, so fixtures need no error handling.
  return netmap::Domain::FromPunycode(s);
}

TEST(Port, NewPortAndString) {
  struct Case {
    std::vector<int> in;
    std::string text;  // or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {{}, "at least one port is required", false},
      {{0}, "port 0 is out of range 1-65535", false},
      {{80, 65536}, "port 65536 is out of range 1-65535", false},
      {{8080}, "8080", true},
      {{1000, 2000}, "range:1000,2000", true},
      {{65535}, "65535", true},
  };
  for (const auto& c : cases) {
    auto p = NewPort(c.in);
    // Must stop the test on a mismatch, because the next line reads the value or the error
    // according to c.ok.
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? p->String() : p.error().Message(), c.text);
  }
  EXPECT_FALSE(NewPort({8080})->IsRange);
  EXPECT_TRUE(NewPort({1000, 2000})->IsRange);
  // Built directly, since NewPort turns two values into a range.
  EXPECT_EQ((Port{false, {80, 443}}).String(), "80,443");
}

TEST(Set, DomainSetNames) {
  netmap::List one{D("example.com")};
  EXPECT_EQ(NewDomainSet(one).HashedName(), "vl-a379a6f6");

  netmap::List reversed{D("b.example"), D("a.example")};
  const Set s = NewDomainSet(reversed);
  EXPECT_EQ(s.HashedName(), "vl-fb6d9a8b");
  // The caller's own list has been reordered too.
  EXPECT_EQ(reversed.ToPunycodeList(), (std::vector<std::string>{"a.example", "b.example"}));
  netmap::List sorted{D("a.example"), D("b.example")};
  EXPECT_EQ(NewDomainSet(sorted), s);
  EXPECT_EQ(s.Comment(), "a.example, b.example");
  EXPECT_EQ(s.String(), "vl-fb6d9a8b: a.example, b.example");
  EXPECT_EQ(Set({0xa3, 0x79, 0xa6, 0xf6}, "").String(), "vl-a379a6f6");
  EXPECT_TRUE(Set().IsEmpty());
}

TEST(Network, Forms) {
  EXPECT_EQ(Network().String(), "<invalid network>");
  netmap::List l{D("example.com")};
  Network n{NewDomainSet(l), Prefix()};
  EXPECT_TRUE(n.IsSet());
  EXPECT_FALSE(n.IsPrefix());
  EXPECT_EQ(n.String(), "vl-a379a6f6");
  // The set stays in place, so this shows that the prefix takes precedence.
  n.Prefix = Prefix::Parse("10.0.0.0/8").value();
  EXPECT_EQ(n.String(), "10.0.0.0/8");
}

TEST(ForwardRule, IdAndText) {
  const ForwardRule f{"tcp", *NewPort({8080}), IPAddr::Parse("10.0.0.5").value(), *NewPort({80})};
  EXPECT_EQ(f.ID(), "tcp;8080;10.0.0.5;80");
  EXPECT_EQ(f.String(), "tcp port 8080 sent to 10.0.0.5 port 80");
  EXPECT_EQ(String(Action::Accept), "accept");
  EXPECT_EQ(String(Action::Drop), "drop");
  // 2 is no enumerator, which exercises the fallback after the switch.
  EXPECT_EQ(String(static_cast<Action>(2)), "unknown");
}

}  // namespace
}  // namespace vl::filterrules
