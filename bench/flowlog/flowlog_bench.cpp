// vl-flowlog-bench [seconds]: eight producer threads hand flow events to the
// flow event logger (lock-free ring of 100 slots, drained by a task on the
// shared worker pool) and, as the peer in the same run, to a mutex-guarded
// bounded queue of the same size drained by one thread. Prints offers per
// second (how fast producers get back to their packets), events taken per
// second and drops, and the ratio of the logger's offer rate to the peer's.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "agent/flowlog/flowlog.h"
#include "platform/core/queue.h"

using namespace vl;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kProducers = 8;

struct Rates {
  double offersPerSec = 0;
  double takenPerSec = 0;
  uint64_t dropped = 0;
};

flowlog::EventFields sample(int i) {
  flowlog::EventFields f;
  f.Type = flowlog::Type::Start;
  f.Direction = flowlog::Direction::Ingress;
  f.Protocol = flowlog::kProtocolTCP;
  f.SourceIP = CompactIP::V4(100, 64, 0, 5);
  f.DestIP = CompactIP::V4(100, 64, 0, 1);
  f.SourcePort = static_cast<uint16_t>(40000 + i);
  f.DestPort = 22;
  return f;
}

// Runs `offer` from kProducers threads for `seconds`; the offers made.
template <typename Offer>
uint64_t produce(double seconds, Offer offer) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> offers{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      const flowlog::EventFields f = sample(p);
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 64; ++i) offer(f);
        n += 64;
      }
      offers.fetch_add(n);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return offers.load();
}

Rates runLogger(double seconds) {
  FakeClock clock;
  // Store capacity 0: completed events are counted and given up at once, so
  // the store does not grow during the run.
  flowlog::Logger logger(nullptr, Prefix::Parse("100.64.0.0/10").value(), clock, WorkerPool::Shared(), 0);
  logger.Enable();
  const auto start = SteadyClock::now();
  const uint64_t offers = produce(seconds, [&](const flowlog::EventFields& f) { logger.StoreEvent(f); });
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  Rates r;
  r.offersPerSec = static_cast<double>(offers) / elapsed;
  r.takenPerSec = static_cast<double>(offers - logger.QueueDropped()) / elapsed;
  r.dropped = logger.QueueDropped();
  logger.Close();
  return r;
}

Rates runMutexQueue(double seconds) {
  BoundedQueue<flowlog::EventFields> q(flowlog::kQueueCapacity);
  std::atomic<uint64_t> taken{0};
  auto ctx = Context::WithCancel(Context::Background());
  std::thread consumer([&] {
    while (true) {
      auto item = q.Receive(ctx.ctx);
      if (!item) break;
      taken.fetch_add(1, std::memory_order_relaxed);
    }
  });
  const auto start = SteadyClock::now();
  std::atomic<uint64_t> dropped{0};
  const uint64_t offers = produce(seconds, [&](const flowlog::EventFields& f) {
    if (!q.TrySend(f)) dropped.fetch_add(1, std::memory_order_relaxed);
  });
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  ctx.cancel();
  consumer.join();
  Rates r;
  r.offersPerSec = static_cast<double>(offers) / elapsed;
  r.takenPerSec = static_cast<double>(offers - dropped.load()) / elapsed;
  r.dropped = dropped.load();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (seconds <= 0) seconds = 2.0;
  const Rates logger = runLogger(seconds);
  const Rates peer = runMutexQueue(seconds);
  std::printf("%-22s %14s %14s %12s\n", "queue (8 producers)", "offers/s", "taken/s", "dropped");
  std::printf("%-22s %14.0f %14.0f %12llu\n", "flow event logger", logger.offersPerSec, logger.takenPerSec,
              static_cast<unsigned long long>(logger.dropped));
  std::printf("%-22s %14.0f %14.0f %12llu\n", "mutex bounded queue", peer.offersPerSec, peer.takenPerSec,
              static_cast<unsigned long long>(peer.dropped));
  std::printf("offer rate ratio (logger / mutex queue): %.2f\n", logger.offersPerSec / peer.offersPerSec);
  return 0;
}
