// Handing a flow event to the logger allocates nothing, whether the queue
// takes it or drops it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/flowlog/flowlog.h"
#include "testing/alloccount/alloccount.h"

namespace vl::flowlog {
namespace {

// Holds the logger's drain in its first lookup, so that only the producers
// run while allocations are counted.
class HeldRecorder final : public PeerRecorder {
 public:
  RouteMatch LookupRoute(const IPAddr&) override {
    std::unique_lock l(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
    return {};
  }
  PeerAnswer IsPeerAddr(const IPAddr&) override { return {}; }
  bool AwaitHeld() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return held_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

TEST(LoggerAllocationTest, ProducersAllocateNothing) {
  FakeClock clock;
  auto recorder = std::make_shared<HeldRecorder>();
  Logger logger(recorder, Prefix::Parse("100.64.0.0/10").value(), clock);
  logger.Enable();
  EventFields f;
  f.Protocol = kProtocolTCP;
  f.SourceIP = CompactIP::V4(100, 64, 0, 5);
  f.DestIP = CompactIP::V4(192, 0, 2, 1);  // outside the overlay: looked up
  f.RuleID.assign("0b7f5f2e-8d6c-4c57-9d1b-0d6c2f1f4a11");
  logger.StoreEvent(f);
  ASSERT_TRUE(recorder->AwaitHeld());

  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < 8; ++p) {
    producers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 1000; ++i) logger.StoreEvent(f);
    });
  }
  alloccount::Start();
  go = true;
  for (auto& t : producers) t.join();
  const uint64_t allocations = alloccount::Stop();
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(logger.QueueDropped(), 8u * 1000 - kQueueCapacity);
  recorder->Release();
  logger.Close();
}

}  // namespace
}  // namespace vl::flowlog
