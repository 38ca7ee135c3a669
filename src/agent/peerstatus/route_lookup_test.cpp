/*
 * Checks RouteIDLookup through its public calls alone. The first test is a table: every case fills
 * a new lookup in the listed order, then compares the id and the default-route flag for some
 * addresses. The second keeps one lookup through a series of changes, where each expectation
 * depends on the steps before it.
 */
#include <gtest/gtest.h>

#include "agent/peerstatus/peerstatus.h"

namespace vl::peerstatus {
namespace {

// The parse result is dereferenced unchecked, here and in A below, so the text given must be
// valid.
Prefix P(std::string_view s) { return *Prefix::Parse(s); }
IPAddr A(std::string_view s) { return *IPAddr::Parse(s); }

struct Entry {
  enum Kind { Local, Remote, Resolved } kind;
  std::string prefix;
  std::string id;
};

struct Probe {
  std::string addr;
  std::string id;
  // Expected true only where the winning entry is a prefix of length 0; a resolved address gives
  // false.
  bool defaultRoute;
};

struct Case {
  std::string name;
  std::vector<Entry> entries;
  std::vector<Probe> probes;
};

TEST(RouteIDLookup, AnswersByPrecedenceAndLength) {
  const std::vector<Case> cases = {
      {"longest remote prefix wins whatever the order added",
       {{Entry::Remote, "10.0.0.0/8", "A"}, {Entry::Remote, "10.1.0.0/16", "B"}},
       {{"10.1.2.3", "B", false}, {"10.2.0.1", "A", false}}},
      {"longest remote prefix wins, added the other way round",
       {{Entry::Remote, "10.1.0.0/16", "B"}, {Entry::Remote, "10.0.0.0/8", "A"}},
       {{"10.1.2.3", "B", false}, {"10.2.0.1", "A", false}}},
      {"equal lengths: the one added first (host bits make a second prefix)",
       {{Entry::Remote, "10.1.0.0/16", "first"}, {Entry::Remote, "10.1.0.5/16", "second"}},
       {{"10.1.7.7", "first", false}}},
      {"a resolved address beats a default route and is no exit-node match",
       {{Entry::Remote, "0.0.0.0/0", "X"}, {Entry::Resolved, "198.51.100.7/32", "R"}},
       {{"198.51.100.7", "R", false}, {"198.51.100.8", "X", true}}},
      {"a local match with an id beats a longer remote prefix",
       {{Entry::Local, "10.0.0.0/8", "L"}, {Entry::Remote, "10.1.0.0/16", "B"}},
       {{"10.1.2.3", "L", false}}},
      {"a local match without an id falls through to the remote table",
       {{Entry::Local, "10.0.0.0/8", ""}, {Entry::Remote, "10.1.0.0/16", "B"}},
       {{"10.1.2.3", "B", false}, {"10.9.0.1", "", false}}},
      {"a local default route without an id and no remote match stays a default-route match",
       {{Entry::Local, "0.0.0.0/0", ""}},
       {{"192.0.2.1", "", true}}},
      {"remote default routes for both families",
       {{Entry::Remote, "0.0.0.0/0", "X"}, {Entry::Remote, "::/0", "Y"}, {Entry::Remote, "10.0.0.0/8", "A"}},
       {{"192.0.2.1", "X", true}, {"2001:db8::1", "Y", true}, {"10.0.0.1", "A", false}}},
      {"nothing matches", {{Entry::Remote, "10.0.0.0/8", "A"}}, {{"192.0.2.1", "", false}, {"2001:db8::1", "", false}}},
      {"a resolved prefix records only its address",
       {{Entry::Resolved, "192.0.2.0/24", "R"}},
       {{"192.0.2.0", "R", false}, {"192.0.2.5", "", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for every case, so entries of one case can't answer the probes of the next.
    RouteIDLookup lookup;
    for (const Entry& e : c.entries) {
      // The kind picks the table; the resolved one keeps just the address of the prefix.
      switch (e.kind) {
        case Entry::Local:
          lookup.AddLocalRouteID(e.id, P(e.prefix));
          break;
        case Entry::Remote:
          lookup.AddRemoteRouteID(e.id, P(e.prefix));
          break;
        case Entry::Resolved:
          lookup.AddResolvedIP(e.id, P(e.prefix));
          break;
      }
    }
    for (const Probe& p : c.probes) {
      const RouteMatch m = lookup.Lookup(A(p.addr));
      EXPECT_EQ(m.ID, p.id) << p.addr;
      EXPECT_EQ(m.DefaultRoute, p.defaultRoute) << p.addr;
    }
  }
}

TEST(RouteIDLookup, ReplacingAndRemovingKeepOrder) {
  RouteIDLookup lookup;
  lookup.AddRemoteRouteID("A", P("10.1.0.0/16"));
  lookup.AddRemoteRouteID("B", P("10.1.0.5/16"));
  lookup.AddRemoteRouteID("C", P("10.1.0.9/16"));

  // Setting a present prefix replaces its id in place: it still answers first.
  lookup.AddRemoteRouteID("A2", P("10.1.0.0/16"));
  EXPECT_EQ(lookup.Lookup(A("10.1.3.3")).ID, "A2");

  // Removing an absent prefix changes nothing; removing the middle one of
  // three keeps the other two in their order.
  lookup.RemoveRemoteRouteID(P("10.2.0.0/16"));
  EXPECT_EQ(lookup.Lookup(A("10.1.3.3")).ID, "A2");
  lookup.RemoveRemoteRouteID(P("10.1.0.5/16"));
  EXPECT_EQ(lookup.Lookup(A("10.1.3.3")).ID, "A2");
  // With the first row gone the answer must be C. A B here would mean that the removal of the
  // middle row had not worked.
  lookup.RemoveRemoteRouteID(P("10.1.0.0/16"));
  EXPECT_EQ(lookup.Lookup(A("10.1.3.3")).ID, "C");

  lookup.AddResolvedIP("R", P("192.0.2.7/32"));
  lookup.RemoveResolvedIP(P("192.0.2.7/24"));  // by address; the length does not matter
  EXPECT_EQ(lookup.Lookup(A("192.0.2.7")).ID, "");
}

}  // namespace
}  // namespace vl::peerstatus
