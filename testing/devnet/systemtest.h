// What the development-network system tests share: the check that this
// machine can run them, waiting for a condition of the running agents, the
// check of an ended agent's log, and TCP sockets made inside an agent's
// namespace. For tests only (it reports
// through GoogleTest).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/fd.h"
#include "testing/devnet/devnet.h"
#include "testing/netns/netns.h"

namespace vl::testing::devnet {

// A program a test needs and the Debian package that installs it.
using Program = std::pair<std::string_view, std::string_view>;

// Whether namespaces can be made and every program is installed; the error
// is the skip message.
inline Result<void> SystemTestUsable(std::initializer_list<Program> programs = {}) {
  if (auto r = netns::NamespacesUsable(); !r) return r;
  for (const auto& [program, package] : programs) {
    if (auto r = netns::RequireProgram(program, package); !r) return Fail(r.error());
  }
  return {};
}

// Starts the network; its agents log at $VLT_DEVNET_LOG_LEVEL when set.
inline Result<std::unique_ptr<Network>> StartNetwork(Options o) {
  if (const char* l = ::getenv("VLT_DEVNET_LOG_LEVEL")) o.logLevel = l;
  return Network::Start(std::move(o));
}

// Starts the network into `out`. `out` stays empty when the test was skipped
// (no namespaces or a program missing) or failed.
inline void StartNetwork(Options o, std::initializer_list<Program> programs, std::unique_ptr<Network>& out) {
  if (auto r = SystemTestUsable(programs); !r) GTEST_SKIP() << r.error().Message();
  auto n = StartNetwork(std::move(o));
  if (!n) {
    ADD_FAILURE() << n.error().Message();
    return;
  }
  out = std::move(*n);
}

// Adds the agents `names` to `net`, in order, onto `out`; false (and a
// failure) when one could not join.
inline bool AddAgents(Network& net, const std::vector<std::string>& names, std::vector<Agent*>& out) {
  for (const auto& name : names) {
    auto x = net.AddAgent(name);
    if (!x) {
      ADD_FAILURE() << x.error().Message();
      return false;
    }
    out.push_back(*x);
  }
  return true;
}

// Polls `pred` (agents in other processes change what it reads) until it
// holds; false when `limit` passed first.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Stops `x`; it may not have ended with a sanitizer's report.
inline void StopAndCheckLog(Agent& x) {
  x.Stop();
  const std::string log = x.Log();
  for (const char* sign :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
    EXPECT_EQ(log.find(sign), std::string::npos) << x.Name() << " ended with a sanitizer report:\n" << log;
  }
}

// A TCP socket made inside `ns` (a socket stays in the namespace it was made
// in).
inline Fd TcpSocketIn(const netns::Namespace& ns) {
  Fd fd;
  EXPECT_TRUE(ns.RunInside([&] { fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }));
  EXPECT_TRUE(fd.Valid());
  return fd;
}

inline sockaddr_in AddrOf(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

inline bool ReadyWithin(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// A listener on every address of `ns` at `port`.
inline Fd ListenIn(const netns::Namespace& ns, uint16_t port) {
  Fd fd = TcpSocketIn(ns);
  const int on = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = AddrOf("0.0.0.0", port);
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << port;
  EXPECT_EQ(::listen(fd.Get(), 8), 0);
  return fd;
}

// The next connection the listener has within `limit` (none: invalid).
inline Fd AcceptWithin(const Fd& listener, std::chrono::milliseconds limit) {
  if (!ReadyWithin(listener.Get(), POLLIN, limit)) return Fd();
  return Fd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
}

// Sends `text` on one end; what the other end reads within `limit`.
inline std::string Carry(const Fd& from, const Fd& to, const std::string& text, std::chrono::milliseconds limit) {
  EXPECT_EQ(::send(from.Get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (got.size() < text.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadyWithin(to.Get(), POLLIN, left)) break;
    char buf[256];
    const ssize_t n = ::recv(to.Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

enum class Dial { Connected, Refused, TimedOut };

inline std::string_view DialText(Dial d) {
  return d == Dial::Connected ? "connected" : d == Dial::Refused ? "refused" : "timed out";
}

// Connects from `from` to ip:port, giving up after `limit` (a SYN that a
// filter drops gets no answer at all). The connected socket goes to `out`.
inline Dial DialFrom(const netns::Namespace& from, const std::string& ip, uint16_t port,
                     std::chrono::milliseconds limit, Fd* out = nullptr) {
  Fd fd = TcpSocketIn(from);
  EXPECT_TRUE(SetNonBlocking(fd.Get()));
  const sockaddr_in a = AddrOf(ip, port);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    return Dial::Refused;
  }
  if (!ReadyWithin(fd.Get(), POLLOUT, limit)) return Dial::TimedOut;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return Dial::Refused;
  if (out != nullptr) *out = std::move(fd);
  return Dial::Connected;
}

}  // namespace vl::testing::devnet
