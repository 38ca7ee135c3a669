// Eight writers, a draining peer-state subscriber, an event subscriber, a
// listener and snapshot readers on one store at once. Run under the
// ThreadSanitizer build too; it must finish with a consistent store.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/peerstatus/peerstatus.h"
#include "agent.pb.h"
#include "agent/peerstatus/testing/fakes.h"

namespace vl::peerstatus {
namespace {

// No two writers share a peer, so although everything runs at once, the last round alone decides
// each peer's final state and the checks at the end can be exact.
TEST(StatusConcurrency, EightWritersWithDrainingSubscribersAndReaders) {
  constexpr int kWriters = 8;
  constexpr int kPeers = 64;
  constexpr int kRounds = 150;

  WorkerPool pool(2);
  Status st("", Deps{nullptr, &pool});
  st.SetConnectionListener(std::make_shared<testing::RecordingListener>());
  st.SetWgIface(std::make_shared<testing::FakeWGIfaceStatus>(WGFullStats{}));
  st.SetIngressGwMgr(std::make_shared<testing::FakePortForwardRules>(std::vector<ForwardRule>(1)));
  const auto key = [](int i) { return "peer" + std::to_string(i); };
  for (int i = 0; i < kPeers; ++i) {
    ASSERT_TRUE(st.AddPeer(key(i), key(i) + ".example", "100.64.1." + std::to_string(i)).has_value());
  }
  st.FinishPeerListModifications();
  st.MarkPeersSynced();

  auto stop = Context::WithCancel(Context::Background());
  auto watched = st.SubscribeToPeerStateChanges(stop.ctx, key(0));
  auto watched2 = st.SubscribeToPeerStateChanges(stop.ctx, key(1));
  auto events = st.SubscribeToEvents();
  std::atomic<int> updates{0}, eventsSeen{0};
  std::vector<std::thread> threads;
  // The draining subscribers: they take every update until told to stop.
  for (auto* sub : {&watched, &watched2}) {
    // Receive takes stop.ctx, so the loop ends when that context is cancelled after the writers
    // are done.
    threads.emplace_back([&, sub] {
      while ((*sub)->Events().Receive(stop.ctx)) ++updates;
    });
  }
  // This loop waits on a context that is not cancelled, so it ends only when UnsubscribeFromEvents
  // closes the queue.
  threads.emplace_back([&] {
    while (events->Events().Receive(Context::Background())) ++eventsSeen;
  });
  std::atomic<bool> writing{true};
  threads.emplace_back([&] {
    while (writing) {
      FullStatus full = st.GetFullStatus();
      // The writers change peers but add and remove none, so each snapshot has to show all 64.
      EXPECT_EQ(full.Peers.size(), static_cast<size_t>(kPeers));
      for (const State& p : full.Peers) (void)p.GetRoutes();
      (void)st.CheckRoutes(*IPAddr::Parse("10.0.0.1"));
      (void)st.IsPeerAddr(*IPAddr::Parse("100.64.1.3"));
      (void)st.PeersStatus();
      (void)st.GetEventHistory();
    }
  });

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        // Writer w takes every eighth peer from w on: writer 3 has 3, 11, 19 and so on up to 59,
        // eight peers in all.
        for (int i = w; i < kPeers; i += kWriters) {
          State s;
          s.PubKey = key(i);
          // The two periods mix the states: round 0 is Connecting and relayed, round 1 Connected
          // and not relayed, round 2 Connected and relayed.
          s.ConnStatus = r % 3 == 0 ? ConnStatus::Connecting : ConnStatus::Connected;
          s.Relayed = r % 2 == 0;
          EXPECT_TRUE(st.UpdatePeerICEState(s).has_value());
          EXPECT_TRUE(st.UpdateLatency(key(i), std::chrono::microseconds(r + 1)).has_value());
          EXPECT_TRUE(st.UpdateWireGuardPeerState(key(i), WGStats{{}, r, r}).has_value());
          const std::string route = "10." + std::to_string(i) + ".0.0/16";
          EXPECT_TRUE(st.AddPeerStateRoute(key(i), route, "res" + std::to_string(i)).has_value());
          // The route is taken out again in rounds 0 to 148 and stays after round 149, so the
          // checks below find one for each peer.
          if (r + 1 < kRounds) {
            EXPECT_TRUE(st.RemovePeerStateRoute(key(i), route).has_value());
          }
        }
        // Rounds 0, 50 and 100 add store-wide changes to the per-peer load, each kind from one
        // writer.
        if (r % 50 == 0) {
          if (w == 0) st.MarkManagementConnected();
          if (w == 1) st.MarkManagementDisconnected(vl::Error("reset"));
          if (w == 2) st.PublishEvent(EventLevel::Info, EventArea::System, "tick", "", {});
          if (w == 3) st.UpdateLocalPeerState(LocalPeerState{"100.64.0.1", "me", false, "me.example", {}});
          if (w == 4) {
            st.ReplaceOfflinePeers({});
            st.FinishPeerListModifications();
          }
        }
      }
    });
  }
  // The order matters: no writer is left when the readers are told to stop, and the event queue is
  // closed before the joins below, since its reader would otherwise keep waiting.
  for (std::thread& t : writers) t.join();
  writing = false;
  stop.cancel();
  st.UnsubscribeFromEvents(events);
  for (std::thread& t : threads) t.join();
  st.UnsubscribePeerStateChanges(watched);
  st.UnsubscribePeerStateChanges(watched2);
  st.RemoveConnectionListener();
  pool.Stop();

  EXPECT_GT(updates.load(), 0);
  for (int i = 0; i < kPeers; ++i) {
    const State s = *st.GetPeer(key(i));
    // The last round is 149: it set the latency to 149 + 1 = 150 microseconds and the sent bytes
    // to 149.
    EXPECT_EQ(s.Latency, std::chrono::microseconds(kRounds));
    EXPECT_EQ(s.BytesTx, kRounds - 1);
    EXPECT_EQ(s.GetRoutes(), RouteSet{"10." + std::to_string(i) + ".0.0/16"});
    EXPECT_EQ(st.CheckRoutes(*IPAddr::Parse("10." + std::to_string(i) + ".1.1")).ID, "res" + std::to_string(i));
  }
}

}  // namespace
}  // namespace vl::peerstatus
