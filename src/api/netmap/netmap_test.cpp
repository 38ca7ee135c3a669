/*
 * Checks conversion and validation of domain names, then equality, copying and text forms of
 * routes, name server groups and DNS records. Names reach the tests by two paths: FromString,
 * which may refuse a name, and the helper D, which takes the ASCII form as it is and so can hold a
 * name that does not decode. Tables pair each input with its expected answer, and a regular
 * expression serves as the reference for the pattern matcher. Each test builds its own values, so
 * the tests can run in any order.
 */
#include "api/netmap/netmap.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "api/netmap/punycode.h"
#include "platform/core/text.h"

namespace vl::netmap {
namespace {

// Goes through FromPunycode, which returns a Domain rather than an optional one, so a test can
// hold a broken name such as "xn--zz" that FromString refuses.
Domain D(std::string_view s) {
  return Domain::FromPunycode(s);
}

TEST(Domain, ConvertsBetweenAsciiAndUnicode) {
  auto d = Domain::FromString("B\u00FCcher.Example");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->PunycodeString(), "xn--bcher-kva.example");
  EXPECT_EQ(d->String().value(), "b\u00FCcher.example");
  EXPECT_EQ(d->SafeString(), "b\u00FCcher.example");

  // An "xn--" label must already be valid Punycode.
  EXPECT_FALSE(Domain::FromString("xn--zz.example").has_value());
  EXPECT_EQ(Domain::FromString("xn--bcher-kva.EXAMPLE")->PunycodeString(), "xn--bcher-kva.example");
  // Text that is not UTF-8 does not convert.
  EXPECT_FALSE(Domain::FromString("a\xFF.example").has_value());

