// The trace operation against a scripted engine and a scripted tracing
// filter: finding the tracer, the request's checks and conversions, and the
// answer built from the trace.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "agent/daemon/server.h"
#include "agent/daemon/testing/fake_connect.h"
#include "agent/peerstatus/peerstatus.h"
#include "agent/pktfilter/rules/testing/fake_firewall.h"
#include "agent/pktfilter/trace/testing/fake_tracer.h"

namespace vl::daemon {
namespace {

using namespace std::chrono_literals;
using pktfilter::trace::ForwarderAction;
using pktfilter::trace::PacketStage;
using pktfilter::trace::PacketTrace;
using pktfilter::trace::testing::FakeTracingFirewall;
using testing::FakeEngineWorld;

// Runs a real Server against the scripted engine in world_. DoTrace asks the client for its engine
// and filter on each call, so a test can change world_ between calls without reconnecting.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters in place, so it needs a mutable buffer
    // rather than a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-daemon-trace-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    ServerDeps d = testing::FakeWorldDeps(state_, recorder_, world_, dir_);
    d.timings.startWait = 5s;
    d.timings.startPoll = 20ms;
    server_ = std::make_unique<Server>(std::move(d));
    world_.firewall = tracer_;
    // What "self" in a request resolves to.
    world_.wgAddr = IPAddr::V4(100, 64, 0, 2);
  }
  void TearDown() override {
    // The server goes first: it holds a pointer to recorder_, reaches world_ through its clients
    // and keeps its settings under dir_.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Boots and waits until the connect loop's client runs.
  void Connect() {
    // Boots on a silent engine, stops, then starts on one that signals ready; until then the
    // server has no client to trace with.
    ASSERT_NO_FATAL_FAILURE(testing::BootConnected(*server_, world_));
  }
  // A request that passes every check, so a test that changes one field knows which check
  // answered. TCP flags and ICMP fields are left unset.
  static pb::TraceRequest request() {
    pb::TraceRequest r;
    r.set_from_ip("100.64.0.9");
    r.set_to_ip("self");
    r.set_ip_protocol("tcp");
    r.set_from_port(50000);
    r.set_to_port(22);
    r.set_packet_direction("in");
    return r;
  }

  std::string dir_;
  std::shared_ptr<ConnectionState> state_ = std::make_shared<ConnectionState>();
  peerstatus::Status recorder_{""};
  FakeEngineWorld world_;
  std::shared_ptr<FakeTracingFirewall> tracer_ = std::make_shared<FakeTracingFirewall>();
  // Declared last so that it is destroyed before the members it refers to, should TearDown not
  // have reset it.
  std::unique_ptr<Server> server_;
};

TEST_F(TraceTest, TracerLookupFailsInOrder) {
  // Asked before Connect, while there is no client yet.
  auto idle = server_->DoTrace(request());
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().Message(), "the agent is not connected yet");

  Connect();
  struct Case {
    bool engine;
    std::shared_ptr<pktfilter::rules::Manager> firewall;
    std::string message;
  };
  // Listed in the order DoTrace checks them. The first case has a usable filter, so only the
  // missing engine can explain its error; the last has a filter that is a rules Manager but no
  // PacketTracer, so the dynamic_cast yields null.
  const Case cases[] = {
      {false, tracer_, "engine not initialized"},
      {true, nullptr, "the agent has no firewall layer running"},
      {true, std::make_shared<pktfilter::rules::testing::FakeFirewall>(),
       "this device's firewall layer cannot trace packets"},
  };
  for (const auto& c : cases) {
    world_.hasEngine = c.engine;
    world_.firewall = c.firewall;
    auto r = server_->DoTrace(request());
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(RpcCodeOf(r.error()), RpcCode::Unknown);
  }
  // None of the failed lookups reached the tracer.
  EXPECT_TRUE(tracer_->Builders().empty());
}

