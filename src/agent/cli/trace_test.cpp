// The request and the printout of `diagnose trace`, with fixed random draws.
#include <gtest/gtest.h>
#include <stdio.h>

#include "agent/cli/internal.h"
#include "platform/core/rand.h"

namespace vl::cli {
namespace {

// Draws the given values in turn.
class ScriptedRand final : public Rand {
 public:
  explicit ScriptedRand(std::vector<uint64_t> draws) : Rand(1), draws_(std::move(draws)) {}
  // Starts over at the first draw when all are used. The list must not be empty, or the remainder
  // would divide by zero.
  uint64_t Uint64() override { return draws_.at(next_++ % draws_.size()); }

 private:
  std::vector<uint64_t> draws_;
  size_t next_ = 0;
};

TEST(BuildTraceRequest, DirectionProtocolPortsAndFlags) {
  // The first request takes 0 for its source port and 16382 for its destination, giving 49152 and
  // 49152 + 16382 = 65534. The 7 goes to the source port of the second request, and the UDP
  // request then starts again at 0.
  ScriptedRand rand({0, 16382, 7});
  TraceFlags tcp;
  auto r = BuildTraceRequest({"OUT", "self", "203.0.113.80"}, tcp, rand);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->direction, "out");
  EXPECT_EQ(r->fromIp, "self") << "the agent alone reads self";
  EXPECT_EQ(r->toIp, "203.0.113.80");
  EXPECT_EQ(r->protocol, "tcp");
  EXPECT_EQ(r->fromPort, 49152u) << "lowest draw";
  EXPECT_EQ(r->toPort, 65534u) << "highest draw";
  ASSERT_TRUE(r->tcpFlags.has_value());
  EXPECT_EQ(*r->tcpFlags, (std::array<bool, 6>{})) << "no flag set";
  EXPECT_EQ(r->icmpType, 0u);

  TraceFlags flags;
  flags.sport = 0;
  flags.dport = 22;
  // The positions follow syn, ack, fin, rst, psh, urg, so the first, fifth and sixth are set.
  flags.tcp = {true, false, false, false, true, true};
  auto f = BuildTraceRequest({"in", "100.64.0.9", "self"}, flags, rand);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->fromPort, 49152u + 7) << "a port given as 0 is drawn";
  EXPECT_EQ(f->toPort, 22u);
  EXPECT_EQ(f->tcpFlags, (std::array<bool, 6>{true, false, false, false, true, true})) << "syn, psh and urg";

  TraceFlags udp;
  udp.protocol = "udp";
  // A TCP flag given with udp is not an error; it is left out of the request.
  udp.tcp[0] = true;
  auto u = BuildTraceRequest({"out", "100.64.0.7", "198.51.100.53"}, udp, rand);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->tcpFlags.has_value()) << "flags only for tcp";
  EXPECT_GE(u->fromPort, 49152u);
  EXPECT_LE(u->fromPort, 65534u);

  TraceFlags icmp;
  icmp.protocol = "icmp";
  icmp.icmpType = 8;
  // ICMP takes no draw: both ports stay 0.
  auto i = BuildTraceRequest({"in", "100.64.0.9", "self"}, icmp, rand);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->fromPort, 0u);
  EXPECT_EQ(i->toPort, 0u);
  EXPECT_FALSE(i->tcpFlags.has_value());
  EXPECT_EQ(i->icmpType, 8u);
  EXPECT_EQ(i->icmpCode, 0u);
}

TEST(BuildTraceRequest, Refusals) {
  ScriptedRand rand({0});
  TraceFlags upper;
  upper.protocol = "TCP";
  TraceFlags all;
  all.protocol = "all";
  // The first four rows carry "a" and "b", which are not addresses either. Direction and protocol
  // are checked before the addresses, so theirs is the message returned. "SELF" is refused because
  // the word is matched exactly.
  const std::tuple<std::vector<std::string>, TraceFlags, std::string> cases[] = {
      {{"forward", "a", "b"}, TraceFlags{}, "the first argument must be 'in' or 'out'"},
      {{"", "a", "b"}, TraceFlags{}, "the first argument must be 'in' or 'out'"},
      {{"in", "a", "b"}, upper, "--protocol must be tcp, udp or icmp"},
      {{"in", "a", "b"}, all, "--protocol must be tcp, udp or icmp"},
      // Addresses are checked before the agent is asked; only it reads self.
      {{"out", "self", "notanip"}, TraceFlags{}, "the destination \"notanip\" is neither an IP address nor self"},
      {{"in", "100.64.0.300", "self"}, TraceFlags{}, "the source \"100.64.0.300\" is neither an IP address nor self"},
      {{"in", "SELF", "100.64.0.7"}, TraceFlags{}, "the source \"SELF\" is neither an IP address nor self"},
  };
  for (const auto& [args, flags, text] : cases) {
    auto r = BuildTraceRequest(args, flags, rand);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), text);
  }
}

// PrintTrace writes to a FILE*, so a memory stream catches its text. buf and len are settled only
// once the stream is flushed or closed, hence fclose before the copy, and the buffer is the
// caller's to free.
std::string printed(const agentd::TraceRequest& req, const agentd::TraceResult& resp) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  PrintTrace(f, req, resp);
  std::fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(PrintTrace, StepsSummaryAndVerdict) {
  agentd::TraceRequest req;
  req.protocol = "tcp";
  req.fromIp = "self";
  req.fromPort = 50123;
  req.toIp = "100.64.0.9";
  req.toPort = 22;
  agentd::TraceResult resp;
  // The step holds a real escape character, here opening the sequence that clears a terminal; it
  // must be printed as the text \x1b.
  resp.steps.push_back({"Peer ACL", "Accepted by peer ACL (r1\x1b[2J)", true, std::nullopt});
  resp.steps.push_back({"Forwarding", "Forwarding to proxy-local", true, "proxy-local to 127.0.0.1"});
  resp.passed = true;
  EXPECT_EQ(printed(req, resp),
            "Tracing TCP self:50123 to 100.64.0.9:22\n\n"
            "Peer ACL: Accepted by peer ACL (r1\\x1b[2J)\n"
            "Forwarding: Forwarding to proxy-local [proxy-local to 127.0.0.1]\n"
            "\nResult: \033[32mALLOWED\033[0m\n");

  req.protocol = "icmp";
  req.fromPort = 0;
  req.toPort = 0;
  // A result left at its defaults has no steps and has not passed, so the printout is the header
  // and DENIED.
  EXPECT_EQ(printed(req, agentd::TraceResult{}),
            "Tracing ICMP self:0 to 100.64.0.9:0\n\n"
            "\nResult: \033[31mDENIED\033[0m\n");
}

}  // namespace
}  // namespace vl::cli
