#include "platform/core/clock.h"

#include <map>
#include <thread>

#include "platform/core/context.h"
#include "platform/core/executor.h"
#include "platform/core/thread.h"

namespace vl {
namespace detail {

struct TimerState {
  std::shared_ptr<TimerQueue> queue;
  std::function<void()> fn;
  MonoTime when;
  uint64_t seq = 0;
  // Posted: handed to an executor by the timer thread, not yet running.
  enum class Phase { Pending, Posted, Running, Finished } phase = Phase::Pending;
  std::thread::id runner;
};

// Pending timers ordered by (deadline, creation); shared by the system
// clock's timer thread and by fake clocks.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  Timer Add(MonoTime when, std::function<void()> fn) {
    auto s = std::make_shared<TimerState>();
    s->queue = shared_from_this();
    s->fn = std::move(fn);
    s->when = when;
    {
      std::lock_guard l(mu_);
      s->seq = nextSeq_++;
      pending_.emplace(Key{when, s->seq}, s);
    }
    cv_.notify_all();
    return Timer(std::move(s));
  }

  bool Stop(TimerState& s) {
    std::unique_lock l(mu_);
    if (s.phase == TimerState::Phase::Pending || s.phase == TimerState::Phase::Posted) {
      if (s.phase == TimerState::Phase::Pending) pending_.erase(Key{s.when, s.seq});
      s.phase = TimerState::Phase::Finished;
      s.fn = nullptr;
      cv_.notify_all();
      return true;
    }
    if (s.phase == TimerState::Phase::Running && s.runner != std::this_thread::get_id()) {
      cv_.wait(l, [&] { return s.phase != TimerState::Phase::Running; });
    }
    return false;
  }

  // The earliest pending deadline, if any.
  std::optional<MonoTime> Earliest() {
    std::lock_guard l(mu_);
    if (pending_.empty()) return std::nullopt;
    return pending_.begin()->first.when;
  }

  // Runs the earliest timer due at `now` on this thread; false when none is
  // due.
  bool RunOneDue(MonoTime now) {
    std::shared_ptr<TimerState> s = takeDue(now);
    if (!s) return false;
    run(*s);
    return true;
  }

  // Hands the earliest timer due at `now` to `ex`; false when none is due.
  // A timer stopped before its turn comes on `ex` does not run.
  bool PostOneDue(MonoTime now, Executor& ex) {
    std::shared_ptr<TimerState> s = takeDue(now);
    if (!s) return false;
    ex.Post([q = shared_from_this(), s] { q->run(*s); });
    return true;
  }

  size_t Pending() {
    std::lock_guard l(mu_);
    return pending_.size();
  }

  bool AwaitPending(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return pending_.size() >= n; });
  }

  // The system clock's timer thread: waits for the earliest deadline in real
  // time and hands what is due to `ex`; it never runs a callback itself.
  void RunSystemLoop(Executor& ex) {
    for (;;) {
      std::unique_lock l(mu_);
      if (shutdown_) return;
      if (pending_.empty()) {
        cv_.wait(l);
        continue;
      }
      MonoTime when = pending_.begin()->first.when;
      auto now = MonoTime(std::chrono::steady_clock::now().time_since_epoch());
      if (when > now) {
        cv_.wait_until(l, std::chrono::steady_clock::time_point(when.time_since_epoch()));
        continue;
      }
      l.unlock();
      PostOneDue(now, ex);
    }
  }

  void Shutdown() {
    {
      std::lock_guard l(mu_);
      shutdown_ = true;
    }
    cv_.notify_all();
  }

 private:
  // Takes the earliest timer due at `now` out of the pending set; null when
  // none is due.
  std::shared_ptr<TimerState> takeDue(MonoTime now) {
    std::lock_guard l(mu_);
    if (pending_.empty() || pending_.begin()->first.when > now) return nullptr;
    auto s = pending_.begin()->second;
    pending_.erase(pending_.begin());
    s->phase = TimerState::Phase::Posted;
    return s;
  }

  // Runs a taken timer unless it was stopped meanwhile.
  void run(TimerState& s) {
    std::function<void()> fn;
    {
      std::lock_guard l(mu_);
      if (s.phase != TimerState::Phase::Posted) return;
      s.phase = TimerState::Phase::Running;
      s.runner = std::this_thread::get_id();
      fn = std::move(s.fn);
    }
    fn();
    fn = nullptr;
    {
      std::lock_guard l(mu_);
      s.phase = TimerState::Phase::Finished;
    }
    cv_.notify_all();
  }

  struct Key {
    MonoTime when;
    uint64_t seq;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : seq < o.seq; }
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::shared_ptr<TimerState>> pending_;
  uint64_t nextSeq_ = 1;
  bool shutdown_ = false;
};

}  // namespace detail

