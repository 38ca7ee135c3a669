// In-memory stand-ins for the device's seams: a TUN device that is a pair of
// packet queues, and UDP binds joined by an in-memory network. Thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "wireguard/wireguard.h"

namespace vl::wireguard::testing {

// An IPv4 packet (protocol 1, TTL 64) from `src` to `dst` with `payload`
// bytes of `fill`, for tests that send traffic through a device.
std::vector<uint8_t> IPv4Packet(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, size_t payload,
                                uint8_t fill = 0xab);

class FakeTun final : public TunDevice {
 public:
  explicit FakeTun(int mtu = 1420, size_t batch = 8) : mtu_(mtu), batch_(batch) {}

  // A packet the host "sends" into the tunnel.
  void Inject(std::vector<uint8_t> packet);
  // The next packet the device delivered to the host, waiting up to `limit`.
  std::optional<std::vector<uint8_t>> NextWritten(std::chrono::milliseconds limit);
  size_t WrittenCount();

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override;
  // Takes every packet, or while FailWrites(true) none.
  TunWriteResult Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  void FailWrites(bool fail);
  Result<int> MTU() override { return mtu_; }
  Result<std::string> Name() override { return std::string("fake0"); }
  size_t BatchSize() override { return batch_; }
  Result<void> Close() override;

 private:
  const int mtu_;
  const size_t batch_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool failWrites_ = false;
  std::deque<std::vector<uint8_t>> in_, out_;
  size_t written_ = 0;
};

class FakeNetwork;

class FakeBind final : public Bind {
 public:
  FakeBind(FakeNetwork& net, IPAddr addr) : net_(net), addr_(std::move(addr)) {}
  ~FakeBind() override;

  Result<BindOpenResult> Open(uint16_t port) override;
  Result<void> Close() override;
  Result<void> SetMark(uint32_t) override;
  Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override;
  Result<Endpoint> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() override { return 8; }

  AddrPort LocalAddr();
  void Deliver(std::vector<uint8_t> datagram, AddrPort from);
  uint64_t SentCount() { return sent_; }
  // Sends to `dst` answer ErrSendDropped from now on (a path that never
  // drains), or again go through with nullopt.
  void RefuseSendsTo(std::optional<AddrPort> dst);
  // SetMark fails (as without the right to set marks) while true.
  void FailSetMark(bool fail);
  // While true, delivered datagrams wait unread; released, the receiver
  // takes them in one batch (up to its size).
  void HoldReceive(bool hold);
  size_t Pending();

 private:
  FakeNetwork& net_;
  IPAddr addr_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  uint16_t port_ = 0;
  uint64_t generation_ = 0;
  std::deque<std::pair<std::vector<uint8_t>, AddrPort>> queue_;
  std::atomic<uint64_t> sent_{0};
  std::optional<AddrPort> refused_;  // under mu_
  bool failSetMark_ = false;         // under mu_
  bool hold_ = false;                // under mu_
};

// Routes datagrams between FakeBinds by address and port. A filter may drop
// or rewrite traffic (return false to drop); it runs on the sending thread
// outside the network's lock, so it may block that sender alone.
class FakeNetwork {
 public:
  using Filter = std::function<bool(std::vector<uint8_t>& datagram, const AddrPort& from, const AddrPort& to)>;
  void SetFilter(Filter f);
  uint16_t Register(FakeBind* b, const IPAddr& addr, uint16_t port);
  void Unregister(FakeBind* b);
  void Route(std::vector<uint8_t> datagram, const AddrPort& from, const AddrPort& to);

 private:
  std::mutex mu_;
  std::map<AddrPort, FakeBind*> binds_;
  uint16_t nextPort_ = 40000;
  Filter filter_;
};

}  // namespace vl::wireguard::testing
