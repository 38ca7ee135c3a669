// What a test gives a forwarder handler as its forwarder: the flow events it
// emits (with their rule keys) and the packets it sends towards peers, kept
// in order, with waits bounded in real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "agent/hostfwd/flow/flow.h"

namespace vl::hostfwd::testing {

// This device's tunnel address and a peer's, as the handlers' tests use them.
inline const CompactIP kDevice = CompactIP::V4(100, 64, 0, 1);
inline const CompactIP kPeer = CompactIP::V4(100, 64, 0, 2);

// Thread-safe.
class Recorder {
 public:
  struct Emitted {
    flowlog::EventFields Event;
    FlowEndpointID Key;
  };

  // Services that report here, with a log queue that discards its lines.
  Services Make(Clock* clock) {
    Services s;
    s.log = std::make_shared<logqueue::Logger>([](std::string_view) {}, logqueue::Level::Trace,
                                               SystemClock::Get());
    s.emitFlow = [this](flowlog::EventFields& e, const FlowEndpointID& key) {
      std::lock_guard l(mu_);
      events_.push_back({e, key});
      cv_.notify_all();
    };
    s.packetOut = [this](size_t size, const IPAddr&, PacketWrite write) {
      std::vector<uint8_t> p(size);
      if (!write(p)) return true;
      std::lock_guard l(mu_);
      packets_.push_back(std::move(p));
      cv_.notify_all();
      return true;
    };
    s.clock = clock;
    return s;
  }

  std::vector<Emitted> Events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<Emitted> OfType(flowlog::Type t) const {
    std::lock_guard l(mu_);
    std::vector<Emitted> out;
    for (const auto& e : events_) {
      if (e.Event.Type == t) out.push_back(e);
    }
    return out;
  }
  std::vector<std::vector<uint8_t>> Packets() const {
    std::lock_guard l(mu_);
    return packets_;
  }

  // Waits until at least `n` events of type `t` were emitted.
  bool AwaitEvents(flowlog::Type t, size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return await([&] { return count(t) >= n; }, limit);
  }
  // Waits until at least `n` packets went out.
  bool AwaitPackets(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return await([&] { return packets_.size() >= n; }, limit);
  }

 private:
  size_t count(flowlog::Type t) const {
    size_t n = 0;
    for (const auto& e : events_) n += e.Event.Type == t ? 1 : 0;
    return n;
  }
  bool await(const std::function<bool()>& done, std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, done);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Emitted> events_;
  std::vector<std::vector<uint8_t>> packets_;
};

}  // namespace vl::hostfwd::testing
