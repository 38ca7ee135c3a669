// A relayed connection over one end of a datagram socket pair, for tests:
// each datagram is one packet. Write never waits (a full socket buffer
// drops the packet with an error).
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "agent/tunnel/relayproxy/relayproxy.h"
#include "platform/core/fd.h"

namespace vl::tunnel::relayproxy::testing {

class SocketConn final : public RelayConn {
 public:
  // Takes the descriptor; closes it when destroyed.
  explicit SocketConn(Fd fd, std::string remote = "socketpair");
  ~SocketConn() override;

  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf) override;
  Result<void> Write(std::span<const uint8_t> packet) override;
  Result<void> Close() override;
  std::string RemoteAddr() const override { return remote_; }

  // Makes the next waiting (or later) Read fail as a broken relay would,
  // without Close.
  void Break();
  int Closes() const { return closes_.load(); }

 private:
  Fd fd_;
  Fd wake_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> broken_{false};
  std::atomic<int> closes_{0};
};

// Two connected ends.
std::pair<std::shared_ptr<SocketConn>, std::shared_ptr<SocketConn>> SocketConnPair();

}  // namespace vl::tunnel::relayproxy::testing
