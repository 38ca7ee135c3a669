/*
 * Exercises the selector through its public calls: a walk through the selection modes, filtering
 * of route groups by network id, and the JSON round trip. The on helper reduces a selector to a
 * short string, so one comparison shows the state of four networks at once.
 */
#include "agent/routing/selector/selector.h"

#include <gtest/gtest.h>

namespace vl::routing::selector {
namespace {

// Which of the networks a..d are on.
std::string on(const RouteSelector& s) {
  // Letters come out in the fixed order a to d: with only b turned off the result is "acd".
  std::string out;
  for (const char* id : {"a", "b", "c", "d"}) {
    if (s.IsSelected(id)) out += id;
  }
  return out;
}

TEST(RouteSelectorTest, Transitions) {
  const std::vector<netmap::NetID> abc = {"a", "b", "c"};
  struct Step {
    std::string name;
    std::function<Result<void>(RouteSelector&)> apply;
    std::string on;
    std::string err;  // empty: success
  };
  // One selector walked through the modes; d stands for a network that only
  // a later snapshot brings.
  const std::vector<Step> steps = {
      {"select a only", [&](RouteSelector& s) { return s.SelectRoutes({"a"}, false, abc); }, "ad", ""},
      {"append b", [&](RouteSelector& s) { return s.SelectRoutes({"b"}, true, abc); }, "abd", ""},
      {"deselect a and an unknown x",
       [&](RouteSelector& s) { return s.DeselectRoutes({"a", "x"}, abc); }, "bd",
       "1 step failed:\n\t* unknown route 'x'"},
      {"deselect all", [&](RouteSelector& s) { s.DeselectAllRoutes(); return Result<void>{}; }, "", ""},
      {"deselect in deselect-all mode", [&](RouteSelector& s) { return s.DeselectRoutes({"q"}, abc); }, "", ""},
      {"append c in deselect-all mode", [&](RouteSelector& s) { return s.SelectRoutes({"c"}, true, abc); }, "cd", ""},
      {"append an unknown x", [&](RouteSelector& s) { return s.SelectRoutes({"x"}, true, {"a", "b"}); }, "cd",
       "1 step failed:\n\t* unknown route 'x'"},
      {"select all", [&](RouteSelector& s) { s.SelectAllRoutes(); return Result<void>{}; }, "abcd", ""},
  };
  RouteSelector s;
  // The selector is not reset between steps, so their order matters. Appending c gives "cd"
  // because the deselect-all step before it makes the append refill the set with a, b and c, then
  // erase c; d was never in the known list and so comes back on.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto r = step.apply(s);
    EXPECT_EQ(r ? "" : r.error().Message(), step.err);
    EXPECT_EQ(on(s), step.on);
  }
}

TEST(RouteSelectorTest, FilterByNetworkID) {
  auto route = std::make_shared<netmap::Route>();
  // The second id contains the separator itself, and the third key has none. The single group kept
  // below shows that "net|b" and "plain" are both recognised as whole ids.
  netmap::HAMap groups = {{netmap::HAUniqueID("net-a|10.0.0.0/8"), {route}},
                          {netmap::HAUniqueID("net|b|10.1.0.0/16"), {route}},
                          {netmap::HAUniqueID("plain"), {route}}};
  RouteSelector s;
  ASSERT_TRUE(s.DeselectRoutes({"net|b", "plain"}, {"net-a", "net|b", "plain"}));
  auto kept = s.FilterSelected(groups);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.begin()->first.String(), "net-a|10.0.0.0/8");
  s.DeselectAllRoutes();
  EXPECT_TRUE(s.FilterSelected(groups).empty());
}

TEST(RouteSelectorTest, StoredForm) {
  RouteSelector s;
  EXPECT_EQ(*s.MarshalJSON(), R"({"deselected_routes":{},"deselect_all":false})");
  // Passed as b, a but expected as a, b, since the set sorts its ids.
  ASSERT_TRUE(s.DeselectRoutes({"b", "a"}, {"a", "b"}));
  EXPECT_EQ(*s.MarshalJSON(), R"({"deselected_routes":{"a":{},"b":{}},"deselect_all":false})");

  RouteSelector back;
  ASSERT_TRUE(back.UnmarshalJSON(*s.MarshalJSON()));
  EXPECT_EQ(on(back), "cd");
  // The wrong type is rejected before anything is assigned, so a and b stay off.
  EXPECT_FALSE(back.UnmarshalJSON(R"({"deselect_all":"yes"})"));
  EXPECT_EQ(on(back), "cd");  // kept
  // Both forms replace the choice with the default, which turns a and b on again.
  for (std::string_view empty : {"", "null"}) {
    ASSERT_TRUE(back.UnmarshalJSON(empty));
    EXPECT_EQ(on(back), "abcd");
  }
  // A null member counts as absent, while the flag beside it still applies.
  ASSERT_TRUE(back.UnmarshalJSON(R"({"deselected_routes":null,"deselect_all":true})"));
  EXPECT_EQ(on(back), "");
}

}  // namespace
}  // namespace vl::routing::selector
