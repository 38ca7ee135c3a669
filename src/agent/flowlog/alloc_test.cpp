// Handing a flow event to the logger allocates nothing on the producer's
// thread, whether the queue takes it or drops it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "agent/flowlog/flowlog.h"

namespace {
thread_local bool counting = false;
thread_local size_t allocations = 0;
}  // namespace

void* operator new(size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace vl::flowlog {
namespace {

TEST(LoggerAllocationTest, ProducersAllocateNothing) {
  FakeClock clock;
  Logger logger(nullptr, Prefix::Parse("100.64.0.0/10").value(), clock);
  logger.Enable();
  EventFields f;
  f.Protocol = kProtocolTCP;
  f.SourceIP = CompactIP::V4(100, 64, 0, 5);
  f.DestIP = CompactIP::V4(100, 64, 0, 1);
  f.RuleID.assign("0b7f5f2e-8d6c-4c57-9d1b-0d6c2f1f4a11");

  std::vector<size_t> counts(8);
  std::vector<std::thread> producers;
  for (size_t p = 0; p < counts.size(); ++p) {
    producers.emplace_back([&, p] {
      counting = true;
      for (int i = 0; i < 5000; ++i) logger.StoreEvent(f);
      counting = false;
      counts[p] = allocations;
    });
  }
  for (auto& t : producers) t.join();
  for (size_t c : counts) EXPECT_EQ(c, 0u);
  logger.Close();
}

}  // namespace
}  // namespace vl::flowlog
