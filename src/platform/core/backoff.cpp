#include "platform/core/backoff.h"

#include <cmath>

namespace vl {
namespace {

// The mark is a sentinel cause under a node that reads like the wrapped error.
const Error kPermanentMark = Error::Sentinel("permanent");

}  // namespace

ExponentialBackoff::ExponentialBackoff(BackoffProfile profile, Clock& clock, Rand& rand)
    : profile_(profile), clock_(clock), rand_(rand) {
  Reset();
}

void ExponentialBackoff::Reset() {
  interval_ = profile_.firstWait;
  start_ = clock_.Now();
}

std::optional<Duration> ExponentialBackoff::NextWait() {
  const Duration elapsed = clock_.Now() - start_;
  const double current = static_cast<double>(interval_.count());
  const double delta = profile_.randomization * current;
  const double lo = current - delta;
  const double hi = current + delta;
  // Uniform over [lo, hi], both ends reachable; floor keeps the draw exact.
  double pick = lo + std::floor(rand_.Float64() * (hi - lo + 1));
  if (pick > hi) pick = hi;
  const Duration wait(static_cast<int64_t>(pick));

  const double grown = current * profile_.factor;
  if (grown >= static_cast<double>(profile_.largestWait.count())) {
    interval_ = profile_.largestWait;
  } else {
    interval_ = Duration(static_cast<int64_t>(grown));
  }

  if (profile_.giveUpAfter && elapsed + wait > *profile_.giveUpAfter) return std::nullopt;
  return wait;
}

Error Permanent(Error err) {
  std::string text = err.Message();
  return Error::Wrapping(std::move(text), Error::Gathered({std::move(err), kPermanentMark}, "permanent"));
}

bool IsPermanent(const Error& err) { return Is(err, kPermanentMark); }

namespace {

// The error that Permanent() marked, wherever the mark sits in the chain.
Error StripPermanent(const Error& err) {
  for (std::optional<Error> n = err; n; n = n->Cause()) {
    const auto& m = n->Members();
    if (m.size() == 2 && m[1].SameAs(kPermanentMark)) return m[0];
  }
  return err;
}

}  // namespace

Result<void> Retry(const Context& ctx, ExponentialBackoff& b, const std::function<Result<void>()>& op,
                   const RetryNotify& notify) {
  b.Reset();
  for (;;) {
    if (auto e = ctx.Err()) return Fail(*e);
    Result<void> r = op();
    if (r) return {};
    if (IsPermanent(r.error())) return Fail(StripPermanent(r.error()));
    std::optional<Duration> wait = b.NextWait();
    if (!wait) return r;
    if (notify) notify(r.error(), *wait);
    if (auto w = ctx.WaitFor(b.GetClock(), *wait); !w) return w;
  }
}

std::shared_ptr<RetryLoop> RetryLoop::Start(const Context& ctx, BackoffProfile profile, Clock& clock, Try attempt,
                                            Executor& owner, Finished done) {
  std::shared_ptr<RetryLoop> loop(
      new RetryLoop(ctx, profile, clock, std::move(attempt), owner, std::move(done)));
  std::weak_ptr<RetryLoop> weak = loop;
  loop->strand_.Post([self = loop] { self->next(); });
  loop->onCancel_ = ctx.OnDone([weak] {
    if (auto self = weak.lock()) {
      // Held weakly in the strand's queue, which the loop owns.
      self->strand_.Post([weak] {
        auto self = weak.lock();
        // A wait ends at once; a try ends through its own context.
        if (self && !self->trying_ && !self->finished_) self->finish(Fail(*self->ctx_.Err()));
      });
    }
  });
  return loop;
}

RetryLoop::RetryLoop(const Context& ctx, BackoffProfile profile, Clock& clock, Try attempt, Executor& owner,
                     Finished done)
    : ctx_(ctx), backoff_(profile, clock), attempt_(std::move(attempt)), owner_(owner), done_(std::move(done)) {}

RetryLoop::~RetryLoop() = default;

void RetryLoop::AwaitEnd() {
  std::unique_lock l(mu_);
  endCv_.wait(l, [&] { return ended_; });
}

bool RetryLoop::Ended() const {
  std::lock_guard l(mu_);
  return ended_;
}

void RetryLoop::next() {
  if (finished_) return;
  if (auto e = ctx_.Err()) return finish(Fail(*e));
  trying_ = true;
  attempt_(ctx_, backoff_, [self = shared_from_this()](Result<void> r) {
    self->strand_.Post([self, r = std::move(r)] { self->tried(r); });
  });
}

void RetryLoop::tried(Result<void> r) {
  trying_ = false;
  if (finished_) return;
  if (r) return finish({});
  if (IsPermanent(r.error())) return finish(Fail(StripPermanent(r.error())));
  std::optional<Duration> wait = backoff_.NextWait();
  if (!wait) return finish(std::move(r));
  if (auto e = ctx_.Err()) return finish(Fail(*e));
  // The timer holds the loop weakly (the loop owns the timer): the loop
  // holds itself through the wait, whoever else lets it go.
  keep_ = shared_from_this();
  wait_ = backoff_.GetClock().PostAfter(*wait, strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->keep_.reset();
      self->next();
    }
  });
}

void RetryLoop::finish(Result<void> r) {
  finished_ = true;
  wait_.Stop();
  // Every caller of finish holds the loop, so this is not the last hold.
  keep_.reset();
  // The try and its callbacks hold the loop; they are gone once it ended.
  attempt_ = nullptr;
  // Posted and marked at once: whoever sees the outcome posted finds the
  // loop ended (a post never waits).
  std::lock_guard l(mu_);
  owner_.Post([done = std::move(done_), r = std::move(r)] { done(r); });
  ended_ = true;
  endCv_.notify_all();
}

void RetryLoops::Start(const Context& ctx, BackoffProfile profile, Clock& clock, RetryLoop::Try attempt,
                       Executor& owner, RetryLoop::Finished done) {
  auto child = Context::WithCancel(ctx);
  auto loop = RetryLoop::Start(child.ctx, profile, clock, std::move(attempt), owner, std::move(done));
  std::lock_guard l(mu_);
  std::erase_if(loops_, [](const Running& r) { return r.loop->Ended(); });
  loops_.push_back({std::move(loop), std::move(child.cancel)});
}

void RetryLoops::StopAll() {
  std::vector<Running> all;
  {
    std::lock_guard l(mu_);
    all.swap(loops_);
  }
  for (auto& r : all) r.cancel();
  for (auto& r : all) r.loop->AwaitEnd();
}

size_t RetryLoops::Held() const {
  std::lock_guard l(mu_);
  return loops_.size();
}

}  // namespace vl
