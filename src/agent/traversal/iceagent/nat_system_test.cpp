// Two agents in network namespaces, with coturn as STUN and TURN server:
//
//   A 192.0.2.2 ─ RA (nft masquerade) 198.51.100.2 ─┐
//                                                    PUB 198.51.100.1 / 203.0.113.1 (coturn, forwarding)
//   B 192.0.2.130 ─ RB (nft masquerade) 203.0.113.2 ─┘    └─ default route to a sink
//
// An agent's sockets are opened by a thread that has entered its namespace:
// gathering from IP-literal servers over UDP runs on the caller's thread, and
// a socket stays in the namespace it was made in. Needs root; every namespace
// goes away with the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "agent/traversal/iceagent/iceagent.h"
#include "testing/coturn/coturn.h"
#include "testing/netns/netns.h"

namespace vl::traversal::iceagent {
namespace {

using namespace std::chrono_literals;
using netns::Namespace;

// Runs fn on a thread inside `ns`.
template <typename F>
auto InNamespace(const Namespace& ns, F fn) -> decltype(fn()) {
  std::optional<decltype(fn())> out;
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter " << ns.Name();
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    out = fn();
  });
  t.join();
  return std::move(*out);
}

void Must(const Namespace& ns, std::vector<std::string> argv) {
  auto r = ns.Exec(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.output;
}

struct Side {
  Credentials creds;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<ice::ConnectionState, MonoTime>> states;
  std::vector<Duration> rtts;
  // Last, so it goes first: its handlers use the members above.
  std::unique_ptr<ice::Agent> agent;

  std::optional<MonoTime> When(ice::ConnectionState s) {
    std::lock_guard l(mu);
    for (auto& [st, t] : states) {
      if (st == s) return t;
    }
    return std::nullopt;
  }
};

ice::Timings FastTimings() {
  ice::Timings t;
  t.keepaliveInterval = 200ms;
  t.disconnectedTimeout = 1500ms;
  t.failedTimeout = 1s;
  t.srflxAcceptanceMinWait = 10ms;
  t.prflxAcceptanceMinWait = 10ms;
  t.relayAcceptanceMinWait = 300ms;
  t.checkRto = 100ms;
  t.checkInterval = 20ms;
  return t;
}

class NatSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
    for (auto [prog, pkg] : {std::pair{"nft", "nftables"}, std::pair{"turnserver", "coturn"}}) {
      if (auto r = netns::RequireProgram(prog, pkg); !r) GTEST_SKIP() << r.error().Message();
    }
  }

  // Routed topology with a NAT router per side ("" for none: both agents on
  // one link instead).
  void Build(std::string natRule) {
    auto make = [&](const char* tag) {
      auto n = Namespace::Create(tag);
      EXPECT_TRUE(n) << n.error().Message();
      return std::make_unique<Namespace>(std::move(*n));
    };
    if (natRule.empty()) {
      a_ = make("ia");
      b_ = make("ib");
      ASSERT_TRUE(netns::Veth(*a_, "up0", "192.0.2.1/24", *b_, "up0", "192.0.2.2/24"));
      return;
    }
    a_ = make("ia");
    ra_ = make("ira");
    pub_ = make("ipub");
    rb_ = make("irb");
    b_ = make("ib");
    ASSERT_TRUE(netns::Veth(*a_, "up0", "192.0.2.2/25", *ra_, "up1", "192.0.2.1/25"));
    ASSERT_TRUE(netns::Veth(*ra_, "wan0", "198.51.100.2/25", *pub_, "up2", "198.51.100.1/25"));
    ASSERT_TRUE(netns::Veth(*pub_, "up3", "203.0.113.1/25", *rb_, "wan0", "203.0.113.2/25"));
    ASSERT_TRUE(netns::Veth(*rb_, "up1", "192.0.2.129/25", *b_, "up0", "192.0.2.130/25"));
    Must(*a_, {"ip", "route", "add", "default", "via", "192.0.2.1"});
    Must(*b_, {"ip", "route", "add", "default", "via", "192.0.2.129"});
    Must(*ra_, {"ip", "route", "add", "default", "via", "198.51.100.1"});
    Must(*rb_, {"ip", "route", "add", "default", "via", "203.0.113.1"});
    for (Namespace* r : {ra_.get(), rb_.get(), pub_.get()}) Must(*r, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    // The public side has a default route, as any server does: datagrams to
    // private addresses vanish instead of failing the send (coturn ends an
    // allocation whose relayed send fails).
    sink_ = make("isink");
    ASSERT_TRUE(netns::Veth(*pub_, "up9", "198.51.100.129/25", *sink_, "up0", "198.51.100.130/25"));
    Must(*pub_, {"ip", "route", "add", "default", "via", "198.51.100.130"});
    for (Namespace* r : {ra_.get(), rb_.get()}) {
      Must(*r, {"nft", "add", "table", "ip", "nat"});
      Must(*r, {"nft", "add", "chain", "ip", "nat", "post", "{ type nat hook postrouting priority 100 ; }"});
      std::vector<std::string> rule = {"nft", "add", "rule", "ip", "nat", "post", "oifname", "wan0", "masquerade"};
      if (natRule == "fully-random") rule.push_back("fully-random");
      Must(*r, rule);
      // Unsolicited datagrams from outside are dropped quietly, as home
      // routers do; a dropped packet leaves no connection-tracking entry that
      // would make the router pick another port for the inside's own flow.
      Must(*r, {"nft", "add", "table", "ip", "filter"});
      Must(*r, {"nft", "add", "chain", "ip", "filter", "in", "{ type filter hook input priority 0 ; }"});
      Must(*r, {"nft", "add", "rule", "ip", "filter", "in", "iifname", "wan0", "ct", "state", "new", "drop"});
    }
    coturn::Options o;
    o.listenIP = "198.51.100.1";
    o.port = 3478;
    o.ns = pub_.get();
    auto s = coturn::Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    turn_ = std::move(*s);
  }

  void MakeAgent(Side& s, const Namespace& ns, std::vector<ice::CandidateType> types) {
    Config cfg;
    cfg.StunTurn = std::make_shared<StunTurn>();
    if (turn_) {
      auto stun = *ice::URL::Parse(turn_->StunURL());
      auto turn = *ice::URL::Parse(turn_->TurnURL("udp"));
      turn.username = "vltest";
      turn.password = "vlsecret";
      cfg.StunTurn->Store({stun, turn});
    }
    cfg.DisableIPv6Discovery = true;
    s.creds = *GenerateICECredentials();
    ice::AgentConfig ac = BuildAgentConfig(types, s.creds.ufrag, s.creds.pwd, cfg);
    ac.timings = FastTimings();
    auto agent = ice::Agent::New(ac);
    ASSERT_TRUE(agent) << agent.error().Message();
    s.agent = std::move(*agent);
    s.agent->OnConnectionStateChange([&s](ice::ConnectionState st) {
      std::lock_guard l(s.mu);
      s.states.emplace_back(st, SystemClock::Get().Now());
      s.cv.notify_all();
    });
    s.agent->OnSuccessfulSelectedPairBindingResponse([&s](Duration rtt) {
      std::lock_guard l(s.mu);
      s.rtts.push_back(rtt);
      s.cv.notify_all();
    });
    (void)ns;
  }

  // Gathers in each namespace, trickles, dials and accepts.
  void Connect(std::vector<ice::CandidateType> types, bool expectSuccess = true) {
    // Made inside the namespace: the view lists that namespace's interfaces.
    InNamespace(*a_, [&] { return (MakeAgent(a, *a_, types), 0); });
    InNamespace(*b_, [&] { return (MakeAgent(b, *b_, types), 0); });
    ASSERT_TRUE(a.agent && b.agent);
    for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      self->agent->OnCandidate([other](const std::optional<ice::Candidate>& c) {
        if (c) (void)other->agent->AddRemoteCandidate(*ice::UnmarshalCandidate(c->Marshal()));
      });
    }
    ASSERT_TRUE(InNamespace(*a_, [&] { return a.agent->GatherCandidates(); }));
    ASSERT_TRUE(InNamespace(*b_, [&] { return b.agent->GatherCandidates(); }));
    auto limit = Context::WithTimeout(Context::Background(), SystemClock::Get(), 20s);
    std::promise<Result<std::shared_ptr<ice::Conn>>> da, db;
    a.agent->DialAsync(limit.ctx, WorkerPool::Shared(), b.creds.ufrag, b.creds.pwd,
                       [&](Result<std::shared_ptr<ice::Conn>> r) { da.set_value(std::move(r)); });
    b.agent->AcceptAsync(limit.ctx, WorkerPool::Shared(), a.creds.ufrag, a.creds.pwd,
                         [&](Result<std::shared_ptr<ice::Conn>> r) { db.set_value(std::move(r)); });
    auto ca = da.get_future().get();
    auto cb = db.get_future().get();
    if (!expectSuccess) {
      EXPECT_FALSE(ca);
      EXPECT_FALSE(cb);
      return;
    }
    ASSERT_TRUE(ca) << ca.error().Message();
    ASSERT_TRUE(cb) << cb.error().Message();
    connA_ = *ca;
    connB_ = *cb;
  }

  void TearDown() override {
    // Agents go before the namespaces their sockets live in.
    a.agent.reset();
    b.agent.reset();
    turn_.reset();
  }

  std::unique_ptr<Namespace> a_, ra_, pub_, rb_, b_, sink_;
  std::unique_ptr<coturn::Server> turn_;
  Side a, b;
  std::shared_ptr<ice::Conn> connA_, connB_;
};