Timer::~Timer() {
  Stop();
}
Timer::Timer(Timer&& o) noexcept : state_(std::move(o.state_)), gate_(std::move(o.gate_)) {}
Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    gate_ = std::move(o.gate_);
  }
  return *this;
}

bool Timer::Stop() {
  bool stopped = false;
  if (auto g = std::move(gate_)) {
    int pending = 0;
    stopped = g->compare_exchange_strong(pending, 2);
  }
  if (!state_) return stopped;
  auto s = std::move(state_);
  return s->queue->Stop(*s) || stopped;
}

Timer Clock::PostAfter(Duration d, Executor& ex, std::function<void()> fn) {
  auto gate = std::make_shared<std::atomic<int>>(0);
  Timer t = AfterFunc(d, [&ex, gate, fn = std::move(fn)]() mutable {
    ex.Post([gate, fn = std::move(fn)] {
      int pending = 0;
      if (gate->compare_exchange_strong(pending, 1)) fn();
    });
  });
  t.gate_ = std::move(gate);
  return t;
}

Result<void> Clock::WaitUntil(const Context& ctx, MonoTime t) {
  if (auto e = ctx.Err()) return Fail(*e);
  if (t <= Now()) return {};
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto w = std::make_shared<Waiter>();
  auto wake = [w] {
    {
      std::lock_guard l(w->mu);
      w->woken = true;
    }
    w->cv.notify_all();
  };
  Timer timer = AfterFunc(t - Now(), wake);
  DoneRegistration reg = ctx.OnDone(wake);
  {
    std::unique_lock l(w->mu);
    w->cv.wait(l, [&] { return w->woken; });
  }
  if (auto e = ctx.Err()) return Fail(*e);
  return {};
}

namespace {

// The system timer queue and its thread, which posts due callbacks to the
// shared worker pool. The queue is never destroyed (timers may still be
// stopped during static destruction); the thread is joined at exit.
class SystemTimers {
 public:
  // The shared pool is made first so that it is joined after this thread.
  SystemTimers()
      : queue_(new std::shared_ptr<detail::TimerQueue>(std::make_shared<detail::TimerQueue>())),
        pool_(WorkerPool::Shared()) {
    thread_ = std::thread([q = *queue_, &pool = pool_] {
      SetThreadName("vl-timer");
      q->RunSystemLoop(pool);
    });
  }
  ~SystemTimers() {
    (*queue_)->Shutdown();
    thread_.join();
  }
  const std::shared_ptr<detail::TimerQueue>& Queue() const { return *queue_; }

 private:
  std::shared_ptr<detail::TimerQueue>* queue_;
  WorkerPool& pool_;
  std::thread thread_;
};

std::shared_ptr<detail::TimerQueue> SystemQueue() {
  static SystemTimers timers;
  return timers.Queue();
}

}  // namespace

MonoTime SystemClock::Now() {
  return MonoTime(std::chrono::steady_clock::now().time_since_epoch());
}
WallTime SystemClock::WallNow() {
  return WallTime(std::chrono::system_clock::now().time_since_epoch());
}

Timer SystemClock::AfterFunc(Duration d, std::function<void()> fn) {
  return SystemQueue()->Add(Now() + d, std::move(fn));
}

SystemClock& SystemClock::Get() {
  static SystemClock clock;
  return clock;
}

FakeClock::FakeClock(WallTime wallStart) : queue_(std::make_shared<detail::TimerQueue>()), wallStart_(wallStart) {}
FakeClock::~FakeClock() = default;

// Starts well above zero so that "now minus a period" stays positive.
MonoTime FakeClock::nowLocked() const {
  return MonoTime(std::chrono::hours(1)) + elapsed_;
}

MonoTime FakeClock::Now() {
  std::lock_guard l(mu_);
  return nowLocked();
}

WallTime FakeClock::WallNow() {
  std::lock_guard l(mu_);
  return wallStart_ + elapsed_;
}

Timer FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  return queue_->Add(Now() + std::max(d, Duration(0)), std::move(fn));
}

void FakeClock::Advance(Duration d) {
  const MonoTime target = Now() + d;
  for (;;) {
    auto next = queue_->Earliest();
    if (!next || *next > target) break;
    {
      std::lock_guard l(mu_);
      if (*next > nowLocked()) elapsed_ += *next - nowLocked();
    }
    queue_->RunOneDue(*next);
  }
  std::lock_guard l(mu_);
  if (target > nowLocked()) elapsed_ += target - nowLocked();
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard l(mu_);
  wallStart_ += d;
}

size_t FakeClock::Pending() const {
  return queue_->Pending();
}

bool FakeClock::AwaitPending(size_t n, std::chrono::milliseconds limit) const {
  return queue_->AwaitPending(n, limit);
}

}  // namespace vl
