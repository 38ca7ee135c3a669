// The request and the printout of `diagnose trace`, with fixed random draws.
#include <gtest/gtest.h>
#include <stdio.h>

#include "agent/cli/requests.h"

namespace vl::cli {
namespace {

namespace pb = agentd::pb;

// Draws the given values in turn.
class ScriptedRand final : public Rand {
 public:
  explicit ScriptedRand(std::vector<uint64_t> draws) : Rand(1), draws_(std::move(draws)) {}
  uint64_t Uint64() override { return draws_.at(next_++ % draws_.size()); }

 private:
  std::vector<uint64_t> draws_;
  size_t next_ = 0;
};

TEST(BuildTraceRequest, DirectionProtocolPortsAndFlags) {
  ScriptedRand rand({0, 16382, 7});
  TraceFlags tcp;
  auto r = BuildTraceRequest({"OUT", "self", "203.0.113.80"}, tcp, rand);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->packet_direction(), "out");
  EXPECT_EQ(r->from_ip(), "self") << "the agent alone reads self";
  EXPECT_EQ(r->to_ip(), "203.0.113.80");
  EXPECT_EQ(r->ip_protocol(), "tcp");
  EXPECT_EQ(r->from_port(), 49152u) << "lowest draw";
  EXPECT_EQ(r->to_port(), 65534u) << "highest draw";
  ASSERT_TRUE(r->has_tcp_flag_set());
  const pb::TcpFlagSet& none = r->tcp_flag_set();
  EXPECT_FALSE(none.syn_flag() || none.ack_flag() || none.fin_flag() || none.rst_flag() || none.psh_flag() ||
               none.urg_flag());
  EXPECT_TRUE(r->has_icmp_message_type());
  EXPECT_EQ(r->icmp_message_type(), 0u);

  TraceFlags flags;
  flags.sport = 0;
  flags.dport = 22;
  flags.tcp = {true, false, false, false, true, true};
  auto f = BuildTraceRequest({"in", "100.64.0.9", "self"}, flags, rand);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->from_port(), 49152u + 7) << "a port given as 0 is drawn";
  EXPECT_EQ(f->to_port(), 22u);
  EXPECT_TRUE(f->tcp_flag_set().syn_flag());
  EXPECT_FALSE(f->tcp_flag_set().ack_flag());
  EXPECT_TRUE(f->tcp_flag_set().psh_flag());
  EXPECT_TRUE(f->tcp_flag_set().urg_flag());

  TraceFlags udp;
  udp.protocol = "udp";
  udp.tcp[0] = true;
  auto u = BuildTraceRequest({"out", "100.64.0.7", "198.51.100.53"}, udp, rand);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->has_tcp_flag_set()) << "flags only for tcp";
  EXPECT_GE(u->from_port(), 49152u);
  EXPECT_LE(u->from_port(), 65534u);

  TraceFlags icmp;
  icmp.protocol = "icmp";
  icmp.icmpType = 8;
  auto i = BuildTraceRequest({"in", "100.64.0.9", "self"}, icmp, rand);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->from_port(), 0u);
  EXPECT_EQ(i->to_port(), 0u);
  EXPECT_FALSE(i->has_tcp_flag_set());
  EXPECT_EQ(i->icmp_message_type(), 8u);
  EXPECT_TRUE(i->has_icmp_message_code());
  EXPECT_EQ(i->icmp_message_code(), 0u);
}

TEST(BuildTraceRequest, Refusals) {
  ScriptedRand rand({0});
  TraceFlags upper;
  upper.protocol = "TCP";
  TraceFlags all;
  all.protocol = "all";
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

std::string printed(const pb::TraceRequest& req, const pb::TraceResponse& resp) {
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
  pb::TraceRequest req;
  req.set_ip_protocol("tcp");
  req.set_from_ip("self");
  req.set_from_port(50123);
  req.set_to_ip("100.64.0.9");
  req.set_to_port(22);
  pb::TraceResponse resp;
  auto* a = resp.add_steps();
  a->set_step("Peer ACL");
  a->set_explanation("Accepted by peer ACL (r1\x1b[2J)");
  a->set_permitted(true);
  auto* b = resp.add_steps();
  b->set_step("Forwarding");
  b->set_explanation("Forwarding to proxy-local");
  b->set_forward_summary("proxy-local to 127.0.0.1");
  b->set_permitted(true);
  resp.set_passed(true);
  EXPECT_EQ(printed(req, resp),
            "Tracing TCP self:50123 to 100.64.0.9:22\n\n"
            "Peer ACL: Accepted by peer ACL (r1\\x1b[2J)\n"
            "Forwarding: Forwarding to proxy-local [proxy-local to 127.0.0.1]\n"
            "\nResult: \033[32mALLOWED\033[0m\n");

  req.set_ip_protocol("icmp");
  req.set_from_port(0);
  req.set_to_port(0);
  EXPECT_EQ(printed(req, pb::TraceResponse{}),
            "Tracing ICMP self:0 to 100.64.0.9:0\n\n"
            "\nResult: \033[31mDENIED\033[0m\n");
}

}  // namespace
}  // namespace vl::cli
