// Two agents that may only use relayed candidates connect through a real
// coturn on loopback, over UDP, TCP and TLS to the server, and carry data and
// round-trip reports over the relayed pair. Writes are framed and sent on the
// writer's thread, so they go out while the agent's strand is held; received
// data reaches the receiver's handler from the socket's read. A TLS server
// whose certificate is not trusted, or does not name the server, yields no
// relayed candidate.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <latch>

#include "agent/traversal/iceagent/iceagent.h"
#include "platform/core/fd.h"
#include "platform/directnet/testing/silent_listener.h"
#include "testing/coturn/coturn.h"
#include "testing/tlsca/tlsca.h"

namespace vl::traversal::iceagent {
namespace {

using namespace std::chrono_literals;

struct Side {
  Credentials creds;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ice::Candidate> candidates;
  std::vector<Duration> rtts;
  // Last, so it goes first: its handlers use the members above.
  std::unique_ptr<ice::Agent> agent;
};

Config relayConfig(std::string_view text) {
  auto url = ice::URL::Parse(text);
  EXPECT_TRUE(url) << text;
  url->username = "vltest";
  url->password = "vlsecret";
  Config cfg;
  cfg.StunTurn = std::make_shared<StunTurn>();
  cfg.StunTurn->Store({*url});
  cfg.DisableIPv6Discovery = true;
  return cfg;
}

// Two relay-only agents through the server of `url`: connected, data both
// ways, round trips reported.
void connectThrough(const std::string& url, const coturn::Server& server) {
  {
    Config cfg = relayConfig(url);

    // A's strand runs on a pool of its own that the test can hold.
    WorkerPool aPool(1);
    Side a, b;
    for (Side* s : {&a, &b}) {
      s->creds = *GenerateICECredentials();
      AgentDeps deps;
      if (s == &a) deps.executor = &aPool;
      ice::AgentConfig ac = BuildAgentConfig({ice::CandidateType::Relay}, s->creds.ufrag, s->creds.pwd, cfg, deps);
      ac.timings.relayAcceptanceMinWait = 1ms;
      ac.timings.keepaliveInterval = 50ms;
      auto agent = ice::Agent::New(ac);
      ASSERT_TRUE(agent) << agent.error().Message();
      s->agent = std::move(*agent);
    }
    for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      self->agent->OnCandidate([self, other](const std::optional<ice::Candidate>& c) {
        if (!c) return;
        {
          std::lock_guard l(self->mu);
          self->candidates.push_back(*c);
        }
        EXPECT_TRUE(other->agent->AddRemoteCandidate(*ice::UnmarshalCandidate(c->Marshal())));
      });
      self->agent->OnSuccessfulSelectedPairBindingResponse([self](Duration rtt) {
        std::lock_guard l(self->mu);
        self->rtts.push_back(rtt);
        self->cv.notify_all();
      });
    }
    ASSERT_TRUE(a.agent->GatherCandidates());
    ASSERT_TRUE(b.agent->GatherCandidates());
    auto limit = Context::WithTimeout(Context::Background(), SystemClock::Get(), 20s);
    std::promise<Result<std::shared_ptr<ice::Conn>>> da, db;
    a.agent->DialAsync(limit.ctx, WorkerPool::Shared(), b.creds.ufrag, b.creds.pwd,
                       [&](Result<std::shared_ptr<ice::Conn>> r) { da.set_value(std::move(r)); });
    b.agent->AcceptAsync(limit.ctx, WorkerPool::Shared(), a.creds.ufrag, a.creds.pwd,
                         [&](Result<std::shared_ptr<ice::Conn>> r) { db.set_value(std::move(r)); });
    auto ca = da.get_future().get();
    auto cb = db.get_future().get();
    ASSERT_TRUE(ca) << ca.error().Message() << "\n" << server.Log();
    ASSERT_TRUE(cb) << cb.error().Message();

    auto pair = a.agent->GetSelectedCandidatePair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->local.type, ice::CandidateType::Relay);
    EXPECT_EQ(pair->remote.type, ice::CandidateType::Relay);
    EXPECT_EQ(pair->local.address, "127.0.0.1");

    const std::vector<uint8_t> hello = {'r', 'e', 'l', 'a', 'y'};
    ASSERT_TRUE((*ca)->Write(hello));
    std::vector<uint8_t> buf(1500);
    auto n = (*cb)->Read(limit.ctx, buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), hello);

    {
      std::unique_lock l(a.mu);
      ASSERT_TRUE(a.cv.wait_for(l, 60s, [&] { return a.rtts.size() >= 3; }));
      for (Duration r : a.rtts) EXPECT_GT(r, 0ns);
    }

    // From here B's data goes to its handler; A writes while its strand is held.
    std::vector<std::vector<uint8_t>> got;
    (*cb)->OnData([&](std::span<const uint8_t> p) {
      std::lock_guard l(b.mu);
      got.emplace_back(p.begin(), p.end());
      b.cv.notify_all();
    });
    std::latch held(1), release(1);
    aPool.Post([&] {
      held.count_down();
      release.wait();
    });
    held.wait();
    constexpr int kPackets = 20;
    for (int i = 0; i < kPackets; ++i) {
      const std::vector<uint8_t> p(100 + i, static_cast<uint8_t>(i));
      ASSERT_TRUE((*ca)->Write(p)) << i;
    }
    {
      std::unique_lock l(b.mu);
      const bool all = b.cv.wait_for(l, 60s, [&] { return got.size() >= kPackets; });
      release.count_down();
      ASSERT_TRUE(all) << got.size() << " of " << kPackets << " packets while the writer's strand was held";
      for (int i = 0; i < kPackets; ++i) EXPECT_EQ(got[i], std::vector<uint8_t>(100 + i, static_cast<uint8_t>(i)));
    }
    EXPECT_EQ((*ca)->WriteDrops(), 0u);
    EXPECT_TRUE(a.agent->Close());
    EXPECT_TRUE(b.agent->Close());
  }
}

