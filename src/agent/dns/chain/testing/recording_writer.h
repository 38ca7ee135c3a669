// A reply writer for tests: keeps every reply written to it and lets a test
// wait for one (handlers may answer from other threads).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/dns/chain/chain.h"

namespace vl::dns::chain::testing {

// Thread-safe.
class RecordingWriter final : public ResponseWriter {
 public:
  explicit RecordingWriter(std::string network = "udp") : network_(std::move(network)) {}
  ~RecordingWriter() override;

  Result<void> WriteMsg(const msg::Message& reply) override;
  Result<void> Write(std::span<const uint8_t> packed) override;
  AddrPort LocalAddr() const override { return AddrPort(IPAddr::V4(127, 0, 0, 1), 53); }
  AddrPort RemoteAddr() const override { return AddrPort(IPAddr::V4(127, 0, 0, 1), 40000); }
  std::string_view Network() const override { return network_; }

  std::vector<msg::Message> Replies() const;
  // Waits (in real time, up to `limit`) until `n` replies were written.
  bool AwaitReplies(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Runs when the writer is destroyed: the end of the query.
  void OnDestroyed(std::function<void()> fn) { onDestroyed_ = std::move(fn); }

 private:
  std::string network_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<msg::Message> replies_;
  std::function<void()> onDestroyed_;
};

}  // namespace vl::dns::chain::testing