  // A name that cannot be decoded has no String(), while SafeString() falls back to the ASCII
  // form, so logs still have something to show.
  const Domain bad = D("xn--zz");
  EXPECT_FALSE(bad.String().has_value());
  EXPECT_EQ(bad.SafeString(), "xn--zz");
}

TEST(Domain, ListForms) {
  // One broken name decides the form of the whole joined text: SafeString() then shows even the
  // good name in ASCII. ToSafeStringList() falls back name by name, so there the good one still
  // reads in Unicode.
  const List l{D("xn--bcher-kva.example"), D("xn--zz")};
  EXPECT_EQ(l.SafeString(), "xn--bcher-kva.example, xn--zz");
  EXPECT_FALSE(l.String().has_value());
  EXPECT_FALSE(l.ToStringList().has_value());
  EXPECT_EQ(l.ToSafeStringList(), (std::vector<std::string>{"b\u00FCcher.example", "xn--zz"}));

  // Building from Punycode folds ASCII capitals, which lets names that differ only in case compare
  // as the same text.
  const List good = List::FromPunycodeList({"XN--BCHER-KVA.example", "a.example"});
  EXPECT_EQ(good.ToPunycodeList(), (std::vector<std::string>{"xn--bcher-kva.example", "a.example"}));
  EXPECT_EQ(good.String().value(), "b\u00FCcher.example, a.example");
  EXPECT_EQ(good.PunycodeString(), "xn--bcher-kva.example, a.example");
}

TEST(Domain, ListEqualIsMultiset) {
  const Domain a = D("a"), b = D("b");
  EXPECT_TRUE((List{a, b, a}).Equal(List{a, a, b}));
  EXPECT_FALSE((List{a, b}).Equal(List{a, b, b}));
  // Both lists have three entries and the same two distinct names, so neither a size check nor a
  // set comparison would tell them apart; the counts must be compared.
  EXPECT_FALSE((List{a, a, b}).Equal(List{a, b, b}));
  EXPECT_TRUE(List{}.Equal(List{}));
}

TEST(Domain, NormalizeZone) {
  // Only the leading "*." goes. The final dot stays in both cases.
  EXPECT_EQ(NormalizeZone("*.corp.example."), "corp.example.");
  EXPECT_EQ(NormalizeZone("corp.example."), "corp.example.");
}

TEST(Domain, ValidateDomains) {
  struct Case {
    std::vector<std::string> in;
    std::string err;  // empty: accepted
  };
  // One name over the limit of 32. The table also holds a list of exactly 32, which must pass, and
  // shows that repeated names are accepted.
  std::vector<std::string> many(33, "a.example");
  // The names of about 100,000 bytes make sure the matcher copes with any length; one that
  // recursed per character could run out of stack here.
  const std::string longLabel(100000, 'a');
  std::string manyLabels;
  while (manyLabels.size() < 100000) manyLabels += "a.";
  // The lone hyphen is the only bad label and stands last, after 50,000 good ones, so the matcher
  // has to walk the whole name before it can refuse it.
  manyLabels += "-";
  std::string longUnicode;
  while (longUnicode.size() < 100000) longUnicode += "\u00FC";

  // The expected messages are compared whole and quote the name as it was given, not its converted
  // form. A shape that breaks the pattern gives "invalid domain format", whereas an "xn--" label
  // that does not convert gives the idna message.
  const std::vector<Case> cases = {
      {{}, "at least one domain is needed"},
      {many, "no more than 32 domains may be given"},
      {std::vector<std::string>(32, "a.example"), ""},
      {{"*.corp.example"}, ""},
      {{"-bad.example"}, "invalid domain format: -bad.example"},
      {{"_srv.example"}, ""},
      {{"example._srv"}, "invalid domain format: example._srv"},
      {{"B\u00FCcher.Example"}, ""},
      {{"xn--zz.example"}, "\"xn--zz.example\" cannot be converted to punycode: idna: invalid label \"xn--zz\""},
      {{"a..example"}, "invalid domain format: a..example"},
      {{"example."}, "invalid domain format: example."},
      {{std::string(63, 'a') + ".example"}, ""},
      {{std::string(64, 'a') + ".example"}, "invalid domain format: " + std::string(64, 'a') + ".example"},
      {{"xn--" + std::string(59, 'a') + "-jeg"}, ""},  // a 63-character body
      {{"xn--" + std::string(63, 'a')},
       "\"xn--" + std::string(63, 'a') + "\" cannot be converted to punycode: idna: invalid label \"xn--" +
           std::string(63, 'a') + "\""},  // decodes to C1 controls
      {{longLabel}, "invalid domain format: " + longLabel},
      {{manyLabels}, "invalid domain format: " + manyLabels},
      {{longUnicode}, "invalid domain format: " + longUnicode},
  };
  for (const auto& c : cases) {
    // Cut to 40 bytes so that a failure with one of the huge names does not flood the output.
    SCOPED_TRACE(c.in.empty() ? std::string("<none>") : c.in.front().substr(0, 40));
    auto r = ValidateDomains(c.in);
    if (c.err.empty()) {
      // The streamed message is evaluated only when the expectation fails, which is just when
      // r.err holds a value to read.
      EXPECT_FALSE(r.err.has_value()) << r.err->Message();
      EXPECT_EQ(r.value.size(), c.in.size());
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error and must not run without
      // one.
      ASSERT_TRUE(r.err.has_value());
      EXPECT_EQ(r.err->Message(), c.err);
    }
  }

  // The names accepted before a failing one are returned with the error.
  auto partial = ValidateDomains({"a.example", "B\u00FCcher.example", "-bad", "c.example"});
  ASSERT_TRUE(partial.err.has_value());
  // "-bad" is third, so the two names before it come back, the second already converted, and
  // "c.example" after it is not reached.
  EXPECT_EQ(partial.value.ToPunycodeList(), (std::vector<std::string>{"a.example", "xn--bcher-kva.example"}));
}

// An "xn--" label in any case must decode to a valid Unicode label that
// encodes back to itself; Unicode labels obey the same rules.
TEST(Domain, PunycodeLabelsMustDecodeToValidLabels) {
  // Encode does no validation of its own, so this can build well-formed Punycode for labels that
  // no valid name may contain, such as one with a space. The result is dereferenced unchecked,
  // which holds as long as the inputs stay short.
  auto ace = [](std::u32string_view u) { return "xn--" + *punycode::Encode(u); };
  struct Case {
    std::string in;
    bool ok;
  };
  // The refused labels cover bad Punycode, control and invisible characters, separators, a hyphen
  // at either end or in the third and fourth places, and raw Unicode after "xn--". A hyphen
  // between two other characters, as in the accepted case with two umlauts, is fine.
  for (const Case& c : {
           Case{"XN--zz.example", false},        // not Punycode, whatever the case
           Case{"Xn--bcher-kva.example", true},  // the same name as xn--bcher-kva
           Case{"xn--abc-.example", false},      // decodes to plain "abc"
           Case{ace(U"a\u0085b") + ".example", false},
           Case{ace(U"a\u200bb") + ".example", false},
           Case{ace(U"\u00fc\u3002evil") + ".example", false},  // a hidden label separator
           Case{ace(U"\u00fc b"), false},
           Case{ace(U"xn--b\u00fccher") + ".example", false},  // its Unicode form reads as Punycode
           Case{ace(U"ab--\u00fc"), false},
           Case{ace(U"-\u00fc"), false},
           Case{ace(U"\u00fc-"), false},
           Case{ace(U"\u00fc-\u00fc") + ".example", true},
           Case{"xn--b\u00fccher.example", false},
           Case{"xn--BCHER-KVA.example", true},
           Case{"a\u0085b.example", false},
           Case{"\u00fc\u3002evil.example", false},
       }) {
    auto d = Domain::FromString(c.in);
    EXPECT_EQ(d.has_value(), c.ok) << Quote(c.in);
    // Both entry points must give the same verdict on a name; a difference would let one of them
    // accept what the other refuses.
    EXPECT_EQ(!ValidateDomains({c.in}).err, c.ok) << Quote(c.in);
    // Names from the wire that were never checked do not display either.
    if (!c.ok && c.in.starts_with("x")) {
      // D skips the checks, so the refusal has to come from String() itself. The condition picks
      // the refused names with a lower-case "xn--" start.
      EXPECT_FALSE(D(c.in).String()) << Quote(c.in);
    }
  }
  EXPECT_EQ(Domain::FromString("Xn--bcher-kva.example")->String().value(), "b\u00FCcher.example");
  // The four-character prefix is not counted towards the 63 of a label, so these 67 characters fit
  // the pattern. Matching looks at the shape only; the same body fails later in ValidateDomains,
  // when it is decoded.
  EXPECT_TRUE(MatchesDomainPattern("XN--" + std::string(63, 'a')));
}

// The hand-written matcher against the pattern itself, on short names only
// (the regular-expression engine recurses per character).
TEST(Domain, PatternMatcherAgreesWithRegex) {
  // A label body is one first character, up to 61 inner ones and a last one: 1 + 61 + 1 = 63.
  // Labels before the last may start with an underscore and the last may not, which is why
  // "_srv.example" passes and "example._srv" does not.
  const std::regex pattern(
      R"(^(?:\*\.)?(?:(?:[xX][nN]--)?[a-zA-Z0-9_](?:[a-zA-Z0-9_-]{0,61}[a-zA-Z0-9])?\.)*(?:[xX][nN]--)?[a-zA-Z0-9](?:[a-zA-Z0-9_-]{0,61}[a-zA-Z0-9])?$)");
  // Few characters, chosen from those the pattern treats differently, so that short random strings
  // often land near a rule, for instance by forming "xn--" or "*." on their own.
  const std::string alphabet = "ax9-_.*n";
  // A fixed seed gives the same names on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    const int len = static_cast<int>(rng() % 12);
    if (rng() % 4 == 0) s = "xn--";
    for (int j = 0; j < len; ++j) s.push_back(alphabet[rng() % alphabet.size()]);
    // The added label may have an empty body. Then "xn--" would have to count as a plain label,
    // which fails because it ends in a hyphen.
    if (rng() % 5 == 0) s += ".xn--" + std::string(rng() % 3, 'b');
    ASSERT_EQ(MatchesDomainPattern(s), std::regex_match(s, pattern)) << s;
  }
  // The random names have at most 22 characters (4 + 11 + 5 + 2) and never reach the length limit,
  // so both sides of it are tried here, with and without the prefix.
  for (const std::string& s : {std::string(63, 'a'), std::string(64, 'a'), "xn--" + std::string(63, 'a'),
                               "xn--" + std::string(64, 'a'), "_a." + std::string(62, 'b') + "c"}) {
    EXPECT_EQ(MatchesDomainPattern(s), std::regex_match(s, pattern)) << s;
  }
}

