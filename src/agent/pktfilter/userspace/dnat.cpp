// Internal address translation, one to one: packets this host sends to a
// host-side address leave for the translated one, and replies come back
// with the host-side address restored. Rewrites happen in the packet's own
// buffer, with the header checksum recomputed and the transport checksum
// updated.
#include <cstring>
#include <mutex>

#include "agent/pktfilter/userspace/userspace.h"

namespace vl::pktfilter::userspace {
namespace {

// Rewrites the 4 address bytes at `offset` (12 source, 16 destination).
// Everything is checked before the first byte is written.
Result<void> rewriteIPv4Addr(std::span<uint8_t> pkt, const packet::Decoded& d, size_t offset, const IPAddr& addr) {
  // The minimum size of 20 bytes also keeps the access at `offset` in bounds: the destination
  // occupies bytes 16 to 19.
  if (pkt.size() < packet::kIPv4MinHeader || d.Network != packet::Layer::IPv4 || !addr.Is4()) {
    return Fail("internal DNAT handles IPv4 only");
  }
  // The low four bits of the first byte give the header length in 32-bit words, so 0x45 means 5 *
  // 4 = 20 bytes.
  const size_t ihl = size_t{static_cast<uint8_t>(pkt[0] & 0x0f)} * 4;
  if (ihl < packet::kIPv4MinHeader || pkt.size() < ihl) return Fail("bad IPv4 header length");
  // The old address is saved before it is overwritten, because the transport checksum is adjusted
  // from the old and new bytes.
  uint8_t old[4];
  std::memcpy(old, pkt.data() + offset, 4);
  const auto b = addr.Bytes4();
  std::memcpy(pkt.data() + offset, b.data(), 4);
  // The checksum field is part of the header being summed, so it has to be zero during the
  // computation.
  StoreBE16(pkt.data() + 10, 0);
  StoreBE16(pkt.data() + 10, packet::ChecksumIPv4Header(pkt.first(ihl)));
  // With fewer than two decoded layers, only the address and the header checksum change.
  if (d.Layers >= 2) packet::FixTransportChecksum(pkt, ihl, d.Transport, std::span<const uint8_t>(old, 4), b);
  return {};
}

}  // namespace

Result<void> Manager::AddInternalDNATMapping(const IPAddr& original, const IPAddr& translated) {
  if (!original.IsValid() || !translated.IsValid()) return Fail("DNAT needs two valid addresses");
  if (localAddrs_.IsLocalIP(translated)) return Fail(fmt::format("DNAT target {} is a local address", translated.String()));
  std::unique_lock l(dnatMu_);
  // A host-side address mapped again leaves no reverse entry behind.
  if (auto old = dnatByOriginal_.find(original); old != dnatByOriginal_.end()) dnatByTranslated_.erase(old->second);
  // Both tables change under one exclusive lock, so lookupDNAT cannot see one updated without the
  // other. Mapping A to B stores A -> B for outbound packets and B -> A for replies.
  dnatByOriginal_[original] = translated;
  dnatByTranslated_[translated] = original;
  // Set only once the tables are filled. The flag lets the packet path skip the lock while no
  // mapping exists.
  dnatOn_.store(true);
  return {};
}

Result<void> Manager::RemoveInternalDNATMapping(const IPAddr& original) {
  std::unique_lock l(dnatMu_);
  auto it = dnatByOriginal_.find(original);
  if (it == dnatByOriginal_.end()) return Fail(fmt::format("no DNAT entry for {}", original.String()));
  dnatByTranslated_.erase(it->second);
  dnatByOriginal_.erase(it);
  // Cleared only with the last mapping, since a cleared flag stops translation for all of them.
  if (dnatByOriginal_.empty()) dnatOn_.store(false);
  return {};
}

std::optional<IPAddr> Manager::lookupDNAT(const IPAddr& addr, bool reverse) const {
  // The flag is only a shortcut. A mapping removed after this load is simply not found under the
  // lock.
  if (!dnatOn_.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_lock l(dnatMu_);
  const auto& table = reverse ? dnatByTranslated_ : dnatByOriginal_;
  auto it = table.find(addr);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool Manager::applyDNATOutbound(std::span<uint8_t> pkt, const packet::Decoded& d) {
  // Screening here makes other traffic a quiet false; rewriteIPv4Addr would report the same
  // packets as errors, and they would be logged.
  if (!dnatOn_.load(std::memory_order_acquire) || pkt.size() < packet::kIPv4MinHeader ||
      d.Network != packet::Layer::IPv4) {
    return false;
  }
  // Copied before the rewrite, so the log lines below still name the old address.
  const IPAddr dst = d.IP.Dst();
  auto to = lookupDNAT(dst, false);
  if (!to) return false;
  // A failed rewrite has written nothing, so false means that the packet is unchanged.
  if (auto r = rewriteIPv4Addr(pkt, d, 16, *to); !r) {
    log_->Error("DNAT: rewrite destination {}: {}", dst.String(), r.error().Message());
    return false;
  }
  log_->Trace("DNAT: destination {} rewritten to {}", dst.String(), to->String());
  return true;
}

bool Manager::undoDNATInbound(std::span<uint8_t> pkt, const packet::Decoded& d) {
  if (!dnatOn_.load(std::memory_order_acquire) || pkt.size() < packet::kIPv4MinHeader ||
      d.Network != packet::Layer::IPv4) {
    return false;
  }
  const IPAddr src = d.IP.Src();
  // The reverse table is keyed by the translated address. With A mapped to B, a reply from B gets
  // A back as its source, the address the sender used.
  auto to = lookupDNAT(src, true);
  if (!to) return false;
  if (auto r = rewriteIPv4Addr(pkt, d, 12, *to); !r) {
    log_->Error("DNAT: rewrite reply source {}: {}", src.String(), r.error().Message());
    return false;
  }
  log_->Trace("DNAT: reply source {} restored to {}", src.String(), to->String());
  return true;
}

// Forward rules are separate from the internal mappings above: this always fails and touches
// neither table.
Result<RulePtr> Manager::AddDNATRule(const rules::ForwardRule&) {
  return Fail("the userspace filter has no NAT support");
}

Result<void> Manager::DeleteDNATRule(const RulePtr&) {
  return Fail("the userspace filter has no NAT support");
}

}  // namespace vl::pktfilter::userspace
