// The Linux TUN device (/dev/net/tun, IFF_TUN | IFF_NO_PI). Read returns
// the packets that are ready, up to the batch; Close wakes a blocked Read.
//
// With offloads (IFF_VNET_HDR, checksum and TCP segmentation offload, and
// UDP segmentation offload, where the kernel takes them) the kernel hands
// over TCP and UDP super-packets of up to 64 KiB that Read splits into
// segments, and Write merges consecutive TCP segments of a flow into
// super-packets (tcp_offload.h). The device's
// callers still see one packet per buffer either way.
//
// One thread reads at a time; writes may come from several threads.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/fd.h"
#include "wireguard/tcp_offload.h"
#include "wireguard/wireguard.h"

namespace vl::wireguard {

class LinuxTun final : public TunDevice {
 public:
  static constexpr size_t kBatchSize = 32;
  // Room for the segments of one 64 KiB super-packet at a small MSS; a read
  // with more is split over the following Reads.
  static constexpr size_t kOffloadBatchSize = 128;
  // Creates (or attaches to) the interface `name` and sets its MTU.
  // `offloads` asks for the kernel offloads; without kernel support the
  // device falls back to plain packets.
  static Result<std::unique_ptr<LinuxTun>> Create(const std::string& name, int mtu, bool offloads = true);
  ~LinuxTun() override;

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override;
  TunWriteResult Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  Result<int> MTU() override;
  Result<std::string> Name() override { return name_; }
  size_t BatchSize() override { return offloads_ ? kOffloadBatchSize : kBatchSize; }
  Result<void> Close() override;

  // Whether the kernel took the offloads (vnet headers on every read/write).
  bool Offloads() const { return offloads_; }
  // Whether UDP segmentation is among them (kernels since 6.2).
  bool UdpSegmentation() const { return udpSegmentation_; }
  // Reads dropped as malformed or too large for the caller's buffers.
  uint64_t ReadDrops() const { return readDrops_.load(std::memory_order_relaxed); }
  // Merged packets the kernel refused (their segments then went one by one).
  uint64_t MergeRejects() const { return mergeRejects_.load(std::memory_order_relaxed); }

 private:
  LinuxTun(Fd fd, Fd wakeFd, Fd epollFd, std::string name, bool offloads, bool udpSegmentation);
  Result<size_t> readPlain(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset);
  Result<size_t> readOffload(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset);
  // Until the device has a packet or Close was called.
  Result<void> waitReadable();
  size_t drainHeld(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset, size_t n);
  // Write with offloads, segments of a flow merged. Kept out of line: its
  // stack (some 20 KiB) is not Write's.
  [[gnu::noinline]] TunWriteResult writeMerged(std::span<const std::span<uint8_t>> bufs, size_t offset);
  // 0, or the errno of a refused write.
  int writeV(const iovec* iov, int count);

  Fd fd_;
  Fd wakeFd_;
  Fd epollFd_;  // watches fd_ and wakeFd_ for the reader
  std::string name_;
  const bool offloads_;
  const bool udpSegmentation_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> readDrops_{0};
  std::atomic<uint64_t> mergeRejects_{0};
  // The reader's super-packet whose segments did not all fit the last batch.
  std::vector<uint8_t> held_;
  GsoPacket heldGso_;
  size_t heldLen_ = 0;
  size_t heldNext_ = 0;
};

}  // namespace vl::wireguard
