/*
 * Keeps a token bucket per source address, counted in nanoseconds: elapsed time refills it and a
 * packet costs 50,000,000. Allow first sweeps idle entries, then charges the sender's bucket.
 */
#include "wireguard/ratelimiter.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vl::wireguard {
namespace {
constexpr int64_t kPacketCost = 1'000'000'000 / RateLimiter::kPacketsPerSecond;
constexpr int64_t kMaxTokens = kPacketCost * RateLimiter::kBurst;
constexpr std::chrono::seconds kIdle{1};
}  // namespace

size_t RateLimiter::KeyHash::operator()(const std::array<uint8_t, 17>& k) const noexcept {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

void RateLimiter::collect(MonoTime now) {
  if (now - lastCollect_ < kIdle) return;
  lastCollect_ = now;
  // After a second idle a bucket is full again (the cap is 250 ms), so dropping it changes no
  // later answer.
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.last > kIdle; });
}

bool RateLimiter::Allow(const uint8_t* addr, size_t len, MonoTime now) {
  collect(now);
  std::array<uint8_t, 17> key{};
  key[0] = static_cast<uint8_t>(len);
  std::memcpy(key.data() + 1, addr, std::min<size_t>(len, 16));
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(key, Entry{now, kMaxTokens - kPacketCost});
    return true;
  }
  Entry& e = it->second;
  e.tokens = std::min(kMaxTokens, e.tokens + (now - e.last).count());
  e.last = now;
  // At one instant a new address goes 200, 150, 100, 50 ms, so four packets pass.
  if (e.tokens > kPacketCost) {
    e.tokens -= kPacketCost;
    return true;
  }
  return false;
}

}  // namespace vl::wireguard
