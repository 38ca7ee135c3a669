// Readiness of non-blocking descriptors, for the whole process.
//
//   fd ready ──epoll (one thread)──Post──▶ owner's executor (its strand)
//                                           └─ reads/writes until EAGAIN, then Rearm
//
// A socket that is not on the data plane needs no thread of its own: its
// owner watches its descriptor here and does the I/O on its own strand, never
// blocking. Each watch is one-shot: after one notification the descriptor is
// not reported again until the owner re-arms it, so at most one notification
// per descriptor is on its way to the owner at a time.
//
// The poller is also an I/O loop (Loop()): handlers posted to it run on its
// thread between waits, so readiness that a watch posts there reaches its
// handler with no hand-off to another thread. Only for handlers that are
// short and never block (upstream DNS exchanges): every descriptor of the
// poller waits for them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/fd.h"

namespace vl {

class Poller;

// One watched descriptor. Thread-safe. Destruction cancels.
class PollWatch {
 public:
  enum : uint32_t { kReadable = 1, kWritable = 2 };

  PollWatch() = default;
  ~PollWatch() { Cancel(); }
  PollWatch(PollWatch&&) noexcept = default;
  PollWatch& operator=(PollWatch&& o) noexcept {
    if (this != &o) {
      Cancel();
      poller_ = o.poller_;
      entry_ = std::move(o.entry_);
      o.poller_ = nullptr;
    }
    return *this;
  }

  // Reports the descriptor again once it is ready for any of `events`.
  void Rearm(uint32_t events = kReadable);
  // Stops watching. When it returns the poller no longer uses the
  // descriptor, and a notification still queued on the executor finds the
  // watch cancelled and does not run the handler, so the owner may close the
  // descriptor (when no handler of its own is still running: call it from
  // the owner's strand, or keep the descriptor open until the handler's
  // captures are gone). The descriptor must still be open here.
  void Cancel();
  bool Active() const { return entry_ != nullptr; }

  struct Entry;

 private:
  friend class Poller;
  PollWatch(Poller* p, std::shared_ptr<Entry> e) : poller_(p), entry_(std::move(e)) {}
  Poller* poller_ = nullptr;
  std::shared_ptr<Entry> entry_;
};

// One epoll thread that posts readiness to executors. The thread only posts,
// except for the handlers posted to its own Loop(). Thread-safe.
class Poller {
 public:
  Poller();
  // Stops.
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Posts `onReady(events)` to `ex` once `fd` (non-blocking, owned by the
  // caller and open until the watch is cancelled) is ready for `events`.
  // `ex` must outlive the watch.
  Result<PollWatch> Watch(int fd, Executor& ex, std::function<void(uint32_t events)> onReady,
                          uint32_t events = PollWatch::kReadable);

  // An executor whose handlers run on this poller's thread, in the order
  // posted, after the readiness of each wait has been posted. A watch posting
  // to it (or to a strand over it) runs its handler on that thread without
  // waking another. Handlers must be short and never block.
  Executor& Loop() { return loop_; }

  // Stops the thread and joins it (not from a handler of Loop()): watches
  // still open are not reported any more, and handlers queued on Loop(), or
  // posted to it later, are destroyed unrun. Once is enough.
  void Stop();

  // The process-wide poller, started on first use, stopped and joined at
  // exit. It is never destroyed: strands over its loop may still be posted
  // to while the process exits.
  static Poller& Shared();

 private:
  friend class PollWatch;
  class LoopExecutor final : public Executor {
   public:
    explicit LoopExecutor(Poller& p) : p_(p) {}
    void Post(std::function<void()> fn) override { p_.postLoop(std::move(fn)); }

   private:
    Poller& p_;
  };

  void run();
  void postLoop(std::function<void()> fn);
  // Runs the handlers queued on Loop() so far; false once stopping.
  bool runLoop();
  Result<void> arm(PollWatch::Entry& e, uint32_t events, bool add);
  void cancel(const std::shared_ptr<PollWatch::Entry>& e);

  Fd epoll_;
  Fd wake_;
  std::mutex mu_;  // held while a notification is posted, so Cancel can wait for it
  std::unordered_map<uint64_t, std::shared_ptr<PollWatch::Entry>> entries_;
  uint64_t nextID_ = 1;
  bool stopping_ = false;

  LoopExecutor loop_{*this};
  std::mutex loopMu_;  // after mu_ when both are held
  std::deque<std::function<void()>> loopQueue_;
  bool loopStopping_ = false;
  bool woken_ = false;  // the wake descriptor was written since the queue was last taken
  std::thread::id loopThread_;

  std::thread thread_;
};

}  // namespace vl
