// The stack's thread: one epoll loop that runs the stack's timers, posted
// tasks, the interfaces' ring drains and the descriptors of the SOCKS5
// listener and its clients.
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sodium.h>

extern "C" {
#include "lwip/init.h"
#include "lwip/sys.h"
#include "lwip/timeouts.h"
}

#include "agent/netstack/internal.h"
#include "platform/core/fd.h"
#include "platform/core/thread.h"
#include "platform/logging/logging.h"
#include "wireguard/tcp_offload.h"

namespace vl::netstack {
namespace {

using SteadyClock = std::chrono::steady_clock;

class LoopImpl final : public detail::LoopInternal {
 public:
  LoopImpl() {
    epoll_ = Fd(epoll_create1(EPOLL_CLOEXEC));
    wake_ = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!epoll_ || !wake_) logging::Fatal("netstack: cannot make the stack loop's descriptors");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_.Get();
    epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &ev);
    std::promise<void> started;
    auto fut = started.get_future();
    thread_ = Thread("vl-netstack", Context::Background(), [this, &started](const Context& ctx) {
      loopThread_.store(std::this_thread::get_id());
      init();
      started.set_value();
      run(ctx);
    });
    fut.wait();
  }

  ~LoopImpl() override {
    stopping_.store(true);
    Wake();
    thread_.Stop();
  }

  void Post(std::function<void()> fn) override {
    {
      std::lock_guard l(mu_);
      tasks_.push_back(std::move(fn));
    }
    Wake();
  }

