#include "platform/core/queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vl {
namespace {

TEST(BoundedQueue, FullQueueDropsAndCounts) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));
  EXPECT_FALSE(q.TrySend(4));
  EXPECT_EQ(q.Dropped(), 2u);
  EXPECT_EQ(*q.Receive(Context::Background()), 1);
  EXPECT_EQ(*q.Receive(Context::Background()), 2);
}

// The listener runs after each arrival (every way of sending) and on Close,
// with no lock of the queue held: it may take the item at once.
TEST(BoundedQueue, ArrivalListenerMayTakeTheItem) {
  BoundedQueue<int> q(2);
  std::vector<int> taken;
  int calls = 0;
  q.OnArrival([&] {
    ++calls;
    if (auto v = q.TryReceive()) taken.push_back(*v);
  });
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.SendNewest(2));
  ASSERT_TRUE(q.Send(Context::Background(), 3));
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3}));
  q.Close();
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.TrySend(4));  // a refused item wakes nobody
  EXPECT_EQ(calls, 4);

  BoundedQueue<int> quiet(1);
  quiet.OnArrival([&] { ++calls; });
  quiet.OnArrival({});
  EXPECT_TRUE(quiet.TrySend(1));
  EXPECT_EQ(calls, 4);
}

TEST(BoundedQueue, ReceiveReturnsTheContextError) {
  BoundedQueue<int> q(1);
  auto c = Context::WithCancel(Context::Background());
  std::thread t([&] { c.cancel(); });
  auto r = q.Receive(c.ctx);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

TEST(BoundedQueue, CloseWakesReceiversAfterDraining) {
  BoundedQueue<std::string> q(4);
  q.TrySend("a");
  q.Close();
  EXPECT_FALSE(q.TrySend("b"));
  EXPECT_EQ(*q.Receive(Context::Background()), "a");
  auto r = q.Receive(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrQueueClosed));
}

TEST(BoundedQueue, SendWaitsForRoomUntilTakenClosedOrCancelled) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Send(Context::Background(), 1).has_value());

  // Room made by a receiver lets the waiting sender through.
  std::thread taker([&] { EXPECT_EQ(*q.Receive(Context::Background()), 1); });
  ASSERT_TRUE(q.Send(Context::Background(), 2).has_value());
  taker.join();
  EXPECT_EQ(q.Size(), 1u);

  // A full queue and a context that ends: the sender gets its error.
  auto c = Context::WithCancel(Context::Background());
  std::thread canceller([&] { c.cancel(); });
  auto r = q.Send(c.ctx, 3);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));

  // Closing wakes a waiting sender.
  std::thread closer([&] { q.Close(); });
  auto closed = q.Send(Context::Background(), 4);
  closer.join();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrQueueClosed));
  EXPECT_EQ(*q.TryReceive(), 2);
}

}  // namespace
}  // namespace vl