// The values are picked for the tests below: a colon in ID for GetResourceID(), and two entries in
// each group list to show order and joining. Fields not set here keep their defaults.
Route sampleRoute() {
  Route r;
  r.ID = "r1:peerA";
  r.AccountID = "acct";
  r.Network = Prefix::Parse("10.0.0.0/8").value();
  r.NetID = "net1";
  r.Peer = "peerkey";
  r.PeerGroups = {"g1", "g2"};
  r.NetworkType = NetworkType::IPv4;
  r.Metric = 9999;
  r.Groups = {"a", "b"};
  return r;
}

TEST(Route, EqualityAndCopy) {
  const Route r = sampleRoute();
  Route other = r;
  other.AccountID = "another";
  EXPECT_TRUE(r.Equal(other));
  // AccountID did not count above, but the order of Groups does, unlike the order of names in
  // List::Equal.
  other.Groups = {"b", "a"};
  EXPECT_FALSE(r.Equal(other));

  const Route c = r.Copy();
  EXPECT_TRUE(c.AccountID.empty());
  EXPECT_TRUE(c.Equal(r));

  // Two null pointers are equal, and a null never equals a route.
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&r, nullptr));
  EXPECT_TRUE(Equal(&r, &c));
}

TEST(Route, Identifiers) {
  Route r = sampleRoute();
  EXPECT_EQ(r.GetHAUniqueID().String(), "net1|10.0.0.0/8");
  EXPECT_EQ(r.GetHAUniqueID().NetID(), "net1");
  EXPECT_EQ(r.GetResourceID(), "r1");
  // Without a colon the whole ID is the resource ID.
  r.ID = "r1";
  EXPECT_EQ(r.GetResourceID(), "r1");
  EXPECT_FALSE(r.IsDynamic());

  Route dyn;
  dyn.NetID = "net1";
  dyn.NetworkType = NetworkType::Domain;
  // A dynamic route has its domain list in place of the prefix in the unique ID.
  dyn.Domains = List{D("a.example"), D("b.example")};
  EXPECT_TRUE(dyn.IsDynamic());
  EXPECT_EQ(dyn.GetHAUniqueID().String(), "net1|a.example, b.example");
  // The split is at the last bar, so a network ID that contains one itself survives.
  EXPECT_EQ(HAUniqueID("a|b|c").NetID(), "a|b");
  EXPECT_EQ(HAUniqueID("plain").NetID(), "plain");

  const EventMeta meta = r.EventMeta();
  EXPECT_EQ(meta.at("name"), "net1");
  EXPECT_EQ(meta.at("network_range"), "10.0.0.0/8");
  EXPECT_EQ(meta.at("peer_id"), "peerkey");
  EXPECT_EQ(meta.at("peer_groups"), "g1, g2");
}

