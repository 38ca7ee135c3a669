/*
 * Turns epoll readiness into tasks posted to executors from one background thread. Watch files an
 * entry under a fresh id, run looks up the id each event carries and posts the handler, and Rearm
 * enables the next report. The same thread then runs the jobs queued through postLoop. mu_ guards
 * the entries and loopMu_ the job queue; Stop raises a flag under each, writes the wake descriptor
 * and joins the thread.
 */
#include "platform/core/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/core/thread.h"

namespace vl {

// Shared by the table, the watch and each posted notification, so it outlives a cancel. The flag
// is atomic because executors read it without mu_.
struct PollWatch::Entry {
  uint64_t id = 0;
  int fd = -1;
  Executor* ex = nullptr;
  std::function<void(uint32_t)> fn;
  std::atomic<bool> cancelled{false};
};

namespace {
// The wake descriptor's key; entries count from 1.
constexpr uint64_t kWakeKey = 0;
constexpr int kMaxEvents = 64;

uint32_t toEpoll(uint32_t events) {
  // The kernel disables the descriptor after one event, until arm modifies it again.
  uint32_t out = EPOLLONESHOT;
  if (events & PollWatch::kReadable) out |= EPOLLIN | EPOLLRDHUP;
  if (events & PollWatch::kWritable) out |= EPOLLOUT;
  return out;
}
}  // namespace

void PollWatch::Rearm(uint32_t events) {
  if (poller_ == nullptr || !entry_) return;
  // Keeps a concurrent cancel from coming between the check and the epoll_ctl call.
  std::lock_guard l(poller_->mu_);
  if (entry_->cancelled) return;
  (void)poller_->arm(*entry_, events, false);
}

void PollWatch::Cancel() {
  if (poller_ == nullptr || !entry_) return;
  poller_->cancel(entry_);
  entry_.reset();
  poller_ = nullptr;
}

Poller::Poller() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event ev{};
  // Not one-shot, since nothing re-arms the wake descriptor.
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (epoll_ && wake_) (void)::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &ev);
  thread_ = std::thread([this] {
    SetThreadName("vl-poller");
    {
      std::lock_guard l(loopMu_);
      loopThread_ = std::this_thread::get_id();
    }
    run();
  });
}

Poller::~Poller() { Stop(); }

void Poller::Stop() {
  {
    std::lock_guard l(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& [id, e] : entries_) e->cancelled = true;
    entries_.clear();
  }
  {
    std::lock_guard l(loopMu_);
    loopStopping_ = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  std::deque<std::function<void()>> unrun;
  {
    std::lock_guard l(loopMu_);
    // Swapped out so that handlers are destroyed without the lock; a destructor that posts again
    // would otherwise deadlock.
    unrun.swap(loopQueue_);
  }
}

void Poller::postLoop(std::function<void()> fn) {
  std::function<void()> unrun;  // after stopping: destroyed outside the lock
  bool wake = false;
  {
    std::lock_guard l(loopMu_);
    if (loopStopping_) {
      unrun = std::move(fn);
    } else {
      loopQueue_.push_back(std::move(fn));
      // The loop's own thread runs its queue before it waits again.
      if (!woken_ && loopThread_ != std::this_thread::get_id()) wake = woken_ = true;
    }
  }
  if (wake) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
  }
}

bool Poller::runLoop() {
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard l(loopMu_);
    if (loopStopping_) return false;
    // Jobs that these handlers post land in the emptied queue and run in the next round, after
    // another poll of the descriptors.
    jobs.swap(loopQueue_);
    // A handler posted from now on wakes the loop again, pending wake or not
    // (one more wake is harmless; one missed would leave it queued).
    woken_ = false;
  }
  for (auto& fn : jobs) {
    fn();
    fn = nullptr;
  }
  return true;
}

Poller& Poller::Shared() {
  struct Owner {
    Poller* poller = (WorkerPool::BeforeProcessWideThreads(), new Poller());
    ~Owner() { poller->Stop(); }
  };
  static Owner owner;
  return *owner.poller;
}

Result<void> Poller::arm(PollWatch::Entry& e, uint32_t events, bool add) {
  epoll_event ev{};
  ev.events = toEpoll(events);
  // An id is not reused, unlike a descriptor number, so a stale event cannot reach a newer watch.
  ev.data.u64 = e.id;
  if (::epoll_ctl(epoll_.Get(), add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, e.fd, &ev) != 0) {
    return Fail(Error::FromErrno(errno, "epoll_ctl"));
  }
  return {};
}

Result<PollWatch> Poller::Watch(int fd, Executor& ex, std::function<void(uint32_t)> onReady, uint32_t events) {
  if (!epoll_ || !wake_) return Fail("poller is not available");
  auto e = std::make_shared<PollWatch::Entry>();
  e->fd = fd;
  e->ex = &ex;
  e->fn = std::move(onReady);
  // Held from arming to insertion: run would otherwise find no entry for an early event and drop
  // it, and a one-shot descriptor would stay silent.
  std::lock_guard l(mu_);
  if (stopping_) return Fail("poller is stopped");
  e->id = nextID_++;
  if (auto r = arm(*e, events, true); !r) return Fail(r.error());
  entries_.emplace(e->id, e);
  return PollWatch(this, std::move(e));
}

void Poller::cancel(const std::shared_ptr<PollWatch::Entry>& e) {
  std::lock_guard l(mu_);
  // Only the first cancel goes on; after Stop the flag is already set.
  if (e->cancelled.exchange(true)) return;
  entries_.erase(e->id);
  if (!stopping_) (void)::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, e->fd, nullptr);
}

void Poller::run() {
  epoll_event events[kMaxEvents];
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard l(loopMu_);
      // A handler that posts from this thread writes no wake, so a blocking wait here could leave
      // its job queued indefinitely.
      if (!loopQueue_.empty()) timeout = 0;
    }
    const int n = ::epoll_wait(epoll_.Get(), events, kMaxEvents, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    {
      std::lock_guard l(mu_);
      if (stopping_) return;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeKey) {
          // Reading resets the counter; left unread, it would end every later wait at once.
          uint64_t count;
          [[maybe_unused]] ssize_t r = ::read(wake_.Get(), &count, sizeof count);
          continue;
        }
        auto it = entries_.find(events[i].data.u64);
        if (it == entries_.end()) continue;
        uint32_t ready = 0;
        // Errors and hang-ups count as readable: the read reports them.
        if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) ready |= PollWatch::kReadable;
        if (events[i].events & EPOLLOUT) ready |= PollWatch::kWritable;
        // The flag is tested when the task runs, which catches a cancel made after posting.
        it->second->ex->Post([e = it->second, ready] {
          if (!e->cancelled.load()) e->fn(ready);
        });
      }
    }
    // Called with mu_ released, because handlers may call Watch, Rearm or Cancel, which lock it.
    if (!runLoop()) return;
  }
}

}  // namespace vl
