// Fixtures for tests of connects that wait on the network.
//
// SilentListener: a loopback TCP listener whose accept queue is full and is
// never drained, so the SYN of every further connect is dropped and the
// connect waits (the kernel retries for minutes) until its caller gives up.
// PoolTakesJobsAtOnce: whether `n` jobs posted to a blocking pool all run at
// the same time, that is whether no thread of it is held by anything else.
// SyncPollerLoop: returns once the shared poller's loop has run what was
// queued on it: the asynchronous dials started before have made their
// first connect.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "platform/core/executor.h"
#include "platform/core/fd.h"
#include "platform/core/netaddr.h"
#include "platform/core/poller.h"

namespace vl::directnet::testing {

class SilentListener {
 public:
  SilentListener() {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    // A backlog of 0 takes one connection; the filler below takes it.
    if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&sin), len) != 0 || ::listen(listener_.Get(), 0) != 0 ||
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
      return;
    }
    port_ = ntohs(sin.sin_port);
    filler_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(filler_.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) port_ = 0;
  }
  // 0 when the listener could not be set up.
  uint16_t Port() const { return port_; }
  AddrPort Addr() const { return AddrPort(IPAddr::V4(127, 0, 0, 1), port_); }

 private:
  Fd listener_;
  Fd filler_;
  uint16_t port_ = 0;
};

inline bool PoolTakesJobsAtOnce(BlockingPool& pool, size_t n) {
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    size_t arrived = 0;
  };
  auto m = std::make_shared<Meeting>();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (size_t i = 0; i < n; ++i) {
    bool posted = pool.TryPost([m, n, limit] {
      std::unique_lock l(m->mu);
      ++m->arrived;
      m->cv.notify_all();
      m->cv.wait_until(l, limit, [&] { return m->arrived >= n; });
    });
    if (!posted) return false;
  }
  std::unique_lock l(m->mu);
  return m->cv.wait_until(l, limit, [&] { return m->arrived >= n; });
}

inline void SyncPollerLoop() {
  std::promise<void> passed;
  Poller::Shared().Loop().Post([&passed] { passed.set_value(); });
  passed.get_future().wait();
}

}  // namespace vl::directnet::testing