TEST(Route, TypeNames) {
  EXPECT_EQ(String(NetworkType::IPv6), "IPv6");
  // A number outside the enum gets a fixed text; the two types differ in its capital letter.
  EXPECT_EQ(String(static_cast<NetworkType>(7)), "Invalid");
  EXPECT_EQ(String(NameServerType::UDP), "udp");
  EXPECT_EQ(String(static_cast<NameServerType>(2)), "invalid");
}

// The address must parse, since value() is taken without a check.
NameServer ns(std::string_view ip, int port = 53) {
  return NameServer{IPAddr::Parse(ip).value(), NameServerType::UDP, port};
}

TEST(DNS, ServerGroupEquality) {
  DNSServerGroup a;
  a.ID = "g";
  a.Name = "corp";
  a.NameServers = {ns("192.0.2.1"), ns("192.0.2.2")};
  a.Domains = {"corp.example"};
  a.Enabled = true;
  a.AccountID = "x";

  DNSServerGroup b = a.Copy();
  EXPECT_TRUE(b.AccountID.empty());
  // Enabled now differs and the groups are still equal: IsEqual does not look at it.
  b.Enabled = false;
  EXPECT_TRUE(a.IsEqual(b));
  // The order of servers does not matter, but the port of each does, as the next change shows.
  b.NameServers = {ns("192.0.2.2"), ns("192.0.2.1")};
  EXPECT_TRUE(a.IsEqual(b));
  b.NameServers = {ns("192.0.2.2"), ns("192.0.2.1", 5353)};
  EXPECT_FALSE(a.IsEqual(b));
  // A change of duplicates only is still a change.
  a.Groups = {"x", "x", "y"};
  // Starts again from a full copy, so that the groups are the only difference left and not the
  // port changed above.
  b = a;
  b.Groups = {"x", "y", "y"};
  EXPECT_FALSE(a.IsEqual(b));
  EXPECT_EQ(a.EventMeta().at("name"), "corp");
  EXPECT_EQ(DNSServerGroup::TableName(), "name_server_groups");
}