TEST_F(TraceTest, BadRequestsAreRefusedBeforeTracing) {
  Connect();
  struct Case {
    std::function<void(pb::TraceRequest&)> change;
    RpcCode code;
    std::string message;  // the whole text, or its start when it ends in ": "
  };
  // Each case spoils one field of a good request. Keywords are case-sensitive: "SELF" is handed to
  // the address parser and fails there. The numbers show why values are refused rather than cut:
  // in 16 bits 70000 would become port 4464 and 65536 port 0, and in 8 bits 256 would become 0 and
  // 4294967295 would become 255.
  const std::vector<Case> cases = {
      {[](auto& r) { r.set_from_ip("100.64.0"); }, RpcCode::Unknown, "the source address is not usable: "},
      {[](auto& r) { r.set_to_ip("SELF"); }, RpcCode::Unknown, "the destination address is not usable: "},
      {[](auto& r) { r.set_ip_protocol("TCP"); }, RpcCode::Unknown, "invalid protocol"},
      {[](auto& r) { r.set_ip_protocol("all"); }, RpcCode::Unknown, "invalid protocol"},
      {[](auto& r) { r.set_packet_direction("IN"); }, RpcCode::Unknown, "invalid direction"},
      {[](auto& r) { r.set_packet_direction(""); }, RpcCode::Unknown, "invalid direction"},
      {[](auto& r) { r.set_from_port(70000); }, RpcCode::InvalidArgument, "source port 70000 is out of range (0-65535)"},
      {[](auto& r) { r.set_to_port(65536); }, RpcCode::InvalidArgument,
       "destination port 65536 is out of range (0-65535)"},
      {[](auto& r) { r.set_icmp_message_type(256); }, RpcCode::InvalidArgument, "ICMP type 256 is out of range (0-255)"},
      {[](auto& r) { r.set_icmp_message_code(4294967295u); }, RpcCode::InvalidArgument,
       "ICMP code 4294967295 is out of range (0-255)"},
  };
  for (const auto& c : cases) {
    pb::TraceRequest req = request();
    c.change(req);
    auto r = server_->DoTrace(req);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(RpcCodeOf(r.error()), c.code) << c.message;
    // The range refusals are built as RPC errors, so their text is read from the status; an error
    // without one falls back to its plain message.
    auto st = FindRpcStatus(r.error());
    const std::string m = st ? st->message : r.error().Message();
    if (c.message.ends_with(": ")) {
      // Only the prefix is fixed, but something must follow it, so the parser's own reason has to
      // be passed on.
      EXPECT_TRUE(m.starts_with(c.message) && m.size() > c.message.size()) << m;
    } else {
      EXPECT_EQ(m, c.message);
    }
  }
  EXPECT_TRUE(tracer_->Builders().empty());
}

TEST_F(TraceTest, RequestBecomesTheBuilder) {
  Connect();
  pb::TraceRequest req = request();
  req.set_from_ip("self");
  // An IPv4-mapped IPv6 address. parseAddress unmaps it, so the builder must hold plain IPv4
  // 100.64.0.7.
  req.set_to_ip("::ffff:100.64.0.7");
  // The largest port, like ICMP type 255 below, must pass: the limits are inclusive.
  req.set_from_port(65535);
  req.set_packet_direction("out");
  req.mutable_tcp_flag_set()->set_syn_flag(true);
  req.mutable_tcp_flag_set()->set_psh_flag(true);
  // ICMP fields are copied whatever the protocol is, so they reach the builder even for this TCP
  // request.
  req.set_icmp_message_type(255);
  req.set_icmp_message_code(3);
  ASSERT_TRUE(server_->DoTrace(req));

  pb::TraceRequest udp = request();
  udp.set_ip_protocol("udp");
  // The zone must survive parsing and unmapping.
  udp.set_to_ip("fe80::1%eth0");
  ASSERT_TRUE(server_->DoTrace(udp));

  world_.wgAddr = IPAddr();  // no tunnel interface: the zero address is passed on
  ASSERT_TRUE(server_->DoTrace(request()));

  auto b = tracer_->Builders();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].SrcIP.String(), "100.64.0.2");
  EXPECT_EQ(b[0].DstIP.String(), "100.64.0.7");
  EXPECT_TRUE(b[0].DstIP.Is4());
  EXPECT_EQ(b[0].Protocol, "tcp");
  EXPECT_EQ(b[0].SrcPort, 65535);
  EXPECT_EQ(b[0].DstPort, 22);
  EXPECT_EQ(b[0].Direction, pktfilter::trace::RuleDirection::Out);
  ASSERT_TRUE(b[0].TCPState.has_value());
  // The flags are in the order SYN, ACK, FIN, RST, PSH, URG. DoTrace fills them by position, so
  // setting the first and fifth would expose a shifted or swapped pair.
  EXPECT_EQ(*b[0].TCPState, (pktfilter::trace::TraceTCPState{true, false, false, false, true, false}));
  EXPECT_EQ(b[0].ICMPType, 255);
  EXPECT_EQ(b[0].ICMPCode, 3);
  // DoTrace never sets a payload size, so the builder keeps its default.
  EXPECT_EQ(b[0].PayloadSize, 0);

  EXPECT_EQ(b[1].Protocol, "udp");
  EXPECT_EQ(b[1].DstIP.Zone(), "eth0");
  EXPECT_EQ(b[1].Direction, pktfilter::trace::RuleDirection::In);
  // Without a flag set in the request the state stays absent, which differs from a state with all
  // flags false.
  EXPECT_FALSE(b[1].TCPState.has_value());
  EXPECT_EQ(b[1].ICMPType, 0);

  EXPECT_FALSE(b[2].DstIP.IsValid());
}

