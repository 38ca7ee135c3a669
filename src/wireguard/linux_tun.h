// The Linux TUN device (/dev/net/tun, IFF_TUN | IFF_NO_PI). Read returns
// the packets that are ready, up to the batch; Close wakes a blocked Read.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "wireguard/wireguard.h"

namespace vl::wireguard {

class LinuxTun final : public TunDevice {
 public:
  static constexpr size_t kBatchSize = 32;
  // Creates (or attaches to) the interface `name` and sets its MTU.
  static Result<std::unique_ptr<LinuxTun>> Create(const std::string& name, int mtu);
  ~LinuxTun() override;

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override;
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  Result<int> MTU() override;
  Result<std::string> Name() override { return name_; }
  size_t BatchSize() override { return kBatchSize; }
  Result<void> Close() override;

 private:
  LinuxTun(int fd, int wakeFd, std::string name) : fd_(fd), wakeFd_(wakeFd), name_(std::move(name)) {}
  int fd_;
  int wakeFd_;
  std::string name_;
  std::atomic<bool> closed_{false};
};

}  // namespace vl::wireguard
