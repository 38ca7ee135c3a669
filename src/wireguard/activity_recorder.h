// Last-activity times of peers by endpoint, fed by the receive path of the
// shared socket and read by the idle watch.
//
// Writers (UpsertAddress, Remove) take the write lock; MarkSeen and
// GetLastActivities the read lock. A record's time changes only by
// compare-and-swap, so receive threads never wait for each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/core/clock.h"
#include "platform/core/netaddr.h"

namespace vl::wireguard {

class ActivityRecorder {
 public:
  struct PeerRecord {
    AddrPort Address;
    std::atomic<int64_t> LastActivity{0};  // the clock's Now(), in nanoseconds
  };

  // `warn` is called with each unregistered endpoint that sent data; it runs
  // on the receive path, so it decides cheaply whether to build the text
  // (NoPeerWarning) and log it.
  explicit ActivityRecorder(Clock& clock = SystemClock::Get(), std::function<void(const AddrPort&)> warn = {});
  // "activity: no peer registered for endpoint <endpoint>".
  static std::string NoPeerWarning(const AddrPort& endpoint);

  void UpsertAddress(const std::string& peerKey, const AddrPort& endpoint);
  void Remove(const std::string& peerKey);
  // On the monotonic clock: a step of the calendar time moves none of them.
  std::map<std::string, MonoTime> GetLastActivities() const;
  // Records activity of the peer at `endpoint`, at most once per 5 s.
  void MarkSeen(const AddrPort& endpoint);

  // Whether a datagram counts as activity: transport data longer than a keepalive.
  static bool IsActivity(const uint8_t* data, size_t len);

 private:
  int64_t now() const;

  Clock& clock_;
  std::function<void(const AddrPort&)> warn_;
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<PeerRecord>> byKey_;
  std::unordered_map<AddrPort, std::shared_ptr<PeerRecord>> byAddr_;
};

}  // namespace vl::wireguard