TEST_F(TraceTest, AnswerFollowsTheSteps) {
  Connect();
  PacketTrace t;
  const WallTime at{};
  t.AddResult(PacketStage::Received, "Got TCP packet", true, at);
  // The forwarder's error must not reach the answer: the summary is built from the action and the
  // remote address only.
  t.AddResultWithForwarder(PacketStage::Forwarding, "Forwarding to proxy-local", true,
                           ForwarderAction{"proxy-local", "127.0.0.1", Error("ignored")}, at);
  // A stage value without a name still becomes a step, with an empty name, instead of being
  // dropped.
  t.AddResult(static_cast<PacketStage>(9), "odd", true, at);
  t.AddResult(PacketStage::Completed, "Dropped: denied by ACL", false, at);
  tracer_->Script(t);
  auto r = server_->DoTrace(request());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->steps_size(), 4);
  EXPECT_EQ(r->steps(0).step(), "Received");
  EXPECT_EQ(r->steps(0).explanation(), "Got TCP packet");
  EXPECT_TRUE(r->steps(0).permitted());
  // The field is left unset for a step without a forwarder action, not set to an empty string.
  EXPECT_FALSE(r->steps(0).has_forward_summary());
  EXPECT_EQ(r->steps(1).step(), "Forwarding");
  EXPECT_EQ(r->steps(1).forward_summary(), "proxy-local to 127.0.0.1");
  EXPECT_EQ(r->steps(2).step(), "");
  EXPECT_EQ(r->steps(3).step(), "Completed");
  EXPECT_FALSE(r->steps(3).permitted());
  EXPECT_FALSE(r->passed()) << "the last step decides";

  // The refusing step stays in the trace, now fifth-to-last no longer but second to last; since
  // only the final step counts, the packet passes.
  t.AddResult(PacketStage::Completed, "Trace finished", true, at);
  tracer_->Script(t);
  EXPECT_TRUE(server_->DoTrace(request())->passed());

  // No steps is still a successful call, but does not count as passed; the emptiness check also
  // keeps back() off an empty list.
  tracer_->Script(PacketTrace{});
  auto empty = server_->DoTrace(request());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->steps_size(), 0);
  EXPECT_FALSE(empty->passed());
}

TEST_F(TraceTest, TracerFailureKeepsItsText) {
  Connect();
  // The scripted error already starts with "trace packet", and DoTrace wraps it in the same words
  // again, hence the doubled prefix below.
  tracer_->ScriptError(Wrap("trace packet", Error("encode packet: IPv6 address in an IPv4 header")));
  auto r = server_->DoTrace(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "trace packet: trace packet: encode packet: IPv6 address in an IPv4 header");
  EXPECT_EQ(RpcCodeOf(r.error()), RpcCode::Unknown);
}

}  // namespace
}  // namespace vl::daemon
