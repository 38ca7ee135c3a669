// Shared pieces of the directnet implementation; not part of its interface.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_set>

#include "platform/core/executor.h"
#include "platform/directnet/directnet.h"

namespace vl::directnet::detail {

// A socket descriptor shared by a reader, a writer and a closer. Operations
// run their non-blocking system call under a shared lock (so the descriptor
// cannot be closed under them) and wait outside it; Close signals `wake_`
// first, so a waiter never sleeps on a descriptor that was closed.
class SocketCore {
 public:
  explicit SocketCore(Fd fd);
  ~SocketCore();

  // Runs `op(fd)` (returns >= 0, or -1 with errno) until it succeeds or fails
  // with something other than EINTR/EAGAIN, waiting for `events` in between.
  template <typename F>
  Result<ssize_t> Do(const Context& ctx, short events, std::string_view opName, F&& op);
  // Runs `op(fd)` once more after EINTR but never waits: EAGAIN answers
  // `wouldBlock` (made once by the caller, so a drop allocates nothing).
  template <typename F>
  Result<ssize_t> TryOnce(std::string_view opName, const Error& wouldBlock, F&& op);

  Result<void> Close();
  int Handle() const;
  // The socket's address family (AF_INET or AF_INET6).
  int Family() const { return family_; }

 private:
  mutable std::shared_mutex mu_;
  Fd fd_;
  Fd wake_;
  std::atomic<bool> closed_{false};
  int family_ = AF_UNSPEC;
};

template <typename F>
Result<ssize_t> SocketCore::Do(const Context& ctx, short events, std::string_view opName, F&& op) {
  for (;;) {
    int err = 0;
    int fd = -1;
    {
      std::shared_lock l(mu_);
      if (closed_.load()) return Fail(ErrNetClosed);
      fd = fd_.Get();
      ssize_t r = op(fd);
      if (r >= 0) return r;
      err = errno;
    }
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Fail(Error::FromErrno(err, opName));
    auto w = WaitFd(ctx, fd, events, wake_.Get());
    if (!w) return Fail(w.error());
  }
}

template <typename F>
Result<ssize_t> SocketCore::TryOnce(std::string_view opName, const Error& wouldBlock, F&& op) {
  std::shared_lock l(mu_);
  if (closed_.load()) return Fail(ErrNetClosed);
  for (;;) {
    const ssize_t r = op(fd_.Get());
    if (r >= 0) return r;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(wouldBlock);
    if (errno != EINTR) return Fail(Error::FromErrno(errno, opName));
  }
}

// The destinations a packet socket has written to (host:port texts).
class SeenAddrs {
 public:
  // True when `key` was not there and is now.
  bool Insert(const std::string& key);
  // True when `key` was there.
  bool Erase(std::string_view key);
  void Clear();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> set_;
};

// Hook runners (hooks.cpp).
std::optional<Error> callDialerHooks(const Context& ctx, const ConnectionID& id, std::string_view address,
                                     const SysDialer& resolver, std::vector<IPAddr>* resolved);
bool anyDialerHook();
void runDialerCloseHooks(const ConnectionID& id, NetConn* conn);
void notifyFirstWrite(const ConnectionID& id, SeenAddrs& seen, std::span<const uint8_t> payload, const AddrPort& dest);
Result<void> closeAndNotify(const ConnectionID& id, SeenAddrs& seen, PacketSocket& sock);
void removeAddress(const ConnectionID& id, SeenAddrs& seen, std::string_view dest);

// Name lookup on `pool` through `lookup` (getaddrinfo for LookupIP).
using SystemLookup = std::function<Result<std::vector<IPAddr>>(const std::string& host)>;
Result<std::vector<IPAddr>> LookupIPOn(const Context& ctx, std::string_view host, BlockingPool& pool,
                                       const SystemLookup& lookup);

// What a direct dial adds around the platform's asynchronous dial: `before`
// runs first, on the blocking pool (the dial hooks); `wrap` takes the outcome
// before it is posted (the connection gets its id there, so a connection the
// caller's executor drops unrun still runs the close hooks).
struct DialSteps {
  std::function<void()> before;
  std::function<Result<std::unique_ptr<NetConn>>(Result<std::unique_ptr<NetConn>>)> wrap;
};
void StartDial(const SysDialer& d, const Context& ctx, std::string_view network, std::string_view address, Executor& ex,
               DialDone done, DialSteps steps);

// "vl::directnet::TCPSocket" for error texts that name a dynamic type.
std::string TypeName(const std::type_info& t);

}  // namespace vl::directnet::detail
