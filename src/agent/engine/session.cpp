/*
 * Polls the status recorder at a fixed period and calls the expiry listener when sign-in is
 * required. Each call clears a flag that a tick sets again only while the control connection is
 * up, so a lasting sign-in request is not repeated while disconnected. Every tick arms the next
 * one on the same strand until the context ends.
 */
#include "agent/engine/connect.h"

namespace vl::engine {

SessionWatcher::SessionWatcher(const Context& ctx, peerstatus::Status* recorder, Options opts)
    : recorder_(recorder),
      period_(opts.period),
      clock_(opts.clock ? *opts.clock : SystemClock::Get()),
      strand_(opts.executor ? *opts.executor : WorkerPool::Shared()) {
  strand_.Post([this] { arm(); });
  // The strand is closed before the members go, so `this` outlives the post.
  ended_ = ctx.OnDone([this] {
    // Stopping on the strand keeps it from overlapping a tick, so stopped_ needs no lock.
    strand_.Post([this] {
      stopped_ = true;
      watchTicker_.Stop();
    });
  });
}

SessionWatcher::~SessionWatcher() {
  ended_.Release();
  strand_.Close();
  watchTicker_.Stop();
}

void SessionWatcher::arm() {
  if (stopped_) return;
  watchTicker_ = clock_.PostAfter(period_, strand_, [this] { tick(); });
}

void SessionWatcher::tick() {
  if (stopped_) return;
  const bool up = recorder_->GetManagementState().Connected;
  const bool loginRequired = recorder_->IsLoginRequired();
  {
    std::lock_guard l(mutex_);
    if (up) sendNotification_ = true;
    if (loginRequired && sendNotification_ && onExpireListener_) {
      onExpireListener_();
      sendNotification_ = false;
    }
  }
  arm();
}

void SessionWatcher::SetOnExpireListener(std::function<void()> fn) {
  std::lock_guard l(mutex_);
  onExpireListener_ = std::move(fn);
}

}  // namespace vl::engine
