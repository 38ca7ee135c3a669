/*
 * These tests pin down the text forms and the arithmetic of the ICE candidate code: parsing and
 * printing candidate lines and server URLs, candidate and pair priorities, and foundations. Each
 * test calls the functions of ice.h directly, with no agent, socket or clock, and the tests share
 * no state, so they can run in any order. Parsing is mostly checked by a round trip: the text goes
 * in, and the printed result must match the same or a normalised string. Expected numbers are
 * written out as literals, so a change in a formula shows up here.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ice/ice.h"

namespace vl::ice {
namespace {

TEST(Candidate, Rfc8839ExamplesParseAndPrintBack) {
  // The two candidate lines of the RFC 8839 example, attribute values as written.
  const std::string host = "candidate:1 1 UDP 2130706431 203.0.113.141 8998 typ host";
  // The string is in the order Marshal prints, raddr before rport, because it is compared byte for
  // byte below.
  const std::string srflx = "candidate:2 1 UDP 1694498815 192.0.2.3 45664 typ srflx raddr 203.0.113.141 rport 8998";

  // The "a=" in front is dropped by the parser, so the printed form is compared with the line
  // without it.
  auto h = UnmarshalCandidate("a=" + host);
  // ASSERT stops the test here on failure; the lines below dereference the result and need a value
  // in it.
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->foundation, "1");
  EXPECT_EQ(h->component, 1);
  // The transport keeps its upper case, yet Network() still has to recognise it as UDP.
  EXPECT_EQ(h->transport, "UDP");
  EXPECT_EQ(h->priority, 2130706431u);
  EXPECT_EQ(h->address, "203.0.113.141");
  EXPECT_EQ(h->port, 8998);
  EXPECT_EQ(h->type, CandidateType::Host);
  EXPECT_FALSE(h->relatedAddress);
  EXPECT_EQ(*h->Network(), NetworkType::UDP4);
  EXPECT_EQ(h->Marshal(), host);

  auto s = UnmarshalCandidate(srflx);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->type, CandidateType::ServerReflexive);
  EXPECT_EQ(s->priority, 1694498815u);
  EXPECT_EQ(s->relatedAddress, "203.0.113.141");
  EXPECT_EQ(s->relatedPort, 8998);
  EXPECT_EQ(s->Marshal(), srflx);
}

TEST(Candidate, OtherFormsRoundTrip) {
  // These lines cover lower-case transports, an IPv6 address, a relay and a peer-reflexive type,
  // extensions kept in order, a second component, and a foundation using "+" and "/". The two
  // adjacent literals of the srflx entry join into one line.
  for (const char* line : {
           "candidate:3 1 udp 16777215 2001:db8::5 3478 typ relay raddr 198.51.100.1 rport 50000",
           "candidate:842163049 1 udp 1677729535 198.51.100.9 61665 typ srflx raddr 0.0.0.0 rport 0 generation 0 "
           "network-cost 999",
           "candidate:4 2 tcp 1862270974 192.0.2.7 9 typ prflx tcptype active",
           "candidate:a+/Z 1 udp 1 host.example 1 typ host",
       }) {
    auto c = UnmarshalCandidate(line);
    ASSERT_TRUE(c) << line << ": " << c.error().Message();
    EXPECT_EQ(c->Marshal(), line);
  }
  // Bare values and line ends are accepted; the printed form always says "candidate:".
  auto bare = UnmarshalCandidate("1 1 udp 2130706431 192.0.2.1 5000 typ host\r\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Marshal(), "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host");
  // A host name is accepted as address text, but it can't become an IP address and port, so the
  // failure comes from Addr() and not from parsing.
  EXPECT_FALSE(UnmarshalCandidate("candidate:a+/Z 1 udp 1 host.example 1 typ host")->Addr());
}

// Each line breaks one rule, so a failure points at one check. Among the limits are component 1 to
// 256, a priority that fits 32 bits (4294967296 is 2^32), a port up to 65535 and a foundation of
// at most 32 characters (the long one has 33). An extension name without a value, a doubled space
// and a control character are refused too.
TEST(Candidate, RejectsMalformedLines) {
  for (const char* line : {
           "",
           "candidate:",
           "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ",
           "candidate:1 1 udp 2130706431 192.0.2.1 5000 type host",
           "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ cloud",
           "candidate:1 0 udp 2130706431 192.0.2.1 5000 typ host",
           "candidate:1 257 udp 2130706431 192.0.2.1 5000 typ host",
           "candidate:1 1 udp 4294967296 192.0.2.1 5000 typ host",
           "candidate:1 1 udp -5 192.0.2.1 5000 typ host",
           "candidate:1 1 udp 2130706431 192.0.2.1 65536 typ host",
           "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ srflx raddr 192.0.2.2 rport x",
           "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host generation",
           "candidate:1  1 udp 2130706431 192.0.2.1 5000 typ host",
           "candidate:f*o 1 udp 2130706431 192.0.2.1 5000 typ host",
           "candidate:123456789012345678901234567890123 1 udp 1 192.0.2.1 5000 typ host",
           "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host x \x01",
       }) {
    EXPECT_FALSE(UnmarshalCandidate(line)) << line;
  }
}

TEST(Priority, CandidateTable) {
  struct Case {
    CandidateType type;
    uint16_t component;
    uint32_t priority;
  };
  // For a host, 126 * 2^24 + 65535 * 2^8 + (256 - 1) = 2130706431. Component 2 changes the last
  // term to 254, so its priority is exactly one lower. With preference 0, a relay keeps just the
  // lower 24 bits, 16777215.
  for (Case c : {Case{CandidateType::Host, 1, 2130706431}, Case{CandidateType::PeerReflexive, 1, 1862270975},
                 Case{CandidateType::ServerReflexive, 1, 1694498815}, Case{CandidateType::Relay, 1, 16777215},
                 Case{CandidateType::Host, 2, 2130706430}, Case{CandidateType::Relay, 2, 16777214}}) {
    EXPECT_EQ(CandidatePriority(c.type, 65535, c.component), c.priority) << CandidateTypeString(c.type);
  }
}

TEST(Priority, PairPriorityAndOrdering) {
  // Swapping the roles leaves the minimum and maximum unchanged, so the two results differ by the
  // final 1, which is added when the controlling side's priority is the larger.
  EXPECT_EQ(PairPriority(2130706431, 1694498815), 7277816997797167103u);
  EXPECT_EQ(PairPriority(1694498815, 2130706431), 7277816997797167102u);

  // Pairs seen from the controlling side, ordered by descending pair priority.
  const uint32_t host = CandidatePriority(CandidateType::Host, 65535, 1);
  const uint32_t srflx = CandidatePriority(CandidateType::ServerReflexive, 65535, 1);
  const uint32_t prflx = CandidatePriority(CandidateType::PeerReflexive, 65535, 1);
  const uint32_t relay = CandidatePriority(CandidateType::Relay, 65535, 1);
  struct Pair {
    const char* name;
    uint32_t local;
    uint32_t remote;
  };
  std::vector<Pair> pairs = {{"relay-relay", relay, relay}, {"host-srflx", host, srflx}, {"srflx-host", srflx, host},
                             {"host-host", host, host},     {"host-relay", host, relay}, {"prflx-host", prflx, host},
                             {"srflx-srflx", srflx, srflx}};
  // No two of these pairs have equal priority, so the unstable std::sort still gives one fixed
  // order.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    return PairPriority(a.local, a.remote) > PairPriority(b.local, b.remote);
  });
  std::vector<std::string> order;
  for (const Pair& p : pairs) order.push_back(p.name);
  // The smaller priority of a pair decides first, so host-relay falls behind srflx-srflx. The
  // larger one decides next, putting srflx-host before srflx-srflx, and the role bit puts
  // host-srflx before srflx-host.
  EXPECT_EQ(order, (std::vector<std::string>{"host-host", "prflx-host", "host-srflx", "srflx-host", "srflx-srflx",
                                             "host-relay", "relay-relay"}));
}

// One input is varied at a time against f: the base, then the server. The Host case changes the
// type and also has no server.
TEST(Foundation, SameForSameBaseAndServer) {
  const IPAddr base = IPAddr::V4(10, 0, 0, 1);
  const IPAddr server = IPAddr::V4(192, 0, 2, 9);
  const auto f = ComputeFoundation(CandidateType::ServerReflexive, base, server, NetworkType::UDP4);
  EXPECT_EQ(f, ComputeFoundation(CandidateType::ServerReflexive, base, server, NetworkType::UDP4));
  EXPECT_NE(f, ComputeFoundation(CandidateType::Host, base, std::nullopt, NetworkType::UDP4));
  EXPECT_NE(f, ComputeFoundation(CandidateType::ServerReflexive, IPAddr::V4(10, 0, 0, 2), server, NetworkType::UDP4));
  EXPECT_NE(f, ComputeFoundation(CandidateType::ServerReflexive, base, IPAddr::V4(192, 0, 2, 10), NetworkType::UDP4));
  // The parser refuses foundations longer than 32 characters, so a computed one has to stay within
  // that.
  EXPECT_LE(f.size(), 32u);
}

TEST(Foundation, HandMadeReflexiveCandidateMatchesTheGatheredOne) {
  // A server-reflexive candidate with the shared socket's port instead of the
  // mapped one keeps the type, base, priority and foundation of the original.
  const AddrPort base = *AddrPort::Parse("0.0.0.0:51820");
  const Candidate gathered =
      MakeCandidate(CandidateType::ServerReflexive, *AddrPort::Parse("198.51.100.4:40001"), base);
  // Only the mapped port differs from the gathered candidate, 51820 instead of 40001, so an equal
  // foundation shows that this port plays no part in it.
  const Candidate hint = MakeCandidate(CandidateType::ServerReflexive, *AddrPort::Parse("198.51.100.4:51820"), base);
  EXPECT_EQ(hint.foundation, gathered.foundation);
  EXPECT_EQ(hint.priority, 1694498815u);
  // The foundation is spliced in because its digits are not what is tested; raddr and rport print
  // the base as given, even the unspecified address.
  EXPECT_EQ(hint.Marshal(), "candidate:" + gathered.foundation +
                                " 1 udp 1694498815 198.51.100.4 51820 typ srflx raddr 0.0.0.0 rport 51820");
}

TEST(URL, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* out;  // null: error
    // Compared for entries that parse; in the error entries it is a filler.
    ProtoType proto;
  };
  // A missing port becomes 3478, or 5349 for the secure schemes, and the scheme prints in lower
  // case. TURN forms print their transport, with "turns" defaulting to TCP, while STUN forms
  // refuse the parameter. An IPv6 address needs brackets, since otherwise its colons can't be told
  // from the one before a port.
  for (Case c : {
           Case{"stun:stun.example.org", "stun:stun.example.org:3478", ProtoType::UDP},
           Case{"stun:192.0.2.1:19302", "stun:192.0.2.1:19302", ProtoType::UDP},
           Case{"STUN:[2001:db8::1]:5000", "stun:[2001:db8::1]:5000", ProtoType::UDP},
           Case{"stun:[2001:db8::1]", "stun:[2001:db8::1]:3478", ProtoType::UDP},
           Case{"stuns:example.org", "stuns:example.org:5349", ProtoType::UDP},
           Case{"turn:turn.example.org", "turn:turn.example.org:3478?transport=udp", ProtoType::UDP},
           Case{"turn:192.0.2.1:3478?transport=tcp", "turn:192.0.2.1:3478?transport=tcp", ProtoType::TCP},
           Case{"turns:example.org", "turns:example.org:5349?transport=tcp", ProtoType::TCP},
           Case{"stun:example.org?transport=udp", nullptr, ProtoType::UDP},
           Case{"turn:example.org?transport=sctp", nullptr, ProtoType::UDP},
           Case{"http://example.org", nullptr, ProtoType::UDP},
           Case{"stun:", nullptr, ProtoType::UDP},
           Case{"stun:example.org:", nullptr, ProtoType::UDP},
           Case{"stun:example.org:0", nullptr, ProtoType::UDP},
           Case{"stun:example.org:70000", nullptr, ProtoType::UDP},
           Case{"stun:2001:db8::1", nullptr, ProtoType::UDP},
           Case{"stun:[2001:db8::1", nullptr, ProtoType::UDP},
       }) {
    auto u = URL::Parse(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(u) << c.in;
      // An error entry has no value to look at, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(u) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->String(), c.out);
    EXPECT_EQ(u->proto, c.proto) << c.in;
  }
}

}  // namespace
}  // namespace vl::ice
