// One connection driven from many threads at once over the real worker pool,
// blocking pool and clock: hand-overs, candidates and status reads race with
// openings and closings while both paths come and go.
#include <gtest/gtest.h>

#include <thread>

#include "agent/peerconn/peerconn.h"
#include "agent/peerconn/testing/fakes.h"

namespace vl::peerconn {
namespace {

using namespace std::chrono_literals;

TEST(ConnThreads, HandOversOpeningsAndClosingsFromManyThreads) {
  const std::string remote = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=";
  peerstatus::Status recorder("");
  ASSERT_TRUE(recorder.AddPeer(remote, "", "100.64.0.2"));
  auto wg = std::make_shared<testing::FakeWGIface>();
  testing::FakeRendezvous rv;
  auto relays = std::make_shared<testing::FakeRelayManager>();
  auto agents = std::make_shared<testing::FakeIceAgent::Shared>();
  BlockingPool pool(BlockingPool::Options{4, 256});

  Deps d;
  d.recorder = &recorder;
  d.signaler = std::make_shared<Signaler>(rv, cryptobox::Key{3});
  d.relays = relays;
  d.agents = testing::FakeIceAgents(agents);
  d.blocking = &pool;
  d.timings.firstOfferJitter = 5ms;
  d.timings.scheduleStart = 20ms;
  d.timings.pathSettle = 2ms;
  d.timings.armControlling = 10ms;
  d.timings.armOther = 10ms;
  d.timings.armPoll = 2ms;
  d.timings.watchFirstCheck = 15ms;
  ConnConfig c;
  c.Key = remote;
  c.LocalKey = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC=";
  c.Timeout = 100ms;
  c.WgConfig.RemoteKey = remote;
  c.WgConfig.WgInterface = wg;
  c.WgConfig.AllowedIps = {*Prefix::Parse("100.64.0.2/32")};
  auto conn = *Conn::New(d, c);

  OfferAnswer oa;
  oa.IceCredentials = {"remoteufragremot", "remotepasswordremotepasswordrem"};
  oa.RelaySrvAddress = "rels://relay-b.test:443";
  const ice::Candidate cand = ice::MakeCandidate(ice::CandidateType::Host, *AddrPort::Parse("192.0.2.1:1"), {});

  std::atomic<bool> stop{false};
  std::vector<std::jthread> drivers;
  for (int t = 0; t < 3; ++t) {
    drivers.emplace_back([&, t] {
      while (!stop.load()) {
        (t == 0 ? conn->OnRemoteOffer(oa) : conn->OnRemoteAnswer(oa));
        conn->OnRemoteCandidate(cand, {});
        (void)conn->AllPathsUp();
        (void)conn->IsConnected();
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // In every other round, openings and closings from a second thread race
  // with the main one's; in the rounds between, it stays still (and says so)
  // so that the paths can come up.
  std::atomic<bool> burst{false};
  std::atomic<bool> still{true};
  drivers.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (!burst.load()) {
        still = true;
        std::this_thread::sleep_for(1ms);
        continue;
      }
      still = false;
      (void)conn->Open(Context::Background());
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
      conn->Close(i % 3 == 0);
    }
  });
  int connected = 0;
  for (int i = 0; i < 30; ++i) {
    const bool racing = i % 2 == 0;
    burst = racing;
    while (!racing && !still.load()) std::this_thread::sleep_for(1ms);
    (void)conn->Open(Context::Background());
    if (racing) {
      std::this_thread::sleep_for(30ms);
    } else {
      // Paths come up in a few milliseconds, or far slower on a loaded
      // machine under the thread checker.
      for (int w = 0; w < 5000 && !conn->IsConnected(); ++w) std::this_thread::sleep_for(1ms);
      connected += conn->IsConnected() ? 1 : 0;
    }
    conn->Close(i % 4 == 0);
  }
  stop = true;
  drivers.clear();
  conn->Close(false);
  EXPECT_GT(connected, 0) << "paths came up between the closings";
  EXPECT_FALSE(conn->IsConnected());
  EXPECT_EQ(conn->ActivePriority(), ConnPriority::None);
  // Whatever its handlers were doing, the connection and its openings go
  // with the last reference, on this thread (the leak checker sees anything
  // left, and the recorder goes right after).
  std::weak_ptr<Conn> gone = conn;
  conn.reset();
  EXPECT_TRUE(gone.expired());
  pool.Stop();
}

}  // namespace
}  // namespace vl::peerconn