const std::vector<ice::CandidateType> kAll = {ice::CandidateType::Host, ice::CandidateType::ServerReflexive,
                                              ice::CandidateType::Relay};
const std::vector<ice::CandidateType> kDirect = {ice::CandidateType::Host, ice::CandidateType::ServerReflexive};

TEST_F(NatSystem, HostToHostWithoutNat) {
  Build("");
  Connect(kAll);
  auto pair = a.agent->GetSelectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, ice::CandidateType::Host);
  EXPECT_EQ(pair->remote.type, ice::CandidateType::Host);
  EXPECT_EQ(pair->remote.address, "192.0.2.2");
}

TEST_F(NatSystem, ThroughConeNatsWithReflexivePairs) {
  Build("masquerade");
  Connect(kDirect);
  auto pair = a.agent->GetSelectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_NE(pair->local.type, ice::CandidateType::Host);
  EXPECT_NE(pair->remote.type, ice::CandidateType::Host);
  EXPECT_EQ(pair->remote.address, "203.0.113.2");
  // Data goes along the selected pair.
  const std::vector<uint8_t> hello = {'h', 'i'};
  ASSERT_TRUE(connA_->Write(hello));
  auto limit = Context::WithTimeout(Context::Background(), SystemClock::Get(), 5s);
  std::vector<uint8_t> buf(64);
  auto n = connB_->Read(limit.ctx, buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2u);

  // The round-trip report fires for the keepalives on the selected pair.
  std::unique_lock l(a.mu);
  ASSERT_TRUE(a.cv.wait_for(l, 5s, [&] { return a.rtts.size() >= 3; }));
}

