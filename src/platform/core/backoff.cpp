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

}  // namespace vl
