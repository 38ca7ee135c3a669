// The race: one attempt thread per transport, each limited to the
// connection timeout, all under one shared context. Outcomes are taken in
// the order they arrive; the first connection wins and cancels the shared
// context, so the other attempts end at once. Dial returns when every
// attempt has reported (their threads are joined), closing any other
// connection that came up too.
#include <pthread.h>

#include "agent/relaylink/transport/transport.h"
#include "platform/core/queue.h"
#include "platform/core/thread.h"
#include "platform/logging/logging.h"

namespace vl::relaylink::transport {
namespace {

struct AttemptOutcome {
  std::string_view transport;
  Result<std::unique_ptr<FrameConn>> conn;
};

}  // namespace

RaceDial::RaceDial(std::string serverURL, std::vector<Dialer*> dialers, RaceTimings t, Clock& clock)
    : serverURL_(std::move(serverURL)), dialers_(std::move(dialers)), timings_(t), clock_(clock) {}

Result<std::unique_ptr<FrameConn>> RaceDial::Dial(const Context& ctx) {
  logging::Entry log = logging::WithField("relay", serverURL_);
  // Room for every outcome, so an attempt never waits to report.
  BoundedQueue<AttemptOutcome> outcomes(dialers_.size() + 1);
  auto [shared, cancelShared] = Context::WithCancel(ctx);
  std::vector<Thread> attempts;
  attempts.reserve(dialers_.size());
  for (Dialer* d : dialers_) {
    attempts.emplace_back("vl-relay-dial", shared, [this, d, &outcomes, &log](const Context& actx) {
      auto [ctx, cancel] = Context::WithTimeout(actx, clock_, timings_.connectionTimeout);
      log.Info("trying relay over {}", d->Protocol());
      auto r = d->Dial(ctx, serverURL_);
      cancel();
      (void)outcomes.TrySend(AttemptOutcome{d->Protocol(), std::move(r)});
    });
  }

  std::unique_ptr<FrameConn> winner;
  for (size_t i = 0; i < dialers_.size(); ++i) {
    // Every attempt reports, even a cancelled one, so this wait ends.
    auto o = outcomes.Receive(Context::Background());
    if (!o) break;
    if (!o->conn) {
      if (Is(o->conn.error(), ErrCanceled)) {
        log.Info("relay attempt over {} was cancelled", o->transport);
      } else {
        log.Error("relay attempt over {} failed: {}", o->transport, o->conn.error());
      }
      continue;
    }
    if (winner) {
      if (auto c = (*o->conn)->Close(); !c) {
        log.Warn("could not close extra relay conn over {}: {}", o->transport, c.error());
      }
      continue;
    }
    log.Info("relay reached over {}", o->transport);
    winner = std::move(*o->conn);
    cancelShared();
  }
  cancelShared();
  attempts.clear();  // joins; every attempt has reported by now
  if (!winner) {
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(ErrRelayUnreachable);
  }
  return winner;
}

}  // namespace vl::relaylink::transport
