// A FlowLogger for tests that keeps every event handed to it, in order.
#pragma once

#include <mutex>
#include <vector>

#include "agent/flowlog/flowlog.h"

namespace vl::flowlog::testing {

// Thread-safe.
class RecordingLogger final : public FlowLogger {
 public:
  void Close() override {}
  void DeleteEvents(std::span<const UUID>) override {}
  void Enable() override {}
  // Stays empty even after StoreEvent; a test reads what was recorded through Events or OfType
  // instead.
  std::vector<std::shared_ptr<const Event>> GetEvents() override { return {}; }
  void StoreEvent(const EventFields& fields) override {
    std::lock_guard l(mu_);
    events_.push_back(fields);
  }
  void UpdateConfig(bool, bool) override {}

  // Returns a copy made under the lock, so a test can walk it while other threads go on storing
  // events. Clear does not affect copies already handed out.
  std::vector<EventFields> Events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<EventFields> OfType(Type t) const {
    std::lock_guard l(mu_);
    std::vector<EventFields> out;
    for (const auto& e : events_) {
      if (e.Type == t) out.push_back(e);
    }
    return out;
  }
  void Clear() {
    std::lock_guard l(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<EventFields> events_;
};

}  // namespace vl::flowlog::testing
