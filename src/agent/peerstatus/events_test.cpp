/*
 * Exercises the store's two subscriber feeds: agent events, with their history, and peer-state
 * maps. The fixture gives each test a fresh Status, the test feeds it mostly through publish() and
 * wake(), then reads the queues or the history. The feeds differ once a queue is full: the event
 * queue turns the new event away, while the peer-state queue gives up its oldest update. Threads
 * appear only where a blocked reader or a stalled writer is the point of the test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "agent.pb.h"
#include "agent/peerstatus/peerstatus.h"

namespace vl::peerstatus {
namespace {

using Ev = pb::AgentEvent;

class EventsTest : public ::testing::Test {
 protected:
  void publish(const std::string& details) { st.PublishEvent(EventLevel::Info, EventArea::System, details, "", {}); }

  // A state report that wakes the peer's subscribers whatever it held.
  void wake(const std::string& key) {
    State s;
    s.PubKey = key;
    // An ASSERT in a helper returns from the helper only: the calling test runs on, with the
    // failure recorded.
    ASSERT_TRUE(st.UpdatePeerState(s).has_value());
  }

  // The clock and the executor are declared before the store that is given pointers to them.
  // Members are destroyed in reverse order, so both outlive it.
  FakeClock clock;
  ManualExecutor exec;
  Status st{"", Deps{&clock, &exec}};
};

TEST_F(EventsTest, HistoryKeepsTheFiftyNewestOldestFirst) {
  EXPECT_TRUE(st.GetEventHistory().empty());
  // Publishes "0" to "50", one more than kEventHistorySize, so exactly the first event falls out
  // and "1" becomes the oldest.
  for (int i = 0; i < 51; ++i) publish(std::to_string(i));
  const std::vector<Event> h = st.GetEventHistory();
  ASSERT_EQ(h.size(), 50u);
  EXPECT_EQ(h.front()->details(), "1");
  EXPECT_EQ(h.back()->details(), "50");
}

TEST_F(EventsTest, EventCarriesAFreshIdTheTimeAndTheCallersValues) {
  st.PublishEvent(EventLevel::Warning, EventArea::DNS, "upstream down", "Some DNS servers do not answer.",
                  {{"upstreams", "192.0.2.53:53"}});
  // 1500 ms is one whole second plus 500'000'000 ns. The two timestamp differences checked below
  // hold only while the fake clock starts in the first half of a second; otherwise the nanos would
  // carry into the seconds.
  clock.Advance(std::chrono::milliseconds(1500));
  publish("second");
  const std::vector<Event> h = st.GetEventHistory();
  ASSERT_EQ(h.size(), 2u);
  const Ev& e = *h[0];
  // The fixed 4 and the [89ab] class are the version and variant digits of a random UUID, so 32
  // arbitrary hex digits with dashes do not pass.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(e.id(), uuid)) << e.id();
  EXPECT_NE(e.id(), h[1]->id());
  EXPECT_EQ(e.level(), Ev::LEVEL_WARNING);
  EXPECT_EQ(e.area(), Ev::AREA_DNS);
  EXPECT_EQ(e.notice(), "Some DNS servers do not answer.");
  EXPECT_EQ(e.attributes().at("upstreams"), "192.0.2.53:53");
  // The clock has not moved since the second publish, so its present time must be that event's
  // timestamp.
  const auto wall = clock.WallNow().time_since_epoch();
  EXPECT_EQ(h[1]->timestamp().seconds(), std::chrono::floor<std::chrono::seconds>(wall).count());
  EXPECT_EQ(h[1]->timestamp().seconds() - e.timestamp().seconds(), 1);
  EXPECT_EQ(h[1]->timestamp().nanos(), e.timestamp().nanos() + 500'000'000);
}

TEST_F(EventsTest, SlowSubscriberLosesEventsAndHoldsNobodyBack) {
  publish("before");
  auto slow = st.SubscribeToEvents();
  auto fast = st.SubscribeToEvents();
  EXPECT_NE(slow->ID(), fast->ID());

  // Publishing runs at full speed on this one thread although `slow` never reads.
  std::vector<std::string> fastGot;
  for (int i = 0; i < 25; ++i) {
    publish(std::to_string(i));
    // publish() has queued the event by the time it returns, so `fast` holds at most one and this
    // Receive need not wait. The background context has no deadline: a lost event would hang the
    // test here instead of failing it.
    fastGot.push_back((*fast->Events().Receive(Context::Background()))->details());
  }
  EXPECT_EQ(fastGot.size(), 25u);
  EXPECT_EQ(fastGot.front(), "0");  // nothing published before subscribing

  std::vector<std::string> slowGot;
  while (auto e = slow->Events().TryReceive()) slowGot.push_back((*e)->details());
  // The queue takes 10 of the 25 events, "0" to "9"; the other 15, "10" to "24", find it full and
  // are counted as dropped.
  ASSERT_EQ(slowGot.size(), 10u);
  EXPECT_EQ(slowGot.front(), "0");
  EXPECT_EQ(slowGot.back(), "9");
  EXPECT_EQ(slow->Events().Dropped(), 15u);
}

TEST_F(EventsTest, UnsubscribeClosesTheQueueAndWakesItsReader) {
  auto sub = st.SubscribeToEvents();
  // The reader may reach Receive before or after the unsubscription below. Both orders must end in
  // ErrQueueClosed, so the threads need no further synchronisation.
  std::thread reader([&] {
    auto r = sub->Events().Receive(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrQueueClosed));
  });
  st.UnsubscribeFromEvents(sub);
  reader.join();
  publish("after");
  EXPECT_EQ(sub->Events().Size(), 0u);
  // Twice, or with no subscription: nothing.
  st.UnsubscribeFromEvents(sub);
  st.UnsubscribeFromEvents(nullptr);
}

TEST_F(EventsTest, WakeSendsOneMapOfEveryWatchedPeerToEachSubscription) {
  ASSERT_TRUE(st.AddPeer("peerA", "a.example", "100.64.0.1").has_value());
  ASSERT_TRUE(st.AddPeer("peerB", "b.example", "100.64.0.2").has_value());
  ASSERT_TRUE(st.UpdateLatency("peerB", std::chrono::milliseconds(7)).has_value());
  // Latency stays 0 in this report, yet the map below expects 7 ms for peerB: a relayed report
  // leaves the stored latency alone.
  State relayedB;
  relayedB.PubKey = "peerB";
  relayedB.ConnStatus = ConnStatus::Connected;
  relayedB.Relayed = true;
  ASSERT_TRUE(st.UpdatePeerRelayedState(relayedB).has_value());  // no subscription yet: nothing sent

  auto a1 = st.SubscribeToPeerStateChanges(Context::Background(), "peerA");
  auto a2 = st.SubscribeToPeerStateChanges(Context::Background(), "peerA");
  auto b = st.SubscribeToPeerStateChanges(Context::Background(), "peerB");
  auto gone = st.SubscribeToPeerStateChanges(Context::Background(), "peerGone");
  EXPECT_EQ(a1->Events().Size(), 0u);  // nothing at once

  wake("peerA");
  auto m1 = a1->Events().TryReceive();
  auto m2 = a2->Events().TryReceive();
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(m1->get(), m2->get());  // the same map
  const std::map<std::string, RouterState> want = {
      {"peerA", RouterState{ConnStatus::Idle, false, Duration(0)}},
      {"peerB", RouterState{ConnStatus::Connected, true, std::chrono::milliseconds(7)}},
  };  // peerGone is not online: left out
  EXPECT_EQ(**m1, want);
  EXPECT_EQ(b->Events().Size(), 0u);  // only the woken peer's subscriptions

  // Once the last subscription of a peer is gone, its wakes send nothing.
  st.UnsubscribePeerStateChanges(a1);
  st.UnsubscribePeerStateChanges(a2);
  st.UnsubscribePeerStateChanges(a2);
  st.UnsubscribePeerStateChanges(nullptr);
  wake("peerA");
  EXPECT_EQ(a1->Events().Size(), 0u);
  EXPECT_EQ(a2->Events().Size(), 0u);
  st.UnsubscribePeerStateChanges(gone);
}

TEST_F(EventsTest, WakeSkipsASubscriptionWhoseContextEnded) {
  ASSERT_TRUE(st.AddPeer("peerA", "", "100.64.0.1").has_value());
  auto c = Context::WithCancel(Context::Background());
  auto sub = st.SubscribeToPeerStateChanges(c.ctx, "peerA");
  wake("peerA");
  c.cancel();
  wake("peerA");
  // The one update comes from the wake before cancel(). Ending the context stops further sends but
  // does not empty the queue.
  EXPECT_EQ(sub->Events().Size(), 1u);
}

// A subscriber that stops draining never holds a writer or a reader back: it
// keeps its newest updates, and the last one it gets is the current state.
TEST_F(EventsTest, StalledSubscriberKeepsTheNewestAndHoldsNobodyBack) {
  ASSERT_TRUE(st.AddPeer("peerA", "", "100.64.0.1").has_value());
  auto sub = st.SubscribeToPeerStateChanges(Context::Background(), "peerA");
  // Fills the queue to kPeerStateQueueSize, so each update the writer sends has to push an older
  // one out.
  for (int i = 0; i < 8; ++i) wake("peerA");
  std::thread writer([&] {
    // Each wake would have waited for room, with the store's lock held.
    for (int i = 1; i <= 20; ++i) {
      State s;
      s.PubKey = "peerA";
      s.ConnStatus = ConnStatus::Connected;
      // Relayed flips each round, so every report differs from the one before. The last round, i =
      // 20, is even and leaves it false.
      s.Relayed = i % 2 == 1;
      s.Latency = std::chrono::milliseconds(i);
      // The latency goes in first so that the update sent for the ICE report already carries it.
      ASSERT_TRUE(st.UpdateLatency("peerA", std::chrono::milliseconds(i)).has_value());
      ASSERT_TRUE(st.UpdatePeerICEState(s).has_value());
    }
  });
  writer.join();  // returns although nobody drains
  EXPECT_EQ(sub->Events().Size(), 8u);
  EXPECT_GT(sub->Events().Dropped(), 0u);
  // Draining to the end leaves the newest update here. The pointer stays null if the queue was
  // empty, which the ASSERT below catches.
  RouterStates last;
  while (auto u = sub->Events().TryReceive()) last = *u;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at("peerA").Latency, std::chrono::milliseconds(20)) << "the newest state is kept";
  EXPECT_FALSE(last->at("peerA").Relayed);
  st.UnsubscribePeerStateChanges(sub);
}

}  // namespace
}  // namespace vl::peerstatus
