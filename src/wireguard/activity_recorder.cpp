/*
 * Keeps one shared record per peer, reachable by key for registration and by endpoint for the
 * receive path. UpsertAddress and Remove change both maps under the exclusive lock, so the two
 * indexes move together. MarkSeen needs only the shared lock because the time inside the record is
 * atomic.
 */
#include "wireguard/activity_recorder.h"

#include <fmt/format.h>

#include <mutex>

#include "wireguard/constants.h"

namespace vl::wireguard {

namespace {
constexpr int64_t kMinStep = 5'000'000'000;  // 5 s
}

ActivityRecorder::ActivityRecorder(Clock& clock, std::function<void(const AddrPort&)> warn)
    : clock_(clock), warn_(std::move(warn)) {}

// Monotonic, so that idle times read against the same clock's Now() do not
// jump with the calendar time.
int64_t ActivityRecorder::now() const {
  return clock_.Now().time_since_epoch().count();
}

void ActivityRecorder::UpsertAddress(const std::string& peerKey, const AddrPort& endpoint) {
  std::unique_lock l(lock_);
  std::shared_ptr<PeerRecord> rec;
  if (auto it = byKey_.find(peerKey); it != byKey_.end()) {
    rec = it->second;
    // The old address is the key of this entry, so it must be erased before the record's address
    // is overwritten.
    byAddr_.erase(rec->Address);
    rec->Address = endpoint;
  } else {
    rec = std::make_shared<PeerRecord>();
    rec->Address = endpoint;
    // A new peer starts as active now; left at zero, it would look idle since the clock's origin.
    rec->LastActivity = now();
    byKey_[peerKey] = rec;
  }
  byAddr_[endpoint] = rec;
}

void ActivityRecorder::Remove(const std::string& peerKey) {
  std::unique_lock l(lock_);
  auto it = byKey_.find(peerKey);
  if (it == byKey_.end()) return;
  byAddr_.erase(it->second->Address);
  byKey_.erase(it);
}

std::map<std::string, MonoTime> ActivityRecorder::GetLastActivities() const {
  std::shared_lock l(lock_);
  std::map<std::string, MonoTime> out;
  for (const auto& [k, rec] : byKey_) out[k] = MonoTime(Duration(rec->LastActivity.load()));
  return out;
}

void ActivityRecorder::MarkSeen(const AddrPort& endpoint) {
  std::shared_lock l(lock_);
  auto it = byAddr_.find(endpoint);
  if (it == byAddr_.end()) {
    // The callback runs without the lock, so a slow one does not hold up writers and it may call
    // the recorder itself.
    l.unlock();
    if (warn_) warn_(endpoint);
    return;
  }
  int64_t t = now();
  int64_t last = it->second->LastActivity.load();
  // With a stored time of 10 s, a packet at 14 s changes nothing and one at 15 s stores 15 s. A
  // failed exchange needs no retry, since another receive thread has just stored a newer time.
  if (t - last >= kMinStep) it->second->LastActivity.compare_exchange_strong(last, t);
}

std::string ActivityRecorder::NoPeerWarning(const AddrPort& endpoint) {
  return fmt::format("activity: no peer registered for endpoint {}", endpoint.String());
}

bool ActivityRecorder::IsActivity(const uint8_t* data, size_t len) {
  // The length tests come first, so the four header bytes are read only when they exist.
  return len > MessageKeepaliveSize && len >= 4 && data[0] == MessageTransportType && data[1] == 0 &&
         data[2] == 0 && data[3] == 0;
}

}  // namespace vl::wireguard
