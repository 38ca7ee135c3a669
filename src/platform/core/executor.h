// Where handlers run: the one execution model of the program.
//
//   state machine ──Post──▶ Strand ──(one at a time, in order)──▶ WorkerPool
//                                                                 (threads = cores,
//   timers: Clock::PostAfter ──Post──▶ Strand                      shared by every strand)
//
//   blocking call / file write / name lookup ──TryPost──▶ BlockingPool (bounded, refuses when full)
//
// A state machine (ICE agent, peer connection, relay link, engine...) owns a
// Strand over the shared WorkerPool; its handlers never block. Work that must
// block goes to a BlockingPool. Tests run strands over a ManualExecutor and
// drive them with RunUntilIdle, and their timers with a FakeClock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace vl {

// Runs posted handlers later, never inline and never blocking the poster.
// Thread-safe.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void Post(std::function<void()> fn) = 0;
};

// How long a pool thread waits without work before it ends. Short, so that
// the spare threads a burst started are gone soon after it: starting one
// again costs far less than keeping idle threads around.
inline constexpr std::chrono::milliseconds kPoolIdleExit{std::chrono::seconds(2)};

namespace detail {

// The bounds of a pool's threads (OnDemandThreads).
struct PoolLimits {
  size_t maxThreads = 8;
  size_t maxQueued = 64;
  std::chrono::milliseconds idleExit = kPoolIdleExit;
};

// Threads that start on demand and end when idle, the two pools' common
// part: a job that finds no idle thread starts one, up to `maxThreads`;
// beyond that it waits in a queue of `maxQueued`, and beyond that Post
// refuses it. A job wakes the thread that went idle last, so that work
// trickling in keeps one thread busy and the others reach `idleExit`: a
// thread idle that long ends; it is joined by the next to end or by Stop,
// never by a caller. Threads are named "<name>-<i>". Thread-safe.
class OnDemandThreads {
 public:
  OnDemandThreads(PoolLimits limits, std::string_view name);
  // Stop(false).
  ~OnDemandThreads();
  OnDemandThreads(const OnDemandThreads&) = delete;
  OnDemandThreads& operator=(const OnDemandThreads&) = delete;

  // False when full or stopped; the job is destroyed unrun, outside the lock.
  bool Post(std::function<void()> fn);
  // Refuses later jobs; the threads run the queued ones first (`runQueued`)
  // or they are destroyed unrun; then joins the threads. Not from a job.
  void Stop(bool runQueued);
  // Threads running now (idle ones included, ended ones not).
  size_t Threads() const;

 private:
  // A thread waiting for a job: on its own stack, listed in `waiting_`
  // while it waits (mu_).
  struct Waiter {
    std::condition_variable cv;
    bool woken = false;
  };

  void runWorker();
  // Under mu_: wakes the thread that began waiting last, if any.
  void wakeNewestLocked();

  const PoolLimits limits_;
  const std::string_view name_;  // a literal
  mutable std::mutex mu_;
  std::vector<Waiter*> waiting_;  // oldest first
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t started_ = 0;  // for the names
  bool stopped_ = false;
  std::vector<std::thread> threads_;
  std::thread exited_;  // the last thread that ended for idleness, unjoined
};

}  // namespace detail

// Worker threads running posted handlers in the order posted (first come,
// first served across threads). Handlers must not block: the pool is bounded
// by the cores and shared by every strand of the process. Threads start when
// handlers find none idle and end after `idleExit` without work, so a quiet
// process keeps few. Thread-safe.
class WorkerPool final : public Executor {
 public:
  // `threads` (the most at once) 0 means one per core.
  explicit WorkerPool(size_t threads = 0, std::chrono::milliseconds idleExit = kPoolIdleExit);
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // After Stop the handler is destroyed without running.
  void Post(std::function<void()> fn) override;
  // Refuses later posts, waits for the running handlers, destroys the queued
  // ones unrun and joins the threads. Not from a handler of this pool.
  void Stop();
  // Threads running now (idle ones included).
  size_t Threads() const { return threads_.Threads(); }

  // The process-wide pool, started on first use and joined at exit.
  static WorkerPool& Shared();
  // Process-wide threads call this before they start: it makes sure the
  // crypto library's own exit-time cleanup runs after they are joined, so the
  // per-thread state it keeps for them is freed rather than lost.
  static void BeforeProcessWideThreads();

 private:
  detail::OnDemandThreads threads_;
};

