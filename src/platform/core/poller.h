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
#pragma once

#include <cstdint>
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

// One epoll thread that posts readiness to executors. The thread only posts:
// handlers run on the owners' executors. Thread-safe.
class Poller {
 public:
  Poller();
  // Stops the thread; watches still open are not reported any more.
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Posts `onReady(events)` to `ex` once `fd` (non-blocking, owned by the
  // caller and open until the watch is cancelled) is ready for `events`.
  // `ex` must outlive the watch.
  Result<PollWatch> Watch(int fd, Executor& ex, std::function<void(uint32_t events)> onReady,
                          uint32_t events = PollWatch::kReadable);

  // The process-wide poller, started on first use and joined at exit.
  static Poller& Shared();

 private:
  friend class PollWatch;
  void run();
  Result<void> arm(PollWatch::Entry& e, uint32_t events, bool add);
  void cancel(const std::shared_ptr<PollWatch::Entry>& e);

  Fd epoll_;
  Fd wake_;
  std::mutex mu_;  // held while a notification is posted, so Cancel can wait for it
  std::unordered_map<uint64_t, std::shared_ptr<PollWatch::Entry>> entries_;
  uint64_t nextID_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vl
