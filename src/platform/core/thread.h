// A thread bound to a cancellation context.
//
// The thread runs `fn(ctx)` with a child of the given context. Stop() (and
// the destructor) cancels that child and joins, so a long-running task ends
// when its owner stops it or when the owner's context ends.
#pragma once

#include <functional>
#include <thread>

#include "platform/core/context.h"

namespace vl {

class Thread {
 public:
  Thread() = default;
  Thread(const Context& parent, std::function<void(const Context&)> fn) {
    auto r = Context::WithCancel(parent);
    ctx_ = r.ctx;
    cancel_ = r.cancel;
    thread_ = std::jthread([ctx = r.ctx, fn = std::move(fn)] { fn(ctx); });
  }
  ~Thread() { Stop(); }
  Thread(Thread&&) = default;
  Thread& operator=(Thread&& o) noexcept {
    if (this != &o) {
      Stop();
      ctx_ = std::move(o.ctx_);
      cancel_ = std::move(o.cancel_);
      thread_ = std::move(o.thread_);
    }
    return *this;
  }

  // Cancels the thread's context and waits for it to return. Must not be
  // called from the thread itself.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the thread to return without cancelling it.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Joinable() const { return thread_.joinable(); }
  const Context& Ctx() const { return ctx_; }

 private:
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::jthread thread_;
};

}  // namespace vl
