#include "platform/grpcengine/grpcengine.h"

#include <grpc/event_engine/event_engine.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/core/clock.h"
#include "platform/core/executor.h"

namespace vl::grpcengine {
namespace {

using grpc_event_engine::experimental::EndpointConfig;
using grpc_event_engine::experimental::EventEngine;
using grpc_event_engine::experimental::MemoryAllocator;
using grpc_event_engine::experimental::MemoryAllocatorFactory;

// Set while this thread runs a closure of an engine (IsWorkerThread).
thread_local int runningClosures = 0;

// A closure of the library as a copyable job of the pool.
template <class F>
std::function<void()> job(F f) {
  auto held = std::make_shared<F>(std::move(f));
  return [held] {
    ++runningClosures;
    (*held)();
    --runningClosures;
  };
}

// The pending timers of one engine, by handle. Shared with the timers'
// jobs, which may run after the engine is gone.
struct Timers {
  std::mutex mu;
  std::unordered_map<intptr_t, Timer> pending;  // under mu
  intptr_t next = 1;                            // under mu

  // The timer of `id`, taken out of the table (empty when it is not there).
  Timer take(intptr_t id) {
    std::lock_guard l(mu);
    auto it = pending.find(id);
    if (it == pending.end()) return Timer();
    Timer t = std::move(it->second);
    pending.erase(it);
    return t;
  }
};

class SharedThreadsEngine final : public EventEngine {
 public:
  SharedThreadsEngine() : pool_(WorkerPool::Shared()), clock_(SystemClock::Get()) {}

  // The library cancels its timers before it lets go of its engine; a timer
  // still pending is stopped here (a stop does not wait for a posted job).
  ~SharedThreadsEngine() override {
    std::unordered_map<intptr_t, Timer> left;
    {
      std::lock_guard l(timers_->mu);
      left.swap(timers_->pending);
    }
  }

  bool IsWorkerThread() override { return runningClosures > 0; }

  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions&) override {
    return std::make_unique<RefusingResolver>(*this);
  }

  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(Listener::AcceptCallback,
                                                          absl::AnyInvocable<void(absl::Status)>,
                                                          const EndpointConfig&,
                                                          std::unique_ptr<MemoryAllocatorFactory>) override {
    return absl::UnimplementedError("this engine does not listen");
  }

  ConnectionHandle Connect(OnConnectCallback onConnect, const ResolvedAddress&,
                           const EndpointConfig&, MemoryAllocator,
                           Duration) override {
    Run([onConnect = std::move(onConnect)]() mutable {
      onConnect(absl::UnimplementedError("this engine does not connect"));
    });
    return {{0, 0}};
  }

  bool CancelConnect(ConnectionHandle) override { return false; }

  void Run(Closure* closure) override {
    pool_.Post(job([closure] { closure->Run(); }));
  }

  void Run(absl::AnyInvocable<void()> closure) override { pool_.Post(job(std::move(closure))); }

  TaskHandle RunAfter(Duration when, Closure* closure) override {
    return after(when, [closure] { closure->Run(); });
  }

  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override {
    return after(when, std::move(closure));
  }

  // True when the closure will not run. A closure that is due and posted
  // but has not started yet is still cancelled (the timer's gate).
  bool Cancel(TaskHandle handle) override {
    if (handle.keys[1] != kMark) return false;
    Timer t = timers_->take(handle.keys[0]);
    return t.Stop();
  }

 private:
  // The second key of every task handle of this engine.
  static constexpr intptr_t kMark = 0x7674;

  class RefusingResolver final : public DNSResolver {
   public:
    explicit RefusingResolver(EventEngine& engine) : engine_(engine) {}
    LookupTaskHandle LookupHostname(LookupHostnameCallback onResolve, absl::string_view, absl::string_view,
                                    Duration) override {
      return refuse(std::move(onResolve));
    }
    LookupTaskHandle LookupSRV(LookupSRVCallback onResolve, absl::string_view, Duration) override {
      return refuse(std::move(onResolve));
    }
    LookupTaskHandle LookupTXT(LookupTXTCallback onResolve, absl::string_view, Duration) override {
      return refuse(std::move(onResolve));
    }
    bool CancelLookup(LookupTaskHandle) override { return false; }

   private:
    template <class Callback>
    LookupTaskHandle refuse(Callback onResolve) {
      engine_.Run([onResolve = std::move(onResolve)]() mutable {
        onResolve(absl::UnimplementedError("this engine does not look up names"));
      });
      return {{0, 0}};
    }
    EventEngine& engine_;
  };

  template <class F>
  TaskHandle after(Duration when, F fn) {
    std::lock_guard l(timers_->mu);
    const intptr_t id = timers_->next++;
    // The job leaves the table before it runs, so that a Cancel from then
    // on answers false.
    auto run = job([timers = std::weak_ptr<Timers>(timers_), id, fn = std::move(fn)]() mutable {
      if (auto ts = timers.lock()) ts->take(id);
      fn();
    });
    timers_->pending.emplace(id, clock_.PostAfter(std::max(when, Duration::zero()), pool_, std::move(run)));
    return {{id, kMark}};
  }

  WorkerPool& pool_;
  Clock& clock_;
  std::shared_ptr<Timers> timers_ = std::make_shared<Timers>();
};

}  // namespace

std::unique_ptr<EventEngine> NewSharedThreadsEngine() {
  return std::make_unique<SharedThreadsEngine>();
}

void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The pool and the timer thread are made first, so they outlive the
    // engines, which the library may release during static destruction.
    (void)WorkerPool::Shared();
    (void)SystemClock::Get().Now();
    grpc_event_engine::experimental::SetEventEngineFactory(NewSharedThreadsEngine);
  });
}

}  // namespace vl::grpcengine