  void RunSync(const std::function<void()>& fn) override {
    if (InLoop()) {
      fn();
      return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Post([&] {
      fn();
      std::lock_guard l(m);
      done = true;
      cv.notify_one();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
  }

  bool InLoop() const override { return std::this_thread::get_id() == loopThread_.load(); }

  Result<void> WatchFd(int fd, uint32_t events, FdHandler handler) override {
    if (events != 0) {
      if (auto r = arm(fd, events, EPOLL_CTL_ADD); !r) return r;
    }
    fds_[fd] = Watched{std::make_shared<FdHandler>(std::move(handler)), events != 0, events};
    return {};
  }

  // A descriptor without events leaves the epoll set: a hang-up or error
  // would otherwise be reported on every turn while its owner waits for
  // something else.
  void SetFdEvents(int fd, uint32_t events) override {
    auto it = fds_.find(fd);
    if (it == fds_.end()) return;
    Watched& w = it->second;
    // Relays set their events after every pass: most passes change nothing.
    if (events == w.events) return;
    if (events == 0) {
      if (w.armed) epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
      w.armed = false;
      w.events = 0;
      return;
    }
    if (arm(fd, events, w.armed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD)) {
      w.armed = true;
      w.events = events;
    }
  }

  void UnwatchFd(int fd) override {
    auto it = fds_.find(fd);
    if (it == fds_.end()) return;
    if (it->second.armed) epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
    fds_.erase(it);
  }

  uint64_t AddTimer(SteadyClock::duration after, std::function<void()> fn) override {
    uint64_t id = nextTimer_++;
    auto at = SteadyClock::now() + after;
    timers_.emplace(std::make_pair(at, id), std::move(fn));
    timerAt_[id] = at;
    return id;
  }

  void CancelTimer(uint64_t id) override {
    auto it = timerAt_.find(id);
    if (it == timerAt_.end()) return;
    timers_.erase(std::make_pair(it->second, id));
    timerAt_.erase(it);
  }

  uint64_t AddDrain(std::function<void()> fn) override {
    uint64_t id = nextDrain_++;
    drains_.emplace(id, std::move(fn));
    return id;
  }
  void RemoveDrain(uint64_t id) override { drains_.erase(id); }

  void Wake() override {
    if (woken_.exchange(true, std::memory_order_acq_rel)) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_.Get(), &one, sizeof one);
  }

 private:
  struct Watched {
    std::shared_ptr<FdHandler> handler;
    bool armed = false;
    uint32_t events = 0;  // as armed; 0 when not
  };

  Result<void> arm(int fd, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = toEpoll(events);
    ev.data.fd = fd;
    if (epoll_ctl(epoll_.Get(), op, fd, &ev) != 0) return Fail(Error::FromErrno(errno, "epoll_ctl"));
    return {};
  }

  static uint32_t toEpoll(uint32_t events) {
    uint32_t e = 0;
    if (events & kReadable) e |= EPOLLIN | EPOLLRDHUP;
    if (events & kWritable) e |= EPOLLOUT;
    return e;
  }

  void init() {
    // The stack draws its initial sequence numbers and ports from rand().
    unsigned seed = 0;
    randombytes_buf(&seed, sizeof seed);
    std::srand(seed);
    lwip_init();
  }

  int waitMillis() {
    auto now = SteadyClock::now();
    int64_t wait = 1000;
    u32_t stackWait = sys_timeouts_sleeptime();
    if (stackWait != SYS_TIMEOUTS_SLEEPTIME_INFINITE && stackWait < wait) wait = stackWait;
    if (!timers_.empty()) {
      auto d = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first.first - now).count();
      if (d < wait) wait = d < 0 ? 0 : d;
    }
    return static_cast<int>(wait);
  }

  void run(const Context& ctx) {
    std::vector<epoll_event> events(64);
    while (!stopping_.load() && !ctx.Done()) {
      int n = epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), waitMillis());
      bool wake = false;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == wake_.Get()) {
          wake = true;
          continue;
        }
        auto it = fds_.find(fd);
        if (it == fds_.end()) continue;
        uint32_t ev = 0;
        if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ev |= kReadable;
        if (events[i].events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) ev |= kWritable;
        auto handler = it->second.handler;  // the handler may unwatch itself
        (*handler)(ev);
      }
      if (wake) {
        uint64_t v;
        [[maybe_unused]] auto r = read(wake_.Get(), &v, sizeof v);
        woken_.store(false, std::memory_order_release);
      }
      runTasks();
      sys_check_timeouts();
      runTimers();
      // Last, so that a drain hands on what this whole turn produced.
      runDrains();
    }
    // Tasks still queued (a RunSync caller may wait on one) run before the
    // thread ends.
    runTasks();
  }

  void runTasks() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard l(mu_);
      batch.swap(tasks_);
    }
    for (auto& fn : batch) fn();
  }

  void runDrains() {
    // A drain may remove drains: iterate over a copy of the ids.
    drainIDs_.clear();
    for (auto& [id, fn] : drains_) drainIDs_.push_back(id);
    for (uint64_t id : drainIDs_) {
      auto it = drains_.find(id);
      if (it != drains_.end()) it->second();
    }
  }

  void runTimers() {
    auto now = SteadyClock::now();
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
      auto node = timers_.extract(timers_.begin());
      timerAt_.erase(node.key().second);
      node.mapped()();
    }
  }

  Fd epoll_;
  Fd wake_;
  std::atomic<bool> woken_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::thread::id> loopThread_{};
  std::mutex mu_;  // guards tasks_ only
  std::deque<std::function<void()>> tasks_;
  // Loop only from here on.
  std::unordered_map<int, Watched> fds_;
  std::map<std::pair<SteadyClock::time_point, uint64_t>, std::function<void()>> timers_;
  std::unordered_map<uint64_t, SteadyClock::time_point> timerAt_;
  uint64_t nextTimer_ = 1;
  std::map<uint64_t, std::function<void()>> drains_;
  std::vector<uint64_t> drainIDs_;
  uint64_t nextDrain_ = 1;
  Thread thread_;
};

}  // namespace

detail::LoopInternal& detail::LoopInternal::Get() {
  static LoopImpl loop;
  return loop;
}

Loop& Loop::Get() { return detail::LoopInternal::Get(); }

}  // namespace vl::netstack

// The stack's checksum routine: the one's complement sum of the 16-bit words
// at `data` in host order, folded and not inverted. The device's sum reads
// the words big-endian; byte-swapping a one's complement sum gives the sum
// of the byte-swapped words, so ntohs turns the one into the other (and is
// nothing on a big-endian host).
extern "C" unsigned short vl_lwip_chksum(const void* data, int len) {
  const size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  return ntohs(vl::wireguard::OnesSum({static_cast<const uint8_t*>(data), n}));
}

// The stack's clock, in milliseconds; it wraps, and the stack compares its
// readings by difference.
extern "C" u32_t sys_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<u32_t>(ms.count());
}
