// Per-source-address limit on handshake messages processed under load:
// 20 per second with a burst of 5 (token bucket). Entries idle for more
// than a second are dropped. Not thread-safe: each of the device's receive
// threads has its own.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>

#include "platform/core/clock.h"

namespace vl::wireguard {

class RateLimiter {
 public:
  static constexpr int64_t kPacketsPerSecond = 20;
  static constexpr int64_t kBurst = 5;

  // `addr` is 4 or 16 address bytes.
  bool Allow(const uint8_t* addr, size_t len, MonoTime now);
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    MonoTime last;
    int64_t tokens;
  };
  struct KeyHash {
    size_t operator()(const std::array<uint8_t, 17>& k) const noexcept;
  };
  void collect(MonoTime now);
  std::unordered_map<std::array<uint8_t, 17>, Entry, KeyHash> entries_;
  MonoTime lastCollect_{};
};

}  // namespace vl::wireguard
