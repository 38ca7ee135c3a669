// The standard Linux bind: an IPv4 and an IPv6 UDP socket on one port,
// batched with recvmmsg/sendmmsg. A hook may supply the IPv4 receive
// function (the agent's shared socket reads STUN there).
#pragma once

#include <functional>
#include <mutex>

#include "wireguard/wireguard.h"

namespace vl::wireguard {

// A socket of the bind with the descriptor that Close signals.
struct BindSocket {
  int fd = -1;
  int wakeFd = -1;
};

// Reads a batch from a bind socket: waits until a datagram or Close, then
// takes what recvmmsg has. ErrBindClosed after Close.
Result<size_t> ReceiveBatch(const BindSocket& sock, std::span<const std::span<uint8_t>> packets,
                            std::span<size_t> sizes, std::span<Endpoint> endpoints);

class LinuxBind final : public Bind {
 public:
  static constexpr size_t kBatchSize = 32;
  // Called at every Open with the new IPv4 socket; returns its receive function.
  using IPv4ReceiverCreator = std::function<ReceiveFunc(const BindSocket& socket)>;

  explicit LinuxBind(IPv4ReceiverCreator createIPv4Receiver = {});
  ~LinuxBind() override;

  Result<BindOpenResult> Open(uint16_t port) override;
  Result<void> Close() override;
  Result<void> SetMark(uint32_t mark) override;
  Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& endpoint) override;
  Result<Endpoint> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() override { return kBatchSize; }

 private:
  void closeLocked();
  IPv4ReceiverCreator createIPv4Receiver_;
  std::mutex mu_;
  int fd4_ = -1;
  int fd6_ = -1;
  int wakeFd_ = -1;
  int oldWakeFd_ = -1;
};

}  // namespace vl::wireguard
