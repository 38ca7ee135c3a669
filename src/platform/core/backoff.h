// Exponential back-off.
//
// Each wait is drawn uniformly between (1 - r) and (1 + r) times the current
// interval; the interval starts at the first wait and is multiplied by the
// factor after every wait, up to the largest wait. The give-up time counts
// from the first try (Reset) and stops the tries once the time spent plus the
// next wait would pass it. An error marked Permanent stops at once and is
// returned without the mark; a context that ends stops at once with its error.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/rand.h"

namespace vl {

struct BackoffProfile {
  Duration firstWait{0};
  double factor = 1.5;
  Duration largestWait{0};
  // Absent: never gives up.
  std::optional<Duration> giveUpAfter;
  double randomization = 0.5;
};

// The profiles of the agent's retrying loops.
namespace backoff {
using namespace std::chrono_literals;
inline constexpr Duration kNinetyDays = std::chrono::hours(24 * 90);
// Outer connect loop of the agent service (overridable from the environment).
inline const BackoffProfile kOuterConnectLoop{30min, 1.7, 60min, std::chrono::hours(336), 1.0};
inline const BackoffProfile kInnerConnectLoop{1s, 1.7, 15s, kNinetyDays, 1.0};
// Control update stream and rendezvous stream.
inline const BackoffProfile kStream{800ms, 1.7, 10s, kNinetyDays, 1.0};
// Control and rendezvous dial, control login.
inline const BackoffProfile kDial{500ms, 1.5, 60s, 10s, 0.5};
// Command-line enrollment, start and the foreground sign-in.
inline const BackoffProfile kEnroll{1s, 1.5, 10s, 30s, 0.5};
inline const BackoffProfile kHomeRelaySearch{2s, 2.0, 60s, std::nullopt, 0.0};
inline const BackoffProfile kDnsUpstreamRecheck{500ms, 1.1, 30s, std::nullopt, 0.5};
// Re-offers to one peer; the largest wait is the peer's connection time-out.
inline BackoffProfile Reoffer(Duration peerTimeout) { return {800ms, 2.0, peerTimeout, std::nullopt, 0.1}; }
// Flow-log collector stream; the largest wait is half the report interval.
inline BackoffProfile FlowLogStream(Duration reportInterval) {
  return {800ms, 1.7, reportInterval / 2, kNinetyDays, 1.0};
}
}  // namespace backoff

// Not thread-safe: one loop owns it.
class ExponentialBackoff {
 public:
  ExponentialBackoff(BackoffProfile profile, Clock& clock, Rand& rand = Rand::Global());

  // Starts over: first wait again, give-up time counted from now.
  void Reset();
  // The next wait, or none when the loop should give up.
  std::optional<Duration> NextWait();
  const BackoffProfile& Profile() const { return profile_; }
  Clock& GetClock() const { return clock_; }

 private:
  BackoffProfile profile_;
  Clock& clock_;
  Rand& rand_;
  Duration interval_;
  MonoTime start_;
};

// Marks an error as final for Retry.
Error Permanent(Error err);
bool IsPermanent(const Error& err);

// Called before each wait with the error of the failed try and the wait.
using RetryNotify = std::function<void(const Error&, Duration)>;

// Runs `op` until it succeeds, returns a permanent error, the back-off gives
// up (the last error is returned) or the context ends (its error).
Result<void> Retry(const Context& ctx, ExponentialBackoff& b, const std::function<Result<void>()>& op,
                   const RetryNotify& notify = nullptr);

template <typename T>
Result<T> RetryValue(const Context& ctx, ExponentialBackoff& b, const std::function<Result<T>()>& op,
                     const RetryNotify& notify = nullptr) {
  std::optional<T> value;
  Result<void> r = Retry(
      ctx, b,
      [&]() -> Result<void> {
        Result<T> v = op();
        if (!v) return Fail(v.error());
        value.emplace(std::move(*v));
        return {};
      },
      notify);
  if (!r) return Fail(r.error());
  return std::move(*value);
}

}  // namespace vl
