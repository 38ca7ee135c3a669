// A thread bound to a cancellation context, and the names of threads.
//
// The thread runs `fn(ctx)` with a child of the given context. Stop() (and
// the destructor) cancels that child and joins, so a long-running task ends
// when its owner stops it or when the owner's context ends.
//
// Every thread of the program is named by its role ("vl-poller",
// "wg-crypto-2"), so top -H, a debugger and the support archive's thread
// profile say what runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/core/context.h"

namespace vl {

// The kernel keeps 15 bytes of a thread's name.
inline constexpr size_t kThreadNameMax = 15;

// Names the calling thread: the first 15 bytes of `name`.
void SetThreadName(std::string_view name);
// The calling thread's name.
std::string CurrentThreadName();
// "base-i", cut so that the number stays whole within 15 bytes.
std::string IndexedThreadName(std::string_view base, size_t i);

class Thread {
 public:
  Thread() = default;
  // `name`: the thread's role, as SetThreadName takes it.
  Thread(std::string_view name, const Context& parent, std::function<void(const Context&)> fn) {
    auto r = Context::WithCancel(parent);
    ctx_ = r.ctx;
    cancel_ = r.cancel;
    thread_ = std::jthread([name = std::string(name), ctx = r.ctx, fn = std::move(fn)] {
      SetThreadName(name);
      fn(ctx);
    });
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