TEST_F(NatSystem, EndpointDependentNatsUseTheRelay) {
  Build("fully-random");
  Connect(kAll);
  auto pair = a.agent->GetSelectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->local.type == ice::CandidateType::Relay || pair->remote.type == ice::CandidateType::Relay)
      << pair->local.Marshal() << " / " << pair->remote.Marshal();
}

TEST_F(NatSystem, EndpointDependentNatsWithoutRelayFail) {
  Build("fully-random");
  Connect(kDirect, /*expectSuccess=*/false);
  EXPECT_EQ(a.agent->State(), ice::ConnectionState::Failed);
}

TEST_F(NatSystem, CutPathGivesDisconnectedThenFailed) {
  Build("masquerade");
  Connect(kDirect);
  Must(*pub_, {"nft", "add", "table", "inet", "cut"});
  // The path is cut once the chain exists, which is some time before the
  // command that makes it has ended (long on a loaded machine): the time is
  // taken before it, the earliest the cut can be.
  const MonoTime cut = SystemClock::Get().Now();
  Must(*pub_,
       {"nft", "add", "chain", "inet", "cut", "forwardcut", "{ type filter hook forward priority 0 ; policy drop ; }"});
  {
    std::unique_lock l(a.mu);
    // A watchdog: only a hang reaches it.
    ASSERT_TRUE(a.cv.wait_for(l, 60s, [&] {
      return std::any_of(a.states.begin(), a.states.end(),
                         [](const auto& s) { return s.first == ice::ConnectionState::Failed; });
    }));
  }
  auto disconnected = a.When(ice::ConnectionState::Disconnected);
  auto failed = a.When(ice::ConnectionState::Failed);
  ASSERT_TRUE(disconnected && failed);
  const ice::Timings t = FastTimings();
  // Silence counts from the last answer, a keepalive or so before the cut
  // (more when a loaded machine sends it late). How soon after their limits
  // the states come is timed on simulated time (the ICE agent's own tests);
  // on a real, loaded machine only lower bounds hold, with that margin.
  // Both limits count from the last answer, so a Disconnected that came late
  // shortens the time between the two: Failed is bounded from the cut.
  const auto lastAnswer = 2 * t.keepaliveInterval + 100ms;
  EXPECT_GE(*disconnected - cut, t.disconnectedTimeout - lastAnswer);
  EXPECT_GE(*failed - cut, t.disconnectedTimeout + t.failedTimeout - lastAnswer);
  EXPECT_GT(*failed, *disconnected);
}

}  // namespace
}  // namespace vl::traversal::iceagent