TEST(RelaySystem, AgentsConnectThroughCoturn) {
  auto server = coturn::Server::Start({});
  if (!server) GTEST_SKIP() << server.error().Message();
  for (const char* transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    connectThrough((*server)->TurnURL(transport), **server);
  }
}

TEST(RelaySystem, AgentsConnectThroughCoturnOverTLSOnly) {
  auto ca = tlsca::Authority::New();
  ASSERT_TRUE(ca) << ca.error().Message();
  auto cert = (*ca)->Issue({"turn.vl.test"}, {"127.0.0.1"});
  ASSERT_TRUE(cert) << cert.error().Message();
  auto server = coturn::Server::Start({.tlsCertPEM = cert->certPEM, .tlsKeyPEM = cert->keyPEM});
  if (!server) GTEST_SKIP() << server.error().Message();
  tlsca::ScopedTrust trust((*ca)->CertPEM());
  connectThrough((*server)->TurnsURL(), **server);
}

// Gathering through a TLS server that must be refused ends without a
// relayed candidate, and so in Failed.
TEST(RelaySystem, UntrustedOrMisnamedTLSServerGivesNoCandidate) {
  auto ca = tlsca::Authority::New();
  auto other = tlsca::Authority::New("another root");
  ASSERT_TRUE(ca && other);
  auto misnamed = (*ca)->Issue({"turn.vl.test"}, {"127.0.0.2"});
  auto good = (*ca)->Issue({"turn.vl.test"}, {"127.0.0.1"});
  ASSERT_TRUE(misnamed && good);
  struct Case {
    const char* name;
    const tlsca::Issued& cert;
    const std::string& trusted;
  } cases[] = {
      {"certificate from a root not trusted", *good, (*other)->CertPEM()},
      {"certificate for another address", *misnamed, (*ca)->CertPEM()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = coturn::Server::Start({.tlsCertPEM = c.cert.certPEM, .tlsKeyPEM = c.cert.keyPEM});
    if (!server) GTEST_SKIP() << server.error().Message();
    tlsca::ScopedTrust trust(c.trusted);
    auto creds = *GenerateICECredentials();
    // Declared before the agent, so the agent (whose handlers use them) goes first.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int candidates = 0;
    auto agent = ice::Agent::New(
        BuildAgentConfig({ice::CandidateType::Relay}, creds.ufrag, creds.pwd, relayConfig((*server)->TurnsURL())));
    ASSERT_TRUE(agent);
    (*agent)->OnCandidate([&](const std::optional<ice::Candidate>& cand) {
      std::lock_guard l(mu);
      if (cand) {
        ++candidates;
      } else {
        done = true;
      }
      cv.notify_all();
    });
    (*agent)->OnConnectionStateChange([&](ice::ConnectionState) {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    ASSERT_TRUE((*agent)->GatherCandidates());
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return done; }));
    EXPECT_EQ(candidates, 0);
    EXPECT_TRUE(cv.wait_for(l, 60s, [&] { return (*agent)->State() == ice::ConnectionState::Failed; }));
    l.unlock();
    (*agent)->Close();
  }
}

// A server that takes the connection but never answers the TLS handshake
// ends the gathering at its time-out, not never.
TEST(RelaySystem, SilentTLSServerEndsGatheringAtItsTimeOut) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(listener.Get(), 4), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
  auto creds = *GenerateICECredentials();
  ice::AgentConfig ac =
      BuildAgentConfig({ice::CandidateType::Relay}, creds.ufrag, creds.pwd,
                       relayConfig(fmt::format("turns:127.0.0.1:{}?transport=tcp", ntohs(sa.sin_port))));
  ac.timings.gatherTimeout = 300ms;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto agent = ice::Agent::New(ac);
  ASSERT_TRUE(agent);
  (*agent)->OnCandidate([&](const std::optional<ice::Candidate>& c) {
    std::lock_guard l(mu);
    if (!c) done = true;
    cv.notify_all();
  });
  ASSERT_TRUE((*agent)->GatherCandidates());
  std::unique_lock l(mu);
  // The gathering timer is short; the limit here only guards against a hang.
  EXPECT_TRUE(cv.wait_for(l, 60s, [&] { return done; }));
  l.unlock();
  (*agent)->Close();
}

// Agents gathering from TURN servers that never answer the TCP handshake
// hold no thread while their dials wait, however many there are; closing
// them ends the dials.
TEST(RelaySystem, SilentTCPServersHoldNoThreadWhileAgentsGather) {
  directnet::testing::SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  constexpr int kAgents = 6;  // for each scheme: together more than the blocking pool's threads
  std::vector<std::unique_ptr<ice::Agent>> agents;
  for (const char* scheme : {"turn", "turns"}) {
    for (int i = 0; i < kAgents; ++i) {
      auto creds = *GenerateICECredentials();
      ice::AgentConfig ac =
          BuildAgentConfig({ice::CandidateType::Relay}, creds.ufrag, creds.pwd,
                           relayConfig(fmt::format("{}:127.0.0.1:{}?transport=tcp", scheme, silent.Port())));
      ac.timings.gatherTimeout = 120s;
      auto agent = ice::Agent::New(ac);
      ASSERT_TRUE(agent);
      ASSERT_TRUE((*agent)->GatherCandidates());
      agents.push_back(std::move(*agent));
    }
  }
  EXPECT_TRUE(directnet::testing::PoolTakesJobsAtOnce(BlockingPool::Shared(), 8));
  for (auto& a : agents) a->Close();
}

}  // namespace
}  // namespace vl::traversal::iceagent
