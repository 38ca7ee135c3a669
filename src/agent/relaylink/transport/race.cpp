// The race: every transport's asynchronous dial at once, each limited to
// the connection timeout, all under the caller's context; no thread of its
// own. Outcomes are taken in the order they arrive, on the caller's
// executor; the end is reported after the last attempt has.
#include "agent/relaylink/transport/transport.h"
#include "platform/logging/logging.h"

namespace vl::relaylink::transport {
namespace {

// Shared by the callbacks of all attempts through a shared_ptr, so it lives until the last of them
// is gone, even when the RaceDial is not there any more.
struct RaceState {
  RaceState(Context c, logging::Entry l, size_t n, ConnFunc on, std::function<void(Result<void>)> end)
      : ctx(std::move(c)), log(std::move(l)), pending(n), onConn(std::move(on)), onEnd(std::move(end)) {}
  const Context ctx;
  const logging::Entry log;
  std::mutex mu;  // pending and up
  size_t pending;
  bool up = false;
  const ConnFunc onConn;
  const std::function<void(Result<void>)> onEnd;
};

}  // namespace

RaceDial::RaceDial(std::string serverURL, std::vector<Dialer*> dialers, RaceTimings t, Clock& clock)
    : serverURL_(std::move(serverURL)), dialers_(std::move(dialers)), timings_(t), clock_(clock) {}

void RaceDial::DialEach(const Context& ctx, Executor& ex, ConnFunc onConn, std::function<void(Result<void>)> onEnd) {
  // Without attempts no callback would ever bring pending to 0, so the end is posted here; posting
  // keeps onEnd on `ex` and out of the caller's stack.
  if (dialers_.empty()) {
    ex.Post([onEnd = std::move(onEnd)] { onEnd(Fail(ErrRelayUnreachable)); });
    return;
  }
  auto st = std::make_shared<RaceState>(ctx, logging::WithField("relay", serverURL_), dialers_.size(),
                                        std::move(onConn), std::move(onEnd));
  for (Dialer* d : dialers_) {
    auto [actx, cancel] = Context::WithTimeout(ctx, clock_, timings_.connectionTimeout);
    const std::string proto(d->Protocol());
    st->log.Info("trying relay over {}", proto);
    d->DialAsync(actx, serverURL_, ex, [st, proto, cancel = cancel](Result<std::unique_ptr<FrameConn>> r) {
      cancel();
      if (!r) {
        // Only a cancelled context counts as expected; an attempt that ran into its own timeout is
        // logged as an error.
        if (Is(r.error(), ErrCanceled)) {
          st->log.Info("relay attempt over {} was cancelled", proto);
        } else {
          st->log.Error("relay attempt over {} failed: {}", proto, r.error());
        }
      } else {
        st->log.Info("relay reached over {}", proto);
        {
          std::lock_guard l(st->mu);
          st->up = true;
        }
        // Called without the lock, and before pending drops, so onEnd cannot run until every
        // onConn has returned.
        st->onConn(std::move(*r));
      }
      bool up;
      {
        std::lock_guard l(st->mu);
        // Just one callback sees 0 and reports the end: with two dialers the first takes pending
        // from 2 to 1 and returns, the second reaches 0.
        if (--st->pending != 0) return;
        up = st->up;
      }
      if (up) return st->onEnd({});
      // This is the caller's context, not the attempt's, so attempts that merely timed out end in
      // ErrRelayUnreachable.
      if (auto e = st->ctx.Err()) return st->onEnd(Fail(*e));
      st->onEnd(Fail(ErrRelayUnreachable));
    });
  }
}

Result<std::unique_ptr<FrameConn>> RaceDial::Dial(const Context& ctx) {
  // A child context lets the winner cancel the other attempts without ending the caller's.
  auto [shared, cancelShared] = Context::WithCancel(ctx);
  struct Outcome {
    std::mutex mu;
    std::unique_ptr<FrameConn> winner;
  };
  auto out = std::make_shared<Outcome>();
  logging::Entry log = logging::WithField("relay", serverURL_);
  Result<void> end = AwaitCompletion<Result<void>>([&](std::function<void(Result<void>)> done) {
    DialEach(
        shared, WorkerPool::Shared(),
        [out, cancel = cancelShared, log](std::unique_ptr<FrameConn> conn) {
          {
            std::lock_guard l(out->mu);
            if (!out->winner) {
              out->winner = std::move(conn);
              cancel();  // the other attempts end at once
              return;
            }
          }
          // A connection that came up after the winner is closed here, outside the lock.
          if (auto c = conn->Close(); !c) log.Warn("could not close extra relay conn: {}", c.error());
        },
        std::move(done));
  });
  cancelShared();
  std::lock_guard l(out->mu);
  // A winner is returned even if the caller's context has ended meanwhile. The check below reads
  // `ctx`, since `shared` is cancelled by now in any case.
  if (!out->winner) {
    if (auto e = ctx.Err()) return Fail(*e);
    if (!end) return Fail(end.error());
    return Fail(ErrRelayUnreachable);
  }
  return std::move(out->winner);
}

}  // namespace vl::relaylink::transport
