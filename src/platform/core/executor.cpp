#include "platform/core/executor.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

#include "platform/core/pool_threads.h"
#include "platform/core/thread.h"

namespace vl {

// --- OnDemandThreads ---

namespace detail {

OnDemandThreads::OnDemandThreads(PoolLimits limits, std::string_view name) : limits_(limits), name_(name) {}

OnDemandThreads::~OnDemandThreads() {
  Stop(false);
}

bool OnDemandThreads::Post(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (stopped_) return false;
    if (queue_.size() >= idle_) {  // no idle thread is left for this job
      if (threads_.size() < limits_.maxThreads) {
        threads_.emplace_back([this, name = IndexedThreadName(name_, started_)] {
          SetThreadName(name);
          runWorker();
        });
        // Counted once made (making it may throw): it waits for mu_, and
        // counts as idle from the start.
        ++started_;
        ++idle_;
      } else if (queue_.size() - idle_ >= limits_.maxQueued) {
        return false;
      }
    }
    queue_.push_back(std::move(fn));
    wakeNewestLocked();
  }
  return true;
}

void OnDemandThreads::wakeNewestLocked() {
  if (waiting_.empty()) return;
  // Under the lock: the waiter lives on its thread's stack, which may end
  // once the lock is free.
  Waiter* w = waiting_.back();
  waiting_.pop_back();
  w->woken = true;
  w->cv.notify_one();
}

void OnDemandThreads::Stop(bool runQueued) {
  std::vector<std::thread> threads;
  std::thread last;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    if (!runQueued) dropped.swap(queue_);
    threads.swap(threads_);
    last = std::move(exited_);
    while (!waiting_.empty()) wakeNewestLocked();
  }
  for (auto& t : threads) t.join();
  if (last.joinable()) last.join();
  // Destroyed outside the lock: a handler's captures may post on destruction.
  dropped.clear();
}

size_t OnDemandThreads::Threads() const {
  std::lock_guard l(mu_);
  return threads_.size();
}

void OnDemandThreads::runWorker() {
  Waiter self;
  std::unique_lock l(mu_);
  for (;;) {
    if (!stopped_ && queue_.empty()) {
      self.woken = false;
      waiting_.push_back(&self);
      self.cv.wait_for(l, limits_.idleExit, [&] { return self.woken; });
      if (!self.woken) std::erase(waiting_, &self);
      if (!self.woken && queue_.empty()) {
        // Idle for the whole period: leave.
        --idle_;
        std::thread previous = LeavePool(threads_, exited_);
        l.unlock();
        if (previous.joinable()) previous.join();
        return;
      }
      // Another thread may have taken the job this one was woken for.
      if (!stopped_ && queue_.empty()) continue;
    }
    if (queue_.empty()) return;  // stopped, and nothing is left to run
    --idle_;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    fn();
    fn = nullptr;
    l.lock();
    ++idle_;
  }
}

}  // namespace detail

// --- WorkerPool ---

WorkerPool::WorkerPool(size_t threads, std::chrono::milliseconds idleExit)
    : threads_({.maxThreads = threads != 0 ? threads : std::max<size_t>(1, std::thread::hardware_concurrency()),
                .maxQueued = std::numeric_limits<size_t>::max(),
                .idleExit = idleExit},
               "vl-worker") {}

WorkerPool::~WorkerPool() {
  Stop();
}

void WorkerPool::Post(std::function<void()> fn) {
  (void)threads_.Post(std::move(fn));
}

void WorkerPool::Stop() {
  threads_.Stop(false);
}

void WorkerPool::BeforeProcessWideThreads() {
  // Exit handlers and static destructors run in reverse order of their
  // registration: initialised first, the library cleans up last. (A call
  // without options returns before doing anything.)
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

WorkerPool& WorkerPool::Shared() {
  static WorkerPool pool = (BeforeProcessWideThreads(), WorkerPool());
  return pool;
}

// --- Strand ---

// Handlers of one strand; `scheduled` is true while a drain is posted to (or
// running on) the executor beneath, so at most one drain exists at a time.
struct Strand::State : std::enable_shared_from_this<Strand::State> {
  explicit State(Executor& u) : under(u) {}

  // Runs up to a batch of handlers, then yields the worker back to the pool
  // so one busy strand cannot starve the others.
  void drain() {
    constexpr int kBatch = 32;
    for (int i = 0; i < kBatch; ++i) {
      std::function<void()> fn;
      {
        std::lock_guard l(mu);
        if (closed || queue.empty()) {
          scheduled = false;
          return;
        }
        fn = std::move(queue.front());
        queue.pop_front();
        runner = std::this_thread::get_id();
      }
      fn();
      fn = nullptr;
      {
        std::lock_guard l(mu);
        runner = std::thread::id();
      }
      cv.notify_all();
    }
    {
      std::lock_guard l(mu);
      if (closed || queue.empty()) {
        scheduled = false;
        return;
      }
    }
    under.Post([s = shared_from_this()] { s->drain(); });
  }

  Executor& under;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool scheduled = false;
  bool closed = false;
  std::thread::id runner;
};

Strand::Strand() : Strand(WorkerPool::Shared()) {}
Strand::Strand(Executor& under) : state_(std::make_shared<State>(under)) {}
Strand::~Strand() {
  Close();
}

void Strand::Post(std::function<void()> fn) {
  bool schedule = false;
  {
    std::lock_guard l(state_->mu);
    if (state_->closed) return;
    state_->queue.push_back(std::move(fn));
    schedule = !std::exchange(state_->scheduled, true);
  }
  if (schedule) state_->under.Post([s = state_] { s->drain(); });
}

bool Strand::RunningInThisThread() const {
  std::lock_guard l(state_->mu);
  return state_->runner == std::this_thread::get_id();
}

void Strand::Close() {
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock l(state_->mu);
    state_->closed = true;
    dropped.swap(state_->queue);
    const auto self = std::this_thread::get_id();
    state_->cv.wait(l, [&] { return state_->runner == std::thread::id() || state_->runner == self; });
  }
  dropped.clear();
}

// --- ManualExecutor ---

void ManualExecutor::Post(std::function<void()> fn) {
  std::lock_guard l(mu_);
  queue_.push_back(std::move(fn));
}

bool ManualExecutor::RunOne() {
  std::function<void()> fn;
  {
    std::lock_guard l(mu_);
    if (queue_.empty()) return false;
    fn = std::move(queue_.front());
    queue_.pop_front();
  }
  fn();
  return true;
}

size_t ManualExecutor::RunUntilIdle() {
  size_t n = 0;
  while (RunOne()) ++n;
  return n;
}

size_t ManualExecutor::Pending() const {
  std::lock_guard l(mu_);
  return queue_.size();
}

// --- BlockingPool ---

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}
BlockingPool::BlockingPool(Options o) : threads_(o, "vl-blocking") {}
BlockingPool::~BlockingPool() {
  Stop();
}

bool BlockingPool::TryPost(std::function<void()> fn) {
  if (threads_.Post(std::move(fn))) return true;
  refused_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void BlockingPool::Stop() {
  threads_.Stop(true);
}

BlockingPool& BlockingPool::Shared() {
  // A blocking job commonly posts its answer to the shared worker pool, so
  // that pool is made first and, as statics end in reverse, outlives this
  // one: the jobs still running at exit are joined before it goes.
  static BlockingPool pool = (WorkerPool::Shared(), WorkerPool::BeforeProcessWideThreads(), BlockingPool());
  return pool;
}

}  // namespace vl
