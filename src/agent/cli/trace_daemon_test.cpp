// `diagnose trace` end to end: the command line in this process against a
// real agent server on a local socket, whose engine's packet filter traces
// by script.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "agent/cli/internal.h"
#include "agent/cli/testing/run_cli.h"
#include "agent/cli/testing/serve_agent.h"
#include "agent/daemon/server.h"
#include "agent/daemon/testing/fake_connect.h"
#include "agent/peerstatus/peerstatus.h"
#include "agent/pktfilter/trace/testing/fake_tracer.h"
#include "os/localapi/localapi.h"

namespace vl::cli {
namespace {

using namespace std::chrono_literals;
using clitest::Ran;
using pktfilter::trace::ForwarderAction;
using pktfilter::trace::PacketStage;
using pktfilter::trace::PacketTrace;

// Each test boots an agent on a fake engine and serves it on a socket in a directory named after
// the process id, so test processes running side by side do not share files.
class TraceCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / ("vl-traced-" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // RunTrace also takes flags from the environment, so settings in the caller's shell could
    // otherwise change what the command does.
    for (const char* v : {"VL_DAEMON_ADDR", "VELTRANA_DAEMON_ADDR", "VL_LOG_FILE", "VL_LOG_LEVEL"}) unsetenv(v);

    world_.firewall = tracer_;
    world_.wgAddr = IPAddr::V4(100, 64, 0, 2);
    daemon::ServerDeps d = daemon::testing::FakeWorldDeps(state_, recorder_, world_, dir_ + "/state");
    d.timings.startWait = 5s;
    d.timings.startPoll = 20ms;
    agent_ = std::make_unique<daemon::Server>(std::move(d));
    ASSERT_NO_FATAL_FAILURE(daemon::testing::BootConnected(*agent_, world_));

    ASSERT_NO_FATAL_FAILURE(served_.Serve(agent_.get(), dir_ + "/agent.sock"));
    addr_ = served_.Addr();
  }
  void TearDown() override {
    // The socket server was given a raw pointer to the agent, so it has to stop before the agent
    // is destroyed. The directory with the socket and the state goes last.
    served_.Stop();
    agent_.reset();
    std::filesystem::remove_all(dir_);
  }

  Ran Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"diagnose", "trace"});
    args.push_back("--daemon-addr");
    args.push_back(addr_);
    return clitest::RunCLI(std::move(args), deps_, dir_);
  }

  std::string dir_, addr_;
  std::shared_ptr<daemon::ConnectionState> state_ = std::make_shared<daemon::ConnectionState>();
  peerstatus::Status recorder_{""};
  // Declared before agent_ and so destroyed after it. AgentRefusalIsShownWithItsMessage changes it
  // while the agent is already running.
  daemon::testing::FakeEngineWorld world_;
  std::shared_ptr<pktfilter::trace::testing::FakeTracingFirewall> tracer_ =
      std::make_shared<pktfilter::trace::testing::FakeTracingFirewall>();
  std::unique_ptr<daemon::Server> agent_;
  Deps deps_;
  clitest::ServedAgent served_;
};

