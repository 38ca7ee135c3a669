#include "agent/hostfwd/flow/flow.h"

#include <algorithm>

#include "platform/core/fd.h"

namespace vl::hostfwd {

CompactIP HostTarget(const CompactIP& local, const CompactIP& deviceIP, bool netstack) {
  if (netstack && local == deviceIP) return CompactIP::V4(127, 0, 0, 1);
  return local;
}

Services WithDefaults(Services s) {
  if (s.clock == nullptr) s.clock = &SystemClock::Get();
  if (s.poller == nullptr) s.poller = &Poller::Shared();
  if (s.executor == nullptr) s.executor = &WorkerPool::Shared();
  if (!s.emitFlow) s.emitFlow = [](flowlog::EventFields&, const FlowEndpointID&) {};
  if (!s.packetOut) s.packetOut = [](std::span<const uint8_t>) { return true; };
  return s;
}

size_t DescriptorShare(size_t cap) {
  const uint64_t share = std::max<uint64_t>(8, DescriptorLimit() / 4);
  return static_cast<size_t>(std::min<uint64_t>(cap, share));
}

}  // namespace vl::hostfwd
