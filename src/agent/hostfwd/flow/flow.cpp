/*
 * Picks the address to dial, bounds the number of descriptors, and completes a partly filled
 * Services so that handlers can use its clock, poller, executor and callbacks without null checks;
 * the log is left as given.
 */
#include "agent/hostfwd/flow/flow.h"

#include <algorithm>
#include <cstring>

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
  if (!s.packetOut) s.packetOut = [](size_t, const IPAddr&, PacketWrite) { return true; };
  return s;
}

bool SendPacket(const PacketOut& out, std::span<const uint8_t> ipv4Packet) {
  if (ipv4Packet.size() < 20) return true;
  // Bytes 16 to 19 of an IPv4 header hold the destination, hence the length check before this
  // read.
  const uint8_t* dst = ipv4Packet.data() + 16;
  return out(ipv4Packet.size(), IPAddr::V4(dst[0], dst[1], dst[2], dst[3]), [ipv4Packet](std::span<uint8_t> buf) {
    std::memcpy(buf.data(), ipv4Packet.data(), ipv4Packet.size());
    return true;
  });
}

size_t DescriptorShare(size_t cap) {
  // With a limit of 1024 the share is 256: a cap of 1000 becomes 256, one of 100 stays. The result
  // can be below 8 only when the cap itself is.
  const uint64_t share = std::max<uint64_t>(8, DescriptorLimit() / 4);
  return static_cast<size_t>(std::min<uint64_t>(cap, share));
}

}  // namespace vl::hostfwd
