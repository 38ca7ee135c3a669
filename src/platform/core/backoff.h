// Exponential back-off.
//
// Each wait is drawn uniformly between (1 - r) and (1 + r) times the current
// interval; the interval starts at the first wait and is multiplied by the
// factor after every wait, up to the largest wait. The give-up time counts
// from the first try (Reset) and stops the tries once the time spent plus the
// next wait would pass it. An error marked Permanent stops at once and is
// returned without the mark; a context that ends stops at once with its error.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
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

// Retry without a thread, for a try that completes through a callback (a
// stream that runs until it breaks): each try starts on the loop's strand and
// calls its `finished` once, on any thread; the waits between tries are
// timers of the back-off's clock posting to that strand. Retry's rules hold:
// success, a permanent error (unmarked) or a back-off that gives up (the last
// error) ends the loop, and so does the end of `ctx` (its error), at once
// during a wait; a try in flight ends through its own context. `done` is
// posted to `owner` once, as the last thing the loop posts there.
// Thread-safe; the loop keeps itself alive until it has ended.
class RetryLoop : public std::enable_shared_from_this<RetryLoop> {
 public:
  using Finished = std::function<void(Result<void>)>;
  // `ctx` is the loop's; `b` its back-off, which a try may Reset (a stream
  // that came up).
  using Try = std::function<void(const Context& ctx, ExponentialBackoff& b, Finished finished)>;

  static std::shared_ptr<RetryLoop> Start(const Context& ctx, BackoffProfile profile, Clock& clock, Try attempt,
                                          Executor& owner, Finished done);
  ~RetryLoop();
  RetryLoop(const RetryLoop&) = delete;
  RetryLoop& operator=(const RetryLoop&) = delete;

  // Blocks until `done` has been posted. For threads that may block; the
  // owner ends the loop first (its context, or what makes the try fail for
  // good).
  void AwaitEnd();
  bool Ended() const;

 private:
  RetryLoop(const Context& ctx, BackoffProfile profile, Clock& clock, Try attempt, Executor& owner, Finished done);
  // On the strand.
  void next();
  void tried(Result<void> r);
  void finish(Result<void> r);

  const Context ctx_;
  ExponentialBackoff backoff_;
  Try attempt_;
  Executor& owner_;
  Finished done_;
  Strand strand_;
  DoneRegistration onCancel_;
  Timer wait_;          // on the strand
  std::shared_ptr<RetryLoop> keep_;  // on the strand: the loop itself during a wait
  bool trying_ = false;  // on the strand
  bool finished_ = false;  // on the strand
  mutable std::mutex mu_;
  std::condition_variable endCv_;
  bool ended_ = false;  // under mu_
};

// The retry loops of one owner (a client's streams): each runs under a child
// of the context it was started with, so StopAll can end every loop at once
// and wait until each has posted its outcome. Loops that ended are pruned as
// new ones start, so the registry holds only the running ones and what
// ended since. Thread-safe; the lock is never held across a wait or a loop's
// callback.
class RetryLoops {
 public:
  RetryLoops() = default;
  RetryLoops(const RetryLoops&) = delete;
  RetryLoops& operator=(const RetryLoops&) = delete;

  // RetryLoop::Start under a child of `ctx`.
  void Start(const Context& ctx, BackoffProfile profile, Clock& clock, RetryLoop::Try attempt, Executor& owner,
             RetryLoop::Finished done);
  // Ends every loop started so far and blocks until each has posted its
  // `done`. For threads that may block, never from a loop's own handlers.
  void StopAll();
  // Loops held: running, or ended since the last Start or StopAll.
  size_t Held() const;

 private:
  struct Running {
    std::shared_ptr<RetryLoop> loop;
    CancelFunc cancel;
  };
  mutable std::mutex mu_;
  std::vector<Running> loops_;  // under mu_
};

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