TEST(DNS, NameServerJson) {
  const NameServer n = ns("2001:db8::1", 5353);
  EXPECT_EQ(n.MarshalJSON(), R"({"IP":"2001:db8::1","NSType":1,"Port":5353})");
  auto back = NameServer::UnmarshalJSON(n.MarshalJSON());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->IsEqual(n));
  // In order: cut-off JSON, an array in place of an object, text that is no address, a port above
  // 65535, and a port given as a string.
  for (std::string_view bad : {"[", "[]", R"({"IP":"nope"})", R"({"Port":70000})", R"({"Port":"53"})"}) {
    EXPECT_FALSE(NameServer::UnmarshalJSON(bad).has_value()) << bad;
  }
}

TEST(DNS, SimpleRecordForms) {
  const SimpleRecord cname{"www.example", 5, "IN", 300, "host.example."};
  // The record name is given without its final dot and printed with one.
  EXPECT_EQ(cname.String(), "www.example. 300 IN CNAME host.example.");
  // The length is that of the name on the wire, one length byte per label plus the closing zero:
  // (1 + 4) + (1 + 7) + 1 = 14, although the text has 13 characters.
  EXPECT_EQ(cname.Len(), 14);
  EXPECT_EQ((SimpleRecord{"a.example.", 1, "IN", 60, ""}).Len(), 0);
  EXPECT_EQ((SimpleRecord{"a.example.", 1, "IN", 60, "192.0.2.1"}).Len(), 4);
  EXPECT_EQ((SimpleRecord{"a.example.", 28, "IN", 60, "2001:db8::1"}).Len(), 16);
  // The root name is the closing zero byte alone.
  EXPECT_EQ((SimpleRecord{"a.example.", 5, "IN", 60, "."}).Len(), 1);
  EXPECT_EQ((SimpleRecord{"a.example.", 16, "IN", 60, "text"}).Len(), 0);
  EXPECT_EQ((SimpleRecord{"a.example.", 28, "IN", 60, "2001:db8::1"}).String(), "a.example. 60 IN AAAA 2001:db8::1");
  // A type without a known name is written as TYPE and its number.
  EXPECT_EQ((SimpleRecord{"a", 65280, "IN", 1, "x"}).String(), "a. 1 IN TYPE65280 x");
}

}  // namespace
}  // namespace vl::netmap