// A serial executor: its handlers run one at a time, in the order posted, on
// the executor beneath (the shared pool unless given another). Each handler
// sees the effects of the ones before it. Thread-safe.
class Strand final : public Executor {
 public:
  Strand();
  explicit Strand(Executor& under);
  // Closes.
  ~Strand() override;
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  // After Close the handler is destroyed without running.
  void Post(std::function<void()> fn) override;
  // True while the calling thread runs one of this strand's handlers.
  bool RunningInThisThread() const;
  // Refuses later posts, destroys the queued handlers unrun and waits for the
  // running one (unless called from it). When it returns no handler of this
  // strand runs any more, so the owner may be destroyed.
  void Close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// An executor for tests: posted handlers wait until the test runs them on its
// own thread. Thread-safe.
class ManualExecutor final : public Executor {
 public:
  void Post(std::function<void()> fn) override;
  // Runs the oldest handler; false when none is queued.
  bool RunOne();
  // Runs handlers, those they post included, until none is queued; returns
  // how many ran.
  size_t RunUntilIdle();
  size_t Pending() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
};

// A bounded set of threads for work that blocks briefly: a system call, a
// time-limited file write, a name lookup; never a wait on the network or a
// peer (that completes by posting to the caller's strand). Threads start on
// demand, up to `maxThreads`, and a thread idle for `idleExit` ends
// (detail::OnDemandThreads). When every thread is busy, jobs wait in a queue
// of `maxQueued`; when that is full too, TryPost refuses the job and counts
// it. Nothing is lost silently: the caller retries a refused job later or
// fails its own caller with ErrPoolFull (name lookups), or keeps only the
// newest job (state writes). Thread-safe.
class BlockingPool {
 public:
  using Options = detail::PoolLimits;
  BlockingPool();
  explicit BlockingPool(Options o);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False when the pool is full or stopped; the job is destroyed unrun.
  [[nodiscard]] bool TryPost(std::function<void()> fn);
  // Refuses later jobs, lets the threads run what is queued and joins them
  // (jobs bound their waits with a Context or a deadline, so this ends).
  // Not from a job of this pool.
  void Stop();
  uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }
  // Threads running now (idle ones included, ended ones not).
  size_t Threads() const { return threads_.Threads(); }

  // The process-wide pool (8 threads, 64 queued), joined at exit.
  static BlockingPool& Shared();

 private:
  detail::OnDemandThreads threads_;
  std::atomic<uint64_t> refused_{0};
};

// ErrPoolFull is what RunBlocking returns when the pool refuses the job.
inline const Error ErrPoolFull = Error::Sentinel("blocking pool is full");

// Runs `fn` on `pool` and waits for its result, or for `ctx` to end, whichever
// comes first; in the latter case the job goes on to its end and its result
// is dropped. For threads that may block, never for strand handlers.
template <typename T>
Result<T> RunBlocking(const Context& ctx, BlockingPool& pool, std::function<Result<T>()> fn) {
  if (auto e = ctx.Err()) return Fail(*e);
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;
    bool woken = false;
  };
  auto sh = std::make_shared<Shared>();
  if (!pool.TryPost([sh, fn = std::move(fn)] {
        Result<T> r = fn();
        std::lock_guard l(sh->mu);
        sh->result.emplace(std::move(r));
        sh->cv.notify_all();
      })) {
    return Fail(ErrPoolFull);
  }
  DoneRegistration reg = ctx.OnDone([sh] {
    std::lock_guard l(sh->mu);
    sh->woken = true;
    sh->cv.notify_all();
  });
  std::unique_lock l(sh->mu);
  sh->cv.wait(l, [&] { return sh->result.has_value() || sh->woken; });
  if (sh->result) return std::move(*sh->result);
  return Fail(*ctx.Err());
}

// Starts an operation that completes through a callback, `start(done)`,
// and waits for the value it completes with. The operation must complete
// (its own context or limit bounds the wait). For threads that may block,
// never for strand handlers: `done` may need the caller's strand.
template <typename T>
T AwaitCompletion(const std::function<void(std::function<void(T)>)>& start) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> result;
  };
  auto sh = std::make_shared<Shared>();
  start([sh](T r) {
    std::lock_guard l(sh->mu);
    sh->result.emplace(std::move(r));
    sh->cv.notify_all();
  });
  std::unique_lock l(sh->mu);
  sh->cv.wait(l, [&] { return sh->result.has_value(); });
  return std::move(*sh->result);
}

// AwaitCompletion for an operation that also posts handlers to an owner:
// `start(owner, done)` gets an executor whose handlers run here, on the
// waiting thread, in order, until `done` has run. A blocking caller's
// handlers thus run on its own thread, where they may block as the caller
// may; on a pool strand they could hold every worker. Nothing may be posted
// to `owner` after `done`.
template <typename T>
T AwaitCompletionHere(const std::function<void(Executor&, std::function<void(T)>)>& start) {
  struct Here final : Executor {
    void Post(std::function<void()> fn) override {
      std::lock_guard l(mu);
      queue.push_back(std::move(fn));
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    std::optional<T> result;
  };
  auto here = std::make_shared<Here>();
  start(*here, [here](T r) {
    std::lock_guard l(here->mu);
    here->result.emplace(std::move(r));
    here->cv.notify_all();
  });
  std::unique_lock l(here->mu);
  for (;;) {
    here->cv.wait(l, [&] { return here->result.has_value() || !here->queue.empty(); });
    if (here->queue.empty()) return std::move(*here->result);
    std::function<void()> fn = std::move(here->queue.front());
    here->queue.pop_front();
    l.unlock();
    fn();
    l.lock();
  }
}

}  // namespace vl
