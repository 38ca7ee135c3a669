/*
 * Tests the address comparison of CandidateMemory and the two causes of an SRWatcher broadcast: a
 * link that returns and a changed candidate list. The watcher runs on a fake clock and a manual
 * executor, so its timers and strand jobs move only when a test advances the one and runs the
 * other. Link plays an upstream whose state and return the test controls, and the fake ICE agents
 * hand back the candidates put in their shared state.
 */
#include <gtest/gtest.h>

#include "agent/peerconn/peerconn.h"
#include "agent/peerconn/testing/fakes.h"

namespace vl::peerconn {
namespace {

using namespace std::chrono_literals;

ice::Candidate At(const char* addr) {
  return ice::MakeCandidate(ice::CandidateType::Host, *AddrPort::Parse(addr), std::nullopt);
}

// One memory goes through all the calls, so each finding is compared with the one before it; the
// last differs because the list has become shorter.
TEST(CandidateMemory, ComparesAddressesInOrder) {
  CandidateMemory m;
  EXPECT_FALSE(m.Remember({})) << "nothing found at first is no change";
  EXPECT_TRUE(m.Remember({At("10.0.0.1:1000"), At("192.0.2.1:2000")})) << "the first finding is a change";
  EXPECT_FALSE(m.Remember({At("10.0.0.1:1111"), At("192.0.2.1:2222")})) << "ports are not compared";
  EXPECT_TRUE(m.Remember({At("192.0.2.1:2000"), At("10.0.0.1:1000")})) << "a new order is a change";
  EXPECT_TRUE(m.Remember({At("192.0.2.1:2000")}));
}

// The functions from view() capture this, so a Link has to stay in place and outlive the watcher
// that holds them. onBack is empty until Start and again after Close.
struct Link {
  std::atomic<bool> up{true};
  std::function<void()> onBack;
  UpstreamLink view() {
    return {[this] { return up.load(); }, [this](std::function<void()> fn) { onBack = std::move(fn); }};
  }
};

TEST(SRWatcher, LinkReturnsReachEverySubscriberOnce) {
  FakeClock clock;
  ManualExecutor exec;
  Link rendezvous, relays;
  SRWatcher::Deps d;
  d.rendezvous = rendezvous.view();
  d.relays = relays.view();
  d.clock = &clock;
  d.executor = &exec;
  SRWatcher w(d);
  int a = 0, b = 0;
  auto ida = w.NewListener([&] { ++a; });
  w.NewListener([&] { ++b; });
  w.Start();
  w.Start();
  ASSERT_TRUE(rendezvous.onBack && relays.onBack);
  relays.up = false;
  rendezvous.onBack();
  EXPECT_EQ(a + b, 0) << "no broadcast while the other link is down";
  relays.up = true;
  relays.onBack();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  w.RemoveListener(ida);
  rendezvous.onBack();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  w.Close();
  EXPECT_FALSE(rendezvous.onBack) << "closing clears the listeners";
  w.Start();
  EXPECT_FALSE(rendezvous.onBack) << "a closed watcher does not start again";
}

TEST(SRWatcher, CandidateChangesBroadcastWhileTheRendezvousIsUp) {
  FakeClock clock;
  ManualExecutor exec;
  Link rendezvous, relays;
  auto agents = std::make_shared<testing::FakeIceAgent::Shared>();
  SRWatcher::Deps d;
  d.rendezvous = rendezvous.view();
  d.relays = relays.view();
  d.agents = testing::FakeIceAgents(agents);
  d.clock = &clock;
  d.executor = &exec;
  SRWatcher w(d);
  int signals = 0;
  w.NewListener([&] { ++signals; });
  w.Start();
  auto probe = [&](std::vector<ice::Candidate> found, bool finish) {
    {
      std::lock_guard l(agents->mu);
      agents->local = std::move(found);
    }
    // The advance makes the probe timer due, and the executor then runs the job that makes the
    // agent and starts gathering.
    clock.Advance(300s);
    exec.RunUntilIdle();
    testing::FakeIceAgent* a = nullptr;
    {
      std::lock_guard l(agents->mu);
      ASSERT_FALSE(agents->live.empty());
      a = agents->live.back();
      EXPECT_EQ(agents->madeWith.back(),
                (std::vector<ice::CandidateType>{ice::CandidateType::Host, ice::CandidateType::ServerReflexive}));
    }
    if (finish) {
      // An empty candidate ends the gathering; its handler only posts, so finishProbe runs in the
      // RunUntilIdle below.
      a->onCand(std::nullopt);
    } else {
      clock.Advance(5s);  // the gathering limit
    }
    exec.RunUntilIdle();
  };
  probe({At("10.0.0.1:1000")}, true);
  EXPECT_EQ(signals, 1) << "the first candidates found count as a change";
  probe({At("10.0.0.1:2000")}, true);
  EXPECT_EQ(signals, 1) << "a new port alone is no change";
  probe({At("10.0.0.2:1000")}, false);
  EXPECT_EQ(signals, 1) << "a probe that runs out of time changes nothing";
  rendezvous.up = false;
  probe({At("10.0.0.2:1000")}, true);
  EXPECT_EQ(signals, 1) << "no broadcast while the rendezvous link is down";
  EXPECT_EQ(agents->closed, 4) << "every probe agent is closed";
}

}  // namespace
}  // namespace vl::peerconn