TEST_F(TraceCommandTest, PrintsTheFiltersSteps) {
  PacketTrace t;
  t.AddResult(PacketStage::Received, "Got TCP packet 100.64.0.9:50000 -> 100.64.0.2:22", true, {});
  // The false on this step does not deny the packet: the verdict expected below is still ALLOWED.
  t.AddResult(PacketStage::ConnectionTracking, "Not part of a tracked flow", false, {});
  t.AddResult(PacketStage::Routing, "Addressed to this host", true, {});
  // The literal is split because a hex escape takes in all the hex digits that follow: "\x071"
  // would be the single character "q". The bell character must come out as the text \a.
  t.AddResult(PacketStage::PeerACL, "Accepted by peer ACL (r\x07" "1)", true, {});
  t.AddResultWithForwarder(PacketStage::Forwarding, "Forwarding to proxy-local", true,
                           ForwarderAction{"proxy-local", "127.0.0.1", std::nullopt}, {});
  t.AddResult(PacketStage::Completed, "Trace finished", true, {});
  tracer_->Script(t);

  // The direction is accepted in capitals, and without -p the packet is TCP.
  Ran r = Run({"IN", "100.64.0.9", "self", "--dport", "22", "--syn"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto b = tracer_->Builders();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].SrcIP.String(), "100.64.0.9");
  EXPECT_EQ(b[0].DstIP.String(), "100.64.0.2") << "the agent reads self";
  EXPECT_EQ(b[0].Direction, pktfilter::trace::RuleDirection::In);
  EXPECT_EQ(b[0].DstPort, 22);
  EXPECT_GE(b[0].SrcPort, 49152);
  EXPECT_LE(b[0].SrcPort, 65534);
  ASSERT_TRUE(b[0].TCPState.has_value());
  EXPECT_TRUE(b[0].TCPState->SYN);
  EXPECT_FALSE(b[0].TCPState->ACK);
  // The source port in the header is drawn at random, so it is taken from the recorded builder;
  // the 50000 in the first step is scripted text. "self" stays as typed, since only the agent
  // resolves it.
  EXPECT_EQ(r.out, fmt::format("Tracing TCP 100.64.0.9:{} to self:22\n\n", b[0].SrcPort) +
                       "Received: Got TCP packet 100.64.0.9:50000 -> 100.64.0.2:22\n"
                       "Connection Tracking: Not part of a tracked flow\n"
                       "Routing: Addressed to this host\n"
                       "Peer ACL: Accepted by peer ACL (r\\a1)\n"
                       "Forwarding: Forwarding to proxy-local [proxy-local to 127.0.0.1]\n"
                       "Completed: Trace finished\n"
                       "\nResult: \033[32mALLOWED\033[0m\n");

  t.AddResult(PacketStage::Completed, "Dropped: denied by ACL", false, {});
  tracer_->Script(t);
  Ran d = Run({"in", "100.64.0.9", "self", "-p", "icmp", "--icmp-type", "8"});
  // A denied packet is still a successful trace: the verdict shows in the output, not in the exit
  // status.
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(d.out.starts_with("Tracing ICMP 100.64.0.9:0 to self:0\n\n")) << d.out;
  EXPECT_TRUE(d.out.ends_with("\nResult: \033[31mDENIED\033[0m\n")) << d.out;
  b = tracer_->Builders();
  // The builder of the first run is still in the list, so the second run is b[1].
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1].Protocol, "icmp");
  EXPECT_EQ(b[1].ICMPType, 8);
}

TEST_F(TraceCommandTest, AgentRefusalIsShownWithItsMessage) {
  world_.firewall = nullptr;
  Ran r = Run({"out", "self", "203.0.113.80", "--dport", "443"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: trace failed: the agent has no firewall layer running\n")) << r.err;
}

TEST_F(TraceCommandTest, BadCommandLinesNeverReachTheAgent) {
  // Each row pairs arguments with the start of the error output. "TCP" is refused although "IN" is
  // accepted in the first test: only the direction is lowercased.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"in", "100.64.0.9"}, "Error: accepts 3 arg(s), received 2\n"},
      {{"in", "100.64.0.9", "self", "--bogus"}, "Error: unknown flag: --bogus\n"},
      {{"in", "100.64.0.9", "self", "-p", "TCP"}, "Error: --protocol must be tcp, udp or icmp\n"},
      {{"sideways", "100.64.0.9", "self"}, "Error: the first argument must be 'in' or 'out'\n"},
      {{"in", "100.64.0.9", "self", "--sport", "70000"},
       "Error: --sport: invalid argument \"70000\": not a number from 0 to 65535\n"},
      {{"in", "100.64.0.9", "self", "--icmp-code", "256"},
       "Error: --icmp-code: invalid argument \"256\": not a number from 0 to 255\n"},
  };
  for (const auto& [args, first] : cases) {
    Ran r = Run(args);
    EXPECT_EQ(r.status, 1) << first;
    EXPECT_TRUE(r.err.starts_with(first)) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // No builder was recorded, so none of the rows got as far as the packet filter.
  EXPECT_TRUE(tracer_->Builders().empty());

  Ran help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  // The leading newline and spaces pin the column of each flag. uint16 and uint8 are the type
  // names unsignedFlag picks from the maximum, 65535 or 255.
  EXPECT_NE(help.out.find("\n      --sport uint16 "), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("\n      --icmp-type uint8 "), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("\n  -p, --protocol string "), std::string::npos) << help.out;
}

}  // namespace
}  // namespace vl::cli
